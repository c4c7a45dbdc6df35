// The tunnel's control-socket answer, read as it arrives, and the exchange over a real Unix socket
// served in a temporary folder standing in for "/var/run/amneziawg".
#include "network/amnezia_endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "control/operation_context.h"
#include "platform/system_path.h"
#include "platform/test_sysroot.h"
#include "platform/unique_fd.h"

namespace brivel::network {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Common result form for the reader and the socket tests, so a table row can state either a set of
// addresses or an exact error text.
struct Outcome {
  std::optional<AmneziaEndpoints> endpoints;  // set: success
  std::string error;                          // else the error's chain
};

// Feeds one reader until it reports an error or a result; the rest of the text is then not fed.
// "incomplete" means the reader still wanted more at the end of the text. No case expects it, so
// an answer that fails to finish shows up as a mismatch.
Outcome read_answer_in_pieces(std::string_view answer, std::size_t piece) {
  AmneziaAnswerReader reader;
  for (std::size_t at = 0; at < answer.size(); at += piece) {
    Result<std::optional<AmneziaEndpoints>> fed = reader.feed(answer.substr(at, piece));
    if (!fed) return {std::nullopt, fed.error().chain()};
    if (*fed) return {std::move(**fed), ""};
  }
  return {std::nullopt, "incomplete"};
}

std::string repeated(std::string_view line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

// Lines whose keys the reader does not use; they must be passed over without an effect on the
// result.
constexpr char kUapiHeader[] = "private_key=3066d9b5\nlisten_port=51820\njc=4\n";

// Runs each answer through the reader in several piece sizes and expects the same outcome, since a
// socket may cut the stream anywhere. Cases without a final empty line still fail at their own
// line, which shows that the reader does not wait for the end to refuse an address.
TEST(AmneziaAnswerReader, ReadsTheEndpointsOfOneAnswer) {
  const std::string huge_line = "public_key=" + std::string(4096, 'a') + "\n";
  const struct {
    const char* name;
    std::string answer;
    // In the failing rows {} is an unset optional, not an empty set.
    Outcome outcome;
  } cases[] = {
      {"one peer", "endpoint=203.0.113.5:51820\nerrno=0\n\n", {AmneziaEndpoints{"203.0.113.5"}, ""}},
      {"two peers sorted, one repeated",
       std::string(kUapiHeader) + "public_key=a\nendpoint=203.0.113.9:1\npublic_key=b\nendpoint=198.51.100.2:51820\n"
                              "public_key=c\nendpoint=203.0.113.9:2\nerrno=0\n\n",
       {AmneziaEndpoints{"198.51.100.2", "203.0.113.9"}, ""}},
      {"errno not zero", "endpoint=203.0.113.5:51820\nerrno=1\n\n", {{}, "AmneziaWG отклонил чтение состояния"}},
      {"errno before the endpoint", "errno=-22\n\n", {{}, "AmneziaWG отклонил чтение состояния"}},
      {"no endpoint", std::string(kUapiHeader) + "errno=0\n\n", {{}, "AmneziaWG не подтвердил адрес сервера"}},
      {"no errno", "endpoint=203.0.113.5:51820\n\n", {{}, "AmneziaWG не подтвердил адрес сервера"}},
      {"errno with CR", "endpoint=203.0.113.5:51820\nerrno=0\r\n\n", {{}, "AmneziaWG отклонил чтение состояния"}},
      {"loopback endpoint", "endpoint=127.0.0.1:51820\nerrno=0\n\n", {{}, "Неподдерживаемый адрес сервера Amnezia"}},
      {"multicast endpoint", "endpoint=239.1.2.3:5\n", {{}, "Неподдерживаемый адрес сервера Amnezia"}},
      {"any address", "endpoint=0.0.0.0:5\n", {{}, "Неподдерживаемый адрес сервера Amnezia"}},
      {"broadcast", "endpoint=255.255.255.255:5\n", {{}, "Неподдерживаемый адрес сервера Amnezia"}},
      {"port zero", "endpoint=203.0.113.5:0\n", {{}, "Неподдерживаемый адрес сервера Amnezia"}},
      {"IPv6 endpoint", "endpoint=[2001:db8::1]:51820\n",
       {{}, "IPv6-сервер Amnezia пока не поддерживается совместным режимом"}},
      {"empty endpoint", "endpoint=\n", {{}, "Некорректный адрес сервера Amnezia"}},
      {"no port", "endpoint=203.0.113.5\n", {{}, "Некорректный адрес сервера Amnezia"}},
      {"port too large", "endpoint=203.0.113.5:65536\n", {{}, "Некорректный адрес сервера Amnezia"}},
      {"leading zero octet", "endpoint=203.0.113.05:1\n", {{}, "Некорректный адрес сервера Amnezia"}},
      {"host name", "endpoint=vpn.example:51820\n", {{}, "Некорректный адрес сервера Amnezia"}},
      {"bad UTF-8", "endpoint=203.0.113.5:5\xff\n", {{}, "Некорректный адрес сервера Amnezia"}},
      {"bracketed garbage", "endpoint=[zz]:1\n", {{}, "Некорректный адрес сервера Amnezia"}},
      {"line of 4097 bytes", huge_line, {{}, "Строка ответа AmneziaWG превышает допустимый размер"}},
      {"endless line", std::string(5000, 'x'), {{}, "Строка ответа AmneziaWG превышает допустимый размер"}},
      {"over 64 KiB of short lines", repeated("allowed_ip=10.0.0.0/8\n", 3000),
       {{}, "Ответ AmneziaWG превышает допустимый размер"}},
      {"stops at the first empty line", "endpoint=203.0.113.5:51820\nerrno=0\n\nerrno=1\n\n",
       {AmneziaEndpoints{"203.0.113.5"}, ""}},
  };
  for (const auto& c : cases) {
    // One byte splits every line and the closing empty line, seven cuts at shifting places, and
    // 4096 hands over many lines at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      // Only the 64 KiB case is this long: 3000 lines of 22 bytes make 66000, just over the limit
      // of 65536. It still runs with the two larger sizes.
      if (piece == 1 && c.answer.size() > 10000) continue;
      const Outcome got = read_answer_in_pieces(c.answer, piece);
      EXPECT_EQ(got.endpoints, c.outcome.endpoints) << c.name << " in pieces of " << piece;
      EXPECT_EQ(got.error, c.outcome.endpoints ? "" : c.outcome.error) << c.name << " in pieces of " << piece;
    }
  }
}

// The 500 lines make 11000 bytes, above the line limit of 4096 but below the total of 65536. The
// answer passes because finished lines leave the pending text and only an open line is measured.
TEST(AmneziaAnswerReader, AShortLineLimitIsNotHitByALongAnswer) {
  std::string answer;
  for (int i = 0; i < 500; ++i) answer += "allowed_ip=10.0.0.0/8\n";
  answer += "endpoint=203.0.113.5:51820\nerrno=0\n\n";
  EXPECT_EQ(read_answer_in_pieces(answer, 4096).endpoints, AmneziaEndpoints{"203.0.113.5"});
}

// A scripted tunnel: listens on "<sysroot>/var/run/amneziawg/<interface>.sock" and runs `serve`
// for each client on its own thread.
class ScriptedTunnel {
 public:
  using Serve = std::function<void(int client)>;
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns, even if accept4 has not been called yet.
  ScriptedTunnel(const std::filesystem::path& folder, std::string_view interface, Serve serve)
      : serve_(std::move(serve)) {
    const std::filesystem::path path = folder / (std::string(interface) + ".sock");
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field, so the zeroed address keeps its terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // The shutdown in the destructor makes accept4 fail and ends the loop; the flag also
        // covers a client accepted while the tunnel is stopping.
        if (!client || stopping_) return;
        // Clients are served one after another on this thread, so a script that does not return
        // holds up both the next client and the destructor.
        serve_(client.get());
      }
    });
  }
  ~ScriptedTunnel() {
    // The order matters: the flag is set first, the shutdown then wakes a blocked accept4, and the
    // join comes before any member the thread uses is destroyed.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  Serve serve_;
  UniqueFd listener_;
  // Written by the test's thread and read by the accepting one, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Returns once the empty line that ends the request has come. If the client closes first, it
// returns what has arrived, so the test sees the partial text.
std::string read_request(int client) {
  std::string request;
  char buffer[64];
  while (request.find("\n\n") == std::string::npos) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  return request;
}

// Holds the client until it hangs up (at most 3 s).
void wait_for_hang_up(int client) {
  // The receive timeout makes recv fail after 3 s without data, so the tunnel's destructor cannot
  // wait forever on a client that stays connected.
  timeval limit{3, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[64];
  while (::recv(client, buffer, sizeof buffer, 0) > 0) {
  }
}

void send_all(int client, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
    // A client that has read enough may close in the middle of the text; the script then just
    // ends.
    if (sent <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Provides the socket folder in the state the code accepts, owned by root with mode 0755, from
// which each test departs in one respect. Without root the created folder would have another owner
// and be refused, so the tests are skipped.
class AmneziaEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the socket folder must be root-owned: needs root";
    // create_directories returns true only if it created something, so a folder left from before
    // would fail here.
    ASSERT_TRUE(std::filesystem::create_directories(folder_));
    ::chmod(folder_.c_str(), 0755);
  }
  Outcome read(std::string_view interface = "utun4") {
    Result<AmneziaEndpoints> endpoints = read_amnezia_endpoint(interface);
    if (endpoints) return {std::move(*endpoints), ""};
    return {std::nullopt, endpoints.error().chain()};
  }

  // Must stay ahead of folder_: members are initialised in order, and the path is resolved once
  // the test root exists.
  platform::TestSysroot sysroot_;
  std::filesystem::path folder_ = platform::system_path("/var/run/amneziawg");
};

TEST_F(AmneziaEndpointTest, AsksGetAndReadsTheAnswer) {
  // The tunnel's thread fills this before it sends the answer, so it is complete by the time
  // read() returns.
  std::string asked;
  ScriptedTunnel tunnel(folder_, "utun4", [&](int client) {
    asked = read_request(client);
    send_all(client, std::string(kUapiHeader) + "endpoint=203.0.113.10:51820\nerrno=0\n\n");
  });
  const Outcome got = read();
  EXPECT_EQ(got.endpoints, AmneziaEndpoints{"203.0.113.10"}) << got.error;
  EXPECT_EQ(asked, "get=1\n\n");
}

TEST_F(AmneziaEndpointTest, RefusesBadNamesAndUnsafeFolders) {
  // These fail on the name alone, before the folder is looked at.
  for (std::string_view name : {"utun", "utunX", "utun4a", "en0", "utun4/../x", ""}) {
    EXPECT_EQ(read(name).error, "Некорректный интерфейс Amnezia") << name;
  }
  // The 94-character name is well formed, but the path is 18 + 1 + 94 + 5 = 118 characters, over
  // the limit of 103. The folder is checked first, so its mode must still be 0755 here.
  EXPECT_EQ(read(std::string("utun") + std::string(90, '1')).error, "Слишком длинный путь канала AmneziaWG");

  ::chmod(folder_.c_str(), 0775);
  EXPECT_EQ(read().error, "Небезопасные права канала AmneziaWG");
  ::chmod(folder_.c_str(), 0757);
  EXPECT_EQ(read().error, "Небезопасные права канала AmneziaWG");
  ::chmod(folder_.c_str(), 0755);
  // The mode is back to 0755, so only the owner can cause this refusal.
  ASSERT_EQ(::chown(folder_.c_str(), 501, 20), 0);
  EXPECT_EQ(read().error, "Небезопасные права канала AmneziaWG");
  ASSERT_EQ(::chown(folder_.c_str(), 0, 0), 0);

  // A link in place of the folder is judged as a link, never followed.
  const std::filesystem::path real = folder_.parent_path() / "real-amneziawg";
  // The moved folder keeps its owner and mode, so it would pass if the link were followed; the
  // refusal shows that the link itself was judged.
  std::filesystem::rename(folder_, real);
  std::filesystem::create_directory_symlink(real, folder_);
  EXPECT_EQ(read().error, "Небезопасные права канала AmneziaWG");
  std::filesystem::remove(folder_);
  // Errors from the look at the folder come back without the added context that connection errors
  // carry.
  EXPECT_EQ(read().error, "No such file or directory (os error 2)");

  // A plain file where the folder should be.
  { std::ofstream(folder_) << "x"; }
  EXPECT_EQ(read().error, "Небезопасные права канала AmneziaWG");
}

// The folder is accepted here and the failure comes from connect: no entry gives ENOENT, a plain
// file gives ECONNREFUSED. The file holds a well-formed answer, which must not be read as one.
TEST_F(AmneziaEndpointTest, AMissingOrPlainFileSocketIsNotConnected) {
  EXPECT_EQ(read().error,
            "Не удалось прочитать адрес сервера работающей Amnezia: No such file or directory (os error 2)");
  { std::ofstream(folder_ / "utun4.sock") << "endpoint=203.0.113.5:51820\nerrno=0\n\n"; }
  EXPECT_EQ(read().error, "Не удалось прочитать адрес сервера работающей Amnezia: Connection refused (os error 111)");
}

TEST_F(AmneziaEndpointTest, APeerThatIsNotRootIsRefused) {
  // The tunnel's side runs in a child that gives up root after binding.
  const std::filesystem::path path = folder_ / "utun4.sock";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Done while still root, because the child could not create an entry in a folder that only root
  // may write.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Tells the parent when the child is listening, so the connection is not tried too early.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A listening socket's peer credentials are those of whoever called listen().
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    if (::listen(listener.get(), 4) != 0 || ::write(ready[1], "r", 1) != 1) ::_exit(1);
    const int client = ::accept(listener.get(), nullptr, nullptr);
    if (client >= 0) send_all(client, "endpoint=203.0.113.5:51820\nerrno=0\n\n");
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent's write end is closed, so if the child exits early this read returns 0 and the
  // assertion fails instead of blocking.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  listener.reset();
  // Checked only after the child has been killed and reaped, so a mismatch leaves no process
  // behind.
  const Outcome got = read();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(got.error, "Канал AmneziaWG не принадлежит системному обработчику");
}

// Each script misbehaves in its own way, and the call must return the expected error in bounded
// time. The garbage line has no known key and is skipped, so its failure comes from the empty line
// that follows without an endpoint.
TEST_F(AmneziaEndpointTest, HostileAnswersEndWithinTheTimeLimit) {
  const struct {
    const char* name;
    ScriptedTunnel::Serve serve;
    const char* error;
    // With 10 s the nested 2 s limit comes first and ends the silent case; with 400 ms the
    // caller's own deadline is the earlier one.
    std::chrono::milliseconds caller_deadline = 10s;  // the 2 s of the exchange itself is tested once
  } cases[] = {
      {"silent", [](int client) { read_request(client); wait_for_hang_up(client); },
       "Не удалось определить сервер Amnezia: Истекло время операции"},
      {"trickling", [](int client) {
         read_request(client);
         // 120 bytes at 25 ms apart last about 3 s, well past the 400 ms deadline, so steady
         // progress must not extend the time allowed.
         for (int i = 0; i < 120; ++i) {
           if (::send(client, "x", 1, MSG_NOSIGNAL) != 1) return;
           std::this_thread::sleep_for(25ms);
         }
       },
       "Не удалось определить сервер Amnezia: Истекло время операции", 400ms},
      {"closes mid-answer", [](int client) { read_request(client); send_all(client, "endpoint=203.0.113.5:51820\nerr"); },
       "Не удалось определить сервер Amnezia: AmneziaWG закрыл канал до завершения ответа"},
      {"garbage", [](int client) { read_request(client); send_all(client, std::string(300, '\x01') + "\n\n"); },
       "Не удалось определить сервер Amnezia: AmneziaWG не подтвердил адрес сервера"},
      {"huge reply", [](int client) {
         read_request(client);
         // 10000 lines of 22 bytes are 220000 bytes; the reader gives up beyond 65536 and closes,
         // which ends send_all early.
         send_all(client, repeated("allowed_ip=10.0.0.0/8\n", 10000));
       },
       "Не удалось определить сервер Amnezia: Ответ AmneziaWG превышает допустимый размер"},
      {"never reads the request", [](int client) { wait_for_hang_up(client); },
       "Не удалось определить сервер Amnezia: Истекло время операции", 400ms},
  };
  for (const auto& c : cases) {
    ScriptedTunnel tunnel(folder_, "utun4", c.serve);
    const auto start = std::chrono::steady_clock::now();
    control::OperationContextGuard guard =
        control::enter_operation_context(control::fresh_operation_context(c.caller_deadline));
    EXPECT_EQ(read().error, c.error) << c.name;
    // Leaves slack above the 2 s limit yet stays far below the caller's 10 s, so a lost inner
    // limit would show.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
    // The next tunnel binds the same path, and bind fails on a name that already exists.
    std::filesystem::remove(folder_ / "utun4.sock");
  }
}

// The nested 2 s limit may only shorten the caller's context: an earlier deadline still ends the
// call, a cancelled token still stops it, and the caller's context is in force again afterwards.
TEST_F(AmneziaEndpointTest, TheCallersEarlierDeadlineAndCancelHold) {
  ScriptedTunnel tunnel(folder_, "utun4", [](int client) {
    read_request(client);
    wait_for_hang_up(client);
  });
  {
    control::OperationContextGuard guard =
        control::enter_operation_context(control::fresh_operation_context(200ms));
    EXPECT_EQ(read().error, "Не удалось определить сервер Amnezia: Истекло время операции");
    // The caller's own context is back afterwards.
    EXPECT_TRUE(control::current_operation_context().deadline.has_value());
  }
  auto token = std::make_shared<control::CancelToken>();
  // Cancelled before the call, so the first check in the connect loop stops it, which is why the
  // error carries the connection text.
  token->cancel();
  control::OperationContextGuard guard = control::enter_operation_context({token, std::nullopt, std::nullopt});
  EXPECT_EQ(read().error, "Не удалось прочитать адрес сервера работающей Amnezia: Операция отменена");
  // This context was entered without a deadline, so one found here would be left over from the
  // nested limit.
  EXPECT_FALSE(control::current_operation_context().deadline.has_value());
}

}  // namespace
}  // namespace brivel::network
