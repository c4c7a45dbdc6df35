#include "sim/programs.h"

#include <algorithm>

#include <fmt/core.h>

#include "platform/network_interfaces.h"
#include "sim/formats.h"
#include "sim/routes.h"

namespace brivel::sim {
namespace {

constexpr std::size_t kMaxLoggedCalls = 2000;

// A utun goes away with the process that opened it, and its routes with it: the stand-in engine
// removes its own when it stops, this catches an engine that was killed.
void drop_abandoned_interfaces(World& world) {
  for (const std::string& name : platform::abandoned_network_interfaces()) {
    std::erase_if(world.routes, [&](const Route& route) { return route.interface == name; });
    (void)platform::remove_network_interface(name);
  }
}

Reply usage(std::string_view text) { return Reply{"", std::string(text), 64, std::nullopt}; }

// /sbin/route -n get <destination>
Reply route(World& world, const std::vector<std::string>& args) {
  if (args.size() != 3 || args[0] != "-n" || args[1] != "get") {
    return usage("usage: route [-n] get destination (only this form is simulated)\n");
  }
  const std::string& destination = args[2];
  if (destination != "default" && !parse_address(destination)) {
    return Reply{"", fmt::format("route: bad address: {}\n", destination), 1, std::nullopt};
  }
  const Route* found = lookup_route(world, destination);
  if (found == nullptr) return Reply{"", std::string(formats::kRouteNotInTable), 1, std::nullopt};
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

// /usr/sbin/scutil --nc list | status <id> | show <id>
Reply scutil(World& world, const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "--nc" && args[1] == "list") {
    return Reply{formats::nc_list(world.vpn_services), "", 0, std::nullopt};
  }
  if (args.size() == 3 && args[0] == "--nc" && (args[1] == "status" || args[1] == "show")) {
    const VpnService* service = find_service(world, args[2]);
    if (service == nullptr) return Reply{std::string(formats::kNoService), "", 1, std::nullopt};
    return Reply{args[1] == "status" ? formats::nc_status(*service) : formats::nc_show(*service), "", 0, std::nullopt};
  }
  return usage("usage: scutil --nc list|status|show (only these forms are simulated)\n");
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

Reply dig(World&, const std::vector<std::string>& args) { return dig_reply(args); }

bool is_loopback(std::string_view server) {
  std::optional<std::uint32_t> address = parse_address(server);
  return address && (*address >> 24) == 127;
}

}  // namespace

Reply dig_reply(const std::vector<std::string>& args) {
  // Only forms that cannot reach a server other than the one named: no batch files, no tracing.
  std::vector<std::string> servers;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.starts_with("@")) {
      servers.push_back(word.substr(1));
    } else if (word == "-p" && i + 1 < args.size()) {
      ++i;
    } else if (word.starts_with("-") || word == "+trace" || word == "+nssearch" || word.starts_with("+search")) {
      return usage(fmt::format("brivel-sim dig: {} is not simulated\n", word));
    }
  }
  if (servers.empty()) return usage("brivel-sim dig: a server (@address) is required\n");
  auto port = std::find(args.begin(), args.end(), "-p");
  const std::string port_text = port != args.end() && port + 1 != args.end() ? *(port + 1) : "53";
  for (const std::string& server : servers) {
    if (!is_loopback(server)) {
      // What dig prints when no server answers; only loopback servers are ever really asked.
      std::string out = fmt::format(";; communications error to {}#{}: timed out\n", server, port_text);
      return Reply{out + out + ";; no servers could be reached\n", "", 9, std::nullopt};
    }
  }
  std::vector<std::string> argv{std::string(kRealDig)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Reply{"", "", 0, std::move(argv)};
}

// /usr/bin/sudo [-k] [-S] [-p PROMPT] [--] COMMAND ARGS...: without a rule that lets the user run
// commands without a password, sudo cannot read one from the empty standard input and refuses.
Reply sudo(World& world, const std::vector<std::string>& args) {
  std::size_t at = 0;
  while (at < args.size() && args[at].starts_with("-")) {
    if (args[at] == "--") {
      ++at;
      break;
    }
    if (args[at] == "-p" && at + 1 < args.size()) {
      at += 2;
    } else if (args[at] == "-k" || args[at] == "-S") {
      ++at;
    } else {
      return usage("usage: sudo [-k] [-S] [-p prompt] [--] command (only this form is simulated)\n");
    }
  }
  if (at == args.size()) return usage("usage: sudo [-k] [-S] [-p prompt] [--] command (only this form is simulated)\n");
  if (!world.sudo_without_password) return Reply{"", std::string(formats::kSudoPasswordRequired), 1, std::nullopt};
  Reply reply{"", "", 0, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at), args.end())};
  reply.exec_as = Exec::AsRootThroughSudo;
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

Result<Reply> run_program(const std::filesystem::path& sysroot, const Program& program, const std::vector<std::string>& args) {
  Reply reply;
  Result<void> updated = update_world(sysroot, [&](World& world) {
    drop_abandoned_interfaces(world);
    world.calls.push_back(Call{std::string(program.mac_path), args});
    // A long demo run would otherwise rewrite an ever longer file on every call.
    if (world.calls.size() > kMaxLoggedCalls) {
      world.calls.erase(world.calls.begin(), world.calls.end() - static_cast<std::ptrdiff_t>(kMaxLoggedCalls));
    }
    if (std::find(world.hanging.begin(), world.hanging.end(), program.mac_path) != world.hanging.end()) {
      reply.hang = true;
      return;
    }
    auto failure = std::find_if(world.failures.begin(), world.failures.end(),
                                [&](const Failure& f) { return f.program == program.mac_path; });
    if (failure != world.failures.end()) {
      reply = Reply{"", failure->err, failure->code, std::nullopt};
      return;
    }
    reply = program.run(world, args);
    for (const Delay& delay : world.delays) {
      if (delay.program == program.mac_path) reply.delay = std::chrono::milliseconds(delay.ms);
    }
  });
  if (!updated) return fail(updated.error());
  return reply;
}

}  // namespace brivel::sim
