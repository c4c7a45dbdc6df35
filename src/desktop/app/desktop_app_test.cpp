/*
 * Builds the whole application from DesktopAppParts and drives it through the fake shell. One test
 * stops at a failing profile path; the other adds a state and a command of its own, then follows
 * them from the builder through the running shell to see that registration, store, menu, page and
 * exit are connected.
 */
#include "desktop/app/desktop_app.h"

#include <gtest/gtest.h>

#include "desktop/settings_window.h"
#include "tests/fake_shell/fake_shell.h"
#include "desktop/store.h"

namespace brivel::desktop {
namespace {

// A fixed path keeps the tests independent of the home folder of whoever runs them.
DesktopAppParts parts_with_home() {
  DesktopAppParts parts;
  parts.profile_path = [] { return Result<std::filesystem::path>("/Users/me/Library/Application Support/Pathmere/profile.json"); };
  return parts;
}

TEST(BuildDesktopApp, WithoutAHomeFolderNothingIsBuilt) {
  DesktopAppParts parts;
  parts.profile_path = []() -> Result<std::filesystem::path> { return fail("Не найден домашний каталог"); };
  Result<AppBuilder> built = build_desktop_app(std::move(parts));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "Не найден домашний каталог");
}

TEST(BuildDesktopApp, TheBuiltShellReachesTheStoreMenuCommandsAndPage) {
  struct UpdateState {
    int checks = 0;
  };
  DesktopAppParts parts = parts_with_home();
  // Registered by type: the command below finds the same object again with get<UpdateState>().
  parts.shared_state.push_back([](SharedState& state) { state.manage(std::make_shared<UpdateState>()); });
  parts.features.push_back([](CommandTable& table) {
    table.add({"update_status", {}, [](Shell& shell, CommandRequest& request) {
                 shell.state().get<UpdateState>()->checks += 1;
                 request.reply.resolve(R"({"busy":false,"message":""})");
               }, {}});
  });
  Result<AppBuilder> builder = build_desktop_app(std::move(parts));
  ASSERT_TRUE(builder) << builder.error().chain();
  auto shell = FakeShell::build(std::move(*builder));
  ASSERT_TRUE(shell);
  FakeShell& app = **shell;

  {
    // Held only for this block, so the lock is released before the window opens and commands run.
    auto store = app.state().get<DesktopState>()->lock();
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->profile_path, "/Users/me/Library/Application Support/Pathmere/profile.json");
    EXPECT_FALSE((*store)->action_sink || (*store)->busy || (*store)->dirty || (*store)->last_snapshot);
  }
  EXPECT_EQ(app.menu().submenus.size(), 3u);
  EXPECT_EQ(app.context().product_name, "Brivel");
  EXPECT_EQ(app.context().serve("/index.html", {}).media_type, "text/html");

  ASSERT_TRUE(open_main_window(app, false, {}));
  auto snapshot = app.invoke("get_snapshot");
  // No snapshot has been stored yet, as checked above, so the answer is JSON null.
  EXPECT_EQ(snapshot->json(), "null");
  auto status = app.invoke("update_status");
  EXPECT_TRUE(status->ok());
  EXPECT_EQ(app.state().get<UpdateState>()->checks, 1);

  // Asked for before the loop starts, so that run returns with this code instead of waiting for
  // events.
  app.request_exit(0);
  EXPECT_EQ(app.run({}), 0);
  EXPECT_TRUE(app.accessory_policy());  // no Dock icon once the loop runs
}

}  // namespace
}  // namespace brivel::desktop
