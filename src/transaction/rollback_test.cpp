/*
 * Drives the rollback and its three entry points with scripted tools and a temporary journal
 * folder and hosts file. Most tests save a journal, script how the tools behave, run an entry
 * point with standard output captured, then compare the printed lines, the journal left behind and
 * the commands issued. Together they pin down which failures keep the journal open and which only
 * warn. The exact output is compared because the application reads it.
 */
#include "transaction/rollback.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "network/dynamic_store.h"
#include "transaction/cisco_dns.h"
#include "transaction/hosts_file.h"
#include "transaction/operation_lock.h"
#include "transaction/switch_fixture.h"

namespace brivel::transaction {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr std::string_view kDefaultRouteRow = "default            192.168.1.1        UGScg                 en0";

class RollbackTest : public SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    script_mac("");
  }
  // A Mac where every command works; `nc_list` is what "scutil --nc list" shows.
  void script_mac(const std::string& nc_list, int flush_code = 0) {
    // Cleared first, so a test can call this again to replace the setup's script with its own.
    runner_.clear();
    reply_flush(flush_code);
    runner_.reply(std::string(tools::kScutil), {"--nc", "list"}, Runner::exited(0, nc_list));
    // Answers any arguments; a test may add a reply for a specific argument list on top, as the pf
    // replies in the reset test do.
    runner_.reply_any(std::string(tools::kRoute), Runner::exited(0));
    runner_.reply_any(std::string(tools::kPfctl), Runner::exited(0));
  }
  // The journal's Cisco service is connected and refuses to stop.
  void script_stubborn_cisco() {
    // The listing shows the journal's service as connected, and the status reply never changes
    // from that, so the stop cannot be confirmed.
    script_mac(std::string("* (Connected)      ") + kServiceId +
               " VPN (com.cisco.anyconnect) \"Corp VPN\"     [VPN:com.cisco.anyconnect]\n");
    runner_.reply(std::string(tools::kScutil), {"--nc", "status", kServiceId}, Runner::exited(0, "Connected\n"));
    runner_.reply_any(std::string(tools::kLaunchctl), Runner::exited(1, "", "Operation not permitted\n"));
  }
  void save(const settings::Journal& journal) { ASSERT_TRUE(write_journal(folder_, journal)); }
  // Replacing a file by rename gives the path a new inode, so comparing this before and after
  // reveals a rewrite even when the text is the same.
  ino_t hosts_inode() const {
    struct stat info {};
    stat(hosts_path().c_str(), &info);
    return info.st_ino;
  }
  // Runs `step` with standard output captured; the output is left in `printed_`.
  Result<void> printing(const std::function<Result<void>()>& step) {
    CaptureStdout();
    Result<void> result = step();
    printed_ = GetCapturedStdout();
    return result;
  }
  // A closed journal has moved: the last-session file exists and the active one does not. Checking
  // both tells closing apart from copying.
  bool archived() const { return fs::exists(folder_ / "last-session.json") && !journal_saved(); }

  std::string printed_;
};

// Expects the marker even with nothing to reset, and no tool run at all, not even a DNS cache
// flush.
TEST_F(RollbackTest, ResetWithoutJournalSaysSoAndTouchesNothing) {
  ASSERT_TRUE(printing([] { return reset_switch(501); }));
  EXPECT_EQ(printed_,
            "Активного журнала Brivel нет. Сбрасывать нечего; подключения и сторонние правила не изменены.\nBRIVEL_RESET\n");
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(RollbackTest, FreshJournalIsClosedAfterRewritingHostsAndFlushing) {
  save(journal_);
  const ino_t before = hosts_inode();
  ASSERT_TRUE(printing([] { return recover_switch_journal(501); }));
  EXPECT_EQ(printed_, "");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  // The text is unchanged, so only the new inode shows that the file was replaced.
  EXPECT_NE(hosts_inode(), before);
  EXPECT_TRUE(archived());
  EXPECT_EQ(settings::parse_journal(read_file(folder_ / "last-session.json")).value().phase, "off");
  EXPECT_EQ(runs_of(tools::kDscacheutil), 1u);
  EXPECT_EQ(runs_of(tools::kScutil), 0u);  // recovery never stops Cisco
}

// One step fails in the middle of the rollback. The steps after it must still run, and the journal
// must end up holding only the route that was not removed.
TEST_F(RollbackTest, ResetUndoesEverythingButTheRouteSomeoneChanged) {
  // Pinned hosts, two host routes, a pf entry and a removed DNS override are journaled.
  journal_.routes = {"203.0.113.7", "203.0.113.8"};
  // The flags each route is recorded with; the rollback compares them with the routing table
  // before deleting.
  for (const std::string& route : journal_.routes) journal_.route_flags[route] = {"GATEWAY", "HOST", "STATIC"};
  journal_.pf_entries = {{"amn/110.allowNets", "allownets", "203.0.113.7"}};
  journal_.dns_removed = true;
  journal_.dns_before = plist::Value(plist::Dictionary{{"ServerAddresses", plist::Value(plist::Array{"8.8.8.8"})}});
  // Writes the pinned line through the real code, so the journal holds matching hosts texts for
  // the rollback to work from.
  ASSERT_TRUE(write_managed_hosts(folder_, journal_, {{"vpn.corp.test", {"203.0.113.7"}}}, {}));
  save(journal_);
  reply_netstat({kDefaultRouteRow, "203.0.113.7        192.168.1.1        UGHS                  en0",
                 "203.0.113.8        192.168.1.1        UGHSW                 en0"});
  runner_.reply(std::string(tools::kPfctl), {"-a", "amn/110.allowNets", "-s", "Tables"}, Runner::exited(0, "   allownets\n"));
  runner_.reply(std::string(tools::kPfctl), {"-a", "amn/110.allowNets", "-t", "allownets", "-T", "show"},
                Runner::exited(0, "   203.0.113.7\n"));

  Result<void> reset = printing([] { return reset_switch(501); });
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().chain(),
            "Сброс не завершён: Сброс не завершён. Журнал сохранён: Маршрут 203.0.113.8 изменён другой программой. Он не "
            "удалён; журнал сохранён");
  // The cache flush, the warnings and the final report all come after the failure check, so
  // nothing is printed.
  EXPECT_EQ(printed_, "");
  const settings::Journal kept = saved_journal();
  // The phase stays at the value saved when the rollback began, because the closing step was not
  // reached.
  EXPECT_EQ(kept.phase, "restoring");
  EXPECT_EQ(kept.routes, Args{"203.0.113.8"});
  EXPECT_TRUE(kept.pf_entries.empty());
  EXPECT_FALSE(kept.dns_removed);
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  // DNS is restored after the routes, so the original value here proves that the failed route did
  // not end the run.
  EXPECT_EQ(network::copy_store_value(setup_dns_key(kServiceId)).value(), journal_.dns_before);
  Args commands;
  // Picks the verb and the address out of the route arguments. The pf commands are appended
  // afterwards, so the list is grouped by tool and is not one timeline.
  for (const auto& call : runner_.calls_to(tools::kRoute)) commands.push_back(call.args.at(1) + " " + call.args.at(3));
  for (const auto& call : runner_.calls_to(tools::kPfctl)) commands.push_back(call.args.back());
  EXPECT_EQ(commands, (Args{"delete 203.0.113.7", "Tables", "show", "203.0.113.7"}));
}

// The warning comes before the success report, and the journal is closed all the same.
TEST_F(RollbackTest, CiscoThatDoesNotStopOnlyWarns) {
  save(journal_);
  script_stubborn_cisco();
  ASSERT_TRUE(printing([] { return reset_switch(501); }));
  EXPECT_EQ(printed_,
            "BRIVEL_WARNING: Изменения очищены; отключение AnyConnect не подтверждено: /bin/launchctl (exit status: 1): "
            "Operation not permitted\n"
            "Изменения Brivel сброшены. Состояние Amnezia не изменялось.\nBRIVEL_RESET\n");
  EXPECT_TRUE(archived());
}

TEST_F(RollbackTest, FailedFlushOnlyWarns) {
  save(journal_);
  // The 1 is the exit code of the flush command; everything else works.
  script_mac("", 1);
  ASSERT_TRUE(printing([] { return reset_switch(501); }));
  EXPECT_EQ(printed_,
            "BRIVEL_WARNING: Настройки очищены; обновление кеша DNS не подтверждено: /usr/bin/dscacheutil (exit status: "
            "1): busy\nИзменения Brivel сброшены. Состояние Amnezia не изменялось.\nBRIVEL_RESET\n");
}

// Calls the rollback directly, since none of the entry points asks to keep corporate DNS.
TEST_F(RollbackTest, KeepingCorporateDnsLeavesTheJournalOpen) {
  journal_.dns_removed = true;
  journal_.dns_before = plist::Value(plist::Dictionary{{"ServerAddresses", plist::Value(plist::Array{"8.8.8.8"})}});
  save(journal_);
  ASSERT_TRUE(rollback_journal(folder_, journal_, false, true));
  const settings::Journal kept = saved_journal();
  EXPECT_EQ(kept.phase, "corporate-dns");
  EXPECT_TRUE(kept.dns_removed);
  EXPECT_TRUE(kept.preserve_cisco_on_failure);
  EXPECT_FALSE(fs::exists(folder_ / "last-session.json"));
  // The store still has no DNS value although the journal holds the original one: the override
  // stays removed until a later rollback restores it.
  EXPECT_EQ(network::copy_store_value(setup_dns_key(kServiceId)).value(), std::nullopt);
}

TEST_F(RollbackTest, RecoveryWithoutJournalNeedsNoLock) {
  // Holds the lock to the end of the test, standing in for another switch in progress.
  Result<OperationLock> other = acquire_operation_lock(folder_);
  ASSERT_TRUE(other);
  EXPECT_TRUE(recover_switch_journal(501));
  save(journal_);
  // With a journal present the lock is needed, so the same call now fails and must leave the
  // journal where it was.
  Result<void> busy = recover_switch_journal(501);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "Другое переключение ещё выполняется");
  EXPECT_TRUE(journal_saved());
}

TEST_F(RollbackTest, UnreadableJournalIsKeptAndNothingChanges) {
  // Cut off in mid-object, so parsing fails; the error has to say where.
  std::ofstream(folder_ / "state.json") << "{\"version\": 1,";
  Result<void> reset = printing([] { return reset_switch(501); });
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().chain().find("line 1"), std::string::npos) << reset.error().chain();
  // The broken file must survive byte for byte, as it may be the only record of what was changed.
  EXPECT_EQ(read_file(folder_ / "state.json"), "{\"version\": 1,");
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_EQ(printed_, "");
}

TEST_F(RollbackTest, PrepareStopsTheProfilesCiscoAndMarksTheResetOnFailure) {
  save(journal_);
  ASSERT_TRUE(printing([] { return prepare_switch(501, {}); }));
  EXPECT_TRUE(archived());
  EXPECT_EQ(printed_, "");

  // The first call closed the journal, so this one has nothing to roll back and fails at the stop
  // alone.
  script_stubborn_cisco();
  Result<void> prepared = prepare_switch(501, {});
  ASSERT_FALSE(prepared);
  // The marker is the last line of the error text, telling the application that the reset part is
  // done even though preparation failed.
  EXPECT_EQ(prepared.error().display(), "/bin/launchctl (exit status: 1): Operation not permitted\nBRIVEL_RESET");
}

}  // namespace
}  // namespace brivel::transaction
