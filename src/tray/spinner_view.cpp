/*
 * Animates the menu-bar spinner: a faint full ring with a brighter arc that turns while its ends
 * move. The view starts the ticker only when the indicator is on and motion is not reduced;
 * otherwise it draws one still pose or clears the frame. A tick carries no time of its own:
 * redraw() derives the pose from the clock and the start time, and the drawing code turns that
 * pose into pixels. Callbacks hold a pointer to the view, so its destructor detaches them.
 */
#include "tray/spinner_view.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace brivel::tray {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kTurnPeriod = std::chrono::milliseconds(1350);
constexpr nanoseconds kStrokePeriod = std::chrono::milliseconds(1800);
// In pixels the radius is 15.4 and the half width 1.25, so the ring reaches 16.65 from the centre
// at 18.
constexpr double kPixelsPerPoint = 2.0;
constexpr double kSpinnerRadius = 7.7 * kPixelsPerPoint;       // a circle of 15.4 points
constexpr double kLineHalfWidth = 1.25 / 2 * kPixelsPerPoint;  // lines of 1.25 points
constexpr double kTrackOpacity = 0.14;
constexpr int kSpinnerSamplesPerSide = 4;

// Position within the current repeat: 2000 ms of a 1350 ms period is 650/1350, about 0.48.
double fraction_of(nanoseconds elapsed, nanoseconds period) {
  return static_cast<double>(elapsed.count() % period.count()) / static_cast<double>(period.count());
}

// The ease-in-ease-out curve, the cubic Bezier through (0.42, 0) and (0.58, 1): progress at time x.
double ease_in_out(double x) {
  const auto bezier = [](double t, double p1, double p2) {
    const double u = 1.0 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  // The curve gives time and progress through a shared parameter. Time grows with it, so halving
  // the interval 40 times finds the parameter for x; the last line reads the progress there.
  double low = 0.0, high = 1.0;
  for (int i = 0; i < 40; ++i) {
    const double mid = (low + high) / 2;
    (bezier(mid, 0.42, 0.58) < x ? low : high) = mid;
  }
  return bezier((low + high) / 2, 0.0, 1.0);
}

// Three key values at the start, middle and end of the period, the time eased over the whole period.
double keyframes(double a, double b, double progress) {
  // Goes from a to b and back, so each period ends where it began and repeats without a jump.
  const double u = ease_in_out(progress);
  return u <= 0.5 ? a + (b - a) * (u / 0.5) : b + (a - b) * ((u - 0.5) / 0.5);
}

struct SpinnerPoint {
  double x, y;
};

// The circle's path as the platform draws it: from three o'clock counter-clockwise, turned
// clockwise by `turn`. Returns the point at path fraction `s`.
SpinnerPoint path_point(double s, double turn) {
  // With no turn, fraction 0 is (33.4, 18) and 0.25 is the top, (18, 2.6); y is subtracted because
  // rows grow downwards.
  const double radians = (s - turn) * 2 * std::numbers::pi;
  return {18.0 + kSpinnerRadius * std::cos(radians), 18.0 - kSpinnerRadius * std::sin(radians)};
}

double arc_distance(SpinnerPoint p, const SpinnerPose& pose) {
  const double dx = p.x - 18.0, dy = 18.0 - p.y;
  // The inverse of path_point: the angle as a fraction of the circle, with the turn added back,
  // then wrapped into 0 to 1.
  double s = std::atan2(dy, dx) / (2 * std::numbers::pi) + pose.turn;
  s -= std::floor(s);
  if (s >= pose.stroke_start && s <= pose.stroke_end) return std::abs(std::hypot(dx, dy) - kSpinnerRadius);
  const SpinnerPoint a = path_point(pose.stroke_start, pose.turn), b = path_point(pose.stroke_end, pose.turn);
  return std::min(std::hypot(p.x - a.x, p.y - a.y), std::hypot(p.x - b.x, p.y - b.y));  // round caps
}

}  // namespace

SpinnerPose animated_pose(nanoseconds elapsed) {
  if (elapsed.count() < 0) elapsed = nanoseconds(0);
  const double stroke = fraction_of(elapsed, kStrokePeriod);
  // At 0 ms the arc spans 0.02 to 0.24; at 900 ms, half a stroke period, it spans 0.18 to 0.88.
  // The turn has its own period and is not eased.
  return {keyframes(0.02, 0.18, stroke), keyframes(0.24, 0.88, stroke), fraction_of(elapsed, kTurnPeriod)};
}

TrayIconImage draw_spinner_frame(TrayState tone, const SpinnerPose& pose) {
  const Rgb colour = tone_colour(tone);
  TrayIconImage frame;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      int track = 0, arc = 0;
      for (int sy = 0; sy < kSpinnerSamplesPerSide; ++sy) {
        for (int sx = 0; sx < kSpinnerSamplesPerSide; ++sx) {
          // Sample centres on a 4 by 4 grid; the share that hits gives the pixel smooth edges.
          const SpinnerPoint p{x + (sx + 0.5) / kSpinnerSamplesPerSide, y + (sy + 0.5) / kSpinnerSamplesPerSide};
          if (std::abs(std::hypot(p.x - 18.0, p.y - 18.0) - kSpinnerRadius) <= kLineHalfWidth) ++track;
          if (arc_distance(p, pose) <= kLineHalfWidth) ++arc;
        }
      }
      constexpr double kSamples = kSpinnerSamplesPerSide * kSpinnerSamplesPerSide;
      const double arc_alpha = arc / kSamples;
      // Track alone gives 0.14, stored as 36; a half-covered arc over a full track gives 0.57,
      // stored as 145.
      const double alpha = arc_alpha + kTrackOpacity * (track / kSamples) * (1.0 - arc_alpha);  // arc over track
      const auto a = static_cast<std::uint8_t>(std::lround(alpha * 255.0));
      if (a == 0) continue;
      std::uint8_t* px = &frame.rgba[(static_cast<std::size_t>(y) * kIconSide + x) * 4];
      px[0] = colour.r;
      px[1] = colour.g;
      px[2] = colour.b;
      px[3] = a;
    }
  }
  return frame;
}

SpinnerView::SpinnerView(const platform::Clock& clock, std::unique_ptr<FrameTicker> ticker,
                         std::unique_ptr<MotionSetting> motion, Draw draw)
    : clock_(clock), ticker_(std::move(ticker)), motion_(std::move(motion)), draw_(std::move(draw)) {
  motion_->on_change([this] { accessibility_changed(); });
}

SpinnerView::~SpinnerView() {
  // The listener goes first, so a late change cannot restart the ticker.
  motion_->on_change({});
  ticker_->stop();
}

void SpinnerView::set_active(bool on) {
  if (on != indicator_on_) {
    indicator_on_ = on;
    start_animations();
    // Cleared after the ticker has stopped, so no tick draws over the empty frame.
    if (!on) draw_(std::nullopt);
  }
  // Reads the setting again on every call, even when the indicator state is unchanged.
  accessibility_changed();
}

void SpinnerView::set_tone(TrayState tone) {
  tone_ = tone;
  // Recolours the current pose without restarting the animation.
  if (indicator_on_) redraw();
}

void SpinnerView::accessibility_changed() {
  const bool reduce = motion_->reduce_motion();
  // A notice without a real change must not send the animation back to its first frame.
  if (reduce == reduce_motion_) return;
  reduce_motion_ = reduce;
  start_animations();
}

// Every change of either flag starts the animations again from their first frame.
void SpinnerView::start_animations() {
  ticker_->stop();
  animating_ = indicator_on_ && !reduce_motion_;
  // Set before the ticker starts and before the first redraw, which both measure from it.
  animation_start_ = clock_.monotonic_now();
  if (animating_) ticker_->start(kSpinnerFramePeriod, [this] { redraw(); });
  if (indicator_on_) redraw();
}

void SpinnerView::redraw() {
  if (!animating_) {
    draw_(draw_spinner_frame(tone_, SpinnerPose{}));
    return;
  }
  // Whole frame periods only, so a late tick shows the pose of its own frame.
  const auto elapsed = clock_.monotonic_now() - animation_start_;
  const auto frames = elapsed / kSpinnerFramePeriod;
  draw_(draw_spinner_frame(tone_, animated_pose(frames * kSpinnerFramePeriod)));
}

}  // namespace brivel::tray
