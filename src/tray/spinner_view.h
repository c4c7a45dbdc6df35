#pragma once
// SpinnerView: the activity indicator around the menu-bar icon. A menu-bar item here shows one
// picture, so the view is drawn into a 36 x 36 frame (2 pixels a point) that the item lays over
// its icon: a faint full track and an arc that turns while its length swells and shrinks, in the
// colour of the tray state. Owned by the TrayIndicator; main thread only, like the item it draws on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "tray/tray_icon.h"

namespace brivel::tray {

// Where the arc is at one instant: stroke start and end as fractions of the circle, and how far
// the whole ring has turned clockwise, as a fraction of a turn.
struct SpinnerPose {
  double stroke_start = 0.02;
  double stroke_end = 0.7;
  double turn = 0.0;
  bool operator==(const SpinnerPose&) const = default;
};

// Redraws happen at this period while the arc moves; the poses are taken at its multiples.
inline constexpr std::chrono::milliseconds kSpinnerFramePeriod{100};

// The pose `elapsed` after the animations (re)started: the ring turns once in 1.35 s; the stroke
// end runs 0.24, 0.88, 0.24 and the start 0.02, 0.18, 0.02 over 1.8 s, eased in and out.
SpinnerPose animated_pose(std::chrono::nanoseconds elapsed);

// The indicator's frame in the colour of `tone`: transparent where neither layer draws.
TrayIconImage draw_spinner_frame(TrayState tone, const SpinnerPose& pose);

// Calls `tick` every `period` on the main thread until stopped. Starting again replaces the tick.
class FrameTicker {
 public:
  virtual ~FrameTicker() = default;
  virtual void start(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  virtual void stop() = 0;
};

// The desktop's "reduce motion" choice, and a call on the main thread when it may have changed.
class MotionSetting {
 public:
  virtual ~MotionSetting() = default;
  virtual bool reduce_motion() = 0;
  // Replaces the listener; an empty function removes it.
  virtual void on_change(std::function<void()> listener) = 0;
};

// A ticker on the main thread's GLib context, and the desktop's animation setting (GSettings'
// org.gnome.desktop.interface enable-animations when that schema is installed, else motion on).
std::unique_ptr<FrameTicker> main_loop_frame_ticker();
std::unique_ptr<MotionSetting> desktop_motion_setting();

class SpinnerView {
 public:
  // `draw` receives every new frame, and nothing when the view hides.
  using Draw = std::function<void(std::optional<TrayIconImage>)>;
  SpinnerView(const platform::Clock& clock, std::unique_ptr<FrameTicker> ticker,
              std::unique_ptr<MotionSetting> motion, Draw draw);
  ~SpinnerView();
  SpinnerView(const SpinnerView&) = delete;
  SpinnerView& operator=(const SpinnerView&) = delete;

  // Shows or hides the indicator, then picks up a changed reduce-motion choice in every call.
  void set_active(bool on);
  // Takes the colour of `tone` at once, without a transition.
  void set_tone(TrayState tone);
  TrayState tone() const { return tone_; }
  // Re-reads the reduce-motion choice; a change restarts the animations.
  void accessibility_changed();

  bool active() const { return indicator_on_; }
  bool animating() const { return animating_; }

 private:
  void start_animations();
  void redraw();

  const platform::Clock& clock_;
  std::unique_ptr<FrameTicker> ticker_;
  std::unique_ptr<MotionSetting> motion_;
  Draw draw_;
  bool indicator_on_ = false;
  bool reduce_motion_ = false;
  TrayState tone_ = TrayState::VpnOff;
  bool animating_ = false;
  std::chrono::steady_clock::time_point animation_start_{};
};

}  // namespace brivel::tray
