/*
 * Turns one controller state into the texts, tones and flags of the settings page. build_snapshot
 * has derive reduce the state and inputs to one Derived value, then either fills the short form
 * from the power texts or passes that value to the helpers for the rows and status lines, so these
 * agree on freshness, zones and layout. Many helpers are ladders of checks where the first match
 * wins, so moving a branch changes what the user reads. Nothing is kept between calls, and both
 * clocks arrive through SnapshotInputs.
 */
#include "controller/snapshot_assembly.h"

#include <fmt/core.h>

#include "connectivity/connectivity_probes.h"
#include "core/product.h"
#include "core/text.h"
#include "domain_routing/routing_rules.h"
#include "controller/check_report.h"
#include "controller/controller.h"

namespace brivel::controller {
namespace {

using namespace std::chrono_literals;
using connectivity::ProbeStatus;
using settings::PowerState;
using settings::RoutingMode;

// Compared with a strict less-than in derive: a status aged 20 seconds is still fresh, one aged 21
// is not.
constexpr std::uint64_t kStatusFreshSeconds = 21;
constexpr std::string_view kCorporateVpn = "Корпоративный VPN";
constexpr std::string_view kWaitingInternet = "Ожидаю проверки интернета";
constexpr std::string_view kWaitingInternetDetail =
    "Результат появится автоматически. Пока доступность внешних сайтов не подтверждена.";
constexpr std::string_view kWaitingProbe = "Ожидаю замера";
constexpr std::string_view kRulesNotConfirmed = "Применение правил не подтверждено · проверьте состояние службы";

// Facts derived once per Snapshot.
struct Derived {
  // Covers operations and VPN switches but not a running connection check, which changes only the
  // connection text.
  bool busy = false;
  bool switching = false;
  bool status_fresh = false;
  bool preparing = false;
  VpnState cisco = VpnState::Unknown;
  AmneziaState amnezia = AmneziaState::NotSeen;
  // Three-valued: empty means the service's report does not fit the VPN states seen now, while
  // true and false are its report. Empty and false lead to different texts, so test for a value
  // before dereferencing.
  std::optional<bool> zones;
  bool needs_authorization = true;
  // Picks one of two sets of map rows. When true, the Cisco row is hidden, the direct row
  // describes the plain IPv4 route, and the third row carries the corporate VPN instead of
  // Amnezia.
  bool ordinary = false;
};

// Accepts the service's zones only if its mode matches the VPN states observed separately.
// Together with TunnelUp and Connected returns public_zones_active; once Cisco turns Disconnected,
// the same status no longer fits and the result is empty until the service reports Amnezia.
// AmneziaState::NotSeen matches no branch, so it gives empty for every mode.
std::optional<bool> zones_of(const settings::Status& status, bool fresh, VpnState cisco, AmneziaState amnezia) {
  if (!fresh || !status.mode) return std::nullopt;
  const RoutingMode mode = *status.mode;
  bool fits = false;
  if (amnezia == AmneziaState::TunnelUp && cisco == VpnState::Connected) {
    fits = mode == RoutingMode::Together;
  } else if (amnezia == AmneziaState::TunnelUp && cisco == VpnState::Disconnected) {
    fits = mode == RoutingMode::Amnezia;
  } else if (amnezia == AmneziaState::NoUsableTunnel && cisco == VpnState::Connected) {
    // Scoped and Preparing are accepted with Cisco either connected or disconnected, so these two
    // modes alone do not tell which state the service saw.
    fits = mode == RoutingMode::Cisco || mode == RoutingMode::Scoped || mode == RoutingMode::Preparing;
  } else if (amnezia == AmneziaState::NoUsableTunnel && cisco == VpnState::Disconnected) {
    fits = mode == RoutingMode::Direct || mode == RoutingMode::Scoped || mode == RoutingMode::Preparing;
  } else if (amnezia == AmneziaState::NoUsableTunnel) {
    // Reached with Cisco in a state other than Connected or Disconnected, such as Reasserting,
    // where only Preparing is believable.
    fits = mode == RoutingMode::Preparing;
  }
  if (!fits) return std::nullopt;
  return status.public_zones_active;
}

Derived derive(const ControllerState& s, const SnapshotInputs& in) {
  Derived d;
  d.switching = switching(s.switch_state);
  d.busy = s.operation_running || d.switching;
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(in.wall_now.time_since_epoch()).count();
  // A time before the epoch becomes 0; cast directly to unsigned, it would turn into a huge value
  // and let any updated_at pass as not in the future.
  const std::uint64_t now_seconds = wall > 0 ? static_cast<std::uint64_t>(wall) : 0;
  const bool current = s.status.version == kVersion;
  // Needs a ready service of this same version and a stamp that is not in the future. The future
  // check comes before the unsigned subtraction, which would wrap otherwise. A stamp 3 seconds old
  // gives 3 < 21 and is fresh; one a second ahead is rejected.
  d.status_fresh = s.status.ready && current && s.status.updated_at <= now_seconds &&
                   now_seconds - s.status.updated_at < kStatusFreshSeconds;
  d.preparing = d.status_fresh && s.status.mode == RoutingMode::Preparing && s.status.preparation;
  d.cisco = s.cisco_client.vpn_state;
  d.amnezia = s.cisco_client.amnezia;
  d.zones = zones_of(s.status, d.status_fresh, d.cisco, d.amnezia);
  // The && binds tighter than the conditional: the caller's routing_needs_repair counts only when
  // routing is enabled and the status is of this version. In the other cases authorization is
  // reported as needed.
  d.needs_authorization = s.routing_enabled && current ? in.routing_needs_repair : true;
  // The ordinary layout requires Cisco to be settled, Amnezia without a usable tunnel and no
  // switch in progress. If Cisco is disconnected, routing is enabled and idle, and both zones and
  // blocking are known, corporate blocking must also be off. With blocking on, the other layout is
  // kept so that the Cisco row can say that work domains are blocked.
  if (d.preparing || (d.cisco != VpnState::Connected && d.cisco != VpnState::Disconnected)) {
    d.ordinary = false;
  } else if (!s.status.corporate_blocking || !d.zones || d.cisco == VpnState::Connected || !s.routing_enabled ||
             s.operation_running) {
    d.ordinary = d.amnezia == AmneziaState::NoUsableTunnel && !d.switching;
  } else {
    d.ordinary = !*s.status.corporate_blocking && d.amnezia == AmneziaState::NoUsableTunnel && !d.switching;
  }
  return d;
}

settings::PowerSummary power_summary(const ControllerState& s, const PowerTexts& power, bool monitoring) {
  // The title follows the power state while action and status come from PowerTexts, so during a
  // change the title can still name the old state.
  return {s.power_state, std::string(power_item_title(s.power_state)), power.action, power.status, monitoring,
          s.power_warning};
}

// ---- Access card.

bool baseline_usable(const ControllerState& s, SteadyTime now) {
  // An age equal to kBaselineLife already counts as expired, the same boundary the freshness text
  // in access_summary uses.
  return s.baseline && now - s.baseline->at < kBaselineLife;
}

// Freshness and results are decided separately: an expired baseline is reported as outdated, but
// its probe results are withheld and the card reads as waiting, just as with no baseline at all.
settings::AccessSummary access_summary(const ControllerState& s, SteadyTime now) {
  settings::AccessSummary a;
  if (!s.baseline) {
    a.freshness = "Первый результат ещё не получен";
  } else if (now - s.baseline->at >= kBaselineLife) {
    a.freshness = "Предыдущий результат устарел · ожидаю новый";
  } else if (now - s.baseline->at < 5s) {
    a.freshness = "Проверено только что";
  } else {
    // The cast drops fractions, so an age of 42.9 seconds reads as 42.
    a.freshness = fmt::format("Проверено {} с назад",
                              std::chrono::duration_cast<std::chrono::seconds>(now - s.baseline->at).count());
  }
  if (!baseline_usable(s, now)) {
    a.title = kWaitingInternet;
    a.detail = kWaitingInternetDetail;
    a.tone = "neutral";
    a.ip = a.name = kWaitingProbe;
  } else {
    const ProbeStatus ip = s.baseline->connectivity.ip_status;
    const ProbeStatus name = s.baseline->connectivity.name_status;
    a.ip = connectivity::probe_status_text(ip);
    a.name = connectivity::probe_status_text(name);
    // The name probe decides success by itself, since it covers both DNS and HTTPS. A failed IP
    // probe then changes only the detail text, not the tone.
    if (name == ProbeStatus::Answered) {
      a.title = "Внешний доступ подтверждён";
      a.detail = ip == ProbeStatus::Answered
                     ? "HTTPS-ответы по IP и имени получены. Если сайт не открывается, проверьте доменные правила. "
                       "Для рабочих сайтов проверьте корпоративный VPN."
                     : "Сайт по имени отвечает. Контрольный IP не подтвердился, но внешний доступ есть — "
                       "переподключать VPN из-за этого не нужно.";
      a.tone = "success";
    } else if (s.debounce.candidate_since) {
      // While the debounce holds a candidate, this neutral text replaces the warnings below. It
      // comes after the success branch, so an answered name is reported without waiting.
      a.title = "Перепроверяю доступ к интернету";
      a.detail = "Один замер не дал полного результата. Проверка повторится автоматически; менять настройки пока "
                 "не нужно.";
      a.tone = "neutral";
    } else if (ip == ProbeStatus::Answered && name == ProbeStatus::NameNotResolved) {
      a.title = "Не удалось проверить DNS";
      a.detail = "HTTPS по IP работает, но контрольное имя не разрешилось. Если другие сайты тоже не открываются по "
                 "имени, проверьте DNS; маршруты сами по себе доступны.";
      a.tone = "warning";
    } else if (ip == ProbeStatus::Answered) {
      // Here the IP answered and the name failed for a reason other than resolution, for example
      // HttpsFailed; the two better-known name results were taken above.
      a.title = "Внешний доступ есть, проверка имени не завершилась";
      a.detail = "Контрольный IP отвечает по HTTPS. Проверьте другой сайт: единичный сбой по имени ещё не означает "
                 "потерю интернета.";
      a.tone = "warning";
    } else if (ip == ProbeStatus::HttpsFailed &&
               (name == ProbeStatus::NameNotResolved || name == ProbeStatus::HttpsFailed)) {
      a.title = "Внешний доступ не подтверждён";
      a.detail = "Оба контрольных запроса не завершились. Если обычные сайты тоже недоступны, проверьте активный VPN "
                 "и Wi-Fi/Ethernet. Если сайты открываются, менять настройки не нужно.";
      a.tone = "warning";
    } else {
      // Takes the remaining pairs, such as a failed IP probe beside a name result that is neither
      // an HTTPS nor a resolution failure. They prove no outage, so the tone stays neutral.
      a.title = "Проверка интернета не завершена";
      a.detail = "Не удалось получить достаточно данных. Brivel повторит проверку автоматически; это ещё не "
                 "подтверждение сбоя сети.";
      a.tone = "neutral";
    }
  }
  // Stays in place when the last report is not NetworkDiagnostics or holds no public route.
  a.path = "Маршрут ещё не подтверждён";
  if (const auto* report = std::get_if<network::NetworkDiagnostics>(&s.last_report)) {
    if (report->path.public_route) {
      const std::string& interface = report->path.public_route->interface;
      // The exact match with Amnezia's interface goes first: with both on utun4 the path reads
      // "Amnezia · utun4". The "en" prefix, as in en0, is how macOS names Wi-Fi and Ethernet
      // interfaces, and it is tried only after both VPNs are ruled out.
      if (report->amnezia && *report->amnezia == interface) {
        a.path = fmt::format("Amnezia · {}", interface);
      } else if (report->public_via_cisco == true) {
        a.path = fmt::format("Cisco · {}", interface);
      } else if (interface.starts_with("en")) {
        a.path = fmt::format("Wi-Fi или Ethernet · {}", interface);
      } else {
        a.path = fmt::format("Интерфейс {}", interface);
      }
    }
  }
  return a;
}

// Takes the finished access card instead of the baseline, so the diagnostics repeat word for word
// what the card shows. The connection report and the service message follow it.
std::string diagnostics_text(const ControllerState& s, const settings::AccessSummary& a) {
  const std::string block = fmt::format(
      "{}\n{}\n{}\n\nHTTPS без DNS: {} — {}\nDNS и HTTPS: {} — {}\nМаршрут к контрольному IP: {}\nПроверяются "
      "внешние запросы по IPv4 без прокси. Проверка не доказывает доступность всех сайтов, корпоративного VPN или "
      "каждого доменного правила.",
      a.title, a.detail, a.freshness, connectivity::kProbeAddress, a.ip, connectivity::kProbeHost, a.name, a.path);
  return fmt::format("{}\n\nСостояние VPN и DNS\n{}\n\nСлужба правил\n{}", block,
                     connection_check_report(s.last_report).details, s.status.message);
}

// ---- Texts of the full Snapshot.

std::string automation_text(const ControllerState& s, const Derived& d) {
  if (!s.routing_supported) return "Для автоматики нужна macOS 26 или новее";
  if (!s.routing_enabled && !s.operation_running) return "Автоматика выключена";
  // Disabled routing gets this far only with an operation running, so this text covers a change
  // made from either state.
  if (!s.routing_enabled || s.operation_running) return "Настраиваю автоматику…";
  if (d.needs_authorization) return "Нужно подтверждение администратора";
  if (s.status.repairing_rules) return "Восстанавливаю правила…";
  return "Автоматика включена";
}

// Equal rules win even during a repair, because the service has shown they are applied. If they
// differ and no repair is running, control falls through to the zone checks: applied zone
// example.org against an empty saved set reads as waiting for the service while routing is
// enabled.
std::string rules_status_text(const ControllerState& s, const Derived& d, const SnapshotInputs& in) {
  if (d.status_fresh && s.status.public_zones_active && s.status.applied_rules) {
    if (settings::direct_rules_equal(*s.status.applied_rules, in.saved_rules)) return "Сохранённые правила применены";
    if (s.status.repairing_rules) return std::string(kRulesNotConfirmed);
  } else if (s.status.repairing_rules) {
    return std::string(kRulesNotConfirmed);
  }
  // Unknown and active zones share the waiting text. Only zones known to be off allow the promise
  // that the rules will apply once Amnezia connects.
  if (!d.zones || *d.zones) {
    return s.routing_enabled ? "Ожидаем подтверждения службы" : "Правила сохранены · автоматика выключена";
  }
  return "Сохранены · применятся при подключении Amnezia";
}

std::string trigger_status_text(const ControllerState& s, const Derived& d) {
  if (!s.routing_supported) return "Недоступны";
  // Precedes the busy check, so rule preparation is named even while an operation is running.
  if (d.preparing) return "Подготовка правил";
  if (d.busy) return "Ожидание проверки";
  if (!s.routing_enabled) return "Не включены";
  if (s.status.repairing_rules) return "Восстановление";
  // Guards the dereferences below, and keeps an unknown state from reading as removed rules.
  if (!d.zones) return "Нет подтверждения";
  if (*d.zones) return "Служба активна";
  if (s.status.corporate_blocking == true) return "Рабочие зоны защищены";
  return d.amnezia == AmneziaState::TunnelUp ? "Применяю правила…" : "Правила сняты";
}

// ---- Connection map rows.

std::string corporate_name(const ConnectionView& view) {
  if (view.client && !view.client->name.empty()) return view.client->name;
  return std::string(kCorporateVpn);
}

std::optional<std::string> corporate_icon(const ConnectionView& view, const SnapshotInputs& in) {
  // The icon_of check matters because calling an empty std::function throws. Without a client or a
  // callback the row simply has no icon.
  if (!view.client || !in.icon_of) return std::nullopt;
  return in.icon_of(*view.client);
}

std::string direct_zones_rule(const SnapshotInputs& in) {
  std::string zones;
  for (std::string_view zone : domain_routing::kPublicZones) {
    if (!zones.empty()) zones += ", ";
    // Built-in zones are shown in Unicode form with a leading dot, while saved zones are appended
    // exactly as stored. Sites and addresses appear only as counts, which keeps the sentence short
    // for long lists.
    zones += "." + text::domain_to_unicode(zone);
  }
  for (const std::string& zone : in.saved_rules.zones) {
    if (!zones.empty()) zones += ", ";
    zones += zone;
  }
  return fmt::format("Зоны и поддомены: {}. Точных сайтов: {}. IPv4-адресов: {}.", zones, in.saved_rules.sites.size(),
                     in.saved_rules.ips.size());
}

// Cisco disconnected while the rules hold and the service knows its zones.
bool rules_hold_without_cisco(const ControllerState& s, const Derived& d) {
  // d.zones is tested for being known, not for being true: zones reported as off pass as well.
  return d.cisco == VpnState::Disconnected && s.routing_enabled && d.zones && !s.operation_running;
}

settings::RouteItem cisco_row(const ControllerState& s, const Derived& d, const SnapshotInputs& in) {
  settings::RouteItem row;
  row.id = "cisco";
  row.rule = "Для рабочих доменов действует самое точное правило. При совпадении зон действует ваша прямая зона. "
             "Остальные рабочие имена идут через корпоративный VPN.";
  row.tone = "cyan";
  row.visible = !d.ordinary;
  // The ordinary layout leaves this row hidden with name, status and icon unset. It is still
  // returned, because rows are told apart by position as well as by id.
  if (d.ordinary) return row;
  // Needs corporate_blocking to hold true; an unknown value compares unequal and leaves the usual
  // client name and the plain disconnected text.
  const bool blocking = rules_hold_without_cisco(s, d) && s.status.corporate_blocking == true;
  row.name = blocking ? "Без корпоративного VPN" : corporate_name(s.cisco_client);
  row.icon = corporate_icon(s.cisco_client, in);
  const ConnectionView& v = s.cisco_client;
  const auto set = [&](std::string_view status, std::string_view detail, bool confirmed) {
    row.status = status;
    row.detail = detail;
    row.confirmed = confirmed;
  };
  switch (d.cisco) {
    case VpnState::Connected:
      // A system tunnel and an overridden DNS are checked before the route result. An override
      // must win over Tristate::Yes: the route to the corporate DNS may exist while another DNS is
      // the one selected, so the row must not be confirmed.
      if (v.system_tunnel) {
        set("Подключён · DNS через VPN", "Маршрут к корпоративным DNS-серверам проходит через интерфейс VPN.", true);
      } else if (v.dns_overridden) {
        set("Подключён · конфликт DNS",
            "Маршрут к DNS Cisco существует, но в настройках подключения выбран другой DNS. Рабочие имена могут не "
            "открываться. Подробности показаны в состоянии службы.",
            false);
      } else if (v.dns_via_vpn == Tristate::Yes) {
        set("Подключён · DNS через Cisco",
            "В таблице маршрутов macOS путь к первому корпоративному DNS-серверу (IPv4) проходит через интерфейс "
            "AnyConnect.",
            true);
      } else if (v.dns_via_vpn == Tristate::No) {
        set("Подключён · DNS вне Cisco", "Для первого корпоративного IPv4 DNS macOS выбрала другой интерфейс.", false);
      } else {
        set("Подключён · DNS не проверен",
            "Cisco сообщает о подключении. Проверка маршрута к корпоративному DNS пока не дала результата.", false);
      }
      break;
    case VpnState::Disconnected:
      if (blocking) {
        set("Рабочие домены заблокированы",
            "Служба блокирует рабочие домены, пока корпоративный VPN отключён. Адреса входа в VPN доступны напрямую.",
            false);
      } else {
        set("Нет активного подключения", "Не обнаружен корпоративный туннель с подтверждённым маршрутом.", false);
      }
      break;
    case VpnState::Connecting: set("Подключение", "Cisco устанавливает соединение.", false); break;
    case VpnState::Reasserting:
      set("Установка или восстановление", "Cisco ещё устанавливает или восстанавливает соединение.", false);
      break;
    case VpnState::Disconnecting: set("Отключение", "Cisco завершает соединение.", false); break;
    // Takes VpnState::Unknown, the default, along with states not named above.
    default: set("Нет данных", "Текущее состояние корпоративного VPN не подтверждено.", false); break;
  }
  return row;
}

// In the full layout this row reports the direct domain zones; in the ordinary one it describes
// how macOS routes public IPv4. It is visible in both.
settings::RouteItem direct_row(const ControllerState& s, const Derived& d, const SnapshotInputs& in) {
  settings::RouteItem row;
  row.id = "direct";
  row.tone = "green";
  row.visible = true;
  const ConnectionView& v = s.cisco_client;
  const auto set = [&](std::string_view status, std::string_view detail, bool confirmed) {
    row.status = status;
    row.detail = detail;
    row.confirmed = confirmed;
  };
  if (!d.ordinary) {
    row.name = "Напрямую";
    row.rule = direct_zones_rule(in);
    const bool repairing = s.status.repairing_rules;
    const auto active = [&] {
      set("Прямые зоны активны",
          "Сайты из прямых зон открываются через Wi-Fi или Ethernet. Для вложенных рабочих зон действует маршрут Cisco.",
          true);
    };
    const auto repair = [&] {
      set("Автовосстановление",
          "Служба сохраняет правила и повторяет проверку прямого пути. Действия и результат доступны в журнале.", false);
    };
    const auto unconfirmed = [&] {
      set("Прямые зоны не подтверждены",
          "Для прямого пути нужны активные публичные зоны и полный маршрут Amnezia. См. состояние доменных правил ниже.",
          false);
    };
    const auto paused = [&] {
      set("Прямые зоны на паузе",
          "Служба сняла правила публичных зон. Для новых обращений к ним действуют обычные маршруты macOS.", false);
    };
    // Conditions that make the zones meaningless come first: no support, a change in progress,
    // rules not enabled, zones unknown. The branches after the !d.zones check rely on it to
    // dereference.
    if (!s.routing_supported) {
      set("Правила недоступны", "Прямые доменные правила Brivel требуют macOS 26 или новее.", false);
    } else if (d.busy) {
      set("Ожидание проверки", "Идёт изменение настроек. Состояние прямых зон уточняется.", false);
    } else if (!s.routing_enabled) {
      set("Правила не активны", "Служба прямых доменных правил не включена или не установлена.", false);
    } else if (!d.zones) {
      repairing ? repair() : unconfirmed();
    } else if (d.amnezia == AmneziaState::TunnelUp) {
      *d.zones ? active() : repairing ? repair() : paused();
    } else {
      // Without the tunnel a repair takes priority, and active zones are still unconfirmed,
      // because the direct path also needs Amnezia's full route.
      repairing ? repair() : *d.zones ? unconfirmed() : paused();
    }
    return row;
  }

  const bool public_via_cisco = d.cisco == VpnState::Connected && v.public_via_vpn == Tristate::Yes;
  if (public_via_cisco && d.amnezia == AmneziaState::NoUsableTunnel && !d.switching) {
    row.name = "Публичный IPv4";
  } else {
    // An unknown medium gets a neutral name, so the row does not claim Wi-Fi when the gateway
    // check gave nothing.
    row.name = !v.physical_medium                                 ? "Маршрут IPv4"
               : *v.physical_medium == network::Medium::Ethernet ? "Ethernet"
                                                                 : "Wi-Fi";
  }
  // Only a definite No allows the claim that there are no rule files; an unknown result takes the
  // general wording.
  const std::string local_rules_text =
      v.local_dns_rules != Tristate::No
          ? "Для публичных адресов macOS выбирает маршрут. Более точные маршруты имеют приоритет."
          : "Для публичных адресов macOS выбирает маршрут. Файлов DNS-правил Brivel нет.";
  // The order matters: a known zone state with Cisco disconnected is tried first, then Cisco
  // connected, then an operation in progress. During the operation the text makes no claim about
  // rule files.
  if (rules_hold_without_cisco(s, d)) {
    row.rule = s.status.corporate_blocking == true
                   ? "Публичные адреса используют маршруты macOS. Правила рабочих доменов действуют отдельно."
                   : local_rules_text;
  } else if (d.cisco == VpnState::Connected) {
    row.rule = "Рабочие ресурсы используют настройки корпоративного VPN. Путь к публичному IPv4 определяет таблица "
               "маршрутов macOS.";
  } else if (s.operation_running) {
    row.rule = "Для публичных адресов macOS выбирает маршрут. Более точные маршруты имеют приоритет.";
  } else {
    row.rule = local_rules_text;
  }
  const std::string_view resolver = connectivity::kProbeAddress;
  // A route through the VPN is tested before the medium, since public traffic then leaves by the
  // VPN even if a physical interface is known. Without either, the row says the path is
  // unconfirmed.
  if (public_via_cisco) {
    set("Публичный IPv4 через VPN",
        fmt::format("Маршрут к публичному адресу {} проходит через интерфейс корпоративного VPN.", resolver), true);
  } else if (!v.physical_medium) {
    set("Путь не подтверждён",
        fmt::format("Не удалось подтвердить общий шлюз Wi-Fi или Ethernet для маршрута по умолчанию и адреса {}. "
                    "Повторите проверку подключений.",
                    resolver),
        false);
  } else {
    set("Прямой маршрут IPv4",
        fmt::format("Маршрут по умолчанию и маршрут к адресу {} идут через один физический интерфейс и шлюз. "
                    "Доступность HTTPS проверяется отдельно.",
                    resolver),
        true);
  }
  return row;
}

// Fills the third slot of the map. The id stays "amnezia" in both layouts, but in the ordinary one
// the name, icon and texts are those of the corporate VPN.
settings::RouteItem amnezia_row(const ControllerState& s, const Derived& d, const SnapshotInputs& in) {
  settings::RouteItem row;
  row.id = "amnezia";
  const ConnectionView& v = s.cisco_client;
  const auto set = [&](std::string_view status, std::string_view detail, bool confirmed) {
    row.status = status;
    row.detail = detail;
    row.confirmed = confirmed;
  };
  if (!d.ordinary) {
    row.name = "AmneziaVPN";
    row.icon = in.amnezia_icon;
    row.rule = "Для остальных доменов действует маршрут macOS. Полный туннель Amnezia используется при отсутствии "
               "более точного маршрута.";
    row.tone = "amber";
    row.visible = true;
    if (d.amnezia == AmneziaState::TunnelUp) {
      set("Полный IPv4-туннель", "AmneziaWG запущен. Обе половины IPv4-маршрута ведут в один туннель.", true);
    } else if (d.amnezia == AmneziaState::NoUsableTunnel) {
      set("Полный IPv4-маршрут не найден",
          "Проверка не обнаружила AmneziaWG с полным IPv4-маршрутом. Выход в интернет зависит от маршрутов macOS.",
          false);
    } else {
      set("Нет данных", "Текущий IPv4-маршрут Amnezia не подтверждён.", false);
    }
    return row;
  }
  row.name = corporate_name(v);
  row.icon = corporate_icon(v, in);
  row.rule = "Корпоративные DNS и сети задаёт активный VPN.";
  row.tone = "cyan";
  // The texts below presume a connected Cisco, so the row is hidden when it is not. With Cisco
  // disconnected they are still filled in but must not be shown.
  row.visible = d.cisco == VpnState::Connected && !d.switching;
  // Same order as in cisco_row, but Tristate::No and unknown share the last text here.
  if (v.system_tunnel) {
    set("Подключён · DNS через VPN", "Маршрут к корпоративным DNS-серверам проходит через интерфейс VPN.", true);
  } else if (v.dns_overridden) {
    set("Корпоративный DNS переопределён",
        "Маршрут к DNS Cisco существует, но в настройках подключения выбран другой DNS. Рабочие имена могут не "
        "открываться.",
        false);
  } else if (v.dns_via_vpn == Tristate::Yes) {
    set("Корпоративный DNS через Cisco", "Маршрут к корпоративному DNS подтверждён через интерфейс AnyConnect.", true);
  } else {
    set("Проверяю корпоративный DNS", "Cisco подключён. Маршрут к корпоративному DNS пока не подтверждён.", false);
  }
  return row;
}

// The form without monitoring: zones, probes and VPN rows are not consulted, and routes stays
// empty. Only power texts, saved texts and the journal are used.
settings::Snapshot reduced_snapshot(const ControllerState& s, const PowerTexts& power, const Derived& d) {
  settings::Snapshot snap;
  snap.power = power_summary(s, power, false);
  snap.version = kVersion;
  snap.connection = snap.automation = snap.trigger_status = power.status;
  // busy is checked here so that a change under way shows its progress text instead of the advice
  // for the old state: Stopped with an operation running gives power.status, not the stopped
  // message.
  if (s.power_state == PowerState::Running || d.busy) {
    snap.routing = power.status;
  } else if (s.power_state == PowerState::Starting) {
    snap.routing = "Повторите включение, чтобы подтвердить запуск службы.";
  } else if (s.power_state == PowerState::Restoring) {
    snap.routing = "Повторите выключение, чтобы восстановить сетевые настройки.";
  } else {
    snap.routing = "Служба остановлена. Сетью управляют macOS и VPN-клиенты.";
  }
  snap.rules_status = "Правила сохранены";
  snap.notifications = s.notification_text;
  // Reads snap.routing, as the access card below does, so both must come after the branches above.
  snap.diagnostics = s.power_warning ? *s.power_warning : snap.routing;
  snap.busy = d.busy;
  snap.ordinary = true;
  snap.access = {"Проверки сети остановлены", snap.routing, "", "", "", "", "neutral"};
  snap.journal = copy_journal_entries(s.journal);
  return snap;
}

}  // namespace

settings::Snapshot build_snapshot(const ControllerState& s, const PowerTexts& power, bool full,
                                  const SnapshotInputs& in) {
  const Derived d = derive(s, in);
  if (!full) return reduced_snapshot(s, power, d);

  settings::Snapshot snap;
  snap.power = power_summary(s, power, true);
  snap.version = kVersion;
  // A check or a switch shows its activity; otherwise the result of the last check stays visible.
  snap.connection = s.check_running || d.switching ? s.activity_text : s.connection_text;
  snap.automation = automation_text(s, d);
  // While preparing, the service's own message is kept even during an operation, since it says
  // more than the generic text.
  snap.routing = s.operation_running && !d.preparing ? "Настраиваю доменную маршрутизацию…" : s.status.message;
  // Withheld during an operation, when a service that is not ready is an expected state and not an
  // issue.
  if (!s.operation_running && s.routing_enabled && !s.status.ready) snap.routing_issue = s.status.message;
  // Login details are passed on only from a status of this version; unlike the zones, they do not
  // have to be fresh.
  if (!s.operation_running && s.routing_enabled && s.status.version == kVersion) snap.cisco_login = s.status.cisco_login;
  snap.rules_status = rules_status_text(s, d, in);
  snap.trigger_status = trigger_status_text(s, d);
  snap.notifications = s.notification_text;
  snap.rules_enabled = s.routing_enabled;
  snap.authorization_needed = s.routing_supported && !s.operation_running && d.needs_authorization;
  snap.busy = d.busy;
  snap.ordinary = d.ordinary;
  // The order is fixed as Cisco, direct, Amnezia in both layouts. Hidden rows keep their place, so
  // an index means the same slot regardless of visibility.
  snap.routes = {cisco_row(s, d, in), direct_row(s, d, in), amnezia_row(s, d, in)};
  snap.access = access_summary(s, in.now);
  // Must follow the line above: the diagnostics quote the access card just built.
  snap.diagnostics = diagnostics_text(s, snap.access);
  snap.resources = s.resources;
  snap.journal = copy_journal_entries(s.journal);
  return snap;
}

}  // namespace brivel::controller
