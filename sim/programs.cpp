#include "sim/programs.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <tuple>

#include <fmt/core.h>

#include "core/text.h"
#include "platform/network_interfaces.h"
#include "platform/system_path.h"
#include "sim/dns_configuration.h"
#include "sim/formats.h"
#include "sim/pf.h"
#include "sim/route_change.h"
#include "sim/routes.h"
#include "sim/service_programs.h"
#include "sim/system_files.h"
#include "sim/user_requests.h"
#include "sim/vpn_connection.h"

namespace brivel::sim {
namespace {

// A utun goes away with the process that opened it, and its routes with it: the stand-in engine
// removes its own when it stops, this catches an engine that was killed.
void drop_abandoned_interfaces(World& world) {
  for (const std::string& name : platform::abandoned_network_interfaces()) {
    std::erase_if(world.routes, [&](const Route& route) { return route.interface == name; });
    std::erase_if(world.interfaces, [&](const NetworkInterface& known) { return known.name == name; });
    (void)platform::remove_network_interface(name);
  }
}

Reply usage(std::string_view text) { return Reply{"", std::string(text), 64, std::nullopt}; }

// /sbin/route -n get <destination>, and the changing forms (route_change.h)
Reply route(World& world, const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "-n" && (args[1] == "add" || args[1] == "delete")) return route_change(world, args);
  if (args.size() != 3 || args[0] != "-n" || args[1] != "get") {
    return usage("usage: route -n get destination | route -n add|delete ... (only these forms are simulated)\n");
  }
  const std::string& destination = args[2];
  if (destination != "default" && !parse_address(destination)) {
    return Reply{"", fmt::format("route: bad address: {}\n", destination), 68, std::nullopt};  // EX_NOHOST
  }
  const Route* found = lookup_route(world, destination);
  // route.c exits 0 after a refused get too: the reason is only on the error output.
  if (found == nullptr) return Reply{"", std::string(formats::kRouteNotInTable), 0, std::nullopt};
  return Reply{formats::route_get(destination, *found), "", 0, std::nullopt};
}

// /usr/sbin/netstat -rn -f inet
Reply netstat(World& world, const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-rn", "-f", "inet"}) return usage("usage: netstat -rn -f inet (only this form is simulated)\n");
  return Reply{formats::netstat_inet(world.routes), "", 0, std::nullopt};
}

const VpnService* find_service(const World& world, std::string_view id) {
  auto found = std::find_if(world.vpn_services.begin(), world.vpn_services.end(),
                            [&](const VpnService& service) { return service.id == id; });
  return found == world.vpn_services.end() ? nullptr : &*found;
}

// /usr/sbin/scutil --dns | --nc list | status <id> | show <id> | start <id> | stop <id>
Reply scutil(World& world, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "--nc" && args[1] == "list") {
    return Reply{formats::nc_list(world.vpn_services), "", 0, std::nullopt};
  }
  if (args.size() == 3 && args[0] == "--nc" && (args[1] == "status" || args[1] == "show")) {
    const VpnService* service = find_service(world, args[2]);
    if (service == nullptr) return Reply{std::string(formats::kNoService), "", 1, std::nullopt};
    return Reply{args[1] == "status" ? formats::nc_status(*service) : formats::nc_show(*service), "", 0, std::nullopt};
  }
  if (args == std::vector<std::string>{"--dns"}) return scutil_dns(world);
  if (args.size() == 3 && args[0] == "--nc" && args[1] == "start") return nc_start(world, args[2]);
  if (args.size() == 3 && args[0] == "--nc" && args[1] == "stop") return nc_stop(world, args[2]);
  return usage("usage: scutil --dns | --nc list|status|show|start|stop (only these forms are simulated)\n");
}

// /bin/ps -axo comm
Reply ps(World& world, const std::vector<std::string>& args) {
  if (args != std::vector<std::string>{"-axo", "comm"}) return usage("usage: ps -axo comm (only this form is simulated)\n");
  return Reply{formats::ps_comm(world.processes), "", 0, std::nullopt};
}

// /usr/bin/dscacheutil -q host -a name <name> | -flushcache
Reply dscacheutil(World& world, const std::vector<std::string>& args) {
  if (args == std::vector<std::string>{"-flushcache"}) return Reply{};
  if (args.size() == 5 && args[0] == "-q" && args[1] == "host" && args[2] == "-a" && args[3] == "name") {
    auto found = std::find_if(world.host_answers.begin(), world.host_answers.end(),
                              [&](const HostAnswer& answer) { return answer.name == args[4]; });
    return Reply{found == world.host_answers.end() ? "" : formats::dscacheutil_host(*found), "", 0, std::nullopt};
  }
  return usage("Usage: dscacheutil -h\n");
}

// /usr/bin/killall -HUP <name>
Reply killall(World& world, const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "-HUP") return usage("usage: killall -HUP procname (only this form is simulated)\n");
  const bool running = std::any_of(world.processes.begin(), world.processes.end(), [&](const std::string& comm) {
    return comm == args[1] || comm.ends_with("/" + args[1]);
  });
  if (!running) return Reply{"", "No matching processes belonging to you were found\n", 1, std::nullopt};
  return Reply{};
}

bool same_dns_name(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A server of the world's answer table replies from it, one address per line as "+short" prints
// them (nothing for a name it lacks); other servers go to the wrapper's decision.
Reply dig(World& world, const std::vector<std::string>& args) {
  Reply decided = dig_reply(args);
  if (decided.code == 64 || std::find(args.begin(), args.end(), "+short") == args.end()) return decided;
  const std::string server = args[0].substr(1);
  const int port = std::stoi(args[2]);
  bool known = false;
  std::string out;
  for (const DnsServerAnswer& answer : world.dns_server_answers) {
    if (answer.server != server || answer.port != port) continue;
    known = true;
    if (!same_dns_name(answer.name, args[3])) continue;
    for (const std::string& address : answer.ipv4) out += address + "\n";
  }
  if (!known) return decided;
  return Reply{out, "", 0, std::nullopt};
}

bool is_loopback(std::string_view server) {
  std::optional<std::uint32_t> address = parse_address(server);
  return address && (*address >> 24) == 127;
}

}  // namespace

Reply dig_reply(const std::vector<std::string>& args) {
  // Exactly the product's forms: "@SERVER -p PORT NAME A" and then query options from a short
  // list. Anything else (dig also takes abbreviations such as "+tra" for +trace, batch files,
  // several servers) could reach a server other than the one named, so it is refused.
  static constexpr std::string_view kOptions[] = {"+short", "+noall", "+comments"};
  static constexpr std::string_view kCounted[] = {"+time=", "+tries="};
  auto decimal = [](std::string_view text, std::size_t digits) {
    return !text.empty() && text.size() <= digits && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const bool shape = args.size() >= 5 && args[0].starts_with("@") && args[1] == "-p" && decimal(args[2], 5) &&
                     std::stoul(args[2]) <= 65535 && !args[3].empty() &&
                     args[3].find_first_of("@+-") != 0 && args[4] == "A";
  if (!shape) return usage("usage: dig @server -p port name A [+short|+noall|+comments|+time=N|+tries=N]... (only this form is simulated)\n");
  for (std::size_t i = 5; i < args.size(); ++i) {
    const std::string_view word = args[i];
    const bool plain = std::find(std::begin(kOptions), std::end(kOptions), word) != std::end(kOptions);
    const bool counted = std::any_of(std::begin(kCounted), std::end(kCounted), [&](std::string_view prefix) {
      return word.starts_with(prefix) && decimal(word.substr(prefix.size()), 2);
    });
    if (!plain && !counted) return usage(fmt::format("brivel-sim dig: {} is not simulated\n", word));
  }
  const std::string server = args[0].substr(1);
  if (!is_loopback(server)) {
    // What dig prints when no server answers; only loopback servers are ever really asked.
    std::string out = fmt::format(";; communications error to {}#{}: timed out\n", server, args[2]);
    return Reply{out + out + ";; no servers could be reached\n", "", 9, std::nullopt};
  }
  std::vector<std::string> argv{std::string(kRealDig)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Reply{"", "", 0, std::move(argv)};
}

// The account `sudo -u` names: "#UID" or a user name. A numeric id needs no account here, so
// tests can act as uid 501 without creating one; its group is then macOS's "staff" (20).
std::optional<std::pair<unsigned, unsigned>> runas_account(const std::string& user) {
  if (user.starts_with("#")) {
    unsigned uid = 0;
    const char* end = user.data() + user.size();
    auto [stop, error] = std::from_chars(user.data() + 1, end, uid);
    if (error != std::errc() || stop != end || user.size() == 1) return std::nullopt;
    const passwd* account = ::getpwuid(uid);
    return std::pair{uid, account != nullptr ? static_cast<unsigned>(account->pw_gid) : 20u};
  }
  const passwd* account = ::getpwnam(user.c_str());
  if (account == nullptr) return std::nullopt;
  return std::pair{static_cast<unsigned>(account->pw_uid), static_cast<unsigned>(account->pw_gid)};
}

// sudo's command as the sysroot's program: a macOS path, or an actual path under the sysroot
// (what a program of the Mac learns from /proc/self/exe).
Result<std::filesystem::path> sysroot_command(const std::string& named) {
  const std::optional<std::filesystem::path> inside = platform::mac_path_of(named);
  return sysroot_program(inside ? inside->string() : named);
}

// /usr/bin/sudo [-k] [-S] [-p PROMPT] [-u USER] [--] COMMAND ARGS...: without a rule that lets the
// user run commands without a password, sudo cannot read one from the empty standard input and
// refuses. Root dropping to a user with -u (the helper's form) needs none; root without -u is
// treated as the application's user, because tests run the application's calls as root too.
Reply sudo(World& world, const std::vector<std::string>& args) {
  constexpr std::string_view kSudoUsage = "usage: sudo [-k] [-S] [-p prompt] [-u user] [--] command (only this form is simulated)\n";
  std::size_t at = 0;
  std::optional<std::string> user;
  while (at < args.size() && args[at].starts_with("-")) {
    if (args[at] == "--") {
      ++at;
      break;
    }
    if ((args[at] == "-p" || args[at] == "-u") && at + 1 < args.size()) {
      if (args[at] == "-u") user = args[at + 1];
      at += 2;
    } else if (args[at] == "-k" || args[at] == "-S") {
      ++at;
    } else {
      return usage(kSudoUsage);
    }
  }
  if (at == args.size()) return usage(kSudoUsage);
  if (!world.sudo_without_password && !(user && ::getuid() == 0)) {
    return Reply{"", std::string(formats::kSudoPasswordRequired), 1, std::nullopt};
  }
  // Only a program of the simulated Mac runs, never a host program as root: the command is named by
  // its macOS path or by its path inside the sysroot.
  Result<std::filesystem::path> command = sysroot_command(args[at]);
  if (!command) return Reply{"", fmt::format("sudo: {}: command not found\n", args[at]), 1, std::nullopt};
  std::vector<std::string> argv{command->string()};
  argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
  Reply reply{"", "", 0, std::move(argv)};
  reply.exec_as = Exec::AsRootThroughSudo;
  if (user) {
    std::optional<std::pair<unsigned, unsigned>> account = runas_account(*user);
    if (!account) return Reply{"", fmt::format("sudo: unknown user {}\n", *user), 1, std::nullopt};
    // The sim's own programs keep root: the world they answer from is root's, and what the user's
    // identity would change in them is not modelled. Any other command really becomes the user.
    // Run as a setuid copy (a test's root stand-in), this program is not the file the sysroot's
    // links name; route is always one of those links.
    std::error_code ec;
    std::error_code link_ec;
    const bool sim_program = (std::filesystem::equivalent(*command, "/proc/self/exe", ec) && !ec) ||
                             (std::filesystem::equivalent(*command, platform::sysroot() / "sbin/route", link_ec) && !link_ec);
    if (account->first != 0 && !sim_program) {
      reply.exec_as = Exec::AsUserThroughSudo;
      std::tie(reply.exec_uid, reply.exec_gid) = *account;
    }
  }
  return reply;
}

// /usr/bin/osascript -e SCRIPT -- COMMAND_LINE, where SCRIPT hands its first argument to "do shell
// script ... with administrator privileges": the administrator dialog. The user approves (the
// command line runs as root through /bin/sh) or cancels (World::dialog_cancelled).
Reply osascript(World& world, const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0] != "-e" || args[2] != "--" ||
      args[1].find("do shell script (item 1 of argv) with administrator privileges") == std::string::npos) {
    return usage("usage: osascript -e SCRIPT -- COMMAND (only a do-shell-script run handler is simulated)\n");
  }
  if (world.dialog_cancelled) return Reply{"", formats::osascript_error(args[1], "User canceled.", -128), 1, std::nullopt};
  Reply reply{"", "", 0, std::vector<std::string>{"/bin/sh", "-c", args[3]}};
  reply.exec_as = Exec::AsRootInDialog;
  return reply;
}

const std::vector<Program>& programs() {
  static const std::vector<Program> table = {
      {"/sbin/route", route},
      {"/usr/sbin/netstat", netstat},
      {"/usr/sbin/scutil", scutil},
      {"/bin/ps", ps},
      {"/usr/bin/dscacheutil", dscacheutil},
      {"/usr/bin/killall", killall},
      {"/usr/bin/dig", dig},
      {"/usr/bin/sudo", sudo},
      {"/usr/bin/osascript", osascript},
      {"/sbin/pfctl", pfctl},
      {"/usr/bin/diff3", diff3},
      {"/usr/bin/curl", curl},
      {"/usr/bin/open", open_application},
      {kDrWebCtl, drweb_ctl},
      {"/sbin/ifconfig", ifconfig},
      {"/bin/launchctl", launchctl},
  };
  return table;
}

const Program* find_program(std::string_view name) {
  for (const Program& program : programs()) {
    std::string_view path = program.mac_path;
    if (path.substr(path.rfind('/') + 1) == name) return &program;
  }
  return nullptr;
}

namespace {

// The argument words of the process that started this one (its parent), at most 64 KiB of them;
// empty when they cannot be read.
std::vector<std::string> caller_arguments() {
  std::vector<std::string> words;
  const int fd = ::open(fmt::format("/proc/{}/cmdline", ::getppid()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return words;
  std::string bytes(65'536, '\0');
  const ssize_t got = ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (got <= 0) return words;
  bytes.resize(static_cast<std::size_t>(got));
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    words.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The first fault point that this run reaches; every matching rule counts the run.
const Fault* reached_fault(World& world, std::string_view program, const std::vector<std::string>& caller) {
  const Fault* reached = nullptr;
  for (Fault& fault : world.faults) {
    if (!fault.program.empty() && fault.program != program) continue;
    if (!fault.caller.empty() && std::find(caller.begin(), caller.end(), fault.caller) == caller.end()) continue;
    if (++fault.seen == fault.nth && reached == nullptr) reached = &fault;
  }
  return reached;
}

Reply act(World& world, const Program& program, const std::vector<std::string>& args);

constexpr std::chrono::seconds kHoldLimit{10};
constexpr std::chrono::milliseconds kHoldPoll{5};

// A held run: waits until the test removed the rule (it changes the world meanwhile), then acts on
// the world as it is then, under the lock again. A world that cannot be read ends the wait.
Reply act_when_released(const std::filesystem::path& sysroot, const Fault& held, const Program& program,
                        const std::vector<std::string>& args) {
  const auto give_up = std::chrono::steady_clock::now() + kHoldLimit;
  for (;;) {
    Result<World> world = read_world(sysroot);
    const bool still_held = world && std::any_of(world->faults.begin(), world->faults.end(), [&](const Fault& f) {
      return f.action == held.action && f.program == held.program && f.nth == held.nth;
    });
    if (!still_held || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(kHoldPoll);
  }
  Reply reply;
  Result<void> updated = update_world(sysroot, [&](World& world) {
    advance_connections(world, now_ms());
    reply = act(world, program, args);
  });
  if (!updated) return Reply{"", "brivel-sim: " + updated.error().chain() + "\n", 70, std::nullopt};
  return reply;
}

// The reply to one run, from the world as it is; changes the world when the program does.
Reply decide(const std::filesystem::path& sysroot, World& world, const Program& program,
             const std::vector<std::string>& args, const std::vector<std::string>& caller = {}) {
  const Fault* fault = reached_fault(world, program.mac_path, caller);
  if (fault == nullptr) return act(world, program, args);
  Reply reply;
  if (fault->action == "fail") {
    reply = Reply{"", fault->err, fault->code, std::nullopt};
  } else if (fault->action == "hang") {
    reply.hang = true;
  } else if (fault->action == "kill") {
    reply.kill_caller = true;
  } else if (fault->action == "kill-after") {
    reply = act(world, program, args);
    reply.kill_caller = true;
  } else if (fault->action == "hold") {
    reply.then = [sysroot, held = *fault, &program, args] { return act_when_released(sysroot, held, program, args); };
  } else {
    reply = Reply{"", fmt::format("brivel-sim: unknown fault action \"{}\"\n", fault->action), 70, std::nullopt};
  }
  return reply;
}

Reply act(World& world, const Program& program, const std::vector<std::string>& args) {
  if (std::find(world.hanging.begin(), world.hanging.end(), program.mac_path) != world.hanging.end()) {
    Reply reply;
    reply.hang = true;
    return reply;
  }
  auto failure = std::find_if(world.failures.begin(), world.failures.end(),
                              [&](const Failure& f) { return f.program == program.mac_path; });
  if (failure != world.failures.end()) return Reply{"", failure->err, failure->code, std::nullopt};
  Reply reply = program.run(world, args);
  for (const Delay& delay : world.delays) {
    if (delay.program == program.mac_path) reply.delay = std::chrono::milliseconds(delay.ms);
  }
  return reply;
}

bool may_not_write(const Error& error) {
  return error.os_error() == EACCES || error.os_error() == EPERM || error.os_error() == EROFS;
}

}  // namespace

Result<Reply> run_program(const std::filesystem::path& sysroot, const Program& program, const std::vector<std::string>& args) {
  Reply reply;
  const std::vector<std::string> caller = caller_arguments();
  Result<void> updated = update_world(sysroot, [&](World& world) {
    drop_abandoned_interfaces(world);
    world.log_call(std::string(program.mac_path), args);
    apply_user_requests(sysroot, world);
    advance_connections(world, now_ms());
    reply = decide(sysroot, world, program, args, caller);
  });
  if (updated) return reply;
  if (!may_not_write(updated.error())) return fail(updated.error());
  // A caller who may not write the world (an ordinary user in a sysroot made by root) gets the
  // answers of the programs that only read; its runs are not logged.
  Result<World> world = read_world(sysroot);
  if (!world) return fail(world.error());
  advance_connections(*world, now_ms(), false);
  // Fault points count runs in the world, which this caller cannot keep.
  world->faults.clear();
  const World before = *world;
  reply = decide(sysroot, *world, program, args);
  if (*world != before) {
    if (is_user_request(program, args)) {
      if (Result<void> queued = queue_user_request(sysroot, args); !queued) return fail(queued.error());
      return reply;
    }
    return fail(fmt::format("{} would change the simulated world, which uid {} may not write", program.mac_path,
                            ::getuid()));
  }
  return reply;
}

}  // namespace brivel::sim
