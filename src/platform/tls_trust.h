#pragma once
// The certificate authorities an HTTPS client trusts. On a Mac the system's trust settings answer
// (an empty text: the client keeps its own default); here the simulated Mac's "/etc/ssl/cert.pem",
// read through the system-path mapping, so only what that Mac trusts is trusted and the host's own
// store never is. Stateless; any thread.
#include <string>

#include "core/error.h"

namespace brivel::platform {

inline constexpr std::string_view kTrustedCertificatesFile = "/etc/ssl/cert.pem";

// PEM text of the trusted authorities; empty means the platform's default trust.
Result<std::string> trusted_certificates();

}  // namespace brivel::platform
