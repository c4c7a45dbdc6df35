/*
 * Runs a real loopback shell against hand-written HTTP requests sent over plain TCP sockets and
 * checks what comes back. The fixture builds the shell with a tiny page and two commands, creates
 * the window "main", takes its key out of the page address, and only then starts run() on a second
 * thread while the test body acts as the browser. Requests are assembled as strings so that a
 * single header can be altered, dropped or doubled. Teardown stops the loop from outside and then
 * collects the threads that commands started.
 */
#include "tests/loopback_host/loopback_shell.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace brivel::desktop {
namespace {

using namespace std::chrono_literals;

// One TCP connection to the host, owned for the object's lifetime. It knows nothing of HTTP, so a
// test can send half a request or none and keep the connection open.
class Client {
 public:
  // A failed connect is recorded without stopping the test, since the ASSERT macros return from
  // the function and cannot be used in a constructor.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Client() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a connection the host has closed into a failed check here, where
  // SIGPIPE would end the whole test process. A partial send counts as a failure too.
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Everything until the host closes or `limit` passes, or until `until` shows up.
  std::string read(std::chrono::milliseconds limit = 5s, std::string_view until = {}) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in 50 ms slices lets the loop recheck the deadline, so a silent host overruns the
      // limit by about one slice at most.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero means the host closed the connection, the normal end of a reply; a negative result is
      // an error. Both return what has arrived so far.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      // The search covers all the text gathered, so a marker split between two reads is still
      // found. Bytes that arrived behind the marker in the same read are returned as well.
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
// Without the check for npos, adding 4 would wrap around to 3 and return part of the head as if it
// were the body.
std::string body_of(const std::string& reply) {
  std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

class LoopbackShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppBuilder builder;
    builder.context.serve = [](std::string_view path, std::span<const std::string>) {
      PageResponse page;
      if (path == "/" || path == "/index.html") {
        page.media_type = "text/html";
        page.body = "<html><head><title>t</title></head></html>";
        page.content_security_policy = "default-src 'self'";
      } else {
        page.status = 404;
        page.media_type = "text/plain";
      }
      return page;
    };
    // Returning true means the command is taken, even if its reply comes later; false makes the
    // host answer with the unknown-command rejection.
    builder.command_handler = [this](Shell&, CommandRequest& request) {
      if (request.name == "echo") {
        request.reply.resolve(json::write_compact(request.args));
        return true;
      }
      if (request.name == "later") {  // answered from a worker, as task commands are
        // The thread holds its own copy of the reply, because it may resolve it after the handler
        // has returned and the request is gone.
        workers_.emplace_back([reply = request.reply] () mutable { reply.resolve("\"done\""); });
        return true;
      }
      return false;
    };
    auto built = build_loopback_shell(std::move(builder));
    ASSERT_TRUE(built) << built.error().chain();
    shell_ = std::move(*built);
    WindowSettings settings;
    settings.label = "main";
    ASSERT_TRUE(shell_->create_window(settings));
    address_ = shell_->page_address("main");
    // The 5 skips "#key=" itself, leaving just the key that goes into the X-Brivel-Key header.
    key_ = address_.substr(address_.find("#key=") + 5);
    // The explicit async policy matters: a deferred task would not run until get(), and no request
    // would be answered before that.
    loop_ = std::async(std::launch::async, [this] { return shell_->run({}); });
  }
  // The exit request is posted so that it runs on the loop's thread. Waiting for run() to return
  // comes before joining the workers, because commands handled by the loop add to that list.
  void TearDown() override {
    (void)shell_->proxy()->post_to_shell([](Shell& shell) { shell.request_exit(0); });
    EXPECT_EQ(loop_.get(), 0);
    for (std::thread& worker : workers_) worker.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(shell_->port()); }
  // Builds a POST that passes the host, origin and key checks. `extra` holds whole header lines,
  // each with its own line ending, because the blank line that closes the head follows directly.
  // `length` overrides the declared Content-Length without changing the body; npos means the true
  // size.
  std::string bridge(std::string_view path, std::string_view body, std::string_view extra = {},
                     std::size_t length = std::string::npos) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
           "\r\nSec-Fetch-Site: same-origin\r\nX-Brivel-Key: " + key_ + "\r\nContent-Length: " +
           std::to_string(length == std::string::npos ? body.size() : length) + "\r\n" + std::string(extra) +
           "\r\n" + std::string(body);
  }
  std::string command(std::string_view name, std::string_view body, std::string_view extra = {}) {
    return bridge("/__brivel/invoke/" + std::string(name), body, extra);
  }
  // Uses a fresh connection per request and reads until the host closes it, so a host that never
  // answers yields an empty string after five seconds.
  std::string exchange(std::string_view request) {
    Client client(shell_->port());
    client.send(request);
    return client.read();
  }

  std::unique_ptr<LoopbackShell> shell_;
  std::future<int> loop_;
  std::vector<std::thread> workers_;
  std::string address_;
  std::string key_;
};

TEST_F(LoopbackShellTest, ACommandFromThePageReachesTheHandlerAndIsAnsweredOnce) {
  EXPECT_TRUE(address_.starts_with("http://" + host() + "/index.html#key="));
  EXPECT_EQ(key_.size(), 64u);
  std::string reply = exchange(command("echo", R"({"a":[1,"ж"]})"));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(reply), R"({"a":[1,"ж"]})");
  reply = exchange(command("later", ""));
  EXPECT_EQ(body_of(reply), "\"done\"");
  reply = exchange(command("nothing_here", "{}"));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 422 Unprocessable Content");
  EXPECT_EQ(body_of(reply), unknown_command_rejection("nothing_here"));
}

TEST_F(LoopbackShellTest, RequestsWithoutTheKeyOrFromAnotherSiteAreRefused) {
  const std::string good = command("echo", "{}");
  // Changes the first match in a good request, so each case differs from an accepted one in one
  // respect. If `from` is missing, std::string::replace throws, and a case cannot silently send
  // the unaltered request.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string request = good;
    request.replace(request.find(from), from.size(), to);
    return request;
  };
  const struct {
    std::string name;
    std::string request;
  } cases[] = {
      {"no key", replace("X-Brivel-Key: " + key_ + "\r\n", "")},
      {"wrong key", replace(key_, std::string(64, 'a'))},
      {"short key", replace(key_, key_.substr(0, 63))},
      {"foreign origin", replace("Origin: http://" + host(), "Origin: http://evil.example")},
      {"null origin", replace("Origin: http://" + host(), "Origin: null")},
      {"cross-site fetch", replace("same-origin", "cross-site")},
      {"navigation to the bridge", replace("same-origin", "none")},
      {"rebound host name", replace("Host: " + host(), "Host: evil.example:" + std::to_string(shell_->port()))},
      {"localhost", replace("Host: " + host(), "Host: localhost:" + std::to_string(shell_->port()))},
      {"two keys", replace("\r\nContent-Length", "\r\nX-Brivel-Key: " + key_ + "\r\nContent-Length")},
      {"preflight", "OPTIONS /__brivel/invoke/echo HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://evil.example\r\n\r\n"},
      {"events without key", "GET /__brivel/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(c.request);
    // Either refusal will do: the point is that the command is not answered, not which check stops
    // it.
    EXPECT_TRUE(status_line(reply) == "HTTP/1.1 403 Forbidden" || status_line(reply) == "HTTP/1.1 400 Bad Request")
        << c.name << ": " << status_line(reply);
  }
  // The page itself loads keyless, but never for another host or site.
  EXPECT_EQ(status_line(exchange("GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(exchange("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(exchange("GET /index.html HTTP/1.1\r\nHost: " + host() + "\r\nSec-Fetch-Site: cross-site\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
}

TEST_F(LoopbackShellTest, ThePageCarriesItsPolicyAndTheTransportButNoKey) {
  std::string page = exchange("GET / HTTP/1.1\r\nHost: " + host() + "\r\nSec-Fetch-Site: none\r\n\r\n");
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'self'\r\n"), std::string::npos);
  // The script tag is inserted right after <head>, ahead of the page's own content, so the
  // transport loads before any script the page might bring.
  EXPECT_EQ(body_of(page), "<html><head><script src=\"/__brivel/transport.js\"></script><title>t</title></head></html>");
  std::string script = exchange("GET /__brivel/transport.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(status_line(script), "HTTP/1.1 200 OK");
  EXPECT_NE(script.find("__BRIVEL_TRANSPORT__"), std::string::npos);
  EXPECT_EQ(script.find(key_), std::string::npos);
  EXPECT_EQ(page.find(key_), std::string::npos);
}

TEST_F(LoopbackShellTest, OversizedOrMalformedRequestsAreRefusedBeforeAnyCommand) {
  // The first case declares one byte more than the limit but sends no body, so the refusal must
  // come from the header alone. The oversized head carries no Host line and still expects 413,
  // which puts the size check before the host check. The resize request has a valid key and is
  // forbidden all the same.
  const struct {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"body over the limit", bridge("/__brivel/invoke/echo", "", "", kMaxCommandBytes + 1),
       "HTTP/1.1 413 Content Too Large"},
      {"chunked", command("echo", "{}", "Transfer-Encoding: chunked\r\n"), "HTTP/1.1 411 Length Required"},
      {"not an object", command("echo", "[1]"), "HTTP/1.1 400 Bad Request"},
      {"not JSON", command("echo", "{"), "HTTP/1.1 400 Bad Request"},
      {"not UTF-8", command("echo", "{\"a\":\"\xff\"}"), "HTTP/1.1 400 Bad Request"},
      {"head over the limit", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
      {"window resize", bridge("/__brivel/window/set-size", "{}"), "HTTP/1.1 403 Forbidden"},
      {"bad theme", bridge("/__brivel/window/set-theme", R"({"theme":"blue"})"), "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(exchange(c.request)), c.status) << c.name;
}

TEST_F(LoopbackShellTest, ATricklingClientDoesNotHoldUpOthers) {
  Client slow(shell_->port());
  const std::string request = command("echo", R"({"x":1})");
  slow.send(request.substr(0, 10));
  Client quiet(shell_->port());  // connects and sends nothing
  for (int i = 0; i < 3; ++i) {
    std::string reply = exchange(request);
    EXPECT_EQ(body_of(reply), R"({"x":1})");
    // Adds one byte per round: after the first 10 bytes, "POST /__br", three more give "POST
    // /__brive", so the request line is still unfinished when the test ends.
    slow.send(request.substr(10 + i, 1));
  }
}

TEST_F(LoopbackShellTest, EventsReachThePagesStreamInOrder) {
  Client stream(shell_->port());
  stream.send("GET /__brivel/events HTTP/1.1\r\nHost: " + host() + "\r\nSec-Fetch-Site: same-origin\r\nX-Brivel-Key: " +
              key_ + "\r\n\r\n");
  // Waiting for the ready line ensures the stream is registered before anything is emitted, and
  // uses up the response head so that the next read holds only events.
  ASSERT_NE(stream.read(5s, ": ready\n\n").find("text/event-stream"), std::string::npos);
  // Emitting from another thread exercises the queue into the loop; both calls come from the same
  // thread, so their order is defined.
  std::thread worker([&] {
    EXPECT_TRUE(shell_->emit("desktop-state", R"({"busy":true})"));
    EXPECT_TRUE(shell_->emit("quit-requested", "null"));
  });
  worker.join();
  // Only the second event ends in this marker, so the read gathers both before the exact
  // comparison.
  std::string events = stream.read(5s, "data: null\n\n");
  EXPECT_EQ(events, "event: desktop-state\ndata: {\"busy\":true}\n\nevent: quit-requested\ndata: null\n\n");
}

}  // namespace
}  // namespace brivel::desktop
