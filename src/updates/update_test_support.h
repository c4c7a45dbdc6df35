#pragma once
// What the update tests build at test time: a certificate authority and a server certificate
// (openssl), a loopback HTTPS server with scripted replies (OpenSSL), a release signer with a fresh
// key (libsodium, minisign formats written from minisign's documentation, checked against the
// minisign program), release archives (libarchive), and a page that records its events. No key or
// certificate is stored in the tree.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "updates/update_state.h"

namespace brivel::updates::testing {

// A temporary folder removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a command line through /bin/sh; its exit status and its output (stdout and stderr).
struct ShellRun {
  int status = -1;
  std::string output;
};
ShellRun run_shell(const std::string& command);
std::string shell_quote(std::string_view text);

// A CA named `ca_name` and a server certificate for 127.0.0.1 and localhost signed by it.
struct TestPki {
  std::string ca_pem;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
};
TestPki make_test_pki(const std::filesystem::path& folder, std::string_view ca_name);

struct Reply {
  enum class Mode { Whole, CutShort, Trickle };
  int status = 200;
  std::string body;
  Mode mode = Mode::Whole;
  std::string location;  // sent as a Location header when set
};

// Serves scripted replies on 127.0.0.1 (a random port), one connection at a time. A path without a
// reply answers 404. CutShort announces the whole length and sends half; Trickle sends a byte every
// 100 ms until the client gives up.
class LoopbackHttpsServer {
 public:
  // `port` 0: a random one. A fixed port only inside a private network (enter_private_network).
  LoopbackHttpsServer(const std::filesystem::path& certificate, const std::filesystem::path& key, int port = 0);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  void reply(const std::string& path, Reply reply);
  std::string url(std::string_view path) const;
  int requests(const std::string& path) const;
  int connections() const { return connections_; }

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  int port_ = 0;
  void* context_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

// A minisign key made for one test.
class TestSigner {
 public:
  TestSigner();
  std::string key_id_hex() const;
  // The public-key file, and the updater setting made from it (its base64).
  std::string public_key_file() const;
  std::string pubkey_setting() const;

  struct Options {
    bool legacy = false;                           // "Ed": the file itself signed, no hash
    std::optional<std::array<unsigned char, 8>> key_id;  // another id written into the signature
  };
  // A signature file for `data` with the trusted comment given.
  std::string sign(std::string_view data, std::string_view trusted_comment, Options options) const;
  std::string sign(std::string_view data, std::string_view trusted_comment) const {
    return sign(data, trusted_comment, Options{});
  }

 private:
  std::array<unsigned char, 8> id_{};
  std::array<unsigned char, 32> public_{};
  std::array<unsigned char, 64> secret_{};
};

// The trusted comment of a release: "timestamp:...\tfile:Brivel.app.tar.gz\tversion:{version}".
std::string release_comment(std::string_view version);

struct ArchiveEntry {
  enum class Kind { Folder, File, Link, HardLink, Fifo };
  std::string name;
  Kind kind = Kind::File;
  std::string content;  // a file's bytes, or a link's target
  mode_t mode = 0644;
};
// A gzip-compressed pax archive of the entries, names written exactly as given.
std::string make_archive(const std::vector<ArchiveEntry>& entries);
// A bundle "Brivel.app" whose executable holds `program`, with an Info.plist, a resource and a
// framework-style link.
std::vector<ArchiveEntry> bundle_entries(std::string_view program);

// Moves this process into a network namespace of its own with the loopback interface up (root
// only); false when that fails.
bool enter_private_network();

// Records every event; waits for one.
class RecordingPage final : public PageEvents {
 public:
  Result<void> emit(std::string_view event, std::string payload) override;
  std::vector<std::string> payloads() const;
  // Waits until an "update-status" payload with busy false arrives after the first `after`.
  std::optional<std::string> wait_idle(std::size_t after, std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
};

}  // namespace brivel::updates::testing
