// The page's commands as the application registers them, driven through the fake shell: every
// command the page's bridge calls is in the table and answers once.
#include "app/desktop_features.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "settings/commands/settings_files.h"
#include "desktop/app/desktop_app.h"
#include "desktop/settings_window.h"
#include "tests/fake_shell/fake_shell.h"
#include "platform/test_sysroot.h"
#include "profiles/profiles.h"
#include "updates/update_commands.h"

namespace brivel::app {
namespace {

namespace fs = std::filesystem;

// Collects the first quoted argument of each callCommand in the page's source, in source order and
// with repeats kept. A name with a capital or a digit does not match. An unreadable file gives an
// empty list, so the caller must check for that before looping.
std::vector<std::string> page_command_names() {
  std::ifstream file(BRIVEL_DESKTOP_API);
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  std::vector<std::string> names;
  const std::regex call(R"(callCommand\('([a-z_]+)')");
  // The iterator refers to the text and the regex without copying them, so both are named locals
  // that outlive the loop.
  for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].str());
  }
  return names;
}

// Each test gets a fresh application on a simulated Mac disk. A test invokes a command on shell_
// and passes the call to serve, which plays the main loop until the answer comes. The callbacks
// given to the application capture the fixture and read its fields when they run, so a test can
// change during_save_ after SetUp.
class DesktopFeaturesTest : public testing::Test {
 protected:
  void SetUp() override {
    updates::UpdateApplication::Parts update_parts;
    // With no updater to build, update_status still answers and check_updates still succeeds with
    // null, as the command table below expects.
    update_parts.build_updater = []() -> Result<std::unique_ptr<updates::UpdaterFacility>> {
      return fail("Средство обновления не собрано");
    };
    update_parts.executable_path = []() -> Result<fs::path> { return fail("нет пути"); };
    // The application's own registration, with test doubles for start at login and the Cisco job.
    desktop::DesktopAppParts parts = application_parts(
        updates::UpdateApplication::make(std::move(update_parts)),
        {[this]() -> desktop::StartAtLogin& { return login_; }, {},
         [](auto) -> Result<desktop::ServicesResult> { return fail("Пул задач остановлен"); },
         [this](desktop::SettingsFields fields, profiles::Profiles list) {
           // Runs on the thread that carries out the save, before the real handler starts, so a
           // test can observe the state in which the disk work begins.
           if (during_save_) during_save_();
           return desktop::handle_save_profiles(fields, std::move(list));
         }});
    // Points loading and saving at the simulated disk instead of the running user's own profile.
    parts.profile_path = [this]() -> Result<fs::path> { return profile_path_; };
    Result<desktop::AppBuilder> builder = desktop::build_desktop_app(std::move(parts));
    ASSERT_TRUE(builder) << builder.error().chain();
    Result<std::unique_ptr<desktop::FakeShell>> shell = desktop::FakeShell::build(std::move(*builder));
    ASSERT_TRUE(shell) << shell.error().chain();
    shell_ = std::move(*shell);
    // serve answers file panels on the window "main", so the window has to be open before a test
    // invokes anything.
    ASSERT_TRUE(desktop::open_main_window(*shell_, false, {}));
    // A panel is refused when the user's home folder is missing, so tests start with it in place;
    // the last test removes it on purpose.
    fs::create_directories(own_home());
  }

  // Plays the main loop and the user, who answers every file panel with `choice` (cancels it by
  // default), until `call` is answered. The last panel shown is kept in `panel_`.
  bool serve(const std::shared_ptr<desktop::FakeShell::Call>& call,
             Result<std::optional<std::string>> choice = std::optional<std::string>()) {
    // The deadline turns a command that never answers into a false result instead of a hung test
    // run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!call->answered() && std::chrono::steady_clock::now() < deadline) {
      // Work queued for the main thread runs here, on the test's own thread. Without this, a
      // command that needs the main loop would not be answered.
      shell_->drain();
      std::shared_ptr<desktop::FakeWindow> window = shell_->fake_window("main");
      if (window && window->open_panel()) {
        // Kept before the panel is answered, so a test can check its title and folder afterwards.
        // It is not cleared between calls: a later command without a panel leaves the earlier one
        // here.
        panel_ = window->open_panel();
        // The choice has three forms: a path is a picked file, an empty optional is a cancel, and
        // an error is a panel that could not open.
        window->finish_file_panel(choice);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked again after the loop, so an answer that arrives just as the deadline passes still
    // counts.
    return call->answered();
  }

  // The running user's home on the simulated Mac, where the panels open.
  fs::path own_home() const {
    // The name comes from the user database, not from HOME, so the path stays the same when a test
    // unsets HOME. A uid without an entry gives a null pointer, and root is used then.
    const passwd* me = ::getpwuid(::getuid());
    return mac_.path("/Users/" + std::string(me ? me->pw_name : "root"));
  }

  // Must stay above profile_path_, whose initialiser uses it: members are initialised in the order
  // they are declared.
  platform::TestSysroot mac_;
  fs::path profile_path_ = mac_.path("/Users/anna/Library/Application Support/Pathmere/profile.json");
  // The program's path cannot be found here, so set_autostart is rejected and refresh_autostart
  // reports available as false.
  desktop::StartAtLogin login_{[]() -> Result<fs::path> { return fail("Путь программы неизвестен"); }};
  std::unique_ptr<desktop::FakeShell> shell_;
  std::optional<desktop::FilePanel> panel_;
  std::function<void()> during_save_;  // called where a save starts on the disk
};

// Compares the page and the command table in both directions: each command found in the page must
// have a row and answer as the row says, and each row must still be called by the page.
TEST_F(DesktopFeaturesTest, EveryCommandThePageCallsIsRegisteredAndAnswersOnce) {
  std::string profile;
  profiles::serialize_named_profile(profiles::default_profiles(config::default_config()).items[0], profile);
  std::string list;
  profiles::serialize_profiles(profiles::default_profiles(config::default_config()), list);
  // Arguments and the answer expected: "" when any rejection that is not the unknown-name one will do.
  struct Expected {
    std::string args;
    bool ok;
    // Compared as a prefix, so a row fixes the start of the answer and leaves out long or changing
    // content after it.
    std::string json_prefix;
  };
  const std::map<std::string, Expected> table = {
      {"get_snapshot", {"{}", true, "null"}},
      {"load_settings", {"{}", true, R"({"profiles":{"version":1,)"}},
      {"list_services", {"{}", false, R"({"field":null,"message":"Пул задач остановлен")"}},
      {"save_profiles", {R"({"profiles":)" + list + "}", true, R"({"version":1,"active":0,"items":[)"}},
      {"save_rules", {R"({"zones":"example.org","addresses":""})", true, R"(["example.org",)"}},
      {"import_profile", {"{}", true, "null"}},
      {"export_profile", {R"({"profile":)" + profile + "}", true, "false"}},
      {"set_autostart", {R"({"enabled":true})", false, ""}},
      {"refresh_autostart", {"{}", true, R"({"enabled":false,"approval":false,"available":false,)"}},
      {"set_dirty", {R"({"dirty":false})", true, "null"}},
      {"run_action", {R"({"action":"refresh"})", false, R"({"field":null,"message":"Приложение ещё запускается.")"}},
      {"copy_diagnostics", {"{}", false, R"({"field":null,"message":"Диагностика пока недоступна.")"}},
      {"update_status", {"{}", true, R"({"busy":false,"message":""})"}},
      {"check_updates", {"{}", true, "null"}},
      {"ui_ready", {"{}", true, "null"}},
      {"confirm_quit", {"{}", false, R"({"field":null,"message":"Приложение ещё запускается.")"}},
  };
  const std::vector<std::string> names = page_command_names();
  ASSERT_FALSE(names.empty()) << "no command found in " << BRIVEL_DESKTOP_API;
  // The calls share one shell and run in the page's source order. The save_profiles row expects
  // success, so load_settings must come earlier in that source; a save without a loaded baseline
  // is refused.
  for (const std::string& name : names) {
    auto expected = table.find(name);
    ASSERT_NE(expected, table.end()) << "the page calls " << name << ", which this test does not know";
    std::shared_ptr<desktop::FakeShell::Call> call = shell_->invoke(name, expected->second.args);
    ASSERT_TRUE(serve(call)) << name;
    // An unregistered command is a rejection too, so the set_autostart row, which accepts any
    // rejection text, would pass without this check.
    EXPECT_NE(call->json(), desktop::unknown_command_rejection(name)) << name;
    EXPECT_EQ(call->ok(), expected->second.ok) << name << ": " << call->json();
    EXPECT_TRUE(call->json().starts_with(expected->second.json_prefix)) << name << ": " << call->json();
    // Leaves time for a wrongly sent second answer to arrive before the answers are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(call->answers(), 1) << name;
  }
  for (const auto& [name, expected] : table) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " is no longer called by the page";
  }
}

// Follows the baseline through its life: a save before any load is refused, the load leaves its
// settings in the Store, and the same save then succeeds.
TEST_F(DesktopFeaturesTest, ASaveNeedsTheBaselineTheLoadLeftInTheStore) {
  std::string list;
  profiles::serialize_profiles(profiles::default_profiles(config::default_config()), list);
  auto early = shell_->invoke("save_profiles", R"({"profiles":)" + list + "}");
  ASSERT_TRUE(serve(early));
  EXPECT_EQ(early->json(), R"({"field":null,"message":"Сначала загрузите настройки."})");

  ASSERT_TRUE(serve(shell_->invoke("load_settings")));
  {
    // The lock is held just for this block; it has to be released before the save below, which
    // needs the Store too.
    auto store = desktop::desktop_state(*shell_).lock();
    ASSERT_TRUE(store);
    ASSERT_NE((*store)->loaded_settings, nullptr);
    EXPECT_EQ((*store)->loaded_settings->profile_path, profile_path_);
  }
  auto saved = shell_->invoke("save_profiles", R"({"profiles":)" + list + "}");
  ASSERT_TRUE(serve(saved));
  EXPECT_TRUE(saved->ok()) << saved->json();
  // The baseline is present this time, so the refusal comes from the profiles themselves: the
  // object has a version but no items.
  auto refused = shell_->invoke("save_profiles", R"({"profiles":{"version":1}})");
  ASSERT_TRUE(serve(refused));
  EXPECT_FALSE(refused->ok());
}

// The hook runs inside the save and starts a second thread that tries to lock the Store. If the
// save held the lock, that thread would have to wait and store_free would stay false.
TEST_F(DesktopFeaturesTest, ASaveWorksOnTheDiskOffTheMainThreadWithTheStoreFree) {
  std::string list;
  profiles::serialize_profiles(profiles::default_profiles(config::default_config()), list);
  ASSERT_TRUE(serve(shell_->invoke("load_settings")));
  const std::thread::id main = std::this_thread::get_id();
  // Atomic because the second thread sets it while the hook polls it. The two plain flags are
  // written in the hook and read after the call has been answered.
  std::atomic<bool> taken{false};
  bool store_free = false, off_main = false;
  std::thread other;
  during_save_ = [&] {
    off_main = std::this_thread::get_id() != main;
    // Another thread must get the Store while the disk is worked on.
    other = std::thread([&] {
      if (auto store = desktop::desktop_state(*shell_).lock()) taken = true;
    });
    // A bounded wait, so a save that does hold the Store ends in a failed check and not in a
    // deadlock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!taken && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    store_free = taken;
  };
  auto saved = shell_->invoke("save_profiles", R"({"profiles":)" + list + "}");
  const bool answered = serve(saved);
  // Joined before the first ASSERT, which may leave the test: destroying a thread that is still
  // joinable ends the whole process.
  if (other.joinable()) other.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(saved->ok()) << saved->json();
  EXPECT_TRUE(off_main);
  EXPECT_TRUE(store_free);
  // The list is written as profiles.json in the folder of profile_path_, which itself names
  // profile.json.
  EXPECT_TRUE(fs::exists(profile_path_.parent_path() / "profiles.json"));

  // The new baseline is the Store's: a second save of the same list passes the check against the disk.
  during_save_ = nullptr;
  auto again = shell_->invoke("save_profiles", R"({"profiles":)" + list + "}");
  ASSERT_TRUE(serve(again));
  EXPECT_TRUE(again->ok()) << again->json();
}

// A poisoned Store refuses the listing before it starts: no job, no notices.
TEST_F(DesktopFeaturesTest, ListServicesRefusesWithAPoisonedStoreAndSendsNothing) {
  std::vector<std::string> notices;
  desktop::install_action_sink(*shell_, [&notices](std::string action) { notices.push_back(std::move(action)); });
  auto listed = shell_->invoke("list_services");
  ASSERT_TRUE(serve(listed));
  // The listing job in this fixture always fails, so this also shows that a failed listing still
  // sends its finishing notice.
  EXPECT_EQ(notices, (std::vector<std::string>{"services-started", "services-finished"}));
  // Emptied so that the last check sees just what the refused call sent.
  notices.clear();
  desktop::desktop_state(*shell_).poison();
  auto refused = shell_->invoke("list_services");
  ASSERT_TRUE(serve(refused));
  EXPECT_EQ(refused->json(), R"({"field":null,"message":"poisoned lock: another task failed inside"})");
  EXPECT_TRUE(notices.empty());
}

// What a user meets after an edit and Control-S: every refusal says why, in Russian, and names the
// field the page marks.
TEST_F(DesktopFeaturesTest, RefusalsOfASaveSayWhyInRussianAndNameTheirField) {
  ASSERT_TRUE(serve(shell_->invoke("load_settings")));
  // Builds the arguments of a save with one profile; doubled braces stand for single ones in the
  // format string. The first argument lands inside the config object, the second after it, so a
  // non-empty second argument must begin with its own comma.
  const auto list = [](std::string_view config, std::string_view checks = "") {
    return fmt::format(R"({{"profiles":{{"version":1,"active":0,"items":[{{"name":"Основной","config":{{)"
                       R"("vpn_service":null,"vpn_hosts":[],"corporate_resources":[],{}}}{}}}]}}}})",
                       config, checks);
  };
  const std::string resolver = R"("dns_resolver":"1.1.1.1",)";
  std::string nine;
  // Gives r0.corp.ru to r8.corp.ru, nine addresses and so one above the limit of eight.
  for (int i = 0; i < 9; ++i) nine += fmt::format(R"({}"r{}.corp.ru")", i ? "," : "", i);
  const std::string timeout_message = "Время ожидания подключения: введите целое число от 30 до 300 секунд.";
  const struct {
    const char* name;
    std::string command;
    std::string args;
    // A text ending in a colon and a space is compared as a prefix; any other text must match
    // whole.
    std::string message;
    std::string field;
  } cases[] = {
      {"nine checks", "save_profiles", list(resolver + R"("connection_timeout_seconds":180)", R"(,"resource_checks":[)" + nine + "]"),
       "Профиль «Основной»: Для проверки доступности можно указать до 8 адресов", "checks.0"},
      {"a check of another scheme", "save_profiles",
       list(resolver + R"("connection_timeout_seconds":180)", R"(,"resource_checks":["https://a.corp.ru","ftp://files.corp.ru"])"),
       "Профиль «Основной»: Проверьте адрес «ftp://files.corp.ru». Укажите сайт HTTPS, адрес SSH или TCP с портом. "
       "Используйте имя хоста без пути.",
       "checks.1"},
      {"the timeout emptied", "save_profiles", list(resolver + R"("connection_timeout_seconds":"")"),
       "Профиль «Основной»: " + timeout_message, "timeout"},
      {"a fractional timeout", "save_profiles", list(resolver + R"("connection_timeout_seconds":30.5)"),
       "Профиль «Основной»: " + timeout_message, "timeout"},
      {"a negative timeout", "save_profiles", list(resolver + R"("connection_timeout_seconds":-40)"),
       "Профиль «Основной»: " + timeout_message, "timeout"},
      {"a resolver that is a name", "save_profiles",
       list(R"("dns_resolver":"dns.corp.ru","connection_timeout_seconds":180)"),
       "Профиль «Основной»: DNS для поиска VPN-серверов: введите IPv4-адрес, например 1.1.1.1.", "dns"},
      {"a resolver that is a number", "save_profiles", list(R"("dns_resolver":8,"connection_timeout_seconds":180)"),
       "Профиль «Основной»: DNS для поиска VPN-серверов: введите IPv4-адрес, например 1.1.1.1.", "dns"},
      {"a zone that is an address", "save_rules", R"({"zones":"corp.ru\nhttps://bad/","addresses":""})",
       "Зоны, строка 2: ", "zones"},
      {"a zone that is a network", "save_rules", R"({"zones":"10.0.0.0/8","addresses":""})", "Зоны, строка 1: ",
       "zones"},
      {"a zone with an empty label", "save_rules", R"({"zones":"\n\na..b","addresses":""})", "Зоны, строка 3: ",
       "zones"},
      {"a site with a path", "save_rules", R"({"zones":"corp.ru","addresses":"site.ru/path"})",
       "Адреса, строка 1: ", "addresses"},
  };
  for (const auto& c : cases) {
    auto call = shell_->invoke(c.command, c.args);
    ASSERT_TRUE(serve(call)) << c.name;
    ASSERT_FALSE(call->ok()) << c.name;
    Result<json::Value> answer = json::parse(call->json());
    ASSERT_TRUE(answer) << c.name << ": " << call->json();
    const std::string* message = answer->find("message")->as_string();
    ASSERT_NE(message, nullptr) << c.name;
    if (c.message.ends_with(": ")) {
      // The line's own reason follows, whatever the rule check says.
      EXPECT_TRUE(message->starts_with(c.message)) << c.name << ": " << *message;
      // Sizes are in bytes and a Cyrillic letter takes two in UTF-8, so the reason must be longer
      // than five such letters.
      EXPECT_GT(message->size(), c.message.size() + 10) << c.name << ": " << *message;
    } else {
      EXPECT_EQ(*message, c.message) << c.name;
    }
    // The JSON reader's own wording for a wrong type must not reach the user; the timeout and
    // resolver rows with wrong types would show it.
    EXPECT_EQ(message->find("invalid type"), std::string::npos) << c.name;
    const json::Value* field = answer->find("field");
    ASSERT_TRUE(field && field->as_string()) << c.name << ": " << call->json();
    EXPECT_EQ(*field->as_string(), c.field) << c.name;
  }
}

// Covers bad answers to an import panel first, then exports a profile and imports the same file
// again.
TEST_F(DesktopFeaturesTest, TheShellsFilePanelsAnswerThroughTheImportAndExportChecks) {
  fs::create_directories(mac_.path("/Users/anna"));
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
  // import has to refuse it without waiting.
  ASSERT_EQ(::mkfifo(mac_.path("/Users/anna/fifo.brivel").c_str(), 0600), 0);
  const struct {
    const char* name;
    Result<std::optional<std::string>> choice;
    std::string answer;
  } imports[] = {
      {"a FIFO", std::optional<std::string>(mac_.path("/Users/anna/fifo.brivel").string()),
       R"({"field":null,"message":"Не удалось прочитать файл профиля: Ожидался обычный файл /Users/anna/fifo.brivel"})"},
      {"a path longer than the Mac's", std::optional<std::string>("/" + std::string(1100, 'a')),
       R"({"field":null,"message":"Не удалось получить путь к файлу"})"},
      {"a panel that could not open", fail("Не удалось открыть файловый диалог"),
       R"({"field":null,"message":"Не удалось открыть файловый диалог"})"},
  };
  for (const auto& c : imports) {
    auto call = shell_->invoke("import_profile");
    ASSERT_TRUE(serve(call, c.choice)) << c.name;
    EXPECT_FALSE(call->ok()) << c.name;
    EXPECT_EQ(call->json(), c.answer) << c.name;
  }
  ASSERT_TRUE(panel_);
  EXPECT_EQ(panel_->kind, desktop::FilePanel::Kind::Open);
  EXPECT_EQ(panel_->title, "Импорт профиля");
  EXPECT_EQ(panel_->filter_name, "Профиль Brivel");
  EXPECT_EQ(panel_->extensions, (std::vector<std::string>{"brivel", "json"}));

  std::string profile;
  profiles::serialize_named_profile(profiles::default_profiles(config::default_config()).items[0], profile);
  const fs::path target = mac_.path("/Users/anna/Основной.brivel");
  auto exported = shell_->invoke("export_profile", R"({"profile":)" + profile + "}");
  ASSERT_TRUE(serve(exported, std::optional<std::string>(target.string())));
  // True means the file was written; a cancelled export answers false, as the command table shows.
  EXPECT_EQ(exported->json(), "true");
  EXPECT_EQ(panel_->kind, desktop::FilePanel::Kind::Save);
  EXPECT_EQ(panel_->title, "Экспорт профиля");
  EXPECT_EQ(panel_->proposed_name, "Основной.brivel");
  EXPECT_EQ(panel_->extensions, (std::vector<std::string>{"brivel"}));
  // The exported profile is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0600));

  auto imported = shell_->invoke("import_profile");
  ASSERT_TRUE(serve(imported, std::optional<std::string>(target.string())));
  EXPECT_TRUE(imported->ok()) << imported->json();
  // The round trip must give back exactly the text that was exported.
  EXPECT_EQ(imported->json(), profile);
}

// A panel opens in the Mac user's home and gives only paths on the Mac's disk; with no home it is an
// error, never the working folder.
TEST_F(DesktopFeaturesTest, ThePanelsReachOnlyTheMacsDisk) {
  std::string profile;
  profiles::serialize_named_profile(profiles::default_profiles(config::default_config()).items[0], profile);
  const std::string export_args = R"({"profile":)" + profile + "}";
  const std::string no_home =
      R"({"field":null,"message":"Не удалось открыть файловый диалог: домашняя папка пользователя на диске Mac не найдена"})";
  // Copied into a string because the pointer from getenv may not outlive the change to the
  // environment below.
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  fs::remove_all(own_home());
  // Each round lacks one half of a usable home: first HOME is set but the folder is gone, then the
  // folder exists but HOME is unset. Both must give the same error.
  for (const bool home_set : {true, false}) {
    if (!home_set) fs::create_directories(own_home());
    if (!home_set) unsetenv("HOME");
    auto call = shell_->invoke("import_profile");
    ASSERT_TRUE(serve(call, std::optional<std::string>(own_home() / "x.brivel")));
    EXPECT_EQ(call->json(), no_home) << "HOME set: " << home_set;
    // Nothing in this test has shown a panel yet, so an empty panel_ proves that the refusal came
    // first.
    EXPECT_FALSE(panel_) << "a panel was shown";
  }
  // The environment belongs to the whole process, so HOME is put back for the code that runs next.
  setenv("HOME", home.c_str(), 1);

  // mkdtemp writes the final name over the X characters, so it needs a modifiable string.
  std::string pattern = (fs::temp_directory_path() / "brivel-host-XXXXXX").string();
  const fs::path host = mkdtemp(pattern.data());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // import. Its content is a valid profile, which leaves its location as the reason for the
  // refusal.
  std::ofstream(host / "host.brivel") << profile;
  // The message repeats the path exactly as chosen, with any parent steps still in it.
  const auto outside = [](const fs::path& path) {
    return R"({"field":null,"message":"Файл )" + path.string() + R"( лежит вне диска Mac: выберите место на диске Mac"})";
  };
  const struct {
    const char* command;
    std::string args;
    fs::path choice;
  } refused[] = {
      {"import_profile", "", host / "host.brivel"},
      {"export_profile", export_args, host / "exported.brivel"},
      {"export_profile", export_args, mac_.root() / ".." / host.filename() / "climbed.brivel"},
  };
  // The last row starts with the simulated disk's root and then climbs out through its parent, so
  // comparing the beginning of the path would not be enough to refuse it.
  for (const auto& c : refused) {
    auto call = c.args.empty() ? shell_->invoke(c.command) : shell_->invoke(c.command, c.args);
    ASSERT_TRUE(serve(call, std::optional<std::string>(c.choice.string()))) << c.choice;
    EXPECT_EQ(call->json(), outside(c.choice)) << c.choice;
    ASSERT_TRUE(panel_);
    // Here the panel was shown and opened in the home folder; the refusal came after the choice.
    EXPECT_EQ(panel_->folder, own_home().string());
  }
  std::vector<fs::path> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(host)) left.push_back(entry.path());
  // The host folder still holds just its first file, so the refused exports left nothing there,
  // not even a partial file.
  EXPECT_EQ(left, std::vector<fs::path>{host / "host.brivel"});
  fs::remove_all(host);
}

}  // namespace
}  // namespace brivel::app
