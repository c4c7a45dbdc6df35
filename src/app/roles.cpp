/*
 * Ties the transaction and routing parts to the program's root roles. Registration installs the
 * helper modes and stores the daemon's body in one process-wide entry; the daemon role checks its
 * preconditions and then calls that entry. Registration must therefore come first in the same
 * process, and the entry has no lock of its own.
 */
#include "app/roles.h"

#include <unistd.h>

#include <utility>

#include "domain_routing/engine/engine_probes.h"
#include "domain_routing/pass/evaluation_pass.h"
#include "domain_routing/pass/login_tracker.h"
#include "domain_routing/service/daemon.h"
#include "domain_routing/service/power.h"
#include "domain_routing/service/routing_status_reader.h"
#include "operation/helper_side.h"
#include "transaction/joint_mode.h"
#include "transaction/switch_modes.h"

namespace brivel::app {
namespace {

// A static inside the function is built on first use, so the entry exists whenever the setter or
// the role reaches it.
RoutingDaemonEntry& routing_daemon_entry() {
  static RoutingDaemonEntry entry;
  return entry;
}

}  // namespace

void set_routing_daemon_entry(RoutingDaemonEntry entry) { routing_daemon_entry() = std::move(entry); }

void register_roles() {
  domain_routing::pass::install_routing_service_facts();
  transaction::register_switch_modes();
  transaction::register_joint_modes(transaction::JointPorts{
      .resolve_cisco_server = [](std::string_view host) { return domain_routing::engine::resolve_cisco_server(host); },
      .connected_server_ipv4 = [](std::string_view text) { return domain_routing::pass::connected_server_ipv4(text); },
      .wait_direct_zones_confirmed = [] { return domain_routing::service::wait_direct_zones_confirmed(); },
  });
  domain_routing::service::register_power_modes();
  set_routing_daemon_entry([](uid_t uid) { return domain_routing::service::run_routing_daemon(uid); });
}

Result<void> run_routing_daemon_role(const std::vector<std::string>& args) {
  // The checks run from root to the uid word to the account, and the first failure is returned.
  // The uid is args[1], after the role's own word, so fewer than two words means it is missing.
  if (geteuid() != 0) return fail("Служба требует прав администратора");
  if (args.size() < 2) return fail("Не указан UID");
  Result<uid_t> uid = operation::parse_ordinary_uid(args[1]);
  if (!uid) return fail(uid.error());
  // Calling an empty std::function would throw, so an unfilled entry becomes an ordinary error.
  if (!routing_daemon_entry()) return fail("Служба маршрутизации не поддерживается этой сборкой");
  return routing_daemon_entry()(*uid);
}

}  // namespace brivel::app
