#pragma once
// The menu-bar item's state icons: three 36 x 36 masks (black, the shape in the alpha channel)
// and their colouring per tray state. Pure functions over plain values; safe on any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tray/tray_state.h"

namespace brivel::tray {

inline constexpr int kIconSide = 36;
inline constexpr std::size_t kIconBytes = kIconSide * kIconSide * 4;

// RGBA bytes, rows from the top, straight (not premultiplied) alpha.
struct TrayIconImage {
  std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(kIconBytes, 0);
  int width = kIconSide;
  int height = kIconSide;

  bool operator==(const TrayIconImage&) const = default;
};

enum class IconMask : std::uint8_t { Ring, OpenRing, InnerArc };

// The mask, drawn on first use and kept for the life of the program.
const TrayIconImage& icon_mask(IconMask mask);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};
// The colour of a tray state; the same colours serve the activity indicator.
Rgb tone_colour(TrayState state);

// The colouring steps applied to `mask` for `state` and variant.
TrayIconImage colour_tray_icon(const TrayIconImage& mask, TrayState state, bool activity);

// `top` drawn over `base` (source over, straight alpha); both of the same size.
TrayIconImage lay_over(const TrayIconImage& base, const TrayIconImage& top);

// One state icon: the mask the state and variant use, coloured.
TrayIconImage render_tray_icon(TrayState state, bool activity);

}  // namespace brivel::tray
