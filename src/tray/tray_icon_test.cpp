/*
 * Checks the tray artwork in three steps: the masks, the colouring, and the finished icons that
 * combine both. Single pixels are compared where the geometry gives their value, and golden images
 * pin the rest down to the soft edges. The colouring tests use a mask of one constant alpha, so
 * their results depend only on position, state and variant and not on the drawing. Positions are
 * judged by the distance of a pixel's centre from (18, 18).
 */
#include "tray/tray_icon.h"

#include <array>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "tray/golden_png_test_support.h"

namespace brivel::tray {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// Does no bounds check, so x and y must lie inside the image. Pixel (18, 33) of a 36-wide image
// starts at byte (33·36 + 18)·4 = 4824.
Pixel pixel_at(const TrayIconImage& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

// Sets only the alpha bytes, every fourth from index 3; the colour stays black as in the real
// masks.
TrayIconImage uniform_mask(std::uint8_t alpha) {
  TrayIconImage mask;
  for (std::size_t i = 3; i < mask.rgba.size(); i += 4) mask.rgba[i] = alpha;
  return mask;
}

// The half moves from the pixel's corner to its centre: pixel (5, 18) is at hypot(-12.5, 0.5),
// about 12.5.
double radius_of(int x, int y) { return std::hypot(x + 0.5 - 18.0, y + 0.5 - 18.0); }

TEST(IconMasks, AreBlackWithTheMarkInsideAndTheRingOutsideRadiusThirteen) {
  for (IconMask kind : {IconMask::Ring, IconMask::OpenRing, IconMask::InnerArc}) {
    const TrayIconImage& mask = icon_mask(kind);
    // 36 · 36 pixels of four bytes.
    ASSERT_EQ(mask.rgba.size(), 5184u);
    EXPECT_EQ(mask.width, 36);
    EXPECT_EQ(mask.height, 36);
    for (std::size_t i = 0; i < mask.rgba.size(); i += 4) {
      ASSERT_EQ(mask.rgba[i] | mask.rgba[i + 1] | mask.rgba[i + 2], 0) << "pixel " << i / 4;
    }
  }
  // The ring mark: solid ring around 16 px, nothing between the mark and the ring, nothing beyond 18.
  const TrayIconImage& ring = icon_mask(IconMask::Ring);
  for (int y = 0; y < 36; ++y) {
    for (int x = 0; x < 36; ++x) {
      const double r = radius_of(x, y);
      const std::uint8_t alpha = pixel_at(ring, x, y)[3];
      // The ring covers radii 14.5 to 17.5, and a pixel reaches about 0.71 from its centre to its
      // corner. At r below 13.7 or above 18.3 no sample can touch it; within 0.75 of 16 all
      // samples do. The pixels between are partly covered and left unchecked here.
      if ((r > 11.0 && r < 13.7) || r > 18.3) {
        EXPECT_EQ(alpha, 0) << x << "," << y;
      } else if (std::abs(r - 16.0) < 0.75) {
        EXPECT_EQ(alpha, 255) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(pixel_at(ring, 18, 18)[3], 255);  // the fork of the mark
}

TEST(IconMasks, VariantsDifferFromTheRingWhereTheirWordsSay) {
  const TrayIconImage& ring = icon_mask(IconMask::Ring);
  const TrayIconImage& open = icon_mask(IconMask::OpenRing);
  const TrayIconImage& inner = icon_mask(IconMask::InnerArc);
  // Two o'clock on the ring: opened. Ten, six and twelve o'clock: kept.
  EXPECT_EQ(pixel_at(open, 31, 9)[3], 0);
  EXPECT_EQ(pixel_at(ring, 31, 9)[3], 255);
  // The open ring runs from 90 to 390 degrees. Twelve o'clock is kept only because small angles
  // are raised by 360: pixel (18, 2) at about 2 degrees counts as 362.
  for (auto [x, y] : {std::pair{4, 9}, std::pair{18, 33}, std::pair{18, 2}}) EXPECT_EQ(pixel_at(open, x, y)[3], 255);
  // The sweep crosses the empty band at the lower left.
  EXPECT_GT(pixel_at(open, 5, 18)[3], 128);
  // The pixel lies at radius 12.5, between mark and ring, so in the open variant only the sweep
  // can paint it.
  EXPECT_EQ(pixel_at(ring, 5, 18)[3], 0);
  // The inner arc: at twelve and three o'clock inside the ring, not at nine.
  EXPECT_GT(pixel_at(inner, 18, 5)[3], 150);
  // The arc covers radii 11.25 to 12.75 and this pixel spans about 12 to 13. It is therefore
  // covered only in part, and the check is a lower bound instead of 255.
  EXPECT_GT(pixel_at(inner, 30, 17)[3], 100);
  // Nine o'clock is outside the arc's 0 to 135 degrees.
  EXPECT_EQ(pixel_at(inner, 5, 17)[3], 0);
  EXPECT_EQ(pixel_at(ring, 18, 5)[3], 0);
}

// Compares whole images, so a change to the geometry or the sampling that misses the pixels picked
// above still shows.
TEST(IconMasks, PinnedByTheirGoldenFiles) {
  expect_golden_png(icon_mask(IconMask::Ring), "mask_ring.png");
  expect_golden_png(icon_mask(IconMask::OpenRing), "mask_open_ring.png");
  expect_golden_png(icon_mask(IconMask::InnerArc), "mask_inner_arc.png");
}

TEST(ColourTrayIcon, GreyIsTwoFifthsRoundedDownAndZeroAlphaClearsTheColour) {
  const struct {
    std::uint8_t alpha;
    Pixel inside;
  } cases[] = {{255, {148, 148, 148, 102}}, {128, {148, 148, 148, 51}}, {5, {148, 148, 148, 2}},
               {3, {148, 148, 148, 1}},     {2, {0, 0, 0, 0}},          {1, {0, 0, 0, 0}},
               {0, {0, 0, 0, 0}}};
  // With VPNs off, activity makes no difference. Alpha 3 gives 1.2, cut to 1, and keeps its grey;
  // alpha 2 gives 0.8, cut to 0, and the colour goes to zero with it.
  for (const auto& c : cases) {
    for (bool activity : {false, true}) {
      const TrayIconImage icon = colour_tray_icon(uniform_mask(c.alpha), TrayState::VpnOff, activity);
      EXPECT_EQ(pixel_at(icon, 18, 18), c.inside) << int(c.alpha) << " activity " << activity;
      EXPECT_EQ(pixel_at(icon, 0, 0), (Pixel{0, 0, 0, 0})) << "outside the circle";
    }
  }
}

TEST(ColourTrayIcon, OutsideTheCircleByStateAndVariant) {
  // (16, 0) lies outside the circle beside the centre columns; (17, 0) and (18, 35) in them;
  // (5, 18) inside the circle; (4, 18) just outside (radius 13.5).
  const struct {
    TrayState state;
    bool activity;
    int x, y;
    Pixel expected;
  } cases[] = {
      {TrayState::CiscoOnly, false, 17, 0, {57, 139, 211, 200}},  {TrayState::AmneziaOnly, false, 18, 35, {219, 151, 47, 200}},
      {TrayState::BothUnconfirmed, false, 17, 0, {0, 0, 0, 0}},         {TrayState::BothUnconfirmed, false, 18, 35, {0, 0, 0, 0}},
      {TrayState::BothUnconfirmed, false, 16, 0, {205, 155, 0, 200}},   {TrayState::BothConfirmed, false, 17, 0, {0, 0, 0, 0}},
      {TrayState::BothConfirmed, false, 4, 18, {40, 164, 80, 200}},   {TrayState::BothConfirmed, false, 5, 18, {40, 164, 80, 200}},
      {TrayState::CiscoOnly, true, 4, 18, {0, 0, 0, 0}},          {TrayState::BothConfirmed, true, 16, 0, {0, 0, 0, 0}},
      {TrayState::AmneziaOnly, true, 5, 18, {219, 151, 47, 200}},   {TrayState::VpnOff, false, 4, 18, {0, 0, 0, 0}},
      {static_cast<TrayState>(7), false, 5, 18, {148, 148, 148, 80}},  // out of range: drawn as VPNs off
  };
  // With a mask alpha of 200 a kept pixel shows 200, a dimmed one 80, and a cleared one is zero in
  // all four bytes. Activity clears everything outside the circle, while the plain icons of the
  // two "both" states lose only the centre columns there.
  for (const auto& c : cases) {
    const TrayIconImage icon = colour_tray_icon(uniform_mask(200), c.state, c.activity);
    EXPECT_EQ(pixel_at(icon, c.x, c.y), c.expected)
        << "state " << int(c.state) << " activity " << c.activity << " at " << c.x << "," << c.y;
  }
  // Inside the circle nothing is cut for this state, so the zero colour comes from the mask's own
  // zero alpha.
  const TrayIconImage empty = colour_tray_icon(uniform_mask(0), TrayState::BothConfirmed, false);
  EXPECT_EQ(pixel_at(empty, 18, 18), (Pixel{0, 0, 0, 0}));
}

TEST(RenderTrayIcon, PicksTheMaskOfTheStateAndVariant) {
  EXPECT_EQ(render_tray_icon(TrayState::VpnOff, false), render_tray_icon(TrayState::VpnOff, true));
  EXPECT_EQ(render_tray_icon(TrayState::CiscoOnly, false), colour_tray_icon(icon_mask(IconMask::InnerArc), TrayState::CiscoOnly, false));
  EXPECT_EQ(render_tray_icon(TrayState::AmneziaOnly, false), colour_tray_icon(icon_mask(IconMask::OpenRing), TrayState::AmneziaOnly, false));
  // Activity needs the plain ring mask for each of these states: the inner arc at radius 12 and
  // part of the sweep lie inside the circle of radius 13 and would survive its clearing.
  for (TrayState state : {TrayState::CiscoOnly, TrayState::AmneziaOnly, TrayState::BothUnconfirmed,
                          TrayState::BothConfirmed}) {
    EXPECT_EQ(render_tray_icon(state, true), colour_tray_icon(icon_mask(IconMask::Ring), state, true));
  }
  // States 3 and 4 keep the ring except a two-pixel gap at twelve and six o'clock.
  const TrayIconImage amber = render_tray_icon(TrayState::BothUnconfirmed, false);
  // Column 17 is half a pixel from the centre line and is cut; column 16 is 1.5 away and stays.
  EXPECT_EQ(pixel_at(amber, 17, 2)[3], 0);
  EXPECT_EQ(pixel_at(amber, 18, 33)[3], 0);
  EXPECT_EQ(pixel_at(amber, 16, 2), (Pixel{205, 155, 0, 255}));
  EXPECT_EQ(pixel_at(amber, 19, 33), (Pixel{205, 155, 0, 255}));
  // With activity the same pixel goes, as its radius of about 15.6 is outside the circle.
  EXPECT_EQ(pixel_at(render_tray_icon(TrayState::BothConfirmed, true), 16, 2)[3], 0);
}

TEST(RenderTrayIcon, TheTenIconsArePinnedByTheirGoldenSheet) {
  std::vector<TrayIconImage> plain, activity;
  // The order of kTrayStates is the order on the sheets, so reordering it changes both images.
  for (TrayState state : kTrayStates) {
    plain.push_back(render_tray_icon(state, false));
    activity.push_back(render_tray_icon(state, true));
  }
  expect_golden_png(side_by_side(plain, 4), "state_icons_plain.png");
  expect_golden_png(side_by_side(activity, 4), "state_icons_activity.png");
}

}  // namespace
}  // namespace brivel::tray
