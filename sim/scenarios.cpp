/*
 * Assembles a simulated Mac in three separate places: the World value, the dynamic store and the
 * files of the sysroot. The add_ functions and set_access_checks only edit the World they are
 * given, the publish_ functions write property lists to the store, and the install_ functions
 * place one program file and link macOS paths to it. make_demo_world joins the first two, writing
 * the finished World before it publishes the store keys; installing the programs is a separate
 * call. Functions that can fail stop at the first error they report and leave earlier writes in
 * place.
 */
#include "sim/scenarios.h"

#include <unistd.h>

#include <fmt/core.h>

#include "platform/dynamic_store.h"
#include "sim/pf.h"
#include "sim/programs.h"
#include "sim/system_files.h"
#include "sim/user_requests.h"
#include "sim/service_programs.h"

namespace brivel::sim {
namespace {

// Marks the curl rules that set_access_checks owns: it builds their URLs with this path and finds
// the old ones by it.
constexpr std::string_view kControlRequestPath = "/cdn-cgi/trace";

plist::Array strings(std::initializer_list<std::string_view> texts) {
  plist::Array array;
  for (std::string_view text : texts) array.emplace_back(std::string(text));
  return array;
}

std::string service_key(std::string_view id, std::string_view entity) {
  return fmt::format("State:/Network/Service/{}/{}", id, entity);
}

}  // namespace

void add_base_system(World& world) {
  for (std::string_view comm : {"/sbin/launchd", "/usr/libexec/configd", "/usr/sbin/mDNSResponder"}) {
    world.processes.emplace_back(comm);
  }
}

void add_wifi(World& world) {
  const std::string gateway(kWifiGateway);
  const std::string address(kWifiAddress);
  // Goes to the front while the others are appended, so this default precedes one already in the
  // world; lookup_route takes the first of equally long matches.
  world.routes.insert(world.routes.begin(), Route{"default", gateway, "UGScg", "en0", ""});
  for (Route route : std::initializer_list<Route>{
           {"default", gateway, "UGScIg", "en0", ""},
           {"127.0.0.0/8", "127.0.0.1", "UCS", "lo0", ""},
           {"127.0.0.1", "127.0.0.1", "UH", "lo0", ""},
           {"169.254.0.0/16", "link#6", "UCS", "en0", "!"},
           {"192.168.1.0/24", "link#6", "UCS", "en0", "!"},
           {"192.168.1.1/32", "link#6", "UCS", "en0", "!"},
           {gateway, "a4:2b:b0:1c:22:9", "UHLWIir", "en0", "1183"},
           {address + "/32", "link#6", "UCS", "en0", "!"},
           {"224.0.0.0/4", "link#6", "UmCS", "en0", "!"},
           {"255.255.255.255/32", "link#6", "UCS", "en0", "!"},
       }) {
    world.routes.push_back(std::move(route));
  }
}

void add_amnezia_tunnel(World& world, std::string_view interface) {
  const std::string tunnel(interface);
  const std::string address(kAmneziaAddress);
  world.processes.emplace_back(kAmneziaProcess);
  world.routes.push_back(Route{"0.0.0.0/1", address, "UGSc", tunnel, ""});
  world.routes.push_back(Route{address, address, "UH", tunnel, ""});
  world.routes.push_back(Route{"128.0.0.0/1", address, "UGSc", tunnel, ""});
  world.routes.push_back(Route{std::string(kAmneziaEndpoint), std::string(kWifiGateway), "UGHS", "en0", ""});
  world.interfaces.push_back(NetworkInterface{tunnel, 1420, address, "0xffffffff"});
  world.amnezia_peers.push_back(
      AmneziaPeer{std::string(kAmneziaPeerKey), fmt::format("{}:51820", kAmneziaEndpoint), {"0.0.0.0/0"}});
}

void add_cisco_connected(World& world) {
  // Appends the disconnected service and then edits it through back(), so the service must stay
  // the last one added. Calling both functions on one world would give two services with the same
  // id.
  add_cisco_disconnected(world);
  VpnService& cisco = world.vpn_services.back();
  cisco.status = "Connected";
  cisco.interface = kCiscoInterface;
  cisco.connect_time = "787654321";
  cisco.addresses = {std::string(kCiscoAddress)};
  world.processes.emplace_back("/opt/cisco/secureclient/bin/vpnagentd");
  const std::string tunnel(kCiscoInterface);
  const std::string address(kCiscoAddress);
  world.routes.push_back(Route{"10.20.0.0/16", address, "UGSc", tunnel, ""});
  world.routes.push_back(Route{address, address, "UH", tunnel, ""});
  world.routes.push_back(Route{std::string(kCiscoServerAddress), std::string(kWifiGateway), "UGHS", "en0", ""});
}

// Adds no route and no process, and leaves status, interface, connect_time and addresses at their
// defaults. The tunnel_ fields describe a connection that isn't up yet.
void add_cisco_disconnected(World& world) {
  VpnService cisco;
  cisco.id = kCiscoServiceId;
  cisco.name = kCiscoServiceName;
  cisco.remote_address = fmt::format("https://{}", kCiscoServer);
  cisco.server_address = kCiscoServerAddress;
  // What connecting brings up (scutil --nc start).
  cisco.tunnel_interface = kCiscoInterface;
  cisco.tunnel_address = kCiscoAddress;
  // The same network as the route in add_cisco_connected; change both together, or a service
  // connected later differs from one built connected.
  cisco.tunnel_networks = {"10.20.0.0/16"};
  for (std::string_view server : kCiscoDnsServers) cisco.dns_servers.emplace_back(server);
  cisco.search_domains = {std::string(kCiscoSearchDomain)};
  world.vpn_services.push_back(std::move(cisco));
}

void add_vpn_apps(World& world) {
  world.apps.push_back(InstalledApp{"AmneziaVPN", "org.amnezia.AmneziaVPN", std::string(kAmneziaAppProcess)});
  world.apps.push_back(InstalledApp{"Cisco Secure Client", "com.cisco.anyconnect", std::string(kCiscoAppProcess)});
}

// The value becomes XML before the store is opened, so one that can't be written fails without
// touching the store. Each call opens the store anew.
Result<void> put_store_value(std::string_view key, const plist::Value& value) {
  Result<std::string> xml = plist::write_xml(value);
  if (!xml) return fail(xml.error());
  Result<std::unique_ptr<platform::DynamicStore>> store = platform::open_dynamic_store("brivel-sim");
  if (!store) return fail(store.error());
  return (*store)->set_value_xml(key, *xml);
}

Result<void> publish_wifi_store() {
  const std::string id(kWifiServiceId);
  const std::string gateway(kWifiGateway);
  // Entries and the keys below are paired by position, and the loop counts the keys. A new entry
  // needs its key at the same index in the same change.
  const plist::Dictionary entries[] = {
      {{"PrimaryInterface", "en0"}, {"PrimaryService", id}, {"Router", gateway}},
      {{"ServerAddresses", strings({kWifiGateway})}},
      {{"Addresses", strings({kWifiAddress})}, {"InterfaceName", "en0"}, {"Router", gateway},
       {"SubnetMasks", strings({"255.255.255.0"})}},
      {{"ServerAddresses", strings({kWifiGateway})}},
      {{"DeviceName", "en0"}, {"Hardware", "AirPort"}, {"Type", "IEEE80211"}, {"UserDefinedName", "Wi-Fi"}},
  };
  const std::string keys[] = {"State:/Network/Global/IPv4", "State:/Network/Global/DNS", service_key(id, "IPv4"),
                              service_key(id, "DNS"), fmt::format("Setup:/Network/Service/{}/Interface", id)};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (Result<void> put = put_store_value(keys[i], entries[i]); !put) return put;
  }
  return {};
}

// Writes only the store's side of the service. The World's side comes from add_cisco_connected,
// which uses the same constants, so a caller that wants both must call both.
Result<void> publish_cisco_store() {
  const std::string id(kCiscoServiceId);
  plist::Array servers;
  for (std::string_view server : kCiscoDnsServers) servers.emplace_back(std::string(server));
  if (Result<void> put = put_store_value(service_key(id, "IPv4"), plist::Dictionary{{"Addresses", strings({kCiscoAddress})},
                                                                                  {"InterfaceName", std::string(kCiscoInterface)}});
      !put) {
    return put;
  }
  return put_store_value(service_key(id, "DNS"), plist::Dictionary{{"SearchDomains", strings({kCiscoSearchDomain})},
                                                                   {"ServerAddresses", servers}});
}

Result<void> place_program_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  // Leaves early when both names already lead to one file; otherwise the remove below could delete
  // the program's only name before it is linked. When `to` doesn't exist yet, the test doesn't
  // hold and the work goes on.
  if (std::filesystem::equivalent(from, to, ec) && !ec) return {};
  std::filesystem::create_directories(to.parent_path(), ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + to.parent_path().string()));
  // A missing `to` is no error. If an existing one can't be removed, the link and the copy both
  // fail on the taken name, and the copy's error is returned.
  std::filesystem::remove(to, ec);
  // A second name costs nothing; another file system needs a copy.
  std::filesystem::create_hard_link(from, to, ec);
  if (!ec) return {};
  std::filesystem::copy_file(from, to, ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + to.string()));
  // Only a copy gets its mode set: a hard link shares the mode with `from`, so changing it would
  // change the original too.
  std::filesystem::permissions(to, std::filesystem::perms(0755), ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + to.string()));
  return {};
}

Result<void> link_sim_program(const std::filesystem::path& sysroot, std::string_view mac_path) {
  const std::filesystem::path mac(mac_path);
  // Dropping the leading slash matters, because joining an absolute path would discard the
  // sysroot.
  const std::filesystem::path link = sysroot / mac.relative_path();
  // Relative, so the link leads to the same file whether the sysroot is entered from the host or
  // from inside.
  std::filesystem::path target;
  // One ".." for each folder above the link: /sbin/launchd would need one, /usr/libexec/configd
  // two. The constant appended afterwards has to be relative, since an absolute path would replace
  // the dots.
  for (const std::filesystem::path& part : mac.parent_path().relative_path()) {
    if (!part.empty()) target /= "..";
  }
  target /= kSimProgramInRoot;
  std::error_code ec;
  std::filesystem::create_directories(link.parent_path(), ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + link.parent_path().string()));
  // Removes the link itself and not the program it leads to, so a repeated install leaves the
  // other links working.
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(target, link, ec);
  if (ec) return fail(Error::system(ec.value(), " at path " + link.string()));
  return {};
}

Result<void> install_programs(const std::filesystem::path& sysroot, const std::filesystem::path& program_file) {
  if (Result<void> placed = place_program_file(program_file, sysroot / kSimProgramInRoot); !placed) return placed;
  for (const Program& program : programs()) {
    if (program.mac_path == kDrWebCtl) continue;
    if (Result<void> linked = link_sim_program(sysroot, program.mac_path); !linked) return linked;
  }
  if (Result<void> files = install_system_files(sysroot); !files) return files;
  if (Result<void> logins = install_login_item_folder(sysroot); !logins) return logins;
  return install_user_request_folder(sysroot);
}

// Places the program file again, so it also works without install_programs. If that already put
// the same file there by hard link, place_program_file returns at once.
Result<void> install_drweb_ctl(const std::filesystem::path& sysroot, const std::filesystem::path& program_file) {
  if (Result<void> placed = place_program_file(program_file, sysroot / kSimProgramInRoot); !placed) return placed;
  return link_sim_program(sysroot, kDrWebCtl);
}

void set_access_checks(World& world, bool answered) {
  // Dropping the old rules first lets a test switch between answered and refused without piling up
  // two rules per call. Rules for other hosts whose URL ends in this path go as well.
  std::erase_if(world.curl_rules, [](const CurlRule& rule) { return rule.url.ends_with(kControlRequestPath); });
  for (const char* host : {"1.1.1.1", "one.one.one.one"}) {
    // Refused: curl's "Couldn't connect to server" (exit 7), as when nothing answers on the way out.
    world.curl_rules.push_back(CurlRule{fmt::format("https://{}{}", host, kControlRequestPath), "", "", answered ? 0 : 7, "", 0});
  }
}

Result<void> make_demo_world(const std::filesystem::path& sysroot) {
  World world;
  add_base_system(world);
  add_wifi(world);
  add_amnezia_tunnel(world);
  add_amnezia_firewall(world);
  add_cisco_connected(world);
  world.host_answers.push_back(HostAnswer{"intranet.corp.example", {"10.20.1.15"}, {}});
  // What the public resolver behind the engine's direct DNS answers: the reserved example domain its
  // health check asks for, and the Cisco gateway's name.
  world.engine.answers = {{"example.com", {"93.184.215.14"}}, {std::string(kCiscoServer), {std::string(kCiscoServerAddress)}}};
  set_access_checks(world, true);
  // write_world is told the sysroot but the publish_ calls are not, so the two halves land in one
  // place only when this is the current sysroot.
  if (Result<void> written = write_world(sysroot, world); !written) return written;
  if (Result<void> wifi = publish_wifi_store(); !wifi) return wifi;
  return publish_cisco_store();
}

}  // namespace brivel::sim
