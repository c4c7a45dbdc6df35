// The product site's addresses reach /usr/bin/open of the simulated Mac, never the host's browser.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/desktop_test_support.h"
#include "sim/fixture.h"

namespace brivel::desktop {
namespace {

using namespace std::chrono_literals;

TEST(OpenInBrowserScenario, TheFeedbackLinkIsOpenedThroughTheSimulatedOpen) {
  sim::SysrootFixture mac;
  DesktopFixture app;
  ASSERT_TRUE(open_main_window(app.shell(), false, app.sink()));
  auto window = app.shell().fake_window("main");
  EXPECT_FALSE(window->navigate("https://brivel.app/#feedback"));
  EXPECT_EQ(window->address(), "index.html");

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (mac.world().opened_urls.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(mac.world().opened_urls, std::vector<std::string>{"https://brivel.app/#feedback"});
  // The run that recorded the address ends right after; let it finish before the Mac goes away.
  while (mac.world().calls_to("/usr/bin/open").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
}

}  // namespace
}  // namespace brivel::desktop
