/*
 * Connects the tray item with its activity indicator and keeps icon, tooltip and spinner in step
 * with the state. Installing renders the icons up front, each later state change picks one of
 * them, and removal empties the cache again. What was last shown is remembered in the
 * TrayIndicator, so unchanged icons and tooltips are not sent twice. The item must outlive the
 * indicator's view, which calls back into it.
 */
#include "tray/tray_indicator.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include <fmt/core.h>

#include "core/product.h"

namespace brivel::tray {
namespace {

// On Linux the main thread's id equals the process id.
bool on_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace

std::vector<MenuEntry> menu_bar_menu(std::string power_title) {
  return {{"settings", "Открыть Brivel…", true},
          {"power", std::move(power_title), true},
          {"", "", true},
          {"quit", "Выйти из приложения", true}};
}

SpinnerServices desktop_spinner_services() {
  return {&platform::real_clock(), main_loop_frame_ticker(), desktop_motion_setting()};
}

Result<TrayIndicator> install_spinner(TrayItem& item, SpinnerServices services) {
  if (!on_main_thread()) return fail("Значок обновляется в главном потоке");
  if (!item.has_status_item()) return fail("Нет значка строки меню");
  if (!item.has_button()) return fail("Нет кнопки строки меню");
  item.set_accessibility_label(std::string(kProductName));
  TrayIndicator indicator;
  // Starts hidden, inactive and in the colour of VPNs off.
  indicator.view = std::make_unique<SpinnerView>(
      *services.clock, std::move(services.ticker), std::move(services.motion),
      [&item](std::optional<TrayIconImage> frame) { item.set_indicator_frame(std::move(frame)); });
  // show_tray_state uses the state's number as index here, so kTrayStates must list the states in
  // numeric order from 0.
  for (TrayState state : kTrayStates) {
    indicator.icons.push_back({render_tray_icon(state, false), render_tray_icon(state, true)});
  }
  return indicator;
}

std::string tray_tooltip(const std::optional<std::string>& activity, const std::string& status) {
  std::string text = status;
  // An activity with the same text as the status is shown once, not on two lines.
  if (activity && *activity != status) text = fmt::format("{}\n{}", *activity, status);
  return fmt::format("{}\nНажмите на значок, чтобы открыть меню", text);
}

void show_tray_state(TrayIndicator& indicator, TrayItem& item, TrayState state,
                     const std::optional<std::string>& activity, const std::string& status) {
  const auto index = static_cast<std::size_t>(state);
  if (!indicator.view || indicator.icons.size() <= index) return;  // removed
  const ShownVariant variant = activity ? ShownVariant::Activity : ShownVariant::Plain;
  if (indicator.shown_variant == ShownVariant::None || state != indicator.shown_state ||
      variant != indicator.shown_variant) {
    const IconPair& pair = indicator.icons[index];
    // A refused image is not recorded as shown, so the next call tries again.
    if (item.set_image(variant == ShownVariant::Activity ? pair.activity : pair.plain)) {
      indicator.shown_state = state;
      indicator.shown_variant = variant;
    }
  }
  if (indicator.view->tone() != state) indicator.view->set_tone(state);
  indicator.view->set_active(activity.has_value());
  std::string tooltip = tray_tooltip(activity, status);
  // Compares against the last text set, so repeated calls with the same state send no tooltip
  // signal.
  if (tooltip == indicator.last_tooltip) return;
  item.set_tooltip(tooltip);
  item.set_accessibility_help(tooltip);
  indicator.last_tooltip = std::move(tooltip);
}

void remove_spinner(TrayIndicator& indicator, TrayItem& item) {
  if (indicator.view) {
    // The view is stopped and destroyed before the frame is cleared, so it cannot put one back.
    // Without a view show_tray_state does nothing, and a second removal is harmless.
    indicator.view->set_active(false);
    indicator.view.reset();
  }
  item.set_indicator_frame(std::nullopt);
  indicator.icons.clear();
  indicator.icons.shrink_to_fit();
  indicator.last_tooltip.clear();
  indicator.shown_variant = ShownVariant::None;
}

}  // namespace brivel::tray
