/*
 * These tests pin the arc's motion, its pixels and the view's life cycle. The first two groups
 * call the pose and drawing functions directly, with computed values, sample pixels and golden
 * images. The fixture then drives a view through a fake clock, ticker and motion setting, and
 * collects what it draws in a list. A tick does not move time by itself, so a test advances the
 * clock first and then fires the tick.
 */
#include "tray/spinner_view.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake_clock.h"
#include "tray/fake_tray_item.h"
#include "tray/golden_png_test_support.h"

namespace brivel::tray {
namespace {

using std::chrono::milliseconds;

// Pixels are stored row by row, four bytes each with alpha last. There is no range check, so x and
// y must lie inside the image.
std::uint8_t alpha_at(const TrayIconImage& image, int x, int y) {
  return image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4 + 3];
}

TEST(AnimatedPose, FollowsTheTwoPeriods) {
  // At 450 ms the stroke is halfway out in time but has covered only 0.2582 of the way: its end is
  // expected near 0.24 + 0.64 * 0.2582 = 0.405, not at the midpoint 0.56. One symmetric easing for
  // each half would give the midpoint, so these values need an easing that spans the whole 1.8 s.
  const struct {
    int ms;
    double start, end, turn;
  } cases[] = {
      {0, 0.02, 0.24, 0.0},
      {900, 0.18, 0.88, 900.0 / 1350},    // the middle key values at half the stroke period
      {1350, 0.02 + 0.16 * 0.2582, 0.24 + 0.64 * 0.2582, 0.0},  // the way back mirrors the way out
      {1800, 0.02, 0.24, 450.0 / 1350},
      {450, 0.02 + 0.16 * 0.2582, 0.24 + 0.64 * 0.2582, 450.0 / 1350},
      {5400, 0.02, 0.24, 0.0},             // both periods meet again after 5.4 s
  };
  for (const auto& c : cases) {
    const SpinnerPose pose = animated_pose(milliseconds(c.ms));
    EXPECT_NEAR(pose.stroke_start, c.start, 0.002) << c.ms;
    EXPECT_NEAR(pose.stroke_end, c.end, 0.002) << c.ms;
    EXPECT_NEAR(pose.turn, c.turn, 1e-9) << c.ms;
  }
}

TEST(SpinnerFrame, DrawsTheArcOverTheFaintTrack) {
  const TrayIconImage still = draw_spinner_frame(TrayState::BothConfirmed, SpinnerPose{});
  // From three o'clock counter-clockwise over 68 % of the circle: upper left is arc, lower right track.
  EXPECT_GT(alpha_at(still, 8, 6), 200);
  const std::uint8_t track = alpha_at(still, 27, 30);
  EXPECT_GT(track, 15);
  EXPECT_LE(track, 36);  // 0.14 of full
  EXPECT_EQ(alpha_at(still, 18, 18), 0);
  // Byte offset of pixel (8, 6), the arc pixel checked above: (6 * 36 + 8) * 4 = 896.
  const std::size_t at = (6 * 36 + 8) * 4;
  EXPECT_EQ(still.rgba[at], 40);
  EXPECT_EQ(still.rgba[at + 1], 164);
  EXPECT_EQ(still.rgba[at + 2], 80);
  // A quarter turn clockwise moves the arc's middle from the upper left to the upper right.
  const TrayIconImage turned = draw_spinner_frame(TrayState::BothConfirmed, SpinnerPose{0.02, 0.7, 0.25});
  EXPECT_GT(alpha_at(turned, 27, 6), 200);
  EXPECT_LE(alpha_at(turned, 8, 29), 36);
}

TEST(SpinnerFrame, PinnedByGoldenSheets) {
  std::vector<TrayIconImage> frames;
  // 18 frames of 100 ms cover one full 1.8 s stroke period.
  for (int n = 0; n < 18; ++n) frames.push_back(draw_spinner_frame(TrayState::CiscoOnly, animated_pose(n * kSpinnerFramePeriod)));
  expect_golden_png(side_by_side(frames, 2), "spinner_frames_blue.png");
  std::vector<TrayIconImage> still;
  for (TrayState tone : kTrayStates) {
    still.push_back(lay_over(render_tray_icon(tone, true), draw_spinner_frame(tone, SpinnerPose{})));
  }
  expect_golden_png(side_by_side(still, 4), "spinner_still_over_icons.png");
}

class SpinnerViewTest : public ::testing::Test {
 protected:
  SpinnerViewTest()
      : view_(clock_, std::make_unique<FakeFrameTicker>(ticker_), std::make_unique<FakeMotionSetting>(motion_),
              [this](std::optional<TrayIconImage> frame) { frames_.push_back(std::move(frame)); }) {}

  // Gives nullopt both before the first draw and after a hide, so tests that tell these apart look
  // at frames_ itself.
  std::optional<TrayIconImage> last() const { return frames_.empty() ? std::nullopt : frames_.back(); }
  // The assertion leaves the helper before the tick is called, so a stopped ticker is reported and
  // not run.
  void tick_after(milliseconds step) {
    clock_.advance(step);
    ASSERT_TRUE(ticker_.running);
    ticker_.tick();
  }

  // These members must stay declared before view_: its constructor takes them, and it has to be
  // destroyed while they still exist.
  platform::FakeClock clock_;
  FakeFrameTicker::Shared ticker_;
  FakeMotionSetting::Shared motion_;
  std::vector<std::optional<TrayIconImage>> frames_;
  SpinnerView view_;
};

TEST_F(SpinnerViewTest, StartsHiddenAndAnimatesFromTheFirstFrameWhenActivated) {
  EXPECT_TRUE(frames_.empty());
  EXPECT_FALSE(ticker_.running);
  view_.set_active(true);
  EXPECT_TRUE(ticker_.running);
  EXPECT_EQ(ticker_.period, kSpinnerFramePeriod);
  EXPECT_EQ(last(), draw_spinner_frame(TrayState::VpnOff, animated_pose(milliseconds(0))));
  tick_after(milliseconds(950));  // a late tick shows the pose of its own whole frame
  EXPECT_EQ(last(), draw_spinner_frame(TrayState::VpnOff, animated_pose(milliseconds(900))));

  view_.set_active(false);
  EXPECT_FALSE(ticker_.running);
  EXPECT_EQ(last(), std::nullopt);
  // No whole number of periods fits the time passed, so a view that kept its old start time would
  // not show the first pose again.
  clock_.advance(milliseconds(3333));
  view_.set_active(true);
  EXPECT_EQ(last(), draw_spinner_frame(TrayState::VpnOff, animated_pose(milliseconds(0))));
}

TEST_F(SpinnerViewTest, ReduceMotionHoldsTheArcStillAndItsChangeRestartsTheAnimations) {
  motion_.reduce = true;
  view_.set_active(true);
  EXPECT_FALSE(ticker_.running);
  EXPECT_EQ(last(), draw_spinner_frame(TrayState::VpnOff, SpinnerPose{}));
  // If the restart kept the old start time, the pose of 700 ms would appear below.
  clock_.advance(milliseconds(700));
  motion_.set(false);  // the desktop's change alone, no call from the controller
  EXPECT_TRUE(ticker_.running);
  EXPECT_EQ(last(), draw_spinner_frame(TrayState::VpnOff, animated_pose(milliseconds(0))));
  // An unchanged `on` still picks up a choice changed without a notice.
  motion_.reduce = true;
  view_.set_active(true);
  EXPECT_FALSE(ticker_.running);
  EXPECT_EQ(last(), draw_spinner_frame(TrayState::VpnOff, SpinnerPose{}));
}

TEST_F(SpinnerViewTest, ANewToneRecoloursWithoutRestarting) {
  view_.set_tone(TrayState::BothUnconfirmed);  // hidden: nothing drawn
  EXPECT_TRUE(frames_.empty());
  view_.set_active(true);
  tick_after(milliseconds(300));
  view_.set_tone(TrayState::BothConfirmed);
  // One start and the pose of 300 ms together show that neither the ticker nor the animation clock
  // was reset.
  EXPECT_EQ(ticker_.starts, 1);
  EXPECT_EQ(last(), draw_spinner_frame(TrayState::BothConfirmed, animated_pose(milliseconds(300))));
}

}  // namespace
}  // namespace brivel::tray
