#include "sim/service_formats.h"

#include <fmt/core.h>

namespace brivel::sim::formats {

std::string curl_error(int code, std::string_view host, int port, long long max_time_ms) {
  std::string text;
  switch (code) {
    case 6: text = fmt::format("Could not resolve host: {}", host); break;
    case 7: text = fmt::format("Failed to connect to {} port {} after 0 ms: Couldn't connect to server", host, port); break;
    case 22: text = "The requested URL returned error: 404"; break;
    case 28: text = fmt::format("Operation timed out after {} milliseconds with 0 bytes received", max_time_ms); break;
    case 35: text = fmt::format("LibreSSL SSL_connect: SSL_ERROR_SYSCALL in connection to {}:{} ", host, port); break;
    case 45: text = fmt::format("Couldn't bind to '{}'", host); break;
    case 52: text = "Empty reply from server"; break;
    case 56: text = "Recv failure: Connection reset by peer"; break;
    case 60: text = "SSL certificate problem: unable to get local issuer certificate"; break;
    default: text = "Failure"; break;
  }
  return fmt::format("curl: ({}) {}\n", code, text);
}

}  // namespace brivel::sim::formats
