/*
 * Fetches one address over HTTPS with libcurl and turns the outcome into a response or a Russian
 * message for the user. get() first refuses a bad address, then starts libcurl once per process,
 * loads the trusted authorities and looks for a hosts-file pin, and only then configures and runs
 * the transfer. Body bytes arrive through collect(), which enforces the size limit, and a failed
 * transfer code goes through describe(). The easy handle, the lists and the body are local to one
 * call, so calls share nothing but the one-time start of libcurl.
 */
#include "updates/https_client.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "core/product.h"
#include "platform/host_names.h"
#include "platform/tls_trust.h"

namespace brivel::updates {
namespace {

// The received bytes and their limit, handed to collect() as its user pointer. too_large records
// why the transfer was stopped, since libcurl itself reports just a failed write.
struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // bytes never grows past limit, so the subtraction cannot wrap, whereas adding n to the size
  // could. With a limit of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3 ends the
  // transfer with none of it stored.
  if (n > body->limit - body->bytes.size()) {
    body->too_large = true;
    return 0;  // makes libcurl end the transfer
  }
  body->bytes.append(data, n);
  return n;
}

// Every socket close-on-exec, as every descriptor of the program.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // The flag is part of the socket call because setting it afterwards would leave a moment in
  // which another thread's fork and exec could inherit the socket. A failure gives -1, which
  // libcurl knows as a bad socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string describe(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "Сервер не ответил вовремя";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Не удалось найти сервер обновлений";
    case CURLE_COULDNT_CONNECT:
      return "Не удалось подключиться к серверу обновлений";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "Сертификат сервера обновлений не прошёл проверку";
    case CURLE_SSL_CONNECT_ERROR:
      return "Не удалось установить защищённое соединение";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "Загрузка оборвалась";
    // get() has already checked the first address, so this code points to a redirect that leads
    // away from HTTPS.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Адрес обновления должен начинаться с https://";
    case CURLE_TOO_MANY_REDIRECTS:
      return "Слишком много перенаправлений";
    default:
      return fmt::format("Ошибка сети: {}", curl_easy_strerror(code));
  }
}

bool curl_ready() {
  // The static makes the first caller run this while other threads wait. The result is kept, so a
  // failed start is not tried again.
  static const bool ready = [] {
    // libcurl opens the file SSLKEYLOGFILE names at its start and writes every TLS secret there;
    // the environment must not decide that an update's secrets leave the process.
    ::unsetenv("SSLKEYLOGFILE");
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return ready;
}

// "host:port:address" for CURLOPT_RESOLVE when the Mac's hosts file names the address's host, as
// the Mac's own resolver would answer it; none leaves the name to the resolver.
std::optional<std::string> pinned_address(const std::string& url) {
  // Parsed with libcurl's own URL parser, so the host and port in the pin are split from the
  // address just as the transfer will split them.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::string> pin;
  // A pin applies to one exact host and port, so an address without a port must still give one:
  // the flag fills in 443 for https, and the entry reads "host:443:address".
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    Result<std::optional<std::string>> address = platform::hosts_file_address(host);
    if (address && *address) pin = fmt::format("{}:{}:{}", host, port, **address);
  }
  // libcurl allocated both strings, so its own free takes them; a null left by a failed lookup is
  // accepted.
  curl_free(host);
  curl_free(port);
  return pin;
}

}  // namespace

bool is_https_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  // c_str() below ends at the first NUL, so without this check just the part before it would be
  // judged.
  if (!parsed || url.find('\0') != std::string_view::npos) return false;
  if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  // The order matters: scheme and host are read only after both lookups succeeded, as they are
  // null otherwise.
  const bool ok = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  std::string_view(scheme) == "https" && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  return ok;
}

Result<HttpsResponse> HttpsClient::get(std::string_view url, std::string_view accept, std::size_t max_body) const {
  if (!is_https_url(url)) return fail("Адрес обновления должен начинаться с https://");
  if (!curl_ready()) return fail("Не удалось запустить сетевую библиотеку");
  Result<std::string> authorities = platform::trusted_certificates();
  if (!authorities) return fail(authorities.error());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("Не удалось запустить сетевую библиотеку");
  const std::string address(url);
  const std::string accept_header = fmt::format("Accept: {}", accept);
  const std::string agent = fmt::format("{}/{}", kProductName, kVersion);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept_header.c_str()), &curl_slist_free_all);
  Body body{{}, max_body, false};
  // NOCOPY makes libcurl read the certificates in place, so authorities must stay alive and
  // unchanged until the transfer ends.
  curl_blob trust{authorities->data(), authorities->size(), CURL_BLOB_NOCOPY};
  // Without a pin the resolve list stays null and the option is left unset. With a pin, a list
  // that cannot be built fails the request instead of quietly using the resolver's address.
  const std::optional<std::string> pin = pinned_address(address);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
      pin ? curl_slist_append(nullptr, pin->c_str()) : nullptr, &curl_slist_free_all);
  const long limit_ms = static_cast<long>(time_limit_.count());

  CURL* h = curl.get();
  // The chain stops at the first option libcurl refuses, so a build lacking one of them yields an
  // error and not a transfer with weaker settings. NOSIGNAL keeps libcurl from using signals for
  // timeouts, which would disturb other threads.
  bool set = curl_easy_setopt(h, CURLOPT_URL, address.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket) == CURLE_OK &&
             // Straight to the server: the environment's proxy settings (https_proxy, ALL_PROXY)
             // are never used.
             curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
             curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
             (!pin || (resolve && curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK));
  // An empty set of authorities leaves libcurl's default trust store in place; peer and host
  // checks stay on either way.
  if (set && !authorities->empty()) {
    // Only the given authorities: no built-in file or folder of the host is consulted.
    set = curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &trust) == CURLE_OK;
  }
  if (!set) return fail("Не удалось настроить запрос");

  const CURLcode code = curl_easy_perform(h);
  // Tested before the code, because collect() stopping the transfer also shows up as a write
  // error, which describe() would report as a general network error.
  if (body.too_large) return fail("Ответ сервера обновлений слишком большой");
  if (code != CURLE_OK) return fail(describe(code));
  HttpsResponse response;
  // After redirects this is the status of the last answer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(body.bytes);
  return response;
}

}  // namespace brivel::updates
