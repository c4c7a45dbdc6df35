/*
 * Tests the login item logic against a simulated Mac whose bundle, macOS version and login-item
 * state are plain files under a temporary root. A test writes the state, calls StartAtLogin with a
 * chosen executable path, then compares the answer and often the state file, which reveals whether
 * the service was made to change anything. Most expectations are exact texts, because both the
 * page and the command line show them.
 */
#include "settings/commands/start_at_login.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/test_sysroot.h"

namespace brivel::desktop {
namespace {

namespace fs = std::filesystem;
using settings::AutostartStatus;

constexpr std::string_view kBundle = "/Applications/Brivel.app";
constexpr std::string_view kInstalledProgram = "/Applications/Brivel.app/Contents/MacOS/pathmere";

// A minimal property list in which only the identifier varies; the bundle check reads no other
// key.
std::string info_plist(std::string_view identifier) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleExecutable</key>\n\t<string>pathmere</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
         std::string(identifier) + "</string>\n</dict>\n</plist>\n";
}

class StartAtLoginTest : public testing::Test {
 public:
  // Sets up a bundle that passes every check. A test also calls it directly, to undo what an
  // earlier case changed.
  void SetUp() override {
    macos("14.6.1");
    write("/Applications/Brivel.app/Contents/Info.plist", info_plist("local.pathmere.app"));
    write(kInstalledProgram, "program");
  }

  // Takes a Mac path and places the file under the test's root, creating the folders on the way.
  void write(std::string_view mac_path, std::string_view text) {
    const fs::path path = mac_.path(mac_path);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read(std::string_view mac_path) {
    std::ifstream in(mac_.path(mac_path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Writes the file from which the major version is expected to be read: "14.6.1" passes the check
  // for 13, "12.7.4" does not.
  void macos(std::string_view version) {
    write("/System/Library/CoreServices/SystemVersion.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "\t<key>ProductName</key>\n\t<string>macOS</string>\n\t<key>ProductVersion</key>\n\t<string>" +
              std::string(version) + "</string>\n</dict>\n</plist>\n");
  }
  // The login-item service's state for our bundle, as the simulated Mac keeps it.
  void login_item(std::string_view entry) {
    // The folder may not exist yet. The file is rewritten whole, so each call leaves exactly one
    // entry and nothing from the case before.
    fs::create_directories(mac_.root() / ".sim");
    std::ofstream(mac_.root() / ".sim/login-items.json", std::ios::trunc)
        << R"({"local.pathmere.app": )" << entry << "}";
  }
  std::string login_item_file() {
    std::ifstream in(mac_.root() / ".sim/login-items.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Hands out the Mac path without the test's root; the code under test maps it with system_path
  // before reading Info.plist.
  StartAtLogin installed() {
    return StartAtLogin([]() -> Result<fs::path> { return fs::path(kInstalledProgram); });
  }

  platform::TestSysroot mac_;
};

// Checks both views of one raw status side by side. Values 4 and -1 lie just outside the known
// range and must give an unavailable status instead of a guess, and an entry with no status reads
// as Disabled.
TEST_F(StartAtLoginTest, EachStatusHasItsPageAndCommandLineForm) {
  const struct {
    std::string entry;
    AutostartStatus page;
    // Empty when the status is an error and has no printed form; the error's chain must then equal
    // the page's message.
    std::optional<std::string_view> line;
  } cases[] = {
      {R"({"status": 0})", {false, false, true, "Приложение запускается вручную."}, "Disabled"},
      {R"({"status": 1})", {true, false, true, "Brivel запустится при входе в macOS."}, "Enabled"},
      {R"({"status": 2})", {false, true, true, "Разрешите запуск Brivel в настройках входа macOS."}, "RequiresApproval"},
      {R"({"status": 3})", {false, false, true, "Включите автозапуск, чтобы зарегистрировать приложение."}, "NotFound"},
      {R"({"status": 4})", {false, false, false, "macOS вернула неизвестное состояние автозапуска."}, std::nullopt},
      {R"({"status": -1})", {false, false, false, "macOS вернула неизвестное состояние автозапуска."}, std::nullopt},
      {R"({})", {false, false, true, "Приложение запускается вручную."}, "Disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    login_item(c.entry);
    StartAtLogin start = installed();
    EXPECT_EQ(start.read_autostart_status(), c.page);
    Result<LoginItemStatus> status = start.read_login_item_status();
    if (c.line) {
      ASSERT_TRUE(status);
      EXPECT_EQ(debug_login_item_status(*status), *c.line);
    } else {
      EXPECT_EQ(status.error().chain(), c.page.message);
    }
  }
}

// Each row breaks one condition for offering start at login. The two expected texts differ only
// where a system error lies beneath: the status shows the whole chain, the command only its
// outermost sentence.
TEST_F(StartAtLoginTest, OnlyTheInstalledBundleOnMacOs13OrNewerIsOffered) {
  const struct {
    const char* name;
    std::function<void(StartAtLoginTest&)> arrange;
    // The running program's path as the Mac sees it; most rows keep the installed one and spoil
    // something around it.
    std::string program;
    std::string chain;
    std::string outermost;
  } cases[] = {
      {"macOS 12", [](StartAtLoginTest& t) { t.macos("12.7.4"); }, std::string(kInstalledProgram),
       "Автозапуск требует macOS 13 или новее.", "Автозапуск требует macOS 13 или новее."},
      {"no grandparent folder", [](StartAtLoginTest&) {}, "/pathmere", "Не найден пакет Brivel.app.",
       "Не найден пакет Brivel.app."},
      {"no Info.plist", [](StartAtLoginTest& t) { fs::remove(t.mac_.path("/Applications/Brivel.app/Contents/Info.plist")); },
       std::string(kInstalledProgram),
       "Запустите Brivel из установленного приложения Brivel.app.: No such file or directory (os error 2)",
       "Запустите Brivel из установленного приложения Brivel.app."},
      {"a run from the build tree", [](StartAtLoginTest&) {}, "/Users/anna/build/src/app/brivel",
       "Запустите Brivel из установленного приложения Brivel.app.: No such file or directory (os error 2)",
       "Запустите Brivel из установленного приложения Brivel.app."},
      {"another application", [](StartAtLoginTest& t) {
         t.write("/Applications/Brivel.app/Contents/Info.plist", info_plist("org.amnezia.AmneziaVPN"));
       },
       std::string(kInstalledProgram), "Автозапуск доступен только в приложении Brivel.app.",
       "Автозапуск доступен только в приложении Brivel.app."},
      {"an identifier in another case", [](StartAtLoginTest& t) {
         // Differs from the real identifier only in capitals, which shows that the comparison is
         // exact.
         t.write("/Applications/Brivel.app/Contents/Info.plist", info_plist("Local.Pathmere.App"));
       },
       std::string(kInstalledProgram), "Автозапуск доступен только в приложении Brivel.app.",
       "Автозапуск доступен только в приложении Brivel.app."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores version, property list and program, since the rows share one root. Without it the
    // first row's macOS 12 would make every later row fail for the wrong reason.
    SetUp();
    c.arrange(*this);
    // The item is enabled, so "not enabled" in the answer can only come from the failed check, and
    // the request to switch off would have something to do.
    login_item(R"({"status": 1})");
    StartAtLogin start([&]() -> Result<fs::path> { return fs::path(c.program); });
    EXPECT_EQ(start.read_autostart_status(), (AutostartStatus{false, false, false, c.chain}));
    EXPECT_EQ(start.read_login_item_status().error().chain(), c.chain);
    EXPECT_EQ(start.handle_set_autostart(false).error(), (settings::CommandError{c.outermost, std::nullopt}));
    // The state file must be the same byte for byte: a refused request does not reach the login
    // item.
    EXPECT_EQ(login_item_file(), R"({"local.pathmere.app": {"status": 1}})");
  }
  // Not a property list at all: the reader's reason follows the context.
  SetUp();
  write("/Applications/Brivel.app/Contents/Info.plist", "not a plist");
  // Only the beginning is compared, because the parser's own wording after the colon is not pinned
  // here.
  const std::string message = installed().read_autostart_status().message;
  EXPECT_TRUE(message.starts_with("Запустите Brivel из установленного приложения Brivel.app.: ")) << message;
}

// An empty path means two different things: reading the status succeeds with NotFound, while a
// change is refused because there is no installed application to register.
TEST_F(StartAtLoginTest, AProgramOutsideTheMacFindsNoLoginItemAndChangesNone) {
  login_item(R"({"status": 1})");
  StartAtLogin start([]() -> Result<fs::path> { return fs::path(); });
  Result<LoginItemStatus> status = start.read_login_item_status();
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_EQ(debug_login_item_status(*status), "NotFound");
  // The item is stored as enabled, so this request does not end early as "already off"; it fails
  // at the check for the installed application.
  EXPECT_EQ(start.handle_set_autostart(false).error(),
            (settings::CommandError{"Запустите Brivel из установленного приложения Brivel.app.", std::nullopt}));
  EXPECT_EQ(login_item_file(), R"({"local.pathmere.app": {"status": 1}})");
}

// "refusal" makes the simulated service reject a change and "unconfirmed" makes it accept one
// without effect. A refusal that stays hidden therefore proves that the service was not asked. For
// example, status 3 with switching off counts as already off, so NotFound comes back at once.
// Status 9 stops at the first reading, before any change.
TEST_F(StartAtLoginTest, AChangeCallsTheServiceOnlyWhenNeededAndIsConfirmedAfterwards) {
  const struct {
    std::string entry;
    bool enable;
    std::string outcome;  // the status printed, or the error
    // The raw number left in the service, which shows whether the change took place and not just
    // what was reported.
    long status_after;
  } cases[] = {
      {R"({"status": 0})", true, "Enabled", 1},
      {R"({"status": 3})", true, "Enabled", 1},
      {R"({"status": 0, "approval_required": true})", true, "RequiresApproval", 2},
      // Already registered or already off: nothing is called, so the refusal never shows.
      {R"({"status": 2, "refusal": "Operation not permitted."})", true, "RequiresApproval", 2},
      {R"({"status": 1, "refusal": "Operation not permitted."})", true, "Enabled", 1},
      {R"({"status": 3, "refusal": "Operation not permitted."})", false, "NotFound", 3},
      {R"({"status": 0, "refusal": "Operation not permitted."})", false, "Disabled", 0},
      {R"({"status": 1})", false, "Disabled", 0},
      {R"({"status": 2})", false, "Disabled", 0},
      {R"({"status": 0, "refusal": "Operation not permitted."})", true,
       "Не удалось включить автозапуск: Operation not permitted.", 0},
      {R"({"status": 1, "refusal": "Operation not permitted."})", false,
       "Не удалось выключить автозапуск: Operation not permitted.", 1},
      {R"({"status": 3, "unconfirmed": true})", true, "macOS не подтвердила изменение автозапуска. Повторите попытку.", 3},
      {R"({"status": 2, "unconfirmed": true})", false, "macOS не подтвердила изменение автозапуска. Повторите попытку.", 2},
      {R"({"status": 9})", true, "macOS вернула неизвестное состояние автозапуска.", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + (c.enable ? " on" : " off"));
    login_item(c.entry);
    StartAtLogin start = installed();
    Result<LoginItemStatus> status = start.set_autostart_enabled(c.enable);
    // Folds success and failure into one string, so a single column of the table can hold either.
    EXPECT_EQ(status ? std::string(debug_login_item_status(*status)) : status.error().chain(), c.outcome);
    // Asks through a newly obtained service, so the number comes from the stored state and not
    // from the answer above.
    Result<std::unique_ptr<platform::LoginItemService>> service = start.main_app_service();
    ASSERT_TRUE(service);
    EXPECT_EQ((*service)->status(), c.status_after);
  }
}

TEST_F(StartAtLoginTest, ThePageGetsAFreshStatusAfterAChange) {
  login_item(R"({"status": 0, "approval_required": true})");
  StartAtLogin start = installed();
  // Registering succeeds but leaves the item waiting for approval, so the reply to "switch on"
  // says enabled false and approval true.
  EXPECT_EQ(start.handle_set_autostart(true),
            R"({"enabled":false,"approval":true,"available":true,)"
            R"("message":"Разрешите запуск Brivel в настройках входа macOS."})");
  login_item(R"({"status": 1, "refusal": "Operation not permitted."})");
  // The system's reason is visible here although a command error keeps only the outermost
  // sentence, because set_autostart_enabled writes the reason into that sentence.
  EXPECT_EQ(start.handle_set_autostart(false).error(),
            (settings::CommandError{"Не удалось выключить автозапуск: Operation not permitted.", std::nullopt}));
}

// The call returns nothing, so the count kept in the simulated service's file is the evidence: two
// calls must give 2, which also shows that the second is not skipped.
TEST_F(StartAtLoginTest, TheLoginItemsPaneIsOpenedThroughTheService) {
  login_item(R"({"status": 2})");
  StartAtLogin start = installed();
  start.open_login_items_settings();
  start.open_login_items_settings();
  EXPECT_NE(login_item_file().find(R"("settings_opened": 2)"), std::string::npos) << login_item_file();
}

}  // namespace
}  // namespace brivel::desktop
