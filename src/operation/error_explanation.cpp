/*
 * Turns the text of a failed operation into a report with a title, advice and an outcome.
 * explain_operation_error walks kExplanations from the top and takes the first row with a phrase
 * that occurs anywhere in the text; if no row fits, it falls back to a general message. The
 * phrases are the constants of control::phrase, so an error is recognised only while its text
 * contains one of them unchanged. There is no mutable state: the table is constexpr and each call
 * depends on its argument alone.
 */
#include "operation/error_explanation.h"

#include <array>
#include <optional>
#include <string>

#include "control/failure_phrases.h"
#include "operation/operation_reports.h"

namespace brivel::operation {
namespace {

using settings::Outcome;
namespace phrase = control::phrase;

// One row of the table: what to look for and what to tell the user. It holds views only, so the
// text behind them must live as long as the program, as string literals do.
struct Explanation {
  // One match is enough, and the phrases of a row share its body and outcome, so these must suit
  // each of them. A fourth alternative needs a larger array or a second row.
  std::array<std::string_view, 3> phrases;  // any of them; unused places stay empty
  // A phrase without a title of its own is shown to the user as it stands, so it has to read well
  // as a heading. The rows that use this have a single phrase each.
  std::optional<std::string_view> title;    // none: the phrase that matched is the title
  std::string_view body;
  // Goes into the report unchanged; it is what sets a cancelled operation apart from a warning or
  // an error.
  Outcome outcome;
};

// The order is the point: cancellation wins over any cause named with it, the administrator
// dialog's code is caught early, and the broad "DNS" row comes after every row that names DNS.
constexpr Explanation kExplanations[] = {
    {{phrase::kOperationCancelled}, std::nullopt,
     "Текущая работа остановлена. Результат сброса указан в подробностях.", Outcome::Cancelled},
    {{phrase::kAfterNetworkChange}, "Доступ после изменения сети не подтверждён",
     "Откройте «Диагностика сети…» в меню Brivel, проверьте текущие маршруты и DNS. Результат "
     "автоматического восстановления указан в подробностях.",
     Outcome::Warning},
    {{phrase::kAmneziaInternetUnconfirmed}, std::nullopt,
     "Туннель появился, но проверка публичного HTTPS через него не прошла. Проверьте интернет в Amnezia "
     "отдельно и повторите совместный режим. Причина указана в подробностях.",
     Outcome::Error},
    {{phrase::kAmneziaServer, phrase::kToAmneziaServer}, "Не удалось проверить маршрут Amnezia",
     "Не удалось подтвердить прямой маршрут к текущему серверу Amnezia. Проверьте подключение в Amnezia и "
     "повторите совместный режим. Причина указана в подробностях.",
     Outcome::Error},
    {{phrase::kDialogCancelledCode}, "Переключение отменено",
     "Запрос администратора отменён. Можно повторить переключение из меню Brivel.", Outcome::Cancelled},
    {{phrase::kDomainRulesUnconfirmed, phrase::kDomainRulesNotEnabled, phrase::kJointModeNeedsDomainRules},
     "Совместный режим требует доменных правил",
     "Откройте «Настройки → Доменные правила». Причина остановки указана в журнале.", Outcome::Error},
    {{phrase::kOtherHostRouteExists}, "Маршрут VPN-сервера занят",
     "Существующий маршрут ведёт через другое подключение. Проверьте активные VPN и повторите совместный "
     "режим. Адрес и интерфейс указаны в подробностях.",
     Outcome::Warning},
    {{phrase::kDirectRouteNotPinned}, "Не удалось настроить маршрут VPN",
     "Не удалось подтвердить прямой маршрут к VPN-серверу. Адрес указан в подробностях.", Outcome::Warning},
    {{phrase::kSetUpProfile}, std::nullopt,
     "Добавьте VPN-сервер в настройках. Пустой профиль можно сохранить, но подключиться с ним нельзя.",
     Outcome::Warning},
    {{phrase::kCiscoNotRestored}, "Cisco не восстановил соединение",
     "При запуске Amnezia Cisco потерял доступ к сети и не восстановился за 5 секунд. Brivel не запускала "
     "повторный вход. Проверьте подключение в Cisco.",
     Outcome::Warning},
    {{phrase::kCiscoSessionBroke}, "Соединение Cisco прервалось",
     "Brivel не отправляла команду отключения. Проверьте Cisco и повторите совместный режим после "
     "подключения.",
     Outcome::Warning},
    {{phrase::kCiscoStillDisconnecting}, std::nullopt,
     "Повторите совместный режим после завершения отключения в клиенте Cisco.", Outcome::Warning},
    {{phrase::kAmneziaWaitCancelled}, "Ожидание отменено",
     "AnyConnect отключён, предыдущая сессия очищена. Выберите нужный режим, когда будете готовы "
     "продолжить.",
     Outcome::Cancelled},
    {{phrase::kAmneziaWaitEnded}, "Amnezia ещё не готова",
     "Подключите AmneziaWG без раздельного туннелирования и повторите режим. Результат очистки указан в "
     "подробностях.",
     Outcome::Warning},
    {{phrase::kAmneziaVpnNotOpened}, "Откройте AmneziaVPN вручную",
     "Установите или откройте AmneziaVPN, подключите AmneziaWG и повторите режим. Результат очистки "
     "указан в подробностях.",
     Outcome::Warning},
    {{phrase::kChangedByOtherProgram, phrase::kRollbackConflicts}, "Сброс остановлен из-за конфликта",
     "Маршрут или hosts изменены другой программой. Откройте подробности, устраните конфликт и повторно "
     "выберите стандартный режим. Журнал сохранён.",
     Outcome::Warning},
    {{phrase::kAnyConnectStillConnected, phrase::kAnyConnectDisconnectFailed}, "Отключите AnyConnect вручную",
     "Нажмите Disconnect в клиенте Cisco и повторите выбранное действие. Незавершённые изменения остаются "
     "в журнале.",
     Outcome::Warning},
    {{phrase::kCheckBrivelProfile}, "Проверьте настройки Brivel",
     "Откройте «Настройки → Профили», исправьте указанные в подробностях ошибки и повторите режим. "
     "Стандартный режим со сбросом доступен независимо от профиля.",
     Outcome::Warning},
    {{phrase::kVpnServiceField, phrase::kAnyConnectNotFound, phrase::kVpnHostsField},
     "Проверьте профиль AnyConnect",
     "Настройте подключение в Cisco. В «Настройки → Профили» укажите подключение Cisco и имена "
     "VPN-серверов своей организации, затем повторите режим.",
     Outcome::Warning},
    {{phrase::kAnyConnectStateUnknown}, std::nullopt,
     "Откройте клиент Cisco, проверьте состояние подключения и повторите выбранный режим.", Outcome::Warning},
    {{phrase::kAnyConnectOffChangesUndone}, "Рабочий VPN отключён · проверка не завершена",
     "Настройки восстановлены, но проверить сеть не удалось. Повторное включение доступно; подробности — "
     "по нажатию.",
     Outcome::Warning},
    {{phrase::kAnyConnectAwaitsLogin}, "Нужно завершить вход в AnyConnect",
     "Откройте AnyConnect, введите пароль и код подтверждения. Затем повторите совместный режим.",
     Outcome::Warning},
    {{phrase::kWifiOrEthernet, phrase::kGateway}, "Проверьте Wi-Fi или Ethernet",
     "Подключитесь к обычной сети с доступом в интернет и повторите режим. Если сеть сменилась, Brivel "
     "завершит старую сессию автоматически.",
     Outcome::Warning},
    {{phrase::kViaDirectDns}, "Не удалось найти сервер Cisco",
     "Прямой DNS Brivel не вернул адрес сервера Cisco. Проверьте имя сервера и DNS в профиле, подключение "
     "к сети и состояние доменных правил. Причина указана в подробностях.",
     Outcome::Error},
    {{phrase::kDns, phrase::kDigProgram}, "Не удалось проверить DNS",
     "Проверьте DNS в профиле и подключение к сети. Имя сервера и причина ошибки доступны по нажатию.",
     Outcome::Error},
    {{phrase::kTurnOnAmneziaFirst, phrase::kFullIpv4Route}, "Проверьте подключение Amnezia",
     "Включите AmneziaWG без раздельного туннелирования, затем повторите переключение.", Outcome::Warning},
};

// Title and body for text that no row recognises. They name no cause, so the body sends the user
// to the details instead.
constexpr std::string_view kUnknownTitle = "Не удалось переключить VPN";
constexpr std::string_view kUnknownBody = "Откройте подробности нажатием на уведомление или через меню Brivel.";

}  // namespace

// Returns a report for any input. Matching is by exact, case-sensitive substring, and the position
// within the text plays no part: if the text names a DNS failure first and kOperationCancelled
// after it, the cancellation row still wins because it stands higher in the table. An empty text
// contains no phrase and gets the general message with Outcome::Error.
settings::OperationReport explain_operation_error(std::string_view error_text) {
  // A new row must stand above any row whose phrase is contained in its own. If the broader phrase
  // came first, it would match every text meant for the narrower one, and the new row would never
  // be chosen through that phrase.
  for (const Explanation& row : kExplanations) {
    for (std::string_view phrase : row.phrases) {
      // The empty check is essential: find() reports an empty string at position 0 of any text.
      // The first row has one phrase and two unused places, so without the check every
      // unrecognised error would be reported as a cancelled operation.
      if (phrase.empty() || error_text.find(phrase) == std::string_view::npos) continue;
      // value_or puts the phrase that matched in place of a missing title. The whole error text is
      // passed on, not just the matched part, since many bodies refer the user to the details for
      // the cause, the address or the result of the cleanup.
      return new_operation_report(std::string(row.title.value_or(phrase)), std::string(row.body), error_text,
                                  row.outcome);
    }
  }
  // Reached only after every phrase of every row has failed to match. An unknown failure counts as
  // an error, never as a warning or a cancellation.
  return new_operation_report(std::string(kUnknownTitle), std::string(kUnknownBody), error_text, Outcome::Error);
}

}  // namespace brivel::operation
