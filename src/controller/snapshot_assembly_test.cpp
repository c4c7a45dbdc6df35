// The Snapshot built from controller states, compared whole with golden files the page's tests read.
#include "controller/snapshot_assembly.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/product.h"
#include "settings/model/testdata_reader.h"
#include "controller/controller.h"

namespace brivel::controller {
namespace {

using namespace std::chrono_literals;
using settings::PowerState;

// A fixed wall clock keeps status ages, and so the golden files, the same on every run.
constexpr std::uint64_t kWallSeconds = 1765939200;

// Starts from a running service with supported and enabled routing but without a status, a
// baseline or VPN facts. Each test adds only what its case needs. GoogleTest builds a new fixture
// for each test, so state does not leak between them.
struct SnapshotTest : ::testing::Test {
  SnapshotTest() {
    // Far enough from the clock's zero that the oldest baseline used, 95s back, still has a
    // positive time.
    in.now = SteadyTime{} + 1000s;
    in.wall_now = std::chrono::system_clock::time_point{} + std::chrono::seconds(kWallSeconds);
    // Puts the client's name into the URL, so a golden file shows which client the icon was asked
    // for.
    in.icon_of = [](const network::VpnClient& client) -> std::optional<std::string> {
      return "data:image/png;base64," + client.name;
    };
    in.amnezia_icon = "data:image/png;base64,amnezia";
    state.power_state = PowerState::Running;
    state.routing_supported = true;
    state.routing_enabled = true;
    state.notification_text = "Уведомления включены";
    push_journal_entry(state.journal, {"Brivel включена", "Служба работает.", "", settings::Outcome::Success,
                                       1765939100000});
  }
  // Meets every freshness condition in derive: ready, this version, and an age of 3 seconds
  // against the limit of 21. Whether the zones are then believed depends on the mode matching the
  // VPN states a test sets.
  void fresh_status(settings::RoutingMode mode, bool zones) {
    state.status.version = std::string(kVersion);
    state.status.updated_at = kWallSeconds - 3;
    state.status.ready = true;
    state.status.mode = mode;
    state.status.public_zones_active = zones;
    state.status.message = "Правила применены";
  }
  // Calls the real entry point on each use, so a test can change state and build again to compare.
  settings::Snapshot build(bool full = true) {
    PowerTexts power{"Brivel включена", "power-off", full};
    return build_snapshot(state, power, full, in);
  }
  static std::string compact(const settings::Snapshot& snapshot) {
    std::string out;
    settings::serialize_snapshot(snapshot, out);
    return out;
  }

  ControllerState state;
  SnapshotInputs in;
};

// Prints the built form when BRIVEL_PRINT_GOLDEN is set, to review a changed golden by eye.
void expect_golden(const std::string& built, std::string_view name) {
  if (std::getenv("BRIVEL_PRINT_GOLDEN")) std::printf("%s\n", built.c_str());
  EXPECT_EQ(built, settings::read_testdata(name)) << name;
}

TEST_F(SnapshotTest, StoppedServiceGivesTheReducedForm) {
  state.power_state = PowerState::Stopped;
  PowerTexts power{"Brivel выключена", "power-on", false};
  const settings::Snapshot snapshot = build_snapshot(state, power, false, in);
  EXPECT_EQ(snapshot.routing, "Служба остановлена. Сетью управляют macOS и VPN-клиенты.");
  EXPECT_EQ(snapshot.access.title, "Проверки сети остановлены");
  // The reduced form leaves out the map rows altogether, unlike the ordinary layout, which returns
  // hidden ones.
  EXPECT_TRUE(snapshot.routes.empty());
  expect_golden(compact(snapshot), "snapshot_stopped.compact.json");
}

TEST_F(SnapshotTest, BothVpnsWithConfirmedRules) {
  fresh_status(settings::RoutingMode::Together, true);
  // Equal to the saved rules set on the next line, which is what turns the rules text into
  // confirmed.
  state.status.applied_rules = settings::DirectRules{{"example.org"}, {}, {}};
  in.saved_rules.zones = {"example.org"};
  state.status.cisco_login = settings::LoginPreparation{true, "Вход в Cisco подготовлен"};
  state.cisco_client.vpn_state = VpnState::Connected;
  state.cisco_client.amnezia = AmneziaState::TunnelUp;
  state.cisco_client.dns_via_vpn = Tristate::Yes;
  state.cisco_client.client = network::VpnClient{"Cisco Secure Client", {"com.cisco.anyconnect"}};
  // Both probes answered 42 seconds ago: past the 5s limit for "just now" and still within the
  // baseline's life, so the age is printed as a number.
  state.baseline = Baseline{in.now - 42s, {false, connectivity::ProbeStatus::Answered,
                                            connectivity::ProbeStatus::Answered, true}};
  network::NetworkDiagnostics report;
  report.anyconnect = "Connected";
  // The same interface as the public route below, so the access path is credited to Amnezia.
  report.amnezia = "utun4";
  report.corporate_dns = {"10.0.0.53"};
  report.path.public_route = network::RouteSummary{"utun4", std::nullopt};
  state.last_report = report;
  state.connection_text = "Последняя проверка в 12:00:00";
  state.resources.push_back({"https://portal.corp.example:443", settings::ResourceRoute::Cisco,
                             settings::ResourceState::Available, kWallSeconds - 10, 0});
  const settings::Snapshot snapshot = build();
  // ASSERT, because the lines below index the rows.
  ASSERT_EQ(snapshot.routes.size(), 3u);
  EXPECT_EQ(snapshot.routes[0].status, "Подключён · DNS через Cisco");
  EXPECT_TRUE(snapshot.routes[0].confirmed);
  EXPECT_EQ(snapshot.routes[1].status, "Прямые зоны активны");
  EXPECT_TRUE(snapshot.routes[1].confirmed);
  EXPECT_EQ(snapshot.routes[2].status, "Полный IPv4-туннель");
  EXPECT_EQ(snapshot.rules_status, "Сохранённые правила применены");
  EXPECT_EQ(snapshot.access.freshness, "Проверено 42 с назад");
  EXPECT_EQ(snapshot.access.path, "Amnezia · utun4");
  expect_golden(compact(snapshot), "snapshot_together.compact.json");
}

TEST_F(SnapshotTest, OrdinaryLayoutWithCiscoDisconnectedShowsOnlyTheDirectRow) {
  // Direct fits a disconnected Cisco without a tunnel, so the zones are known to be off.
  // corporate_blocking is left unset, and derive then decides the layout from the tunnel and the
  // switch alone.
  fresh_status(settings::RoutingMode::Direct, false);
  state.cisco_client.vpn_state = VpnState::Disconnected;
  state.cisco_client.amnezia = AmneziaState::NoUsableTunnel;
  state.cisco_client.physical_medium = network::Medium::Wifi;
  // A definite No, needed for the sentence that there are no rule files; an unset value would give
  // the general wording.
  state.cisco_client.local_dns_rules = Tristate::No;
  const settings::Snapshot snapshot = build();
  EXPECT_TRUE(snapshot.ordinary);
  ASSERT_EQ(snapshot.routes.size(), 3u);
  EXPECT_FALSE(snapshot.routes[0].visible);
  EXPECT_TRUE(snapshot.routes[1].visible);
  EXPECT_FALSE(snapshot.routes[2].visible);
  EXPECT_EQ(snapshot.routes[1].name, "Wi-Fi");
  EXPECT_EQ(snapshot.routes[1].rule, "Для публичных адресов macOS выбирает маршрут. Файлов DNS-правил Brivel нет.");
  // Cyan shows that the third slot was filled as the corporate VPN although it is hidden;
  // Amnezia's own row is amber.
  EXPECT_EQ(snapshot.routes[2].tone, "cyan");
  expect_golden(compact(snapshot), "snapshot_ordinary.compact.json");
}

TEST_F(SnapshotTest, CiscoReassertingIsNeverOrdinary) {
  fresh_status(settings::RoutingMode::Preparing, false);
  state.cisco_client.vpn_state = VpnState::Reasserting;
  state.cisco_client.amnezia = AmneziaState::NoUsableTunnel;
  const settings::Snapshot snapshot = build();
  // There is no usable tunnel, which would otherwise favour the ordinary layout, but Reasserting
  // is neither Connected nor Disconnected, so derive refuses it.
  EXPECT_FALSE(snapshot.ordinary);
  EXPECT_EQ(snapshot.routes[0].status, "Установка или восстановление");
}

// One age from each band: 4s is below the 5s limit, 42s is printed as a number, and 95s is past
// the baseline's life. In the last case the IP result must disappear even though the stored probe
// answered.
TEST_F(SnapshotTest, AccessFreshnessByBaselineAge) {
  const struct {
    std::chrono::seconds age;
    std::string freshness;
    std::string ip;
  } cases[] = {
      {4s, "Проверено только что", "Ответ получен"},
      {42s, "Проверено 42 с назад", "Ответ получен"},
      {95s, "Предыдущий результат устарел · ожидаю новый", "Ожидаю замера"},
  };
  for (const auto& c : cases) {
    state.baseline = Baseline{in.now - c.age, {false, connectivity::ProbeStatus::Answered,
                                               connectivity::ProbeStatus::NameNotResolved, true}};
    const settings::AccessSummary access = build().access;
    EXPECT_EQ(access.freshness, c.freshness) << c.age.count();
    EXPECT_EQ(access.ip, c.ip) << c.age.count();
  }
  // Relies on the loop's last case having left a 95s old baseline in place.
  EXPECT_EQ(build().access.title, "Ожидаю проверки интернета");
  // The same probe results become usable again at 10s: the IP answered and the name did not
  // resolve, which gives the DNS warning.
  state.baseline->at = in.now - 10s;
  EXPECT_EQ(build().access.title, "Не удалось проверить DNS");
  // With the baseline unchanged, a pending debounce candidate alone is enough to replace that
  // warning.
  state.debounce.candidate_since = in.now;
  EXPECT_EQ(build().access.title, "Перепроверяю доступ к интернету");
}

TEST_F(SnapshotTest, StatusOfAnotherVersionIsNotTrusted) {
  fresh_status(settings::RoutingMode::Together, true);
  // Everything else in the status would be accepted: it is fresh, and Together matches both VPN
  // states. So the version alone is what makes the zones unknown and drops the login details.
  state.status.version = "0.1.0";
  state.status.cisco_login = settings::LoginPreparation{true, "x"};
  state.cisco_client.vpn_state = VpnState::Connected;
  state.cisco_client.amnezia = AmneziaState::TunnelUp;
  // Says that no repair is needed, to show that the version mismatch alone forces the
  // authorization request.
  in.routing_needs_repair = false;
  const settings::Snapshot snapshot = build();
  EXPECT_FALSE(snapshot.cisco_login);
  EXPECT_EQ(snapshot.automation, "Нужно подтверждение администратора");
  EXPECT_EQ(snapshot.trigger_status, "Нет подтверждения");
  EXPECT_TRUE(snapshot.authorization_needed);
}

TEST_F(SnapshotTest, RunningCheckShowsTheActivityWithoutBusy) {
  state.check_running = true;
  state.activity_text = "Проверяю подключения…";
  const settings::Snapshot snapshot = build();
  EXPECT_EQ(snapshot.connection, "Проверяю подключения…");
  EXPECT_FALSE(snapshot.busy);
  // Added on top of the running check: only the operation sets busy, which then also governs the
  // trigger text.
  state.operation_running = true;
  EXPECT_EQ(build().routing, "Настраиваю доменную маршрутизацию…");
  EXPECT_TRUE(build().busy);
  EXPECT_EQ(build().trigger_status, "Ожидание проверки");
}

// Follows the ladders in direct_row, trigger_status_text and rules_status_text. The rows before
// "tunnel, zones off" each stop at an earlier check than the last ones do; "unsupported", for
// instance, has active zones and applied rules, yet the direct row and the trigger report only the
// missing support.
TEST_F(SnapshotTest, DirectRowRulesAndTriggerByTheFirstThatApplies) {
  const struct {
    const char* name;
    bool supported, enabled, operation, repairing;
    std::optional<settings::RoutingMode> mode;
    bool zones_active;
    AmneziaState amnezia;
    std::string direct, trigger, rules;
  } cases[] = {
      {"unsupported", false, true, false, false, settings::RoutingMode::Together, true, AmneziaState::TunnelUp, "Правила недоступны",
       "Недоступны", "Сохранённые правила применены"},
      {"operation", true, true, true, false, settings::RoutingMode::Together, true, AmneziaState::TunnelUp, "Ожидание проверки",
       "Ожидание проверки", "Сохранённые правила применены"},
      {"disabled", true, false, false, false, std::nullopt, false, AmneziaState::TunnelUp, "Правила не активны", "Не включены",
       "Правила сохранены · автоматика выключена"},
      {"zones unknown, repairing", true, true, false, true, std::nullopt, false, AmneziaState::TunnelUp, "Автовосстановление",
       "Восстановление", "Применение правил не подтверждено · проверьте состояние службы"},
      {"zones unknown", true, true, false, false, std::nullopt, false, AmneziaState::TunnelUp, "Прямые зоны не подтверждены",
       "Нет подтверждения", "Ожидаем подтверждения службы"},
      {"tunnel, zones off", true, true, false, false, settings::RoutingMode::Together, false, AmneziaState::TunnelUp,
       "Прямые зоны на паузе", "Применяю правила…", "Сохранены · применятся при подключении Amnezia"},
      {"tunnel, zones on", true, true, false, false, settings::RoutingMode::Together, true, AmneziaState::TunnelUp, "Прямые зоны активны",
       "Служба активна", "Сохранённые правила применены"},
      // Without the tunnel: Cisco disconnected with blocking known, so that the layout is not ordinary.
      {"no tunnel, zones on", true, true, false, false, settings::RoutingMode::Direct, true, AmneziaState::NoUsableTunnel,
       "Прямые зоны не подтверждены", "Служба активна", "Сохранённые правила применены"},
      {"no tunnel, zones off", true, true, false, false, settings::RoutingMode::Direct, false, AmneziaState::NoUsableTunnel,
       "Прямые зоны на паузе", "Рабочие зоны защищены", "Сохранены · применятся при подключении Amnezia"},
  };
  for (const auto& c : cases) {
    // Drops the fixture's setup as well, so each case states all it depends on. The inputs in "in"
    // are kept, and their saved rules are empty.
    state = ControllerState{};
    state.power_state = PowerState::Running;
    // Without a mode the status keeps its defaults and is not fresh, which is how the cases with
    // unknown zones arise.
    if (c.mode) fresh_status(*c.mode, c.zones_active);
    // Equal to the empty saved rules, so the rules count as applied wherever the status is fresh
    // and the zones are active.
    state.status.applied_rules = settings::DirectRules{};
    state.status.repairing_rules = c.repairing;
    state.routing_supported = c.supported;
    state.routing_enabled = c.enabled;
    state.operation_running = c.operation;
    const bool tunnel = c.amnezia == AmneziaState::TunnelUp;
    // Pairs Cisco with the tunnel so that the table's modes fit in zones_of: Together needs both
    // up, Direct needs both down.
    state.cisco_client.vpn_state = tunnel ? VpnState::Connected : VpnState::Disconnected;
    state.cisco_client.amnezia = c.amnezia;
    // Without this, a disconnected Cisco and no tunnel would give the ordinary layout, whose
    // direct row has other texts.
    if (!tunnel) state.status.corporate_blocking = true;
    const settings::Snapshot snapshot = build();
    // Checked first, since the statuses expected in the table exist only in the full layout.
    ASSERT_FALSE(snapshot.ordinary) << c.name;
    EXPECT_EQ(snapshot.routes[1].status, c.direct) << c.name;
    EXPECT_EQ(snapshot.trigger_status, c.trigger) << c.name;
    EXPECT_EQ(snapshot.rules_status, c.rules) << c.name;
  }
}

TEST_F(SnapshotTest, ReducedFormDuringAPowerChange) {
  state.power_state = PowerState::Stopped;
  state.power_target = true;
  // This makes the state busy, so the progress text is used although the power state is still
  // Stopped.
  state.operation_running = true;
  state.power_warning = "Включение не подтверждено. Повторите.";
  PowerTexts power{"Включаем Brivel…", "power-on", false};
  const settings::Snapshot snapshot = build_snapshot(state, power, false, in);
  EXPECT_TRUE(snapshot.busy);
  EXPECT_EQ(snapshot.routing, "Включаем Brivel…");
  // The warning takes the place of the routing text in diagnostics only; routing and the access
  // card go on showing the progress.
  EXPECT_EQ(snapshot.diagnostics, "Включение не подтверждено. Повторите.");
  EXPECT_EQ(snapshot.power.error, state.power_warning);
  EXPECT_EQ(snapshot.access.detail, "Включаем Brivel…");
}

}  // namespace
}  // namespace brivel::controller
