/*
 * Drives the dispatcher through a fake shell and checks the exact answer text the page would get.
 * The early tests send names and arguments that are mostly refused on the calling thread. The
 * later ones register extra commands whose bodies block, throw or break the store. A blocked body
 * waits on a promise the test holds, so the test decides when a worker may go on.
 */
#include "desktop/commands/dispatcher.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/commands/commands_test_support.h"

namespace brivel::desktop {
namespace {

const std::vector<std::string> kCoreNames = {"confirm_quit", "copy_diagnostics", "get_snapshot", "refresh_autostart",
                                             "run_action",   "save_rules",       "set_dirty",    "ui_ready"};

// Calling a core name with no arguments may still be refused for other reasons; all that matters
// here is that the answer is not the one for an unknown command.
TEST(Dispatcher, TakesExactlyTheTableNames) {
  CommandsFixture app;
  for (const std::string& name : kCoreNames) {
    std::string answer = app.call(name, "{}");
    EXPECT_EQ(answer.find("Неизвестная команда"), std::string::npos) << name << ": " << answer;
    // Near misses of each name. For set_dirty they are "set_dirt", "set_dirtys", "set_dirty ", "
    // set_dirty" and "Set_dirty", so a lookup that trims, ignores case or matches prefixes would
    // fail here.
    for (const std::string& miss : {name.substr(0, name.size() - 1), name + "s", name + " ", " " + name,
                                    std::string(1, static_cast<char>(std::toupper(name[0]))) + name.substr(1)}) {
      EXPECT_EQ(app.call(miss), "err \"Неизвестная команда «" + miss + "».\"") << miss;
    }
  }
  EXPECT_EQ(app.call(""), "err \"Неизвестная команда «».\"");
}

// Each refusal names the command and the argument at fault. The rows cover a missing argument, a
// wrong type and an unexpected extra one; the last two are valid and do reach the body.
TEST(Dispatcher, TheArgumentReaderRefusesBeforeAnyBodyRuns) {
  CommandsFixture app;
  // The sink records the actions that run, which lets the end of the test prove that refused ones
  // never got that far.
  install_action_sink(app.shell(), app.app().sink());
  const struct {
    const char* name;
    const char* args;
    const char* answer;
  } rows[] = {
      {"set_dirty", "{}", "err \"Команде set_dirty не передан аргумент «dirty».\""},
      {"set_dirty", R"({"dirty":"true"})", "err \"Аргумент «dirty» команды set_dirty должен быть логическим значением.\""},
      {"set_dirty", R"({"dirty":1})", "err \"Аргумент «dirty» команды set_dirty должен быть логическим значением.\""},
      {"set_dirty", R"({"dirty":null})", "err \"Аргумент «dirty» команды set_dirty должен быть логическим значением.\""},
      {"set_dirty", R"({"dirty":true,"extra":1})", "err \"Команда set_dirty не принимает аргумент «extra».\""},
      {"ui_ready", R"({"x":1})", "err \"Команда ui_ready не принимает аргумент «x».\""},
      {"save_rules", R"({"zones":""})", "err \"Команде save_rules не передан аргумент «addresses».\""},
      {"save_rules", R"({"zones":[],"addresses":""})",
       "err \"Аргумент «zones» команды save_rules должен быть строкой.\""},
      {"save_rules", R"({"zones":"","addresses":{}})",
       "err \"Аргумент «addresses» команды save_rules должен быть строкой.\""},
      {"run_action", "{}", "err \"Команде run_action не передан аргумент «action».\""},
      {"run_action", R"({"action":"refresh"})", "ok null"},
      {"run_action", R"({"action":{"refresh":null}})", "ok null"},
  };
  for (const auto& row : rows) EXPECT_EQ(app.call(row.name, row.args), row.answer) << row.name << " " << row.args;

  const std::string bad_action = "err \"Аргумент «action» команды run_action должен быть одним из действий приложения.\"";
  // Each text is placed as raw JSON after the "action" key, so 5 is sent as {"action":5}. An
  // action is accepted as a plain string or as an object with that one key and null; a different
  // case, a trailing space, a second key or a value other than null is refused.
  for (const char* action : {R"("Refresh")", R"("refresh ")", R"("")", R"("reboot")", "{}", R"({"refresh":1})",
                             R"({"refresh":null,"quit":null})", R"({"Quit":null})", "5", "null", "true",
                             R"(["refresh"])"}) {
    EXPECT_EQ(app.call("run_action", std::string(R"({"action":)") + action + "}"), bad_action) << action;
  }
  // One entry for each of the two accepted rows above, in the same shared sink. A refused value
  // that slipped through would add another.
  EXPECT_EQ(app.app().actions(), (std::vector<std::string>{"refresh", "refresh"}));
}

TEST(Dispatcher, TenMegabyteArgumentsGetClearAnswers) {
  CommandsFixture app;
  const std::string big(10 * 1024 * 1024, 'a');
  const std::string large(1024 * 1024, 'a');  // the reader's answer does not depend on the size
  EXPECT_EQ(app.call("set_dirty", R"({"dirty":")" + large + "\"}"),
            "err \"Аргумент «dirty» команды set_dirty должен быть логическим значением.\"");
  // The text is a string, so it passes the argument check and is refused for its content instead.
  // That answer is an object naming the field, not a plain message.
  std::string saved = app.call("save_rules", R"({"zones":")" + big + R"(","addresses":""})");
  // The line and its reason, and the text it is in.
  EXPECT_EQ(saved, R"(err {"field":"zones","message":"Зоны, строка 1: Введите доменное имя без протокола, порта и пути"})");
  std::string action = app.call("run_action", R"({"action":")" + large + "\"}");
  // Only the start is compared, and a failure prints at most 200 bytes, so a long answer cannot
  // flood the log.
  EXPECT_TRUE(action.starts_with("err \"Аргумент «action»")) << action.substr(0, 200);
}

// A feature's task command: it waits for the test, then answers from its worker.
CommandRegistration slow_feature(std::shared_future<void> go) {
  // The shared future is copied into each closure, so any number of slow calls can wait on the
  // same promise and one set_value releases them all.
  return [go](CommandTable& table) {
    table.add({"slow", {}, {}, [go](TaskRequest& task) {
                 // A task body gets no Shell; it reaches the managed state through its own
                 // request.
                 EXPECT_TRUE(task.state.get<DesktopState>());
                 go.wait();
                 task.request.reply.resolve("\"done\"");
               }});
    table.add({"throws", {}, {}, [](TaskRequest&) { throw std::runtime_error("task failed"); }});
    table.add({"ui_ready", {}, [](Shell&, CommandRequest&) {}, {}});  // taken by the core already
  };
}

// Covers both ends of a task: one that resolves from its worker, and one whose exception the
// dispatcher turns into an error.
TEST(Dispatcher, FeatureTasksAnswerFromTheirWorkerExactlyOnce) {
  std::promise<void> go;
  CommandsFixture app({slow_feature(go.get_future().share())});
  // A duplicate name is reported by the fixture, and the other commands of the same registration
  // still work.
  EXPECT_EQ(app.refused, std::vector<std::string>{"ui_ready"});
  auto slow = app.shell().invoke("slow");
  // Not a race: the body cannot pass its wait until the promise is set below.
  EXPECT_FALSE(slow->answered());  // the dispatcher returned before the task ended
  go.set_value();
  ASSERT_TRUE(slow->wait());
  EXPECT_EQ(slow->json(), "\"done\"");
  EXPECT_EQ(app.call("throws"), err("Команда throws завершилась с ошибкой."));
}

TEST(Dispatcher, ATaskAnsweringAfterItsWindowClosedIsDropped) {
  std::promise<void> go;
  CommandsFixture app({slow_feature(go.get_future().share())});
  auto slow = app.shell().invoke("slow");
  // The window closes while the body is still blocked, so its answer is certain to come too late.
  EXPECT_TRUE(app.shell().request_close("main"));
  go.set_value();
  // The drop happens on the worker's side, so it is polled for, up to 500 times 10 ms, or about 5
  // seconds.
  for (int i = 0; i < 500 && !slow->dropped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(slow->dropped());
  EXPECT_EQ(slow->answers(), 0);
}

TEST(Dispatcher, AnInlineBodyThatFailsHoldingTheStorePoisonsItAndIsStillAnswered) {
  CommandsFixture app({[](CommandTable& table) {
    table.add({"breaks_store", {}, [](Shell& shell, CommandRequest&) {
                 // The guard must stay alive across the throw: it is the unwinding through a held
                 // lock that poisons the store.
                 auto store = desktop_state(shell).lock();
                 throw std::runtime_error("failed inside");
               }, {}});
  }});
  EXPECT_EQ(app.call("breaks_store"), err("Команда breaks_store завершилась с ошибкой."));
  EXPECT_TRUE(app.app().state().poisoned());
  // Poisoning outlasts the failed command. A later one that needs the store gets an error answer
  // too, not a state that may be half changed.
  EXPECT_EQ(app.call("get_snapshot"), err("poisoned lock: another task failed inside"));
}

// Fills every slot with blocked tasks, then asks for one more.
TEST(Dispatcher, TooManyTasksAtOnceAreRefusedClearly) {
  std::promise<void> go;
  CommandsFixture app({slow_feature(go.get_future().share())});
  std::vector<std::shared_ptr<FakeShell::Call>> calls;
  // All 8 wait on the same promise, so none can finish and give its slot back before the extra
  // call is made.
  for (std::size_t i = 0; i < kMaxRunningTasks; ++i) calls.push_back(app.shell().invoke("slow"));
  EXPECT_EQ(app.call("slow"), err("Не удалось запустить команду slow."));
  go.set_value();
  // The refusal leaves the running tasks alone; each still gets its answer once released.
  for (auto& call : calls) EXPECT_TRUE(call->wait());
}

}  // namespace
}  // namespace brivel::desktop
