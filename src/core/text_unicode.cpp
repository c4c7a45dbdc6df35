/*
 * Does the Unicode work through ICU: trimming by code point, lower-casing, and domain names in
 * both directions. The domain functions share two lazily built IDNA objects, one per rule set, and
 * each handles the case where its object could not be made. ICU takes 32-bit signed lengths, so
 * sizes are narrowed on the way in. Conversion to ASCII reports errors as no result, while
 * conversion for display falls back to the input or keeps what ICU produced.
 */
#include "core/text.h"

#include <unicode/idna.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/bytestream.h>

#include <cstdint>
#include <memory>

namespace brivel::text {

namespace {

// Decodes one code point at `i` (invalid bytes read as one U+FFFD each) and advances `i`.
UChar32 next_char(std::string_view s, std::size_t& i) {
  // The caller must ensure that i is inside s, since the macro reads a byte before it checks for
  // the end.
  UChar32 c = 0;
  int32_t index = static_cast<int32_t>(i);
  U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(s.data()), index, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(index);
  return c;
}

const icu::IDNA* uts46(Idna rules) {
  // ICU's IDNA objects are immutable after creation and safe to share between threads.
  static const auto make = [](uint32_t options) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(options, status));
    return U_SUCCESS(status) ? std::move(idna) : nullptr;
  };
  // Both objects are built on the first call, whichever is asked for, and kept until the program
  // exits. A failed creation is kept as null and not retried.
  static const std::unique_ptr<icu::IDNA> strict =
      make(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
           UIDNA_NONTRANSITIONAL_TO_UNICODE);
  static const std::unique_ptr<icu::IDNA> lax =
      make(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE);
  return rules == Idna::Strict ? strict.get() : lax.get();
}

}  // namespace

std::string_view trim(std::string_view utf8) {
  // start equal to the size means no visible character yet. The scan runs forwards only: for "  a
  // b " start becomes 2, end moves to 3 and then 5, and the result is "a b". Blank text leaves
  // start above end, or both at 0 when empty, and gives an empty view. Otherwise the view points
  // into the caller's buffer.
  std::size_t start = utf8.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t at = i;
    if (!u_isUWhiteSpace(next_char(utf8, i))) {
      if (start == utf8.size()) start = at;
      end = i;
    }
  }
  return start < end ? utf8.substr(start, end - start) : std::string_view();
}

std::string to_lower(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would
  // become a dotless i.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain, Idna rules) {
  const icu::IDNA* idna = uts46(rules);
  if (!idna) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())), sink, info, status);
  // Status covers only a failure of the call itself. Faults in the name are collected in info
  // while ICU still writes output, so both must be checked before out is used.
  if (U_FAILURE(status)) return std::nullopt;
  uint32_t errors = info.getErrors();
  if (rules == Idna::Lax) {
    // Without CheckHyphens and VerifyDnsLength these are not errors.
    errors &= ~static_cast<uint32_t>(UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4);
  }
  if (errors != 0) return std::nullopt;
  return out;
}

std::string domain_to_unicode(std::string_view domain) {
  // The lax rules keep names such as "a_b.ru" displayable. Errors in info are deliberately not
  // read, since a partly decoded name can still be shown.
  const icu::IDNA* idna = uts46(Idna::Lax);
  if (!idna) return std::string(domain);
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  idna->nameToUnicodeUTF8(icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())), sink, info, status);
  if (U_FAILURE(status)) return std::string(domain);
  return out;
}

}  // namespace brivel::text
