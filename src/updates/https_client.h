#pragma once
// HttpsClient: one GET over HTTPS with libcurl, the only way the update code reaches the network.
// Any address that is not "https://" is refused before a socket is made, and redirects may lead
// only to HTTPS. Certificates and host names are always checked against the platform's trusted
// authorities (platform/tls_trust.h). Every request has a whole-request time limit and a body
// limit. A host the Mac's hosts file lists is reached at the address it gives (platform/host_names.h),
// as on the Mac. No proxy and no TLS key log of the environment is ever used. Stateless apart from its
// settings; each call is independent, any thread.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::updates {

struct HttpsResponse {
  long status = 0;
  std::string body;
};

// Whether `url` is an absolute "https://" address with a host.
bool is_https_url(std::string_view url);

class HttpsClient {
 public:
  explicit HttpsClient(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}
  // Any complete answer is a response, whatever its status; a body over `max_body` bytes, a
  // transfer cut short, a refused certificate or the time limit are errors.
  Result<HttpsResponse> get(std::string_view url, std::string_view accept, std::size_t max_body) const;

 private:
  std::chrono::milliseconds time_limit_;
};

}  // namespace brivel::updates
