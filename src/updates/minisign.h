#pragma once
// Minisign signatures (jedisct1/minisign formats) as releases carry them: Ed25519 over the
// BLAKE2b-512 hash of the file ("ED"), with a trusted comment that a second, global signature
// binds to the first. The legacy unhashed form ("Ed") is refused: it is not what the release
// tooling makes and would sign the whole file directly. Stateless; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::updates {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::string algorithm;  // "ED" (hashed) or "Ed" (legacy)
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key line of a public-key file (base64 of "Ed", the key id and the key).
Result<MinisignPublicKey> parse_public_key_line(std::string_view line);
// The updater's setting: base64 of a whole public-key file ("untrusted comment: ..." and the key line).
Result<MinisignPublicKey> parse_public_key_setting(std::string_view base64_file);

// A signature file: "untrusted comment: ...", the signature line, "trusted comment: ...", the
// global signature line.
Result<MinisignSignature> parse_signature_file(std::string_view text);

// Checks the algorithm, the key id, the signature of `message` and the global signature of the
// trusted comment; answers the trusted comment.
Result<std::string> verify_minisign(std::string_view message, const MinisignSignature& signature,
                                    const MinisignPublicKey& key);

// The version a trusted comment states: the value of its one tab-separated field "version:{}".
// Nothing when there is none, or more than one.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Standard base64 (with padding), strict; nothing on any stray character.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace brivel::updates
