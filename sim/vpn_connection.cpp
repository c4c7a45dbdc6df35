/*
 * Moves simulated VPN services between states in two steps. nc_start() and nc_stop() set the
 * passing status and, through begin(), record the next one and when it is due;
 * advance_connections(), called later with the current time, carries it out by connect() or
 * disconnect(). Those two keep the service's fields, the world's routes and the dynamic store in
 * step. The pending step is held in the World, so nothing here waits.
 */
#include "sim/vpn_connection.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "core/plist.h"
#include "platform/dynamic_store.h"
#include "sim/formats.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace {

VpnService* find(World& world, const std::string& id) {
  auto found = std::find_if(world.vpn_services.begin(), world.vpn_services.end(),
                            [&](const VpnService& service) { return service.id == id; });
  return found == world.vpn_services.end() ? nullptr : &*found;
}

std::string store_key(const VpnService& service, std::string_view entity) {
  return fmt::format("State:/Network/Service/{}/{}", service.id, entity);
}

plist::Array strings(const std::vector<std::string>& texts) {
  plist::Array array;
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

// The store is shared with the product; a failure here only leaves the keys as they were.
void publish_tunnel(const VpnService& service) {
  put_store_value(store_key(service, "IPv4"),
                  plist::Dictionary{{"Addresses", strings({service.tunnel_address})},
                                    {"InterfaceName", service.tunnel_interface}});
  if (!service.dns_servers.empty()) {
    put_store_value(store_key(service, "DNS"), plist::Dictionary{{"SearchDomains", strings(service.search_domains)},
                                                                 {"ServerAddresses", strings(service.dns_servers)}});
  }
}

void withdraw_tunnel(const VpnService& service) {
  Result<std::unique_ptr<platform::DynamicStore>> store = platform::open_dynamic_store("brivel-sim");
  if (!store) return;
  for (std::string_view entity : {"IPv4", "DNS"}) (*store)->remove_value(store_key(service, entity));
}

void connect(World& world, VpnService& service, std::int64_t now) {
  service.status = "Connected";
  service.interface = service.tunnel_interface;
  service.addresses = {service.tunnel_address};
  // Milliseconds become whole seconds: 1700000000123 is stored as "1700000000".
  service.connect_time = std::to_string(now / 1000);
  for (const std::string& network : service.tunnel_networks) {
    world.routes.push_back(Route{network, service.tunnel_address, "UGSc", service.tunnel_interface, ""});
  }
  world.routes.push_back(Route{service.tunnel_address, service.tunnel_address, "UH", service.tunnel_interface, ""});
  publish_tunnel(service);
}

void disconnect(World& world, VpnService& service) {
  // connect() sets the interface and a completed disconnect clears it. After a failed start, or a
  // stop during Connecting, it is empty and there are no routes or keys to take back.
  const bool was_up = !service.interface.empty();
  service.status = "Disconnected";
  if (!was_up) return;
  // Must run before the interface is cleared below, as its name picks the routes; every route on
  // it goes, not just those connect() added.
  std::erase_if(world.routes, [&](const Route& route) { return route.interface == service.interface; });
  withdraw_tunnel(service);
  service.interface.clear();
  service.addresses.clear();
  service.connect_time.clear();
}

// A second call replaces the pending step, so a stop during Connecting cancels the connection.
void begin(VpnService& service, std::string status, std::string next, int after_ms) {
  service.status = std::move(status);
  service.next_status = std::move(next);
  service.next_at_ms = now_ms() + after_ms;
}

}  // namespace

std::int64_t now_ms() {
  // Counts from the system clock's epoch, so a due time kept in the world means the same in
  // another process.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Reply nc_start(World& world, const std::string& id) {
  VpnService* service = find(world, id);
  if (service == nullptr) return Reply{std::string(formats::kNoService), "", 1, std::nullopt};
  // The outcome is fixed here: changing connect_fails after the start has no effect on it. A start
  // in any other state, Disconnecting included, changes nothing and still succeeds.
  if (service->status == "Disconnected") {
    begin(*service, "Connecting", service->connect_fails ? "Disconnected" : "Connected", service->connect_ms);
  }
  return Reply{};
}

Reply nc_stop(World& world, const std::string& id) {
  VpnService* service = find(world, id);
  if (service == nullptr) return Reply{std::string(formats::kNoService), "", 1, std::nullopt};
  if (service->status != "Disconnected" && service->status != "Disconnecting") {
    begin(*service, "Disconnecting", "Disconnected", service->disconnect_ms);
  }
  return Reply{};
}

void advance_connections(World& world, std::int64_t now) {
  for (VpnService& service : world.vpn_services) {
    // With a start at 1000 and a connect_ms of 500, a call at 1499 skips the service and one at
    // 1500 connects it.
    if (service.next_status.empty() || now < service.next_at_ms) continue;
    // Emptied as it is read, so a transition is carried out once.
    const std::string next = std::exchange(service.next_status, "");
    service.next_at_ms = 0;
    if (next == "Connected") {
      connect(world, service, now);
    } else {
      disconnect(world, service);
    }
  }
}

}  // namespace brivel::sim
