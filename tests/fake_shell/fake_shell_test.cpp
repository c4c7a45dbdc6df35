/*
 * Checks the fake shell and the small shell types it relies on by playing the page, the user and
 * worker threads against it. A test fills an AppBuilder, builds the shell from it, opens the
 * "main" window where one is needed, and reads back what the page or the caller received. Posted
 * tasks stand still until drain() or run() takes them, so a test decides when they run. Threads
 * are joined before their effects are read, which keeps the results the same from run to run.
 */
#include "tests/fake_shell/fake_shell.h"

#include <thread>

#include <gtest/gtest.h>

namespace brivel::desktop {
namespace {

std::unique_ptr<FakeShell> build(AppBuilder builder) {
  Result<std::unique_ptr<FakeShell>> shell = FakeShell::build(std::move(builder));
  EXPECT_TRUE(shell) << shell.error().chain();
  return std::move(*shell);
}

// The label matches the default window of invoke(), so tests can send commands without naming a
// window.
WindowSettings main_settings() {
  WindowSettings settings;
  settings.label = "main";
  settings.inner_size = {1120, 780};
  settings.min_inner_size = {760, 560};
  return settings;
}

// Copies of a Reply share one answer: the copy's resolve wins and the later reject returns false
// without sending. The second scope drops a Reply that nobody answered, which sends the rejection,
// so exactly two entries are expected.
TEST(Reply, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<std::pair<bool, std::string>> sent;
  {
    Reply reply([&](bool ok, std::string json) { sent.emplace_back(ok, std::move(json)); });
    Reply copy = reply;
    EXPECT_TRUE(copy.resolve("null"));
    EXPECT_FALSE(reply.reject("\"late\""));
    EXPECT_TRUE(reply.answered());
  }
  { Reply forgotten([&](bool ok, std::string json) { sent.emplace_back(ok, std::move(json)); }); }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(true, std::string("null")));
  EXPECT_EQ(sent[1], std::make_pair(false, std::string("\"Команда завершилась без ответа.\"")));
}

// The handler counts what reaches it. "pin" is turned down by returning false and the shell
// rejects it by name; the foreign page's "ping" must be refused before the handler, so the count
// stays at 1.
TEST(FakeShell, DeliversCommandsOnlyFromTheAppPage) {
  AppBuilder builder;
  int delivered = 0;
  builder.command_handler = [&](Shell&, CommandRequest& request) {
    if (request.name != "ping") return false;
    delivered += 1;
    request.reply.resolve("\"pong\"");
    return true;
  };
  auto shell = build(std::move(builder));
  ASSERT_TRUE(shell->create_window(main_settings()));

  auto ok = shell->invoke("ping");
  EXPECT_TRUE(ok->ok());
  EXPECT_EQ(ok->json(), "\"pong\"");

  auto unknown = shell->invoke("pin");
  EXPECT_FALSE(unknown->ok());
  EXPECT_EQ(unknown->json(), "\"Неизвестная команда «pin».\"");

  auto foreign = shell->invoke("ping", "{}", "main", /*from_app_page=*/false);
  EXPECT_FALSE(foreign->ok());
  EXPECT_EQ(delivered, 1);
}

// The handler claims the command but keeps a copy of its Reply, so the call stays open after
// invoke() returns. Once the window is closed, the answer from another thread counts as dropped,
// not as received.
TEST(FakeShell, AReplyAfterTheWindowIsGoneIsDropped) {
  AppBuilder builder;
  std::optional<Reply> held;
  builder.command_handler = [&](Shell&, CommandRequest& request) {
    held = request.reply;
    return true;
  };
  auto shell = build(std::move(builder));
  ASSERT_TRUE(shell->create_window(main_settings()));
  auto call = shell->invoke("slow");
  EXPECT_FALSE(call->answered());
  EXPECT_TRUE(shell->request_close("main"));
  std::thread([&] { held->resolve("null"); }).join();
  EXPECT_TRUE(call->dropped());
  EXPECT_EQ(call->answers(), 0);
}

// The join proves that the post is complete, so an empty list afterwards shows that posting alone
// runs nothing; drain() then runs the one task on the test's thread.
TEST(FakeShell, ProxyPostsFromAnyThreadAndEmitOnlyQueues) {
  auto shell = build(AppBuilder{});
  std::vector<int> ran;
  std::thread worker([proxy = shell->proxy(), &ran] {
    ASSERT_TRUE(proxy->post([&ran] { ran.push_back(1); }));
  });
  worker.join();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(shell->drain(), 1);
  EXPECT_EQ(ran, std::vector<int>{1});

  ASSERT_TRUE(shell->emit("desktop-state", "{}"));
  EXPECT_EQ(shell->emitted(), (std::vector<FakeShell::Emitted>{{"desktop-state", "{}"}}));
}

TEST(FakeShell, RunDeliversRunEventsAndHonoursAPreventedExit) {
  AppBuilder builder;
  bool setup = false;
  builder.setup = [&](Shell& shell) {
    setup = true;
    shell.set_accessory_policy();
  };
  auto shell = build(std::move(builder));
  std::shared_ptr<EventLoopProxy> proxy = shell->proxy();
  // Queued before run(), this request has no exit code, so the handler below prevents it and posts
  // a task that asks again with code 3. run() must therefore keep going after the refusal, run the
  // task and return 3.
  shell->system_exit_request();
  std::vector<RunEvent::Kind> kinds;
  int code = shell->run([&](Shell& s, RunEvent& event) {
    kinds.push_back(event.kind);
    if (event.kind == RunEvent::Kind::ExitRequested && !event.exit_code) {
      event.prevent_exit();  // the controller refuses an exit without a code
      ASSERT_TRUE(proxy->post([&s] { s.request_exit(3); }));
    }
  });
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(setup);
  EXPECT_TRUE(shell->accessory_policy());
  EXPECT_EQ(kinds.front(), RunEvent::Kind::Ready);
  EXPECT_FALSE(proxy->post([] {}));  // the loop has ended
}

// The worker never touches the window itself: its task opens the panel during drain(), on the
// test's thread.
TEST(FakeShell, AWorkerReachesAFilePanelThroughTheProxyAndGetsItsAnswerOnce) {
  auto shell = build(AppBuilder{});
  ASSERT_TRUE(shell->create_window(main_settings()));
  std::vector<Result<std::optional<std::string>>> outcomes;
  std::thread([proxy = shell->proxy(), &outcomes] {
    ASSERT_TRUE(proxy->post_to_shell([&outcomes](Shell& s) {
      FilePanel panel;
      panel.kind = FilePanel::Kind::Save;
      panel.proposed_name = "Работа.brivel";
      s.window("main")->show_file_panel(panel, [&outcomes](Result<std::optional<std::string>> outcome) {
        outcomes.push_back(std::move(outcome));
      });
    }));
  }).join();
  EXPECT_EQ(shell->drain(), 1);
  auto window = shell->fake_window("main");
  ASSERT_TRUE(window->open_panel());
  EXPECT_EQ(window->open_panel()->proposed_name, "Работа.brivel");
  window->finish_file_panel(std::optional<std::string>("/Users/me/Работа.brivel"));
  // The panel was already answered, so this second outcome must not reach the callback; one entry
  // is expected below.
  window->finish_file_panel(std::optional<std::string>());
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]);
  EXPECT_EQ(*outcomes[0], std::optional<std::string>("/Users/me/Работа.brivel"));
}

TEST(FakeShell, MenuFactoryErrorFailsTheBuild) {
  AppBuilder builder;
  builder.menu_factory = [](Shell&) -> Result<Menu> { return fail("no menu"); };
  EXPECT_FALSE(FakeShell::build(std::move(builder)));
}

// Modifiers may come in any order and a lower-case key is read as upper case. The refused texts
// are an empty one, a missing key, an unknown modifier, a key of two letters and an empty
// modifier.
TEST(ParseAccelerator, ReadsModifiersAndOneKey) {
  EXPECT_EQ(parse_accelerator("CmdOrCtrl+Q"), (Accelerator{true, false, false, 'Q'}));
  EXPECT_EQ(parse_accelerator("Shift+Alt+x"), (Accelerator{false, true, true, 'X'}));
  for (std::string_view bad : {"", "CmdOrCtrl+", "Hyper+Q", "CmdOrCtrl+QQ", "+Q"}) {
    EXPECT_FALSE(parse_accelerator(bad)) << bad;
  }
}

}  // namespace
}  // namespace brivel::desktop
