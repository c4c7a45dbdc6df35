// brivel-engine: the simulated Mac's stand-in for the routing engine, installed in the routing folder
// under the engine's name. It knows three commands:
//   version            one line
//   check -c FILE      parses and checks the configuration; a message and exit 1 when it is refused
//   run -c FILE        serves DNS on every "direct" inbound (UDP and TCP, loopback only), registers the
//                      TUN interface and its routes in the world, and removes them on SIGTERM or SIGINT
// FILE is a macOS path, opened inside the simulated Mac. It imitates one engine release
// (kImitatedRelease, or the world's `engine.release`), whose keys alone "check" accepts. The world's
// `engine` knobs make it misbehave (sim/engine_world.h). No traffic ever leaves loopback: other DNS
// servers are answered from the world.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "domain_routing/dns_guard/dns_tcp_framing.h"
#include "platform/files.h"
#include "platform/network_interfaces.h"
#include "platform/system_path.h"
#include "platform/unique_fd.h"
#include "sim/engine/dns_answers.h"
#include "sim/engine/query_log.h"
#include "sim/engine/stand_in_config.h"
#include "sim/launchd.h"
#include "sim/route_socket.h"
#include "sim/routes.h"
#include "sim/world.h"

namespace {

using namespace brivel;
using namespace brivel::sim::engine;
using platform::UniqueFd;

constexpr std::chrono::seconds kTcpIdleLimit{5};
// Connections served at once; a client holding more gets them closed at once.
constexpr int kMaxTcpConnections = 64;
std::atomic<int> g_tcp_connections{0};

void log_line(std::string_view level, std::string_view text) {
  const std::string line = fmt::format("{} {}\n", level, text);
  // The log is the engine's standard error (the supervisor points both outputs at engine.log).
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

int fatal(std::string_view text) {
  log_line("FATAL", text);
  return 1;
}

// The release run: the world's, when it names one; the imitated one otherwise.
Result<Release> release_of(const sim::World& world) {
  if (world.engine.release.empty()) return kImitatedRelease;
  std::optional<Release> release = parse_release(world.engine.release);
  if (!release) return fail(fmt::format("bad engine release \"{}\" in the world", world.engine.release));
  return *release;
}

Result<StandInConfig> load(const std::string& mac_path, Release release) {
  Result<std::string> text = platform::read_regular_file(platform::system_path(mac_path));
  if (!text) return fail(text.error().context("read config at " + mac_path));
  Result<StandInConfig> config = load_stand_in_config(*text, release);
  if (!config) return fail(config.error().context("decode config at " + mac_path));
  return config;
}

struct Socket {
  UniqueFd fd;
  std::string tag;
  bool tcp = false;
};

Result<UniqueFd> bind_loopback(int type, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Error::last_system());
  int on = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(Error::last_system());
  if (type == SOCK_STREAM && ::listen(fd.get(), 64) != 0) return fail(Error::last_system());
  return fd;
}

// The TUN's routes as the kernel shows routes through a point-to-point utun.
std::vector<sim::Route> tun_routes(const StandInConfig& config) {
  std::vector<sim::Route> routes{{config.tun_address, config.tun_address, "UH", config.tun_interface, ""}};
  for (const std::string& entry : config.tun_routes) {
    const bool host = entry.ends_with("/32");
    routes.push_back(sim::Route{host ? entry.substr(0, entry.size() - 3) : entry, config.tun_address,
                                host ? "UGHS" : "UGSc", config.tun_interface, ""});
  }
  return routes;
}

// The unscoped row the kernel would answer EEXIST for when `wanted` is added.
std::vector<sim::Route>::iterator taken(sim::World& world, const sim::Route& wanted) {
  const std::optional<sim::Prefix> prefix = sim::parse_prefix(wanted.destination);
  if (!prefix) return world.routes.end();
  return std::find_if(world.routes.begin(), world.routes.end(), [&](const sim::Route& route) {
    const std::optional<sim::Prefix> other = sim::parse_prefix(route.destination);
    return other && other->address == prefix->address && other->length == prefix->length &&
           route.flags.find('I') == std::string::npos;
  });
}

// The routing socket's listeners hear of the TUN's routes as of any other change of the table.
void announce(std::uint8_t type, const std::vector<sim::Route>& routes) {
  for (const sim::Route& route : routes) {
    sim::send_route_message(platform::sysroot(), sim::route_message(type, route, ::getpid(), 1));
  }
}

Result<void> remove_tun(const StandInConfig& config) {
  if (config.tun_interface.empty()) return {};
  std::vector<sim::Route> removed;
  Result<void> updated = sim::update_world(platform::sysroot(), [&](sim::World& world) {
    for (const sim::Route& route : world.routes) {
      if (route.interface == config.tun_interface) removed.push_back(route);
    }
    std::erase_if(world.routes, [&](const sim::Route& route) { return route.interface == config.tun_interface; });
    std::erase_if(world.interfaces, [&](const sim::NetworkInterface& known) { return known.name == config.tun_interface; });
  });
  announce(sim::kRtmDelete, removed);
  Result<void> unregistered = platform::remove_network_interface(config.tun_interface);
  return updated ? unregistered : updated;
}

void serve_tcp(UniqueFd connection, std::shared_ptr<DnsResponder> responder, std::string tag) {
  struct Slot {
    ~Slot() { g_tcp_connections.fetch_sub(1); }
  } slot;
  for (;;) {
    Result<std::vector<std::uint8_t>> query =
        dns_guard::read_tcp_dns_message(connection.get(), std::chrono::steady_clock::now() + kTcpIdleLimit);
    if (!query) return;
    const std::vector<std::uint8_t> reply = responder->respond(*query, tag);
    if (!dns_guard::write_tcp_dns_message(connection.get(), reply, std::chrono::steady_clock::now() + kTcpIdleLimit)) {
      return;
    }
  }
}

void serve_udp(int fd, DnsResponder& responder, const std::string& tag) {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &peer_size);
    if (got < 0) return;  // drained (EAGAIN) or a transient error: back to poll
    const std::vector<std::uint8_t> reply = responder.respond(std::span(buffer.data(), static_cast<std::size_t>(got)), tag);
    ::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), peer_size);
  }
}

// Whether the simulated Mac this engine serves is still there: its world file, and the test that
// made it when it said so (BRIVEL_SIM_OWNER, passed on by the sim's launchd). A daemon killed at a
// test's end leaves its engine behind, in a process group of its own; the engine then ends itself
// as the sim's supervisors do.
bool mac_still_there() {
  std::error_code ec;
  if (!std::filesystem::exists(sim::world_file(platform::sysroot()), ec) && !ec) return false;
  static const std::optional<std::pair<int, long long>> owner = []() -> std::optional<std::pair<int, long long>> {
    int pid = 0;
    long long start = 0;
    const char* text = std::getenv(sim::kOwnerVariable);
    if (text == nullptr || std::sscanf(text, "%d:%lld", &pid, &start) != 2 || pid <= 0) return std::nullopt;
    return std::pair{pid, start};
  }();
  return !owner || sim::same_process(owner->first, owner->second);
}

int run(const std::string& file) {
  const auto started = std::chrono::steady_clock::now();
  Result<sim::World> world = sim::read_world(platform::sysroot());
  if (!world) return fatal(world.error().chain());
  Result<Release> release = release_of(*world);
  if (!release) return fatal(release.error().chain());
  Result<StandInConfig> config = load(file, *release);
  if (!config) return fatal(config.error().chain());
  const sim::EngineWorld knobs = world->engine;
  const auto exit_at = started + std::chrono::milliseconds(knobs.exit_after_ms);
  auto exit_due = [&] { return knobs.exit_after_ms > 0 && std::chrono::steady_clock::now() >= exit_at; };

  ::signal(SIGPIPE, SIG_IGN);
  if (knobs.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  if (!knobs.ignore_sigterm) sigaddset(&stops, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  UniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) return fatal(Error::last_system("signalfd").chain());

  std::vector<Socket> sockets;
  for (const Listener& listener : config->listeners) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      Result<UniqueFd> bound = bind_loopback(type, listener.port);
      if (!bound) {
        return fatal(fmt::format("start inbound/direct[{}]: listen {} 127.0.0.1:{}: {}", listener.tag,
                                 type == SOCK_STREAM ? "tcp" : "udp", listener.port, bound.error().chain()));
      }
      sockets.push_back(Socket{std::move(*bound), listener.tag, type == SOCK_STREAM});
    }
  }

  // An exit that is due before the TUN is up is an engine that dies at start: nothing registered.
  if (exit_due()) return fatal("sing-box exited at start (the world's exit_after_ms)");
  if (!config->tun_interface.empty()) {
    // A utun name is the kernel's to give: while another live process holds it, it cannot be opened.
    if (platform::network_interface_index(config->tun_interface) != 0) {
      return fatal(fmt::format("configure tun interface: {} is held by another process: device or resource busy",
                               config->tun_interface));
    }
    if (Result<void> made = platform::register_network_interface(config->tun_interface, ::getpid()); !made) {
      return fatal("configure tun interface: " + made.error().chain());
    }
    {
      std::vector<sim::Route> added;
      std::vector<sim::Route> replaced;
      Result<void> routed = sim::update_world(platform::sysroot(), [&](sim::World& w) {
        added.clear();
        replaced.clear();
        std::erase_if(w.interfaces, [&](const sim::NetworkInterface& known) { return known.name == config->tun_interface; });
        w.interfaces.push_back(sim::NetworkInterface{config->tun_interface, 1400, config->tun_address, "0xfffffffc"});
        if (knobs.skip_tun_route) return;
        std::erase_if(w.routes, [&](const sim::Route& route) { return route.interface == config->tun_interface; });
        for (sim::Route& route : tun_routes(*config)) {
          // As sing-tun: on EEXIST it deletes the route to that prefix and adds its own, so a
          // direct address pinned through the physical gateway now leaves through the TUN.
          if (auto other = taken(w, route); other != w.routes.end()) {
            replaced.push_back(*other);
            w.routes.erase(other);
          }
          added.push_back(route);
          w.routes.push_back(std::move(route));
        }
      });
      if (!routed) {
        (void)remove_tun(*config);
        return fatal("configure tun interface: " + routed.error().chain());
      }
      if (!knobs.skip_tun_route) {
        announce(sim::kRtmDelete, replaced);
        announce(sim::kRtmAdd, added);
      }
    }
    log_line("INFO", fmt::format("inbound/tun[domains]: started at {}", config->tun_interface));
  }
  // Who was asked for each name, for the tests that follow a name through the DNS chain.
  auto responder = std::make_shared<DnsResponder>(
      *config, knobs.answers, knobs.fake_answer,
      std::make_shared<sim::engine::QueryLog>(sim::engine::query_log_file(platform::sysroot())));
  log_line("INFO", "sing-box started");

  std::vector<pollfd> polled{{signals.get(), POLLIN, 0}};
  for (const Socket& socket : sockets) polled.push_back(pollfd{socket.fd.get(), POLLIN, 0});
  for (;;) {
    if (!mac_still_there()) {
      log_line("INFO", "the simulated Mac is gone, stopping");
      return 0;
    }
    int wait = 1000;
    if (knobs.exit_after_ms > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(exit_at - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        (void)remove_tun(*config);
        return fatal("sing-box exited (the world's exit_after_ms)");
      }
      wait = static_cast<int>(std::min<long long>(left.count(), wait));
    }
    if (::poll(polled.data(), polled.size(), wait) < 0 && errno != EINTR) return fatal(Error::last_system("poll").chain());
    if (polled[0].revents != 0) {
      signalfd_siginfo info{};
      (void)!::read(signals.get(), &info, sizeof info);
      log_line("INFO", fmt::format("received signal {}, stopping", info.ssi_signo));
      Result<void> removed = remove_tun(*config);
      if (!removed) return fatal("close tun interface: " + removed.error().chain());
      log_line("INFO", "sing-box stopped");
      return 0;
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      Socket& socket = sockets[i - 1];
      if (!socket.tcp) {
        serve_udp(socket.fd.get(), *responder, socket.tag);
        continue;
      }
      UniqueFd connection(::accept4(socket.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      if (g_tcp_connections.fetch_add(1) >= kMaxTcpConnections) {
        g_tcp_connections.fetch_sub(1);
        continue;  // closed at once
      }
      std::thread(serve_tcp, std::move(connection), responder, socket.tag).detach();
    }
  }
}

int check(const std::string& file) {
  Result<sim::World> world = sim::read_world(platform::sysroot());
  if (!world) return fatal(world.error().chain());
  if (!world->engine.check_failure.empty()) return fatal(world->engine.check_failure);
  Result<Release> release = release_of(*world);
  if (!release) return fatal(release.error().chain());
  Result<StandInConfig> config = load(file, *release);
  if (!config) return fatal(config.error().chain());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "version") {
    Result<sim::World> world = sim::read_world(platform::sysroot());
    Result<Release> release = world ? release_of(*world) : Result<Release>(kImitatedRelease);
    std::fputs(fmt::format("sing-box version {} (stand-in of the simulated Mac)\n",
                           release_text(release.value_or(kImitatedRelease))).c_str(),
               stdout);
    return 0;
  }
  if (args.size() == 3 && args[1] == "-c" && args[0] == "check") return check(args[2]);
  if (args.size() == 3 && args[1] == "-c" && args[0] == "run") return run(args[2]);
  std::fputs("usage: sing-box version | check -c FILE | run -c FILE\n", stderr);
  return 64;
}
