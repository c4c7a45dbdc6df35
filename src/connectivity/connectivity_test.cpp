/*
 * Checks probing, advice, debounce, the failure latch and report texts without running real tools.
 * The probe tests script curl by its exact argument list, so a changed or reordered option in
 * run_curl_head shows up here. Advice and debounce are pure functions of the time they are given,
 * so their tests pass fixed time points and check both sides of each limit without waiting.
 * User-visible strings are compared literally and must be updated together with the code.
 */
#include <gtest/gtest.h>

#include "connectivity/connectivity_advice.h"
#include "connectivity/connectivity_probes.h"
#include "connectivity/connectivity_report.h"
#include "control/fake_tool_runner.h"
#include "core/product.h"
#include "platform/test_sysroot.h"
#include "platform/tools.h"

namespace brivel::connectivity {
namespace {

using control::FakeToolRunner;
using enum ProbeStatus;

// Repeats the argument order of run_curl_head: fixed options, then the interface and resolve pairs
// as extra, then the URL last.
std::vector<std::string> curl_args(std::string url, std::string max_time = "4", std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-q", "-4", "--noproxy", "*", "--head", "--silent", "--output", "/dev/null",
                                "--connect-timeout", "3", "--max-time", std::move(max_time)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(std::move(url));
  return args;
}
// Spelled out instead of built from the probe constants, so an unintended change of a target fails
// the tests.
const std::string kByAddress = "https://1.1.1.1/cdn-cgi/trace";
const std::string kByName = "https://one.one.one.one/cdn-cgi/trace";

class ProbeTest : public ::testing::Test {
 protected:
  // The registered check is global to the process; clearing it keeps one test's answer from
  // leaking into the next.
  void TearDown() override { set_local_dns_rules_check(nullptr); }
  // Scripts one reply per expected request, in order: a test with three probes passes three
  // outputs for each URL.
  void curl(const std::string& url, std::vector<control::ToolOutput> outputs) {
    for (auto& output : outputs) tools_.reply(std::string(tools::kCurl), curl_args(url), std::move(output));
  }
  static control::ToolOutput code(int exit) { return FakeToolRunner::exited(exit); }

  platform::TestSysroot sysroot_;
  FakeToolRunner tools_;
  // Declared after tools_ and therefore destroyed before it, so the installed runner does not
  // outlive the object it refers to.
  control::ScopedToolRunner installed_{tools_};
};

TEST(ProbeStatusOf, MapsCurlExitCodes) {
  // Covers the nine listed connection codes, with 6 mapped apart from the rest, plus success, four
  // codes outside the list and a missing code, which give NoResult.
  const struct {
    std::optional<int> code;
    ProbeStatus status;
  } cases[] = {{0, Answered},     {6, NameNotResolved}, {7, HttpsFailed}, {28, HttpsFailed}, {35, HttpsFailed},
               {51, HttpsFailed}, {52, HttpsFailed},    {55, HttpsFailed}, {56, HttpsFailed}, {60, HttpsFailed},
               {3, NoResult},     {22, NoResult},       {47, NoResult},    {61, NoResult},    {std::nullopt, NoResult}};
  for (const auto& c : cases) EXPECT_EQ(probe_status_of(c.code), c.status) << c.code.value_or(-1);
}

TEST_F(ProbeTest, CurlRunsAsAHeadRequestAndASignalIsNoExitCode) {
  tools_.reply(std::string(tools::kCurl),
               curl_args("https://site.ru/", "2", {"--interface", "en0", "--resolve", "site.ru:443:93.184.216.34"}),
               FakeToolRunner::exited(35));
  // Code 35 comes back unchanged: run_curl_head only reports the exit code, and probe_status_of
  // gives it a meaning.
  EXPECT_EQ(run_curl_head("https://site.ru/", "2", "en0", "site.ru:443:93.184.216.34"), 35);
  EXPECT_EQ(tools_.calls().back().limit, std::chrono::seconds(5));
  tools_.reply(std::string(tools::kCurl), curl_args("https://site.ru/", "2"), FakeToolRunner::killed_by(9));
  EXPECT_EQ(run_curl_head("https://site.ru/", "2", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(run_curl_head("https://other.ru/", "2", std::nullopt, std::nullopt), std::nullopt);  // curl did not run
}

TEST_F(ProbeTest, RunsBothRequestsAndSeesANetworkChange) {
  // Different codes for the two URLs prove that each status comes from its own request: 0 by
  // address gives Answered, 6 by name gives NameNotResolved.
  curl(kByAddress, {code(0)});
  curl(kByName, {code(6)});
  set_local_dns_rules_check([] { return Result<bool>(true); });
  const ConnectivityResult result = probe_connectivity_now();
  EXPECT_EQ(result, (ConnectivityResult{true, Answered, NameNotResolved, true}));
  EXPECT_EQ(format_probe_summary(result), "1.1.1.1 — Ответ получен; one.one.one.one — Не удалось разрешить имя");
  EXPECT_EQ(tools_.calls_to(tools::kCurl).size(), 2u);

  network::NetworkState before;
  before.primary_service = "8E1D6C52";  // differs from what is read after the requests
  // The check now returns an error, which has to read as false and not as a failure of the probe.
  set_local_dns_rules_check([] { return Result<bool>(std::unexpected(Error::message("no folder"))); });
  // The differing state alone forces both statuses to NoResult, whatever the requests returned.
  EXPECT_EQ(run_connectivity_probes(before), (ConnectivityResult{false, NoResult, NoResult, false}));
}

TEST_F(ProbeTest, ACancelledOperationEndsBothRequests) {
  // Both replies would succeed, so NoResult can come only from the cancellation. The request by
  // address runs on its own thread, so this also covers handing over the context.
  curl(kByAddress, {code(0)});
  curl(kByName, {code(0)});
  auto token = std::make_shared<control::CancelToken>();
  token->cancel();
  control::OperationContextGuard guard = control::enter_operation_context({token, std::nullopt, std::nullopt});
  const ConnectivityResult result = probe_connectivity_now();
  EXPECT_EQ(result.ip_status, NoResult);
  EXPECT_EQ(result.name_status, NoResult);
}

TEST_F(ProbeTest, RefreshFlushesTheCacheWhenOnlyTheNameFails) {
  curl(kByAddress, {code(0), code(0), code(0)});
  // Name codes 6, 6, 0 beside an address that answers walk the whole repair path: suspicious,
  // confirmed after the pause, cache flushed, then answered on the third probe.
  curl(kByName, {code(6), code(6), code(0)});
  tools_.reply(std::string(tools::kDscacheutil), {"-flushcache"}, FakeToolRunner::exited(0));
  tools_.reply(std::string(tools::kKillall), {"-HUP", "mDNSResponder"}, FakeToolRunner::exited(0));
  testing::internal::CaptureStdout();
  // The baseline has to say Answered for the name, or the function would return before its first
  // probe.
  Result<void> refreshed = refresh_dns_after_change(ConnectivityResult{false, Answered, Answered, true});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "После автоматического обновления кеша DNS сайт по имени снова отвечает.\n");
  ASSERT_TRUE(refreshed) << refreshed.error().chain();
  EXPECT_EQ(tools_.calls_to(tools::kDscacheutil).size(), 1u);
}

TEST_F(ProbeTest, RefreshReportsTwoLostProbes) {
  const ConnectivityResult clean{false, Answered, Answered, true};
  // Code 7 by address and 6 by name mean neither target works. The second such probe ends in an
  // error before the flush, so no replies for the flush tools are scripted.
  curl(kByAddress, {code(7), code(7)});
  curl(kByName, {code(6), code(6)});
  Result<void> lost = refresh_dns_after_change(clean);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().chain(),
            "После изменения сети две проверки подряд показали потерю доступа. До изменения: 1.1.1.1 — Ответ получен; "
            "one.one.one.one — Ответ получен. После: 1.1.1.1 — HTTPS-запрос не завершился; one.one.one.one — Не "
            "удалось разрешить имя. Проверьте обычную сеть и DNS перед повтором.");

  // Nothing to compare with a baseline whose name already failed; an unchanged probe is success.
  EXPECT_TRUE(refresh_dns_after_change(ConnectivityResult{false, Answered, HttpsFailed, true}));
  // Two probes of two requests make four runs; the call with the failed baseline added none.
  const std::size_t runs = tools_.calls_to(tools::kCurl).size();
  EXPECT_EQ(runs, 4u);

  // The whole chain of the flush error, context first, has to follow the fixed sentence.
  EXPECT_EQ(dns_cache_refresh_error(Error::message("b").context("a")).chain(),
            "После изменения сети имя перестало разрешаться. Не удалось обновить кеш DNS: a: b");
}

TEST(ConnectivityAdvice, FirstMatchingRowWins) {
  // A fixed wall clock, so that the ages below are exact.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  settings::Status fresh;
  fresh.version = std::string(kVersion);
  fresh.ready = true;
  // Age 20 s, the oldest that still confirms readiness.
  fresh.updated_at = 1'800'000'000 - 20;
  settings::Status stale = fresh;
  // One second older, age 21, and the same status no longer confirms anything.
  stale.updated_at = 1'800'000'000 - 21;
  // Copied from the stale status on purpose: a repair in progress has to count as confirmation
  // even at age 21.
  settings::Status repairing = stale;
  repairing.repairing_rules = true;
  settings::Status future = fresh;
  // One second ahead of the clock gives age -1, which must be refused although it is below the
  // upper limit.
  future.updated_at = 1'800'000'001;
  settings::Status other_version = fresh;
  other_version.version = "0.0.1";
  // Result fields are local rules, address status, name status, stable; facts are status, routing
  // enabled, session recovery, through the tunnel, clock. Several rows satisfy more than one
  // condition, so moving a condition in connectivity_advice changes the expected title: the
  // recovery row, for example, also has both requests failed.
  const struct {
    std::string_view name;
    ConnectivityResult result;
    AdviceFacts facts;
    std::optional<std::string> title;
  } cases[] = {
      {"recovery first", {false, HttpsFailed, HttpsFailed, true}, {std::nullopt, false, true, false, now}, "Сессия VPN не завершена"},
      {"no access", {false, HttpsFailed, NameNotResolved, true}, {std::nullopt, false, false, false, now}, "Внешний доступ не подтверждён"},
      {"no access via VPN", {false, HttpsFailed, HttpsFailed, true}, {std::nullopt, false, false, true, now}, "Внешний доступ через VPN не подтверждён"},
      {"local rules unconfirmed", {true, Answered, Answered, true}, {stale, true, false, false, now}, "Проверьте доменные правила"},
      {"local rules, other version", {true, Answered, Answered, true}, {other_version, true, false, false, now}, "Проверьте доменные правила"},
      {"name fails, service off", {false, Answered, NameNotResolved, true}, {std::nullopt, false, false, false, now}, "Не удалось разрешить имя сайта"},
      {"name fails, service stale", {false, Answered, NameNotResolved, true}, {stale, true, false, false, now}, "Служба доменных правил не готова"},
      {"name fails, status 20 s old", {false, Answered, NameNotResolved, true}, {fresh, true, false, false, now}, "Не удалось разрешить имя сайта"},
      {"name does not answer", {true, Answered, HttpsFailed, true}, {fresh, true, false, false, now}, "Сайт по имени не ответил"},
      {"repairing", {true, Answered, Answered, true}, {repairing, true, false, false, now}, "Идёт восстановление правил"},
      {"all well", {true, Answered, Answered, true}, {fresh, true, false, false, now}, std::nullopt},
      {"status from the future", {true, Answered, Answered, true}, {future, true, false, false, now}, "Проверьте доменные правила"},
  };
  for (const auto& c : cases) {
    std::optional<Advice> advice = connectivity_advice(c.result, c.facts);
    // Only titles are compared, since they identify the row that matched; no advice maps to an
    // empty optional.
    EXPECT_EQ(advice ? std::optional(advice->title) : std::nullopt, c.title) << c.name;
  }
}

TEST(DebounceNetworkChange, SettlesForEightSecondsAndNotifiesAtMostEveryTenMinutes) {
  // One state object goes through the whole sequence, so each step depends on the ones before it
  // and the calls cannot be reordered.
  DebounceState state;
  const SteadyTime t0{};
  const Advice problem{"Сайт по имени не ответил", "..."};
  using std::chrono::seconds;
  // Seen for 5 s and gone: never accepted.
  EXPECT_EQ(debounce_network_change(state, problem, t0), std::nullopt);
  EXPECT_EQ(debounce_network_change(state, problem, t0 + seconds(5)), std::nullopt);
  // The empty value equals the accepted one, so this clears the candidate; the problem seen at 10
  // s starts a new wait instead of continuing the one from 0 s.
  EXPECT_EQ(debounce_network_change(state, std::nullopt, t0 + seconds(6)), std::nullopt);
  // Seen for 8 s: accepted with a notification.
  EXPECT_EQ(debounce_network_change(state, problem, t0 + seconds(10)), std::nullopt);
  // 18 - 10 is exactly 8 s, and the limit itself is enough. The notification time becomes 18 s.
  EXPECT_EQ(debounce_network_change(state, problem, t0 + seconds(18)), (AcceptedAdvice{problem, true}));
  // The same value as the accepted one is no change, however long it lasts.
  EXPECT_EQ(debounce_network_change(state, problem, t0 + seconds(30)), std::nullopt);
  // Its end is announced, since its start was.
  EXPECT_EQ(debounce_network_change(state, std::nullopt, t0 + seconds(40)), std::nullopt);
  // The end waits 8 s as well (48 - 40). Announcing it clears notified but leaves the notification
  // time at 18 s.
  EXPECT_EQ(debounce_network_change(state, std::nullopt, t0 + seconds(48)), (AcceptedAdvice{std::nullopt, true}));
  // Back 100 s later: accepted, but within 600 s of the last notification.
  EXPECT_EQ(debounce_network_change(state, problem, t0 + seconds(118)), std::nullopt);
  // Settled after 126 - 118 = 8 s, but only 126 - 18 = 108 s have passed since the last
  // notification, so it is accepted quietly.
  EXPECT_EQ(debounce_network_change(state, problem, t0 + seconds(126)), (AcceptedAdvice{problem, false}));
  EXPECT_EQ(debounce_network_change(state, std::nullopt, t0 + seconds(130)), std::nullopt);
  // The quiet start left notified false, so the end is accepted without a notification too.
  EXPECT_EQ(debounce_network_change(state, std::nullopt, t0 + seconds(138)), (AcceptedAdvice{std::nullopt, false}));
}

TEST(NoteRepeatedFailure, AnswersOncePerRun) {
  RepeatedFailureLatch latch;
  std::vector<bool> answers;
  for (int i = 0; i < 4; ++i) answers.push_back(note_repeated_failure(latch, true));
  // The second failure reports and sets the latch; the third and fourth meet a latch already set.
  EXPECT_EQ(answers, (std::vector<bool>{false, true, false, false}));
  // A set latch has to be cleared by its owner; without this line the calls below would return
  // false for the wrong reason.
  latch = {};
  EXPECT_FALSE(note_repeated_failure(latch, true));
  EXPECT_FALSE(note_repeated_failure(latch, false));  // a good result starts the run again
  EXPECT_FALSE(note_repeated_failure(latch, true));
  latch.count = 255;  // the count wraps: the 256th failure counts as a first one
  EXPECT_FALSE(note_repeated_failure(latch, true));
  EXPECT_EQ(latch.count, 0);
}

TEST(ConnectivityReport, AppendsTheProbeLineAndAVerdict) {
  // Fields in order: title, body, details, outcome. Body and details start non-empty to show that
  // text is appended and not replaced.
  settings::OperationReport report{"Служба включена", "Готово.", "Шаги", settings::Outcome::Success, std::nullopt};
  append_connectivity_to_report({false, Answered, Answered, true}, report, std::nullopt);
  EXPECT_EQ(report.body, "Готово. HTTPS-ответы по IP и имени получены.");
  EXPECT_EQ(report.details,
            "Шаги\n\nHTTPS по IPv4 без прокси после операции: 1.1.1.1 — Ответ получен; one.one.one.one — Ответ получен");
  EXPECT_EQ(report.outcome, settings::Outcome::Success);

  settings::OperationReport warned{"t", "Готово.", "", settings::Outcome::Success, std::nullopt};
  // The advice's title is not used when appending; its text goes to the body and Success becomes
  // Warning.
  append_connectivity_to_report({false, Answered, NameNotResolved, true}, warned, Advice{"Заголовок", "Совет."});
  EXPECT_EQ(warned.body, "Готово.\n\nСовет.");
  EXPECT_EQ(warned.outcome, settings::Outcome::Warning);

  const struct {
    ProbeStatus ip, name;
    std::string_view tail;
  } verdicts[] = {{Answered, HttpsFailed, " Контрольный IP отвечает; проверка имени не завершилась."},
                  {NoResult, Answered, " Сайт по имени отвечает; контрольный IP не подтвердился."},
                  {NoResult, NoResult, " Проверка внешнего доступа не завершена; результат появится автоматически."}};
  for (const auto& v : verdicts) {
    // Starting from Error shows that a verdict without advice leaves the outcome as it was.
    settings::OperationReport r{"t", "", "", settings::Outcome::Error, std::nullopt};
    append_connectivity_to_report({false, v.ip, v.name, true}, r, std::nullopt);
    EXPECT_EQ(r.body, v.tail);
    EXPECT_EQ(r.outcome, settings::Outcome::Error);
  }
}

TEST(ConnectivityReport, WritesTheUsersConnectionCheck) {
  // Old details must survive below the probe block, and with both targets answering the outcome
  // stays Success.
  settings::OperationReport plain{"Проверка", "Начало.", "Старое", settings::Outcome::Success, std::nullopt};
  write_connectivity_report({true, Answered, Answered, true}, plain, std::nullopt);
  EXPECT_EQ(plain.details,
            "HTTPS по IPv4 без прокси\n1.1.1.1 — Ответ получен\none.one.one.one — Ответ получен\n"
            "DNS-правила с адресом Brivel: обнаружены\n\nСтарое");
  EXPECT_EQ(plain.body, "Начало.\n\nОба контрольных адреса доступны. Если не открывается отдельный сайт, проверьте его "
                        "домен в правилах и DNS используемого приложения.");
  EXPECT_EQ(plain.outcome, settings::Outcome::Success);

  settings::OperationReport unsure{"Проверка", "Начало.", "", settings::Outcome::Success, std::nullopt};
  // An answer by address alone is not enough for a conclusion: with no verdict by name the report
  // says so and becomes a Warning.
  write_connectivity_report({false, Answered, NoResult, true}, unsure, std::nullopt);
  EXPECT_EQ(unsure.body, "Начало.\n\nДанных для вывода о доступе в интернет недостаточно. Повторите проверку.");
  EXPECT_EQ(unsure.outcome, settings::Outcome::Warning);

  // Starts as Cancelled to show that a connection check with advice raises it to Warning, which
  // appending to another report would not do.
  settings::OperationReport advised{"Проверка", "Начало.", "", settings::Outcome::Cancelled, std::nullopt};
  write_connectivity_report({false, Answered, NameNotResolved, true}, advised, Advice{"Заголовок", "Совет."});
  EXPECT_EQ(advised.title, "Заголовок");
  EXPECT_EQ(advised.body, "Совет.");
  // The original body is kept at the top of the details, since the advice has taken its place.
  EXPECT_TRUE(advised.details.starts_with("Начало.\n\nHTTPS по IPv4 без прокси\n1.1.1.1")) << advised.details;
  EXPECT_EQ(advised.outcome, settings::Outcome::Warning);
}

}  // namespace
}  // namespace brivel::connectivity
