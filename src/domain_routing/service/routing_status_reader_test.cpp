/*
 * Drives the status reader through files written into a simulated root, mostly with a fake clock
 * so that ages and ids come out exact. The fixture starts with a supported system and a plist in
 * place, and each test then breaks or ages one thing at a time. The wait test alone uses the real
 * clock, because it really sleeps.
 */
#include "domain_routing/service/routing_status_reader.h"

#include "control/operation_context.h"
#include "core/product.h"
#include "domain_routing/service/routing_test_mac.h"
#include "platform/fake_clock.h"
#include "platform/files.h"

namespace brivel::domain_routing::service {
namespace {

using settings::Notice;
using settings::Outcome;
using settings::Status;

class RoutingStatusReaderTest : public RoutingTestMac {
 protected:
  RoutingStatusReaderTest() {
    // The system version and the plist satisfy the reader's first two checks, so that a test
    // reaches the status file unless it changes them.
    write(on_disk(kSystemVersionPlist),
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>ProductVersion</key>\n"
          "\t<string>26.1</string>\n</dict>\n</plist>\n");
    write(on_disk(kRoutingPlist), "<plist/>");
  }
  // Dereferenced unchecked, so call it only while the fake clock stands at 1970 or later.
  std::uint64_t now() const { return *now_unix_seconds(clock_); }
  // Sets every field that the reader clears on a stale status, so that a forgotten one shows up in
  // the comparison.
  Status written(std::uint64_t updated_at) const {
    Status status;
    status.version = std::string(kVersion);
    status.updated_at = updated_at;
    status.ready = true;
    status.mode = settings::RoutingMode::Amnezia;
    status.cisco_login = settings::LoginPreparation{true, "ok"};
    status.public_zones_active = true;
    status.repairing_rules = true;
    status.message = "Работает";
    return status;
  }
  void publish(const Status& status) { write_routing(kStatusFile, settings::serialize_routing_status(status)); }
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> found;
    for (const Notice& notice : read_repairs()) found.push_back(notice.id);
    return found;
  }

  platform::FakeClock clock_;
};

// Each step adds a file without removing the earlier ones, so the test also fixes the order of the
// checks: enabled wins over a recorded owner, and an unsupported system wins over both.
TEST_F(RoutingStatusReaderTest, NotInstalledStatesHaveTheirMessages) {
  // A fresh, valid status is present throughout and must be ignored once the plist is gone.
  publish(written(now()));
  std::filesystem::remove(on_disk(kRoutingPlist));
  EXPECT_EQ(read_routing_status(clock_), not_ready_status("Доменная маршрутизация не установлена"));
  write_routing(kOwnerFile, "501");
  EXPECT_EQ(read_routing_status(clock_).message, "Доменная маршрутизация отключена");
  write_routing(kEnabledFile, "true");
  EXPECT_EQ(read_routing_status(clock_).message, "Установка доменных правил не завершена — восстановите службу");
  write(on_disk(kSystemVersionPlist), "<plist><dict><key>ProductVersion</key><string>15.6</string></dict></plist>");
  EXPECT_EQ(read_routing_status(clock_), not_ready_status("Доменные правила требуют macOS 26 или новее"));
}

TEST_F(RoutingStatusReaderTest, AStatusOlderThanTwentySecondsIsNotResponding) {
  // Exactly at the limit of 20 s the status still comes back unchanged; one second more makes it
  // stale.
  const Status status = written(now() - 20);
  publish(status);
  EXPECT_EQ(read_routing_status(clock_), status);
  EXPECT_EQ(status_readiness(status, clock_), StatusReadiness::Ready);
  EXPECT_TRUE(status_is_current(status));

  publish(written(now() - 21));
  // Only these four fields may differ from what was written; the comparison also holds the
  // version, the mode and the public-zones flag to their old values.
  Status stale = written(now() - 21);
  stale.ready = false;
  stale.repairing_rules = false;
  stale.cisco_login.reset();
  stale.message = "Доменная маршрутизация не отвечает";
  EXPECT_EQ(read_routing_status(clock_), stale);
  EXPECT_EQ(status_readiness(written(now() - 21), clock_), StatusReadiness::Unknown);

  // From the future: returned as read, but its readiness is unknown.
  publish(written(now() + 60));
  EXPECT_EQ(read_routing_status(clock_), written(now() + 60));
  EXPECT_EQ(status_readiness(written(now() + 60), clock_), StatusReadiness::Unknown);

  Status other = written(now());
  // Readiness is unknown for another version, even though the status is fresh and ready.
  other.version = "0.0.1";
  EXPECT_FALSE(status_is_current(other));
  EXPECT_EQ(status_readiness(other, clock_), StatusReadiness::Unknown);
  other = written(now());
  other.public_zones_active = false;
  EXPECT_EQ(status_readiness(other, clock_), StatusReadiness::NotReady);
  // Five seconds before 1970 there is no usable time, so the readiness turns from not ready to
  // unknown.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(now_unix_seconds(clock_), std::nullopt);
  EXPECT_EQ(status_readiness(other, clock_), StatusReadiness::Unknown);
}

TEST_F(RoutingStatusReaderTest, AStatusFileThatIsNotAStatusReadsAsNotInstalled) {
  const Status not_installed = not_ready_status("Доменная маршрутизация не установлена");
  EXPECT_EQ(read_routing_status(clock_), not_installed);  // missing
  // The cases range from no bytes at all to valid JSON of the wrong type, an object with most
  // fields absent, and bytes that are not UTF-8.
  for (std::string_view garbage : {"", "not json", "[]", "{\"ready\":true}", "\xff\xfe"}) {
    write_routing(kStatusFile, garbage);
    EXPECT_EQ(read_routing_status(clock_), not_installed) << garbage;
  }
  // One byte above the read limit, so the file is turned down for its size.
  write_routing(kStatusFile, std::string(platform::kMaxReadSize + 1, ' '));
  EXPECT_EQ(read_routing_status(clock_), not_installed);
  std::filesystem::remove(routing(kStatusFile));
  // The link's target is a perfectly good status, so the refusal can only come from the link
  // itself.
  const std::filesystem::path real = routing("real-status");
  write(real, settings::serialize_routing_status(written(now())));
  std::filesystem::create_symlink(real, routing(kStatusFile));
  EXPECT_EQ(read_routing_status(clock_), not_installed);
  std::filesystem::remove(routing(kStatusFile));
  // Following this link would mean reading a device that never ends.
  std::filesystem::create_symlink("/dev/zero", routing(kStatusFile));
  EXPECT_EQ(read_routing_status(clock_), not_installed);
  std::filesystem::remove(routing(kStatusFile));
  // Nobody writes to this pipe, so a plain blocking open would hang the test.
  ASSERT_EQ(mkfifo(routing(kStatusFile).c_str(), 0600), 0);
  EXPECT_EQ(read_routing_status(clock_), not_installed);  // never blocks on a pipe
}

TEST_F(RoutingStatusReaderTest, WaitsOnlyForAConfirmationWrittenAfterItBegan) {
  // The wait sleeps and measures its deadline in real time, which a fake clock would not follow.
  const platform::Clock& real = platform::real_clock();
  const std::uint64_t real_now = *now_unix_seconds(real);
  // One second ahead of the reading above, to be later than the start of the wait.
  publish(written(real_now + 1));
  EXPECT_TRUE(wait_direct_zones_confirmed(real));

  publish(written(real_now));  // the same second as the start: not a confirmation
  // Cuts the 55 s wait to 300 ms. The error is then the operation's own timeout, not the message
  // about unconfirmed zones.
  control::OperationContextGuard bounded =
      control::enter_operation_context(control::fresh_operation_context(std::chrono::milliseconds(300)));
  EXPECT_EQ(error_of(wait_direct_zones_confirmed(real)), "Истекло время операции");
}

// With the clock standing still or behind, ids must still rise by one each time, and the list must
// stop at 24.
TEST_F(RoutingStatusReaderTest, RepairNoticesGrowStrictlyAndKeepTheNewest24) {
  const std::uint64_t ms = now() * 1000;
  append_repair("Первая", "Текст", "  подробности \n", Outcome::Warning, clock_);
  append_repair("Вторая", "Текст", "", Outcome::Error, clock_);  // same millisecond
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{ms, ms + 1}));
  EXPECT_EQ(read_repairs()[0].report,
            (settings::OperationReport{"Первая", "Текст", "подробности", Outcome::Warning, ms}));
  EXPECT_EQ(mode_of(routing(kRepairsFile)), 0644u);

  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(100)));  // the clock stepped back
  append_repair("Третья", "", "", Outcome::Success, clock_);
  // At 100 s the clock is far behind the last id, so the new id is that one plus 1, not 100000.
  EXPECT_EQ(ids().back(), ms + 2);
  // 3 notices and 22 more make 25, so the one with id ms is dropped. The last id is ms + 2 + 22 =
  // ms + 24.
  for (int i = 0; i < 22; ++i) append_repair("Ещё", "", "", Outcome::Success, clock_);
  const std::vector<std::uint64_t> all = ids();
  ASSERT_EQ(all.size(), 24u);
  EXPECT_EQ(all.front(), ms + 1);  // the first one went
  EXPECT_EQ(all.back(), ms + 24);

  // A notice without a timestamp shows its id; a file that is no list starts a new one.
  write_routing(kRepairsFile, R"([{"id":7,"report":{"title":"t","body":"b","details":"d","outcome":"Error"}}])");
  EXPECT_EQ(read_repairs()[0].report.timestamp, 7u);
  write_routing(kRepairsFile, "not json");
  EXPECT_TRUE(read_repairs().empty());
  append_repair("Новая", "", "", Outcome::Warning, clock_);
  // The malformed list gives no last id to continue from, so the id is the clock's 100 s in
  // milliseconds.
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{100'000}));
  // The id is the largest 64-bit value; adding 1 would wrap to 0, so the next notice repeats it.
  write_routing(kRepairsFile, R"([{"id":18446744073709551615,"report":{"title":"t","body":"b","details":"d","outcome":"Error","timestamp":1}}])");
  append_repair("Последняя", "", "", Outcome::Warning, clock_);
  EXPECT_EQ(ids().back(), 18446744073709551615u);
}

TEST_F(RoutingStatusReaderTest, AFailedAppendIsOnlyReportedOnStandardError) {
  // Without the folder neither the lock file nor the history can be created. The append goes on
  // without the lock, fails to write and still returns normally.
  std::filesystem::remove_all(root_.path(kRoutingFolder));
  testing::internal::CaptureStderr();
  append_repair("Заголовок", "Текст", "", Outcome::Error, clock_);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Заголовок. Текст. Ошибка записи истории: ")) << err;
  EXPECT_TRUE(read_repairs().empty());
}

}  // namespace
}  // namespace brivel::domain_routing::service
