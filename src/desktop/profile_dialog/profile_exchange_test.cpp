/*
 * Drives export and import through scripted panels against real files under a simulated Mac root.
 * Each test queues the panel's answer with script(), calls the handler, then compares the reply or
 * error, the recorded panel requests and what is left on disk. One script() call serves one panel,
 * so a test that exports and then imports has to queue twice. Expected messages are compared whole
 * wherever their text is fixed, which makes these tests sensitive to wording and to the order of
 * the checks.
 */
#include "desktop/profile_dialog/profile_exchange.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "desktop/profile_dialog/scripted_panels.h"
#include "platform/test_sysroot.h"

namespace brivel::desktop {
namespace {

namespace fs = std::filesystem;
using settings::CommandError;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing parent folders and replaces earlier contents, so a case can call it without
// preparing the path.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

json::Value value(std::string_view text) { return json::parse(text).value(); }

// Gives the path the optional type that a PanelOutcome holds; a cancel is scripted as the same
// type left empty.
std::optional<fs::path> chosen(const fs::path& path) { return path; }

// Gives each test its own simulated root and its own queue of panel answers. Paths from file() are
// host paths inside that root, and file("") stands for the Documents folder itself, which SetUp
// creates because a test may look into it before writing anything.
class ProfileExchangeTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(file("")); }
  fs::path file(std::string_view name) const { return mac_.path("/Users/anna/Documents") / name; }

  std::expected<std::string, CommandError> export_profile(std::string_view profile) {
    return handle_export_profile(value(profile), panels_.run_on_main(), panels_);
  }
  std::expected<std::string, CommandError> import_profile() {
    return handle_import_profile(panels_.run_on_main(), panels_);
  }

  platform::TestSysroot mac_;
  ScriptedPanels panels_;
};

// The input is deliberately untidy: spaces around the name, resolver and check, and two hosts that
// differ only in case. The file must hold the tidied form, with one host left, and importing it
// must give that form back rather than the text first sent.
TEST_F(ProfileExchangeTest, AnExportedProfileImportsBackAsItWasSaved) {
  panels_.script(chosen(file("Офис.brivel")));
  auto exported = export_profile(
      R"({"name":"  Офис / Москва ","config":{"vpn_service":"Corp VPN","vpn_hosts":["VPN.corp.example","vpn.corp.example"],)"
      R"("corporate_resources":["wiki.corp.example"],"dns_resolver":" 9.9.9.9 ","connection_timeout_seconds":120},)"
      R"("resource_checks":[" https://wiki.corp.example "]})");
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(*exported, "true");
  ASSERT_EQ(panels_.requests.size(), 1u);
  EXPECT_EQ(panels_.requests[0].kind, PanelKind::Export);
  // Only the proposed file name loses the slash, which becomes "-"; the profile's own name keeps
  // it in the file and in the reply. The scripted answer is a different file name, so the handler
  // must write to the chosen path and not to the proposed one.
  EXPECT_EQ(panels_.requests[0].proposed_name, "Офис - Москва.brivel");

  const std::string normalized =
      R"({"name":"Офис / Москва","config":{"vpn_service":"Corp VPN","vpn_hosts":["vpn.corp.example"],)"
      R"("corporate_resources":["wiki.corp.example"],"dns_resolver":"9.9.9.9","connection_timeout_seconds":120},)"
      R"("resource_checks":["https://wiki.corp.example"]})";
  EXPECT_EQ(read(file("Офис.brivel")), R"({
  "version": 1,
  "active": 0,
  "items": [
    {
      "name": "Офис / Москва",
      "config": {
        "vpn_service": "Corp VPN",
        "vpn_hosts": [
          "vpn.corp.example"
        ],
        "corporate_resources": [
          "wiki.corp.example"
        ],
        "dns_resolver": "9.9.9.9",
        "connection_timeout_seconds": 120
      },
      "resource_checks": [
        "https://wiki.corp.example"
      ]
    }
  ]
})");
  struct stat info {};
  ASSERT_EQ(::stat(file("Офис.brivel").c_str(), &info), 0);
  // The mask drops the file-type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  panels_.script(chosen(file("Офис.brivel")));
  auto imported = import_profile();
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(*imported, normalized);
  EXPECT_EQ(panels_.requests.back().kind, PanelKind::Import);
}

// A cancel is a successful reply, "false" for export and "null" for import, while a panel that
// could not open is an error with no field. The existing file must come through all three calls
// unchanged.
TEST_F(ProfileExchangeTest, CancellingAPanelAnswersWithoutAnError) {
  write(file("old.brivel"), "old");
  panels_.script(std::optional<fs::path>());
  EXPECT_EQ(export_profile(R"({"name":"a","config":{"vpn_hosts":[],"corporate_resources":[],)"
                           R"("dns_resolver":"1.1.1.1","connection_timeout_seconds":180}})"),
            "false");
  panels_.script(std::optional<fs::path>());
  EXPECT_EQ(import_profile(), "null");
  panels_.script(fail("Не удалось открыть файловый диалог"));
  EXPECT_EQ(import_profile().error(), (CommandError{"Не удалось открыть файловый диалог", std::nullopt}));
  EXPECT_EQ(read(file("old.brivel")), "old");
}

// Covers both stages that can refuse a profile before the panel: one case has a malformed host,
// the other has nine checks where eight are allowed. No outcome is scripted, as no panel may be
// shown.
TEST_F(ProfileExchangeTest, AnExportThatFailsItsChecksOpensNoPanel) {
  const std::string nine = R"(["a1.corp.example","a2.corp.example","a3.corp.example","a4.corp.example",)"
                           R"("a5.corp.example","a6.corp.example","a7.corp.example","a8.corp.example","a9.corp.example"])";
  // An empty message means that only the field and the profile-name prefix are compared, leaving
  // the rest of the wording open.
  const struct {
    std::string profile;
    CommandError error;
  } cases[] = {
      {R"({"name":"Офис","config":{"vpn_hosts":["bad host"],"corporate_resources":[],"dns_resolver":"1.1.1.1",)"
       R"("connection_timeout_seconds":180}})",
       {"", "hosts.0"}},
      {R"({"name":"Офис","config":{"vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1",)"
       R"("connection_timeout_seconds":180},"resource_checks":)" +
           nine + "}",
       {"Профиль «Офис»: Для проверки доступности можно указать до 8 адресов", "checks.0"}},
  };
  for (const auto& c : cases) {
    auto exported = export_profile(c.profile);
    ASSERT_FALSE(exported) << c.profile;
    EXPECT_EQ(exported.error().field, c.error.field);
    EXPECT_TRUE(exported.error().message.starts_with("Профиль «Офис»: ")) << exported.error().message;
    if (!c.error.message.empty()) {
      EXPECT_EQ(exported.error().message, c.error.message);
    }
  }
  EXPECT_TRUE(panels_.requests.empty());
}

// A folder stands at the chosen path, so the write has to fail. The folder must survive, and no
// file starting with ".tmp" may be left beside it.
TEST_F(ProfileExchangeTest, AFileThatCannotBeWrittenIsReportedAndTheOldOneKept) {
  fs::create_directories(file("folder.brivel"));
  panels_.script(chosen(file("folder.brivel")));
  auto exported = export_profile(R"({"name":"a","config":{"vpn_hosts":[],"corporate_resources":[],)"
                                 R"("dns_resolver":"1.1.1.1","connection_timeout_seconds":180}})");
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message, "Не удалось записать файл профиля: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file("folder.brivel")));
  // A default-constructed directory_iterator is the end iterator, so this requires at least one
  // entry; without one the loop below would check nothing and still pass.
  EXPECT_EQ(fs::directory_iterator(file("")) == fs::directory_iterator(), false);
  for (const auto& entry : fs::directory_iterator(file(""))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(ProfileExchangeTest, AnImportOfAnythingButOneExportedProfileIsRefusedWithTheWholeReason) {
  // The length of this text matters to the extra-key case, whose expected column counts bytes: 33
  // before the item, 128 in it with two for each Cyrillic letter, 2 for "]," and 7 for the quoted
  // key give 170. Editing the item or its name moves that number.
  const std::string one_item = R"({"name":"Офис","config":{"vpn_hosts":[],"corporate_resources":[],)"
                               R"("dns_resolver":"1.1.1.1","connection_timeout_seconds":180}})";
  const fs::path path = file("p.brivel");
  // Messages name the file as the Mac does, never by the simulated Mac's host folder.
  const std::string shown = "/Users/anna/Documents/p.brivel";
  // Each case builds what lies at the path, then gives the expected message; an empty one means
  // that only the prefix is compared. The size case writes 1,048,577 bytes, one more than 1 MiB.
  // Error 40 in the symbolic-link case is the Linux number for that failure.
  const struct {
    const char* name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"over 1 MiB", [&] { write(path, std::string(1'048'577, ' ')); },
       "Не удалось прочитать файл профиля: Файл " + shown + " слишком большой"},
      {"a symbolic link",
       [&] {
         // The link's target is a valid export, so the link itself is the only possible reason for
         // the refusal.
         write(file("real.brivel"), R"({"version":1,"active":0,"items":[)" + one_item + "]}");
         fs::create_symlink(file("real.brivel"), path);
       },
       "Не удалось прочитать файл профиля: Too many levels of symbolic links (os error 40)"},
      {"a folder", [&] { fs::create_directories(path); },
       "Не удалось прочитать файл профиля: Ожидался обычный файл " + shown},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "Не удалось прочитать файл профиля: Ожидался обычный файл " + shown},
      {"missing", [] {}, "Не удалось прочитать файл профиля: No such file or directory (os error 2)"},
      {"an extra key", [&] { write(path, R"({"version":1,"active":0,"items":[)" + one_item + R"(],"extra":1})"); },
       "Выберите файл профиля, экспортированный из Brivel: unknown field `extra`, expected one of `version`, "
       "`active`, `items` at line 1 column 170"},
      {"not UTF-8", [&] { write(path, "{\"version\":1,\"active\":0,\"items\":[\"\xff\"]}"); }, ""},
      {"another version", [&] { write(path, R"({"version":2,"active":0,"items":[)" + one_item + "]}"); },
       "Версия файла профиля 2 не поддерживается"},
      {"two items",
       [&] { write(path, R"({"version":1,"active":0,"items":[)" + one_item + "," + one_item + "]}"); },
       "В файле должен быть один профиль. Экспортируйте нужный профиль в Brivel"},
      {"no item", [&] { write(path, R"({"version":1,"active":0,"items":[]})"); },
       "В файле должен быть один профиль. Экспортируйте нужный профиль в Brivel"},
      {"a profile that fails its checks",
       [&] {
         // Well-formed and of the right version, with a timeout of 5 against a minimum of 30, so
         // it passes every earlier check and fails only in validation.
         write(path, R"({"version":1,"active":0,"items":[{"name":"Офис","config":{"vpn_hosts":[],)"
                     R"("corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":5}}]})");
       },
       "Профиль «Офис»: Таймаут подключения должен быть от 30 до 300 секунд"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, be it a file, link, folder or FIFO. The missing-file
    // case creates nothing and depends on this.
    fs::remove_all(file(""));
    fs::create_directories(file(""));
    c.make();
    panels_.script(chosen(path));
    auto imported = import_profile();
    ASSERT_FALSE(imported);
    // None of these refusals points at a form field, not even the one for the timeout.
    EXPECT_EQ(imported.error().field, std::nullopt);
    if (c.message.empty()) {
      EXPECT_TRUE(imported.error().message.starts_with("Выберите файл профиля, экспортированный из Brivel: "))
          << imported.error().message;
    } else {
      EXPECT_EQ(imported.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace brivel::desktop
