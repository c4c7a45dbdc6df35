/*
 * Checks the fitting and centring of frames with exact expected values. A table of named cases
 * goes through fit_frame(), and centred_frame() gets single checks. Both use the same minimum
 * size, and the numbers are whole, so comparing doubles with == is exact.
 */
#include "desktop/shell/window_frame.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace brivel::desktop {

// Stays outside the unnamed namespace, beside WindowFrame, so that GoogleTest finds it by
// argument-dependent lookup and prints readable frames on failure.
void PrintTo(const WindowFrame& f, std::ostream* out) {
  *out << f.position.x << "," << f.position.y << " " << f.size.width << "x" << f.size.height;
}

namespace {

constexpr LogicalSize kMin{760, 560};

WindowFrame frame(double x, double y, double w, double h) { return {{x, y}, {w, h}}; }

TEST(FitFrame, KeepsTheFrameOnTheScreenItsCentreIsOnAndNeverBelowTheMinimum) {
  // The screens share the edge x = 1280. A frame at x = 1000, 1120 wide, has its centre at 1560,
  // so it belongs to the second and moves to 1280.
  const std::vector<ScreenArea> two = {{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
  const std::vector<ScreenArea> small = {{0, 0, 760, 560}};
  const struct {
    const char* name;
    std::vector<ScreenArea> areas;
    WindowFrame kept;
    WindowFrame fitted;
  } cases[] = {
      {"fits as it is", two, frame(80, 10, 1120, 780), frame(80, 10, 1120, 780)},
      {"on the second screen", two, frame(1500, 100, 1120, 780), frame(1500, 100, 1120, 780)},
      {"hanging over the right edge", {{0, 0, 1280, 800}}, frame(1000, 10, 1120, 780), frame(160, 10, 1120, 780)},
      {"centre on the second screen", two, frame(1000, 10, 1120, 780), frame(1280, 10, 1120, 780)},
      {"far off every screen", two, frame(-90000, 90000, 900, 700), frame(0, 100, 900, 700)},
      {"negative corner", two, frame(-300, -200, 900, 700), frame(0, 0, 900, 700)},
      {"larger than its screen", two, frame(0, 0, 5000, 5000), frame(0, 0, 1280, 800)},
      {"below the minimum", two, frame(10, 10, 100, 50), frame(10, 10, 760, 560)},
      {"default size on the smallest screen", small, frame(0, 0, 1120, 780), frame(0, 0, 760, 560)},
      {"screen smaller than the minimum", {{0, 0, 640, 480}}, frame(50, 50, 1120, 780), frame(0, 0, 760, 560)},
      {"work area below a panel", {{0, 32, 1280, 768}}, frame(0, 0, 1120, 780), frame(0, 32, 1120, 768)},
  };
  // The case name is printed on failure, as all cases share this line.
  for (const auto& c : cases) EXPECT_EQ(fit_frame(c.kept, c.areas, kMin), c.fitted) << c.name;
  EXPECT_EQ(fit_frame(frame(-5, -5, 10, 10), {}, kMin), frame(-5, -5, 10, 10)) << "no screens";
}

TEST(CentredFrame, CentresTheFittedSize) {
  EXPECT_EQ(centred_frame({1120, 780}, {0, 0, 1280, 800}, kMin), frame(80, 10, 1120, 780));
  EXPECT_EQ(centred_frame({1120, 780}, {0, 0, 760, 560}, kMin), frame(0, 0, 760, 560));
  // The area's origin counts: 1280 + (1920 - 1120) / 2 = 1680, and (1080 - 780) / 2 = 150.
  EXPECT_EQ(centred_frame({1120, 780}, {1280, 0, 1920, 1080}, kMin), frame(1680, 150, 1120, 780));
  // The minimum exceeds the screen, so the offset (640 - 760) / 2 = -60 is clamped to 0.
  EXPECT_EQ(centred_frame({1120, 780}, {0, 0, 640, 480}, kMin), frame(0, 0, 760, 560));
}

}  // namespace
}  // namespace brivel::desktop
