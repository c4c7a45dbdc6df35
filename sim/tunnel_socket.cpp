/*
 * Answers UAPI requests on a Unix socket inside the sysroot from one background thread. start()
 * prepares the folder, binds and listens, then creates the object whose thread runs serve(). That
 * loop polls the wake pipe, the listener and the clients: take_input() collects a request and has
 * answer() fill the reply, which give_output() sends before the connection is closed. Whether
 * Client::out is empty decides which of the two a client gets next. The destructor wakes the
 * thread through the pipe and joins it.
 */
#include "sim/tunnel_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/service_formats.h"
#include "sim/world.h"

namespace brivel::sim {
namespace {

using Clock = std::chrono::steady_clock;

// A client that has not sent its request within this time, or sends more, is dropped: a trickling
// or flooding client must not hold the tunnel's socket for the others.
constexpr auto kClientTime = std::chrono::seconds(2);
// Checked after each read of at most 1024 bytes, so a client's buffer can reach 4096 + 1024 = 5120
// bytes just before the client is dropped.
constexpr std::size_t kMaxRequest = 4096;
constexpr std::size_t kMaxClients = 32;

// The deadline is set once, at accept, so reading the request and sending the reply share the same
// 2 s.
struct Client {
  platform::UniqueFd fd;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  Clock::time_point deadline;
};

// Only the exact text of a get is served; another request, a set included, gets the invalid reply.
// The world is read anew for each get, and a failed read becomes an I/O error reply instead of
// ending the server.
std::string answer(const std::filesystem::path& sysroot, std::string_view request) {
  if (request != "get=1\n\n") return std::string(formats::kUapiInvalid);
  Result<World> world = read_world(sysroot);
  if (!world) return std::string(formats::kUapiIoError);
  return formats::uapi_get(world->amnezia_peers);
}

// Reads what is there; true while the client is still wanted.
bool take_input(const std::filesystem::path& sysroot, Client& client) {
  char buffer[1024];
  const ssize_t got = ::recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (got == 0) return false;
  client.in.append(buffer, static_cast<std::size_t>(got));
  if (client.in.size() > kMaxRequest) return false;
  // The search covers all input so far, so a blank line split between two reads is still found.
  // For "get=1\n\n" end is 5 and the request is the first 7 characters; bytes after it are
  // ignored.
  if (std::size_t end = client.in.find("\n\n"); end != std::string::npos) {
    client.out = answer(sysroot, std::string_view(client.in).substr(0, end + 2));
  }
  return true;
}

// Sends what the socket takes; true while something is left to send.
bool give_output(Client& client) {
  const ssize_t put = ::send(client.fd.get(), client.out.data() + client.sent, client.out.size() - client.sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
  if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // With 300 of 1000 bytes taken this returns true and the next call goes on from byte 300; at
  // 1000 it returns false and serve() closes the client.
  client.sent += static_cast<std::size_t>(put);
  return client.sent < client.out.size();
}

}  // namespace

Result<std::unique_ptr<AmneziaControlSocket>> AmneziaControlSocket::start(const std::filesystem::path& sysroot,
                                                                          std::string_view interface) {
  const std::filesystem::path folder = sysroot / "var/run/amneziawg";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + folder.string()));
  // A link planted on the way must not put the socket (or the chmod) outside the simulated Mac.
  const std::filesystem::path root = std::filesystem::canonical(sysroot, ec);
  const std::filesystem::path real = std::filesystem::canonical(folder, ec);
  // The resolved sysroot must be a full leading part of the resolved folder, compared component by
  // component: /tmp/mac does not lead to /tmp/mac-outside, though the text begins alike.
  if (ec || std::mismatch(root.begin(), root.end(), real.begin(), real.end()).first != root.end()) {
    return fail("the tunnel's folder leads out of the simulated Mac: " + folder.string());
  }
  ::chmod(real.c_str(), 0755);
  const std::filesystem::path path = folder / (std::string(interface) + ".sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, which keeps one zero byte of the cleared address after the path as
  // its terminator.
  if (path.native().size() >= sizeof address.sun_path) return fail("socket path too long: " + path.string());
  std::memcpy(address.sun_path, path.c_str(), path.native().size());

  platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail(Error::last_system(" making the tunnel's socket"));
  ::unlink(path.c_str());  // a socket left by a killed run
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
    return fail(Error::last_system(" at path " + path.string()));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::last_system());
  std::unique_ptr<AmneziaControlSocket> server(new AmneziaControlSocket(
      sysroot, path, std::move(listener), platform::UniqueFd(wake[0]), platform::UniqueFd(wake[1])));
  // The thread gets a raw pointer to the heap object, which stays where it is when the unique_ptr
  // moves to the caller.
  server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
  return server;
}

AmneziaControlSocket::AmneziaControlSocket(std::filesystem::path sysroot, std::filesystem::path path,
                                           platform::UniqueFd listener, platform::UniqueFd wake_read,
                                           platform::UniqueFd wake_write)
    : sysroot_(std::move(sysroot)),
      path_(std::move(path)),
      listener_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {}

AmneziaControlSocket::~AmneziaControlSocket() {
  (void)!::write(wake_write_.get(), "x", 1);
  // The join must come before the members are destroyed, since serve() uses the descriptors until
  // it sees the wake byte.
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void AmneziaControlSocket::serve() {
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> polled{{wake_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    for (const Client& client : clients) {
      polled.push_back({client.fd.get(), static_cast<short>(client.out.empty() ? POLLIN : POLLOUT), 0});
    }
    // The 100 ms limit makes the loop look at the deadlines even when no descriptor is ready, so a
    // silent client goes soon after its 2 s.
    if (::poll(polled.data(), polled.size(), 100) < 0 && errno != EINTR) return;
    if (polled[0].revents != 0) return;
    const Clock::time_point now = Clock::now();
    std::vector<Client> kept;
    // polled[i + 2] belongs to clients[i] because the first two entries are the pipe and the
    // listener; new clients are therefore accepted only after this loop.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      const short events = polled[i + 2].revents;
      bool keep = now < client.deadline;
      if (keep && events != 0) keep = client.out.empty() ? take_input(sysroot_, client) : give_output(client);
      // A reply that is complete ends the exchange, as the tunnel closes after one answer.
      if (keep) kept.push_back(std::move(client));
    }
    clients = std::move(kept);
    if (polled[1].revents != 0) {
      while (true) {
        platform::UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted) break;
        if (clients.size() >= kMaxClients) continue;  // closed at once
        clients.push_back(Client{std::move(accepted), "", "", 0, now + kClientTime});
      }
    }
  }
}

int serve_amnezia_socket_until_stopped(const std::filesystem::path& sysroot, std::string_view interface) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  Result<std::unique_ptr<AmneziaControlSocket>> server = AmneziaControlSocket::start(sysroot, interface);
  if (!server) {
    std::fprintf(stderr, "brivel-sim: %s\n", server.error().chain().c_str());
    return 70;
  }
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}

}  // namespace brivel::sim
