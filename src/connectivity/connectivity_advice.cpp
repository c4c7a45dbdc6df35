/*
 * Turns a probe result and the facts about the routing service into at most one piece of advice,
 * then decides when a changed advice is accepted and announced. The advice is picked by a ladder
 * of conditions where the first match returns, so the order of the rows is part of the behaviour.
 * The debounce and the failure latch keep their memory in objects the caller passes in, so
 * successive calls must get the same object.
 */
#include "connectivity/connectivity_advice.h"

#include "core/product.h"

namespace brivel::connectivity {
namespace {

constexpr std::uint64_t kFreshStatusSeconds = 20;

Advice advice(std::string_view title, std::string_view text) { return Advice{std::string(title), std::string(text)}; }

}  // namespace

std::optional<Advice> connectivity_advice(const ConnectivityResult& result, const AdviceFacts& facts) {
  using enum ProbeStatus;
  const settings::Status* status = facts.status ? &*facts.status : nullptr;
  const bool ours = status != nullptr && status->version == kVersion;
  const bool repairing = ours && facts.routing_enabled && status->repairing_rules;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(facts.now.time_since_epoch()).count();
  // Without a status the age is -1, which the range check below rejects just like a timestamp from
  // the future.
  const std::int64_t age = status != nullptr ? now - static_cast<std::int64_t>(status->updated_at) : -1;
  // A repair in progress counts as confirmation whatever the status's age; otherwise a ready
  // status may be 0 to 20 s old, so 20 passes and 21 does not.
  const bool confirmed = repairing || (ours && status->ready && age >= 0 && age <= static_cast<std::int64_t>(kFreshStatusSeconds));
  // NoResult on either side is not a loss: a probe that gave no verdict must not produce a "no
  // access" message.
  const bool lost = result.ip_status == HttpsFailed && (result.name_status == NameNotResolved || result.name_status == HttpsFailed);

  if (facts.session_recovery) {
    return advice("Сессия VPN не завершена",
                  "Служба проверяет журнал прежней сессии. Если очистка не завершилась, в «Основные → Диагностика» "
                  "выберите «Отключить автоматику». Затем откройте «Системная служба» и нажмите «Разрешить автоматику».");
  }
  if (lost && !facts.through_amnezia) {
    return advice("Внешний доступ не подтверждён",
                  "Проверьте Wi-Fi или Ethernet в настройках сети macOS. Если сеть требует входа, откройте браузер. "
                  "Затем повторите проверку.");
  }
  if (lost) {
    return advice("Внешний доступ через VPN не подтверждён",
                  "Два контрольных адреса не ответили на HTTPS-проверку. Это не подтверждает недоступность всех "
                  "сайтов. Brivel продолжает проверку автоматически. Если ваши сайты открываются, менять настройки не "
                  "требуется. Если доступ пропал и не восстанавливается, проверьте соединение в AmneziaVPN и обычную сеть.");
  }
  if (result.local_dns_rules && !confirmed) {
    return advice("Проверьте доменные правила",
                  "В macOS есть DNS-правила с адресом Brivel, но служба не подтвердила готовность. Откройте раздел "
                  "«Системная служба» и проверьте состояние автоматики, затем повторите проверку.");
  }
  // Stands before the name-failure rows, so a failing name is blamed on the unconfirmed service
  // first and on DNS only when routing is off or confirmed.
  if (!result.local_dns_rules && facts.routing_enabled && !confirmed) {
    return advice("Служба доменных правил не готова",
                  "Откройте «Доменные правила» и проверьте причину паузы. Служба повторяет проверку автоматически. "
                  "Если состояние сохраняется, откройте раздел «Системная служба» и проверьте состояние автоматики.");
  }
  if (result.ip_status == Answered && result.name_status == NameNotResolved) {
    return advice("Не удалось разрешить имя сайта",
                  "По IP есть HTTPS-ответ. Проверьте DNS текущей сети. Если сбой касается отдельных зон, откройте "
                  "«Доменные правила» и проверьте их список и состояние службы.");
  }
  if (result.ip_status == Answered && result.name_status == HttpsFailed) {
    return advice("Сайт по имени не ответил",
                  "По IP есть HTTPS-ответ. Откройте другой сайт. Если сбой повторяется только для одного домена, "
                  "проверьте его маршрут и правила VPN.");
  }
  if (repairing) {
    return advice("Идёт восстановление правил",
                  "Служба повторит проверку автоматически. Причина и результат появятся в журнале.");
  }
  // Also reached when a status is NoResult, so an absent advice does not prove that access works.
  return std::nullopt;
}

std::optional<AcceptedAdvice> debounce_network_change(DebounceState& state, const std::optional<Advice>& value,
                                                      SteadyTime now) {
  // Returning to the accepted value drops the pending candidate, so its next appearance has to
  // wait the full settle time again.
  if (value == state.current) {
    state.candidate_since.reset();
    return std::nullopt;
  }
  if (!state.candidate_since || state.candidate != value) {
    state.candidate = value;
    state.candidate_since = now;
    return std::nullopt;
  }
  if (now - *state.candidate_since < kAdviceSettleTime) return std::nullopt;
  state.current = value;
  state.candidate_since.reset();
  bool notify = false;
  if (value) {
    // The interval runs from the last announced problem. A problem accepted inside it leaves
    // notified false, which in turn keeps its end silent.
    if (!state.last_notification || now - *state.last_notification >= kNotificationInterval) {
      state.last_notification = now;
      state.notified = true;
      notify = true;
    }
  } else {
    notify = std::exchange(state.notified, false);
  }
  return AcceptedAdvice{value, notify};
}

bool note_repeated_failure(RepeatedFailureLatch& latch, bool watched_failure) {
  // Once reported, good results no longer reset anything here; the latch stays silent until its
  // owner clears it.
  if (latch.reported) return false;
  if (!watched_failure) {
    latch.count = 0;
    return false;
  }
  // From a cleared latch the first failure sees 0 and the second sees 1 and reports. A count of
  // 255 wraps to 0 and is treated like a first failure.
  const std::uint8_t before = latch.count;
  latch.count = static_cast<std::uint8_t>(before + 1);
  if (before == 0 || before == 255) return false;
  latch.reported = true;
  return true;
}

}  // namespace brivel::connectivity
