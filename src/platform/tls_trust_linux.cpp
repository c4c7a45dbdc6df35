#include "platform/tls_trust.h"

#include <fmt/core.h>

#include "platform/files.h"
#include "platform/system_path.h"

namespace brivel::platform {

Result<std::string> trusted_certificates() {
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  Result<std::string> pem =
      read_bounded_file(system_path(std::string(kTrustedCertificatesFile)), kLimit, FinalLink::Follow);
  if (!pem) {
    return fail(pem.error().context(fmt::format("Не удалось прочитать доверенные сертификаты {}", kTrustedCertificatesFile)));
  }
  // An empty file would mean "the default store" to the client: trust nothing instead.
  if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return fail(fmt::format("Нет доверенных сертификатов в {}", kTrustedCertificatesFile));
  }
  return pem;
}

}  // namespace brivel::platform
