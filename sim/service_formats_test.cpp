// The service programs' texts. Where no captured macOS output exists (curl's error lines), the
// expected texts are curl's own messages as its source prints them ("curl: (N) ..." on stderr).
#include "sim/service_formats.h"

#include <gtest/gtest.h>

namespace brivel::sim {
namespace {

TEST(CurlFormat, ErrorLinesNameTheHostPortAndTimeLimit) {
  const struct {
    int code;
    std::string line;
  } cases[] = {
      {6, "curl: (6) Could not resolve host: example.com\n"},
      {7, "curl: (7) Failed to connect to example.com port 443 after 0 ms: Couldn't connect to server\n"},
      {28, "curl: (28) Operation timed out after 4000 milliseconds with 0 bytes received\n"},
      {60, "curl: (60) SSL certificate problem: unable to get local issuer certificate\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formats::curl_error(c.code, "example.com", 443, 4000), c.line);
}

}  // namespace
}  // namespace brivel::sim
