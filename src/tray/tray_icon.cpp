#include "tray/tray_icon.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

namespace brivel::tray {
namespace {

constexpr Rgb kToneColours[5] = {{148, 148, 148}, {57, 139, 211}, {219, 151, 47}, {205, 155, 0}, {40, 164, 80}};

// Geometry of the artwork, in pixels of the 36 x 36 image with the centre at (18, 18).
constexpr double kCentre = 18.0;
constexpr double kRingRadius = 16.0;     // outer edge at 17.5, inner at 14.5
constexpr double kRingHalfWidth = 1.5;
constexpr double kInnerArcRadius = 12.0;
constexpr double kInnerArcHalfWidth = 0.75;
constexpr double kStrokeHalfWidth = 1.2;
constexpr double kDotRadius = 2.4;
constexpr int kSamplesPerSide = 6;  // 36 samples a pixel give the edges their soft alpha

struct Point {
  double x, y;
};

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

double segment_distance(Point p, Point a, Point b) {
  const double vx = b.x - a.x, vy = b.y - a.y;
  const double t = std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return distance(p, {a.x + t * vx, a.y + t * vy});
}

// Degrees clockwise from twelve o'clock around `centre`, in [0, 360).
double clock_degrees(Point p, Point centre) {
  const double degrees = std::atan2(p.x - centre.x, centre.y - p.y) * 180.0 / std::numbers::pi;
  return degrees < 0 ? degrees + 360.0 : degrees;
}

Point on_circle(Point centre, double radius, double degrees) {
  const double radians = degrees * std::numbers::pi / 180.0;
  return {centre.x + radius * std::sin(radians), centre.y - radius * std::cos(radians)};
}

// Distance to an arc with round ends, running clockwise from `from` to `to` degrees (`to` may
// exceed 360 to pass twelve o'clock).
double arc_distance(Point p, Point centre, double radius, double from, double to) {
  double angle = clock_degrees(p, centre);
  if (angle < from) angle += 360.0;
  if (angle <= to) return std::abs(distance(p, centre) - radius);
  return std::min(distance(p, on_circle(centre, radius, from)), distance(p, on_circle(centre, radius, to)));
}

// The product's mark: a route that forks in two, each end a dot. Within 10 px of the centre.
bool in_mark(Point p) {
  constexpr Point kFork{18.0, 17.0}, kFoot{18.0, 25.0}, kLeft{13.0, 12.0}, kRight{23.0, 12.0};
  if (segment_distance(p, kFoot, kFork) <= kStrokeHalfWidth) return true;
  if (segment_distance(p, kFork, kLeft) <= kStrokeHalfWidth) return true;
  if (segment_distance(p, kFork, kRight) <= kStrokeHalfWidth) return true;
  return distance(p, kFoot) <= kDotRadius || distance(p, kLeft) <= kDotRadius || distance(p, kRight) <= kDotRadius;
}

bool in_full_ring(Point p) { return std::abs(distance(p, {kCentre, kCentre}) - kRingRadius) <= kRingHalfWidth; }

// Opened from one to three o'clock.
bool in_open_ring(Point p) {
  return arc_distance(p, {kCentre, kCentre}, kRingRadius, 90.0, 390.0) <= kRingHalfWidth;
}

// Sweeps in from the ring at the lower left, across the foot of the mark.
bool in_sweep(Point p) { return arc_distance(p, {26.0, 0.0}, 27.0, 182.0, 235.0) <= kStrokeHalfWidth; }

// From twelve o'clock down the right-hand side to half past four.
bool in_inner_arc(Point p) {
  return arc_distance(p, {kCentre, kCentre}, kInnerArcRadius, 0.0, 135.0) <= kInnerArcHalfWidth;
}

TrayIconImage draw_mask(const std::function<bool(Point)>& covers) {
  TrayIconImage image;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamplesPerSide; ++sy) {
        for (int sx = 0; sx < kSamplesPerSide; ++sx) {
          const Point sample{x + (sx + 0.5) / kSamplesPerSide, y + (sy + 0.5) / kSamplesPerSide};
          if (covers(sample)) ++hits;
        }
      }
      constexpr int kSamples = kSamplesPerSide * kSamplesPerSide;
      image.rgba[(static_cast<std::size_t>(y) * kIconSide + x) * 4 + 3] =
          static_cast<std::uint8_t>((hits * 255 + kSamples / 2) / kSamples);
    }
  }
  return image;
}

bool outside_circle(std::size_t pixel) {
  const double dx = static_cast<double>(pixel % kIconSide) + 0.5 - 18.0;
  const double dy = static_cast<double>(pixel / kIconSide) + 0.5 - 18.0;
  return dx * dx + dy * dy > 169.0;
}

bool in_centre_columns(std::size_t pixel) {
  const double dx = static_cast<double>(pixel % kIconSide) + 0.5 - 18.0;
  return std::abs(dx) < 1.0;
}

}  // namespace

const TrayIconImage& icon_mask(IconMask mask) {
  static const TrayIconImage ring = draw_mask([](Point p) { return in_mark(p) || in_full_ring(p); });
  static const TrayIconImage open_ring =
      draw_mask([](Point p) { return in_mark(p) || in_open_ring(p) || in_sweep(p); });
  static const TrayIconImage inner_arc =
      draw_mask([](Point p) { return in_mark(p) || in_full_ring(p) || in_inner_arc(p); });
  switch (mask) {
    case IconMask::OpenRing: return open_ring;
    case IconMask::InnerArc: return inner_arc;
    case IconMask::Ring: break;
  }
  return ring;
}

Rgb tone_colour(TrayState state) {
  const auto index = static_cast<std::size_t>(state);
  return kToneColours[index < std::size(kToneColours) ? index : 0];
}

TrayIconImage colour_tray_icon(const TrayIconImage& mask, TrayState state, bool activity) {
  // A value outside the enumeration (a cast from a stored number) draws as VPNs off.
  if (static_cast<std::size_t>(state) >= std::size(kToneColours)) state = TrayState::VpnOff;
  const Rgb colour = tone_colour(state);
  const bool off = state == TrayState::VpnOff;
  TrayIconImage image = mask;
  const std::size_t pixels = image.rgba.size() / 4;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint8_t* px = &image.rgba[i * 4];
    px[0] = colour.r;
    px[1] = colour.g;
    px[2] = colour.b;
    if (off || activity) {
      if (outside_circle(i)) {
        px[3] = 0;
      } else if (off) {
        // Two fifths, rounded down: 255 becomes 102.
        px[3] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(px[3]) * 209'720U / 524'288U);
      }
    } else if ((state == TrayState::BothUnconfirmed || state == TrayState::BothConfirmed) && outside_circle(i) &&
               in_centre_columns(i)) {
      px[3] = 0;  // cuts the ring at twelve and six o'clock
    }
    if (px[3] == 0) px[0] = px[1] = px[2] = 0;
  }
  return image;
}

TrayIconImage lay_over(const TrayIconImage& base, const TrayIconImage& top) {
  TrayIconImage out = base;
  for (std::size_t i = 0; i + 3 < out.rgba.size() && i + 3 < top.rgba.size(); i += 4) {
    const std::uint32_t ta = top.rgba[i + 3], ba = base.rgba[i + 3];
    if (ta == 0) continue;
    // In 255ths: out alpha = ta + ba (1 - ta); colours weighted by their share of it.
    const std::uint32_t below = ba * (255 - ta);
    const std::uint32_t alpha255 = ta * 255 + below;
    for (int c = 0; c < 3; ++c) {
      out.rgba[i + c] = static_cast<std::uint8_t>(
          (top.rgba[i + c] * ta * 255 + base.rgba[i + c] * below + alpha255 / 2) / alpha255);
    }
    out.rgba[i + 3] = static_cast<std::uint8_t>((alpha255 + 127) / 255);
  }
  return out;
}

TrayIconImage render_tray_icon(TrayState state, bool activity) {
  IconMask mask = IconMask::Ring;
  if (!activity && state == TrayState::CiscoOnly) mask = IconMask::InnerArc;
  if (!activity && state == TrayState::AmneziaOnly) mask = IconMask::OpenRing;
  return colour_tray_icon(icon_mask(mask), state, activity);
}

}  // namespace brivel::tray
