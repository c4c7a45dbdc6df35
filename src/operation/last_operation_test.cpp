/*
 * Checks how operation reports are saved and read back, and the order in which loading falls back:
 * a report the caller passes in, then the JSON report file, then the plain text file, then none.
 * The fixture sets up the data folder under the home from the current user's record, and the tests
 * inspect or damage the files there directly. Failed saves must pass on the system's own error.
 * The last test covers the conversion of plain texts into titled reports.
 */
#include "operation/last_operation.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "operation/operation_reports.h"
#include "platform/test_sysroot.h"
#include "platform/user_database.h"

namespace brivel::operation {
namespace {

namespace fs = std::filesystem;
using settings::OperationReport;
using settings::Outcome;

// A home folder of its own with the data folder in it, as the application's first start leaves it.
class LastOperationTest : public ::testing::Test {
 protected:
  // HOME is pointed away from the folder the tests use, so code that took its path from HOME would
  // miss the files. mac_ is a member and so is already built when find_user runs.
  void SetUp() override {
    setenv("HOME", "/nonexistent", 1);
    home_ = platform::find_user(getuid()).value().home;
    folder_ = home_ / "Library/Application Support/Pathmere";
    fs::create_directories(folder_);
  }

  // A missing file gives an empty string just as an empty one does, so absence has to be checked
  // with fs::exists.
  std::string content_of(std::string_view name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void write_file(std::string_view name, std::string_view text) const {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }

  platform::TestSysroot mac_;
  fs::path home_;
  fs::path folder_;
};

TEST_F(LastOperationTest, SavedReportComesBackAfterARestart) {
  const OperationReport report =
      new_operation_report("Brivel включена", "Проверки сети возобновлены.", "вывод\nслужбы", Outcome::Success);
  ASSERT_TRUE(save_last_operation(report));
  EXPECT_EQ(content_of(kLastOperationFile), settings::serialize_operation_report_pretty(report));
  EXPECT_EQ(content_of(kLastOperationTextFile), "вывод\nслужбы");
  EXPECT_FALSE(fs::exists(folder_ / kPendingLastOperationFile));
  EXPECT_EQ(load_last_operation(std::nullopt), report);

  // A report the caller already holds wins over the saved one, even while it is still Running.
  const OperationReport known = new_operation_report("Новый", "", "", Outcome::Running);
  EXPECT_EQ(load_last_operation(known), known);
}

TEST_F(LastOperationTest, SaveWithoutTheDataFolderFailsWithTheSystemsError) {
  // Saving must not create the folder itself; the caller gets ENOENT.
  fs::remove_all(folder_);
  Result<void> saved = save_last_operation(new_operation_report("t", "b", "d", Outcome::Error));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().os_error(), ENOENT);
}

// Opening a pipe for writing waits until a reader appears, unless the open is non-blocking; then
// it fails at once with ENXIO. That code therefore shows that the save cannot hang on either file.
TEST_F(LastOperationTest, APipeInPlaceOfAReportFileFailsWithoutBlocking) {
  for (std::string_view name : {kPendingLastOperationFile, kLastOperationTextFile}) {
    // The pipe of the first round has to go, or the second would stop at it before reaching the
    // text file.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ASSERT_EQ(mkfifo((folder_ / name).c_str(), 0600), 0);
    Result<void> saved = save_last_operation(new_operation_report("t", "b", "d", Outcome::Error));
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error().os_error(), ENXIO) << name << ": " << saved.error().chain();
  }
}

TEST_F(LastOperationTest, UnreadableReportFallsBackToTheTextFile) {
  write_file(kLastOperationTextFile, "AnyConnect отключён. Маршруты сняты.");
  // Trailing text, an outcome in the wrong case, a repeated key, a missing outcome and a cut-off
  // object: one such fault discards the whole report, not just the field.
  const std::string broken[] = {
      "{\"title\":\"t\",\"body\":\"b\",\"details\":\"d\",\"outcome\":\"Success\"} x",
      "{\"title\":\"t\",\"body\":\"b\",\"details\":\"d\",\"outcome\":\"success\"}",
      "{\"title\":\"t\",\"title\":\"t\",\"body\":\"b\",\"details\":\"d\",\"outcome\":\"Success\"}",
      "{\"title\":\"t\",\"body\":\"b\",\"details\":\"d\"}",
      "{\"title\":",
  };
  for (const std::string& json : broken) {
    write_file(kLastOperationFile, json);
    std::optional<OperationReport> loaded = load_last_operation(std::nullopt);
    ASSERT_TRUE(loaded) << json;
    EXPECT_EQ(loaded->title, "Предыдущая операция: AnyConnect отключён") << json;
  }
  EXPECT_EQ(content_of(kLastOperationTextFile), "AnyConnect отключён. Маршруты сняты.") << "nothing written back";

  // A trailing line ending is accepted, unlike the trailing "x" above. The title "t" also shows
  // that a readable JSON file wins while the text file is still there.
  write_file(kLastOperationFile, "{\"title\":\"t\",\"body\":\"b\",\"details\":\"d\",\"outcome\":\"Success\"}\r\n");
  EXPECT_EQ(load_last_operation(std::nullopt)->title, "t");
}

TEST_F(LastOperationTest, NothingReadableMeansNoReport) {
  EXPECT_EQ(load_last_operation(std::nullopt), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8, and such a text file counts as unreadable instead of
  // being shown with replacement characters.
  write_file(kLastOperationTextFile, "Операция \xff");
  EXPECT_EQ(load_last_operation(std::nullopt), std::nullopt);
  unsetenv("HOME");
  EXPECT_EQ(load_last_operation(std::nullopt), std::nullopt);
}

TEST(LegacyOperationReport, ConvertsEarlierVersionsTexts) {
  // Near-identical texts show what decides: the joint-mode verdict is a success with
  // BRIVEL_INTERNET_VERIFIED and a warning without it, and "AnyConnect отключён." is a success
  // while the bare "AnyConnect" gets the general error.
  const struct {
    std::string_view text;
    std::string_view title;
    Outcome outcome;
    std::string_view body;
  } cases[] = {
      {"AnyConnect отключён.\nМаршруты сняты.", "Предыдущая операция: AnyConnect отключён", Outcome::Success,
       "Сохранённый результат предыдущей версии Brivel."},
      {"AnyConnect отключён.", "Предыдущая операция: AnyConnect отключён", Outcome::Success,
       "Сохранённый результат предыдущей версии Brivel."},
      {"Операция отменена", "Операция отменена", Outcome::Cancelled,
       "Текущая работа остановлена. Результат сброса указан в подробностях."},
      // Long enough and led by the old joint-mode verdict: read as that switch's output.
      {"Совместный режим проверен.\nBRIVEL_INTERNET_VERIFIED", "Amnezia + AnyConnect подключены",
       Outcome::Success,
       "Публичный HTTPS через Amnezia проверен. Cisco подключён; DNS и маршруты рабочих ресурсов проверены."},
      {"Совместный режим проверен", "Доступ в интернет не подтверждён", Outcome::Warning,
       "Настройка VPN завершилась без подтверждения публичного HTTPS через Amnezia. Проверьте подключение; "
       "стандартный режим доступен в меню."},
      {"Нет DNS", "Не удалось проверить DNS", Outcome::Error,
       "Проверьте DNS в профиле и подключение к сети. Имя сервера и причина ошибки доступны по нажатию."},
      {"AnyConnect", "Не удалось переключить VPN", Outcome::Error,
       "Откройте подробности нажатием на уведомление или через меню Brivel."},
      {"Cisco ещё отключается, повторите позже", "Cisco ещё отключается", Outcome::Warning,
       "Повторите совместный режим после завершения отключения в клиенте Cisco."},
  };
  for (const auto& c : cases) {
    const OperationReport report = legacy_operation_report(c.text);
    EXPECT_EQ(report.title, c.title) << c.text;
    EXPECT_EQ(report.outcome, c.outcome) << c.text;
    EXPECT_EQ(report.body, c.body) << c.text;
  }
  // The final line feed is trimmed from the details; the inner one stays.
  EXPECT_EQ(legacy_operation_report("AnyConnect отключён.\nМаршруты сняты.\n").details,
            "AnyConnect отключён.\nМаршруты сняты.");
}

}  // namespace
}  // namespace brivel::operation
