// The switching transaction against the simulated Mac, proven crash-safe: the switching steps
// (host routes, the scoped default route, pf entries, the Cisco DNS override, the managed hosts)
// run in a child process that is killed at each of its program runs and journal writes in turn;
// recovery must then put the Mac back exactly as it was, and a second recovery must change
// nothing. Around it the user's own edits of /etc/hosts and the refusals of bad input.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "network/dynamic_store.h"
#include "operation/helper_side.h"
#include "sim/fixture.h"
#include "sim/pf.h"
#include "sim/replay.h"
#include "sim/scenarios.h"
#include "transaction/cisco_dns.h"
#include "transaction/host_routes.h"
#include "transaction/hosts_file.h"
#include "transaction/journal_store.h"
#include "transaction/operation_lock.h"
#include "transaction/pf_tables.h"
#include "transaction/rollback.h"
#include "tests/e2e/e2e_support.h"

namespace brivel::transaction {
namespace {

using e2e::read_text;

namespace fs = std::filesystem;

constexpr uid_t kUser = 501;
constexpr std::string_view kUserHosts = "##\n# Host Database\n##\n127.0.0.1\tlocalhost\n::1             localhost\n";
constexpr std::string_view kNewServer = "198.51.100.8";

// What a switch changes and a recovery must give back, byte for byte.
struct MacState {
  std::vector<sim::Route> routes;
  sim::Pf pf;
  std::string hosts;
  std::optional<plist::Value> setup_dns;

  bool operator==(const MacState&) const = default;
};


plist::Value override_dns() {
  return plist::Value(plist::Dictionary{{"ServerAddresses", plist::Value(plist::Array{"8.8.8.8", "8.8.4.4"})},
                                        {"SupplementalMatchDomainsNoSearch", plist::Value(std::int64_t{0})}});
}

// A failed step of the child: its error on standard error and a non-zero status.
int failed(std::string_view step, const Error& error) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(step.size()), step.data(), error.chain().c_str());
  return 1;
}

// The switching steps as the joint mode makes them, in the child process.
int switch_on() {
  Result<fs::path> folder = journal_dir(kUser);
  if (!folder) return failed("journal folder", folder.error());
  Result<OperationLock> lock = acquire_operation_lock(*folder);
  if (!lock) return failed("lock", lock.error());
  config::Config config;
  config.vpn_hosts = {std::string(sim::kCiscoServer)};
  Result<settings::Journal> started =
      backup_hosts_first_run(*folder, kUser, config,
                             settings::Service{std::string(sim::kCiscoServiceId), std::string(sim::kCiscoServiceName)},
                             std::string(sim::kWifiGateway), "en0");
  if (!started) return failed("backup", started.error());
  settings::Journal& journal = *started;
  if (Result<void> r = write_journal(*folder, journal); !r) return failed("journal", r.error());

  // The Cisco server's own host route is already right; the second server needs one.
  for (std::string_view server : {sim::kCiscoServerAddress, kNewServer}) {
    if (Result<void> r = pin_server_host_route(*folder, journal, server); !r) return failed("host route", r.error());
  }
  if (Result<void> r = add_scoped_default_route(*folder, journal); !r) return failed("scoped default", r.error());
  Result<bool> tables = read_amnezia_pf_tables();
  if (!tables || !*tables) return failed("pf tables", tables ? Error::message("not in use") : tables.error());
  if (Result<void> r = add_pf_table_entry(*folder, journal, kAllowNetsAnchor, kAllowNetsTable, kNewServer); !r) {
    return failed("allownets", r.error());
  }
  const std::vector<std::string> corporate_dns(std::begin(sim::kCiscoDnsServers), std::end(sim::kCiscoDnsServers));
  for (const std::string& server : corporate_dns) {
    if (Result<void> r = add_pf_table_entry(*folder, journal, kBlockDnsAnchor, kDnsAddressTable, server); !r) {
      return failed("dnsaddr", r.error());
    }
  }
  if (Result<void> r = remove_cisco_dns_override(*folder, journal, corporate_dns); !r) return failed("dns", r.error());
  if (Result<void> r = write_managed_hosts(*folder, journal, {{std::string(sim::kCiscoServer), {std::string(kNewServer)}}},
                                           {"intranet.corp.example"});
      !r) {
    return failed("hosts", r.error());
  }
  if (Result<void> r = flush_pending_hosts_cache(*folder, journal); !r) return failed("flush", r.error());
  journal.phase = settings::phase::kActive;
  if (Result<void> r = write_journal(*folder, journal); !r) return failed("journal", r.error());
  return 0;
}

class SwitchRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the journal folders and /etc/hosts must be owned by root";
    mac_.change([](sim::World& world) {
      sim::add_base_system(world);
      sim::add_wifi(world);
      sim::add_amnezia_tunnel(world);
      sim::add_amnezia_firewall(world);
      sim::add_cisco_connected(world);
      // AmneziaWG's full tunnel has taken the interface's scoped default route away.
      std::erase_if(world.routes, [](const sim::Route& route) { return route.destination == "default" && route.flags == "UGScIg"; });
    });
    ASSERT_TRUE(sim::publish_wifi_store());
    ASSERT_TRUE(sim::publish_cisco_store());
    fs::create_directories(mac_.root() / "Library/Application Support");
    fs::create_directories(mac_.root() / "etc");
    std::ofstream(hosts_path(), std::ios::binary) << kUserHosts << "10.20.1.15 intranet.corp.example wiki.corp.example\n";
    ASSERT_TRUE(network::set_store_value(setup_key(), override_dns()));
    // The Cisco stop runs as the user (launchctl asuser, sudo -u): the user may change the world.
    for (const char* shared : {".sim", ".sim/dynamic-store"}) fs::permissions(mac_.root() / shared, fs::perms::all);
    fs::permissions(mac_.root() / ".sim/world.lock", fs::perms(0666));
    // Written in place by the user, so the world stays root's (the Mac's mark: the root's owner).
    fs::permissions(sim::world_file(mac_.root()), fs::perms(0666));
    folder_ = mac_.root() / "Library/Application Support/Pathmere/501";
    start_world_ = mac_.world();
    start_ = state();
  }

  fs::path hosts_path() const { return mac_.root() / "etc/hosts"; }
  static std::string setup_key() { return setup_dns_key(sim::kCiscoServiceId); }
  MacState state() const {
    const sim::World world = mac_.world();
    return MacState{world.routes, world.pf, read_text(hosts_path()), network::copy_store_value(setup_key()).value()};
  }
  bool journal_open() const { return fs::exists(folder_ / "state.json"); }

  // Back to where every replay starts: the world, the hosts file, the store key, no journal.
  void restart() {
    mac_.change([&](sim::World& world) {
      world = start_world_;
      world.calls.clear();
    });
    std::ofstream(hosts_path(), std::ios::binary | std::ios::trunc) << start_.hosts;
    ASSERT_TRUE(network::set_store_value(setup_key(), start_.setup_dns));
    fs::remove_all(folder_);
  }

  // Recovery after a crash, by the routing service's recovery or by the helper's reset, then the
  // other one, which must find nothing to do. The reset also stops the Cisco connection, as it
  // should: what went down with it is left out of the comparison.
  void expect_recovered(const std::string& where, bool by_reset) {
    Result<void> recovered = recover(by_reset);
    ASSERT_TRUE(recovered) << where << ": " << recovered.error().chain();
    EXPECT_FALSE(journal_open()) << where;
    const MacState after = state();
    if (by_reset) {
      EXPECT_EQ(without_cisco(after), without_cisco(start_)) << where << " (reset)";
      EXPECT_EQ(mac_.world().vpn_services.at(0).status, "Disconnected") << where << ": " << printed_;
      EXPECT_TRUE(printed_.ends_with("Изменения Brivel сброшены. Состояние Amnezia не изменялось.\nBRIVEL_RESET\n"))
          << where << ": " << printed_;
    } else {
      EXPECT_EQ(after, start_) << where << " (recovery)";
    }

    const std::size_t calls = mac_.world().calls.size();
    Result<void> again = recover(!by_reset);
    ASSERT_TRUE(again) << where << ": " << again.error().chain();
    EXPECT_EQ(state(), after) << where << " (second recovery)";
    EXPECT_EQ(mac_.world().calls.size(), calls) << where << ": the second recovery ran programs";
  }

  Result<void> recover(bool by_reset) {
    testing::internal::CaptureStdout();
    Result<void> recovered = by_reset ? reset_switch(kUser) : recover_switch_journal(kUser);
    printed_ = testing::internal::GetCapturedStdout();
    return recovered;
  }

  static MacState without_cisco(MacState state) {
    std::erase_if(state.routes, [](const sim::Route& route) { return route.interface == sim::kCiscoInterface; });
    return state;
  }

  sim::SysrootFixture mac_;
  fs::path folder_;
  sim::World start_world_;
  MacState start_;
  std::string printed_;
};

TEST_F(SwitchRecoveryTest, SwitchChangesTheMacAndResetPutsItBack) {
  ASSERT_EQ(sim::run_in_child(switch_on), 0);
  const MacState on = state();
  EXPECT_NE(on.routes, start_.routes);
  EXPECT_NE(on.pf, start_.pf);
  EXPECT_EQ(on.setup_dns, std::nullopt);
  EXPECT_EQ(on.hosts, std::string(kUserHosts) + "10.20.1.15\twiki.corp.example\n198.51.100.8\tvpn.corp.example\n");
  const settings::Journal journal = read_journal(folder_).value().value();
  EXPECT_EQ(journal.routes, std::vector<std::string>{"198.51.100.8"});
  EXPECT_TRUE(journal.scoped_default_added);
  EXPECT_EQ(journal.pf_entries.size(), 3u);
  EXPECT_TRUE(journal.dns_removed);
  expect_recovered("after a whole switch", true);
}

// Where a replay kills the switch: before a program run acts, after it acted (only runs that
// change the Mac: elsewhere that is the same as before the next one), or just before or just after
// a journal write reached the disk. Together these cover each gap between a journal write and the
// change it announces, the changes made in-process included (the store key, the rename onto
// /etc/hosts: each is followed by a journal write).
struct KillPoint {
  enum Kind { BeforeRun, AfterRun, BeforeWrite, AfterWrite, BeforeRename, AfterRename } kind;
  int nth;
  std::string what;
};

bool changes_the_mac(const sim::Call& call) {
  const auto& a = call.args;
  return (call.program == "/sbin/route" && a.size() > 1 && (a[1] == "add" || a[1] == "delete")) ||
         (call.program == "/sbin/pfctl" && a.size() > 5 && (a[5] == "add" || a[5] == "delete"));
}

// The replays are spread over several test cases, so that they run in parallel.
constexpr int kReplayShares = 6;

class SwitchKillTest : public SwitchRecoveryTest, public ::testing::WithParamInterface<int> {
 protected:
  // Every kill point of one switch: its program runs from the call log, its journal writes counted.
  std::vector<KillPoint> kill_points() {
    int writes = 0;
    std::vector<sim::Call> runs;
    {
      ScopedJournalWriteObserver counting([&](bool written) { writes += written ? 1 : 0; });
      EXPECT_EQ(switch_on(), 0);
      runs = mac_.world().calls;
    }
    restart();
    std::vector<KillPoint> points;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      std::string what = runs[i].program;
      for (const std::string& arg : runs[i].args) what += " " + arg;
      const int nth = static_cast<int>(i + 1);
      points.push_back(KillPoint{KillPoint::BeforeRun, nth, "before run " + std::to_string(nth) + ": " + what});
      if (changes_the_mac(runs[i])) {
        points.push_back(KillPoint{KillPoint::AfterRun, nth, "after run " + std::to_string(nth) + ": " + what});
      }
    }
    std::cout << "kill points: " << runs.size() << " program runs, " << points.size() - runs.size()
              << " of them changing the Mac, " << writes << " journal writes\n";
    for (int nth = 1; nth <= writes; ++nth) {
      points.push_back(KillPoint{KillPoint::BeforeWrite, nth, "before journal write " + std::to_string(nth)});
      points.push_back(KillPoint{KillPoint::AfterWrite, nth, "after journal write " + std::to_string(nth)});
    }
    return points;
  }

  // The switch in a child process, killed at `point`.
  int switch_killed_at(const KillPoint& point) {
    if (point.kind == KillPoint::BeforeRun || point.kind == KillPoint::AfterRun) {
      mac_.change([&](sim::World& world) {
        world.faults.push_back(sim::Fault{"", point.nth, point.kind == KillPoint::AfterRun ? "kill-after" : "kill", 1, "", 0, ""});
      });
      const int ended = sim::run_in_child(switch_on);
      mac_.change([](sim::World& world) { world.faults.clear(); });
      return ended;
    }
    return sim::run_in_child([&point] {
      int seen = 0;
      ScopedJournalWriteObserver killing([&](bool written) {
        if (written == (point.kind == KillPoint::AfterWrite) && ++seen == point.nth) raise(SIGKILL);
      });
      return switch_on();
    });
  }
};

TEST_P(SwitchKillTest, KilledAtEveryStepRecoversExactly) {
  const std::vector<KillPoint> points = kill_points();
  ASSERT_GT(points.size(), 40u);
  std::size_t covered = 0;
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < points.size(); i += kReplayShares) {
    const std::string where = "killed " + points[i].what;
    EXPECT_EQ(switch_killed_at(points[i]), 128 + SIGKILL) << where;
    // Recovery first by the routing service and by the helper's reset in turn, then by the other.
    expect_recovered(where, (i / kReplayShares) % 2 == 1);
    ++covered;
    restart();
  }
  std::cout << "kill points covered by this share: " << covered << " of " << points.size() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Shares, SwitchKillTest, ::testing::Range(0, kReplayShares));

// The switch both strips a released name and appends its pin, so only the three-way merge can
// take the change out; the user's lines away from it survive, by reset and by recovery.
TEST_F(SwitchRecoveryTest, UsersOwnEditSurvivesTheRollback) {
  const auto edit = [](std::string text) {
    text.replace(text.find("# Host Database"), 15, "# Host Database of the office");
    return "10.9.9.9\tprinter.home.example\n" + text;
  };
  for (const bool by_reset : {true, false}) {
    restart();
    ASSERT_EQ(sim::run_in_child(switch_on), 0);
    const std::string edited = edit(read_text(hosts_path()));
    std::ofstream(hosts_path(), std::ios::binary | std::ios::trunc) << edited;
    Result<void> recovered = recover(by_reset);
    ASSERT_TRUE(recovered) << recovered.error().chain();
    EXPECT_EQ(read_text(hosts_path()), edit(start_.hosts)) << (by_reset ? "reset" : "recovery");
  }
}

TEST_F(SwitchRecoveryTest, ConflictingEditKeepsTheFileAndTheJournal) {
  ASSERT_EQ(sim::run_in_child(switch_on), 0);
  // The user maps the pinned name too, right after our line.
  const std::string edited = read_text(hosts_path()) + "203.0.113.99 vpn.corp.example\n";
  std::ofstream(hosts_path(), std::ios::binary | std::ios::trunc) << edited;
  Result<void> recovered = recover_switch_journal(kUser);
  ASSERT_FALSE(recovered);
  EXPECT_TRUE(recovered.error().display().starts_with(
      "Сброс не завершён. Журнал сохранён: /etc/hosts изменён другой программой: автоматический откат конфликтует. "
      "Резервная копия сохранена, файл не перезаписан: /usr/bin/diff3 (exit status: 1): "))
      << recovered.error().display();
  EXPECT_EQ(read_text(hosts_path()), edited);
  const settings::Journal kept = read_journal(folder_).value().value();
  EXPECT_EQ(kept.phase, "restoring");
  EXPECT_TRUE(kept.routes.empty());
  EXPECT_TRUE(kept.pf_entries.empty());
  EXPECT_FALSE(kept.dns_removed);
  EXPECT_EQ(mac_.world().routes, start_.routes);
  EXPECT_EQ(mac_.world().pf, start_.pf);
  EXPECT_TRUE(fs::exists(folder_ / "hosts.before-first-run"));
}

TEST_F(SwitchRecoveryTest, CiscoThatNeverDisconnectsOnlyWarnsAndEverythingElseIsUndone) {
  ASSERT_EQ(sim::run_in_child(switch_on), 0);
  mac_.change([](sim::World& world) { world.vpn_services.at(0).disconnect_ms = 600'000; });
  Result<void> reset = recover(true);
  ASSERT_TRUE(reset) << reset.error().chain();
  // The 5 s end comes during a pause ("Отключение AnyConnect не подтверждено за 5 секунд" around it)
  // or during a status query (its own deadline error): either way the stop only warns.
  const std::string warning = "BRIVEL_WARNING: Изменения очищены; отключение AnyConnect не подтверждено: ";
  EXPECT_TRUE(printed_.starts_with(warning)) << printed_;
  EXPECT_TRUE(printed_.ends_with("Истекло время операции\nИзменения Brivel сброшены. Состояние Amnezia не "
                                 "изменялось.\nBRIVEL_RESET\n"))
      << printed_;
  EXPECT_EQ(mac_.world().vpn_services.at(0).status, "Disconnecting");
  EXPECT_EQ(state(), start_);
  EXPECT_FALSE(journal_open());
}

TEST_F(SwitchRecoveryTest, RouteThatExistsButIsNotOursIsNeverJournaled) {
  // Someone adds the host route between our look and our add: route answers "File exists".
  mac_.change([](sim::World& world) {
    world.faults.push_back(sim::Fault{"/sbin/route", 2, "fail", 0,
                                      "route: writing to routing socket: File exists\nadd host 198.51.100.8: gateway "
                                      "192.168.1.1: File exists\n",
                                      0, ""});
  });
  EXPECT_EQ(sim::run_in_child(switch_on), 1);
  const settings::Journal journal = read_journal(folder_).value().value();
  EXPECT_TRUE(journal.routes.empty());
  EXPECT_TRUE(journal.route_flags.empty());
  ASSERT_TRUE(recover_switch_journal(kUser));
  EXPECT_EQ(state(), start_);
}

TEST_F(SwitchRecoveryTest, AmneziaAnchorOfAnotherShapeStopsBeforeAnyPfChange) {
  mac_.change([](sim::World& world) {
    for (sim::PfAnchor& anchor : world.pf.anchors) {
      if (anchor.name == "amn/310.blockDNS") anchor.rules = {"block drop out quick proto udp from any to ! <dns> port = 53"};
    }
  });
  start_world_ = mac_.world();
  start_ = state();
  EXPECT_EQ(sim::run_in_child(switch_on), 1);
  Result<bool> tables = read_amnezia_pf_tables();
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().display(), "Неизвестная схема фильтра Amnezia: отсутствует amn/310.blockDNS/dnsaddr");
  EXPECT_EQ(mac_.world().pf, start_.pf);
  ASSERT_TRUE(recover_switch_journal(kUser));
  EXPECT_EQ(state(), start_);
}

TEST_F(SwitchRecoveryTest, UnsupportedHostsFileStopsTheSwitchBeforeAnyChange) {
  const fs::path real = mac_.root() / "etc/hosts.real";
  fs::rename(hosts_path(), real);
  fs::create_symlink(real, hosts_path());
  const std::size_t calls = mac_.world().calls.size();
  EXPECT_EQ(sim::run_in_child(switch_on), 1);
  EXPECT_EQ(mac_.world().calls.size(), calls);
  EXPECT_FALSE(journal_open());
}

}  // namespace
}  // namespace brivel::transaction

namespace brivel::transaction {
namespace {

// Every file of a folder of the Mac, "name=content;" in name order: leftovers show up here.
std::string listing(const fs::path& folder) {
  std::set<std::string> entries;
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      entries.insert(entry.path().filename().string() + "=" + (entry.is_regular_file() ? read_text(entry.path()) : "?"));
    }
  }
  std::string text;
  for (const std::string& entry : entries) text += entry + ";";
  return text;
}

// The user's edit made while the switch is on, away from the lines the switch changed.
std::string user_edit(std::string text) {
  text.replace(text.find("# Host Database"), 15, "# Host Database of the office");
  return "10.9.9.9\tprinter.home.example\n" + text;
}

// The rollback itself killed at each of its steps, the helper's reset as well as the service's
// recovery, with and without a user edit made while the switch was on; then recovery again.
class RecoveryKillTest : public SwitchKillTest {
 protected:
  enum class By { Recovery, Reset };

  // Switch on (and edit), so that a rollback has everything to undo.
  void switch_on_and_edit(bool edit) {
    ASSERT_EQ(sim::run_in_child(switch_on), 0);
    if (edit) {
      const std::string edited = user_edit(read_text(hosts_path()));  // read before the stream truncates it
      std::ofstream(hosts_path(), std::ios::binary | std::ios::trunc) << edited;
    }
    mac_.change([](sim::World& world) { world.calls.clear(); });
  }

  static int rollback(By by) {
    Result<void> done = by == By::Reset ? reset_switch(kUser) : recover_switch_journal(kUser);
    return done ? 0 : failed("rollback", done.error());
  }

  // Every kill point of one rollback: program runs, journal writes and the rename onto /etc/hosts.
  std::vector<KillPoint> rollback_kill_points(By by) {
    switch_on_and_edit(false);
    int writes = 0;
    int renames = 0;
    std::vector<sim::Call> runs;
    {
      ScopedJournalWriteObserver counting([&](bool written) { writes += written ? 1 : 0; });
      ScopedHostsRenameObserver renaming([&](bool renamed) { renames += renamed ? 1 : 0; });
      testing::internal::CaptureStdout();
      EXPECT_EQ(rollback(by), 0);
      testing::internal::GetCapturedStdout();
      runs = mac_.world().calls;
    }
    restart();
    std::vector<KillPoint> points;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const int nth = static_cast<int>(i + 1);
      points.push_back(KillPoint{KillPoint::BeforeRun, nth, "before run " + std::to_string(nth) + ": " + runs[i].program});
      if (changes_the_mac(runs[i])) {
        points.push_back(KillPoint{KillPoint::AfterRun, nth, "after run " + std::to_string(nth) + ": " + runs[i].program});
      }
    }
    for (int nth = 1; nth <= writes; ++nth) {
      points.push_back(KillPoint{KillPoint::BeforeWrite, nth, "before journal write " + std::to_string(nth)});
      points.push_back(KillPoint{KillPoint::AfterWrite, nth, "after journal write " + std::to_string(nth)});
    }
    for (int nth = 1; nth <= renames; ++nth) {
      points.push_back(KillPoint{KillPoint::BeforeRename, nth, "before hosts rename " + std::to_string(nth)});
      points.push_back(KillPoint{KillPoint::AfterRename, nth, "after hosts rename " + std::to_string(nth)});
    }
    std::cout << (by == By::Reset ? "reset" : "recovery") << " kill points: " << runs.size() << " program runs, "
              << writes << " journal writes, " << renames << " hosts renames, " << points.size() << " in all\n";
    return points;
  }

  int rollback_killed_at(const KillPoint& point, By by) {
    if (point.kind == KillPoint::BeforeRun || point.kind == KillPoint::AfterRun) {
      mac_.change([&](sim::World& world) {
        world.faults.push_back(sim::Fault{"", point.nth, point.kind == KillPoint::AfterRun ? "kill-after" : "kill", 1, "", 0, ""});
      });
      const int ended = sim::run_in_child([by] { return rollback(by); });
      mac_.change([](sim::World& world) { world.faults.clear(); });
      return ended;
    }
    return sim::run_in_child([&point, by] {
      int seen = 0;
      const bool journal = point.kind == KillPoint::BeforeWrite || point.kind == KillPoint::AfterWrite;
      const bool after = point.kind == KillPoint::AfterWrite || point.kind == KillPoint::AfterRename;
      auto kill_at = [&](bool done) {
        if (done == after && ++seen == point.nth) raise(SIGKILL);
      };
      std::optional<ScopedJournalWriteObserver> writes;
      std::optional<ScopedHostsRenameObserver> renames;
      if (journal) writes.emplace(kill_at);
      else renames.emplace(kill_at);
      return rollback(by);
    });
  }
};

TEST_P(RecoveryKillTest, RollbackKilledAtEveryStepRecoversExactly) {
  const std::string etc = listing(mac_.root() / "etc");
  const std::string resolver = listing(mac_.root() / "etc/resolver");
  std::size_t covered = 0;
  for (By killed : {By::Recovery, By::Reset}) {
    const std::vector<KillPoint> points = rollback_kill_points(killed);
    ASSERT_GT(points.size(), 10u);
    for (std::size_t i = static_cast<std::size_t>(GetParam()); i < points.size(); i += kReplayShares) {
      for (const bool edit : {false, true}) {
        const std::string where = std::string(killed == By::Reset ? "reset" : "recovery") + " killed " + points[i].what +
                                  (edit ? ", with a user edit" : "");
        switch_on_and_edit(edit);
        EXPECT_EQ(rollback_killed_at(points[i], killed), 128 + SIGKILL) << where;
        // Recovered by the service, then by the reset, which must find nothing left to do.
        Result<void> recovered = recover(false);
        ASSERT_TRUE(recovered) << where << ": " << recovered.error().chain();
        EXPECT_FALSE(journal_open()) << where;
        MacState expected = start_;
        if (edit) expected.hosts = user_edit(start_.hosts);
        EXPECT_EQ(without_cisco(state()), without_cisco(expected)) << where;
        EXPECT_EQ(listing(mac_.root() / "etc").find(".pathmere-hosts-"), std::string::npos) << where;
        if (!edit) {
          EXPECT_EQ(listing(mac_.root() / "etc"), etc) << where;
        }
        EXPECT_EQ(listing(mac_.root() / "etc/resolver"), resolver) << where;
        const MacState after = state();
        const std::size_t calls = mac_.world().calls.size();
        Result<void> again = recover(true);
        ASSERT_TRUE(again) << where << ": " << again.error().chain();
        EXPECT_EQ(state(), after) << where << " (second recovery)";
        EXPECT_EQ(mac_.world().calls.size(), calls) << where << ": the second recovery ran programs";
        ++covered;
        restart();
      }
    }
  }
  std::cout << "rollback replays covered by this share: " << covered << "\n";
}

INSTANTIATE_TEST_SUITE_P(Shares, RecoveryKillTest, ::testing::Range(0, kReplayShares));

}  // namespace
}  // namespace brivel::transaction
