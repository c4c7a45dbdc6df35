/*
 * Packs small archives in memory, unpacks them into a temporary folder and checks both the files
 * on disk and the exact error texts. Most refusals are tested by adding a single bad entry to a
 * valid bundle, so the failure can be put down to that entry. The link and extension rules are
 * also tested directly, as tables of input and expected answer.
 */
#include "updates/bundle_archive.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "updates/update_test_support.h"

namespace brivel::updates {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

class BundleArchiveTest : public ::testing::Test {
 protected:
  // Opens the stage and unpacks under the name "bundle". create_directory accepts a folder that
  // already exists, so a test that unpacks more than once has to remove the stage in between to
  // start empty.
  Result<void> unpack(const std::vector<ArchiveEntry>& entries, ArchiveLimits limits = {}) {
    fs::create_directory(dir_.path() / "stage");
    Result<platform::StagingTree> tree = platform::StagingTree::open(dir_.path() / "stage");
    if (!tree) return fail(tree.error());
    return unpack_bundle_archive(testing::make_archive(entries), *tree, "bundle", limits);
  }
  // The archive's "Brivel.app" is left out of these paths because its contents land directly in
  // "bundle".
  fs::path staged(std::string_view name) const { return dir_.path() / "stage/bundle" / name; }

  testing::TempFolder dir_;
};

TEST_F(BundleArchiveTest, UnpacksTheBundleWithItsLinksAndSafeModes) {
  std::vector<ArchiveEntry> entries = testing::bundle_entries("new program");
  // Carries set-user-id, set-group-id and write access for everyone; only 0755 may be left after
  // unpacking.
  entries.push_back({"Brivel.app/Contents/Resources/setuid", Kind::File, "s", 06777});
  ASSERT_TRUE(unpack(entries));
  std::ifstream program(staged("Contents/MacOS/pathmere"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(program), {}), "new program");
  EXPECT_EQ(fs::status(staged("Contents/MacOS/pathmere")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(staged("Contents/Resources/setuid")).permissions(), fs::perms(0755));
  // read_symlink gives the link's stored text, which must arrive unchanged.
  EXPECT_EQ(fs::read_symlink(staged("Contents/Frameworks/Kit.framework/Kit")), "Versions/Current/Kit");
  // is_regular_file follows links, so this passes only if the whole path behind the link resolves
  // to a real file inside the unpacked bundle.
  EXPECT_TRUE(fs::is_regular_file(staged("Contents/Frameworks/Kit.framework/Kit")));
}

TEST_F(BundleArchiveTest, RefusesEntriesThatLeaveTheBundleOrAreNotPlainFiles) {
  // The expected text is the full error chain. Most cases are refused by the checks on name, link
  // or type; the last one passes those and fails in the staging tree, because its parent path runs
  // through a link that the same archive unpacked earlier. The name with a bad byte is expected
  // with U+FFFD in its place.
  const struct { const char* name; ArchiveEntry entry; std::string error; } cases[] = {
      {"dot-dot", {"Brivel.app/../x", Kind::File, "x"}, "Архив обновления содержит недопустимый путь Brivel.app/../x"},
      {"leading dot-dot", {"../x", Kind::File, "x"}, "Архив обновления содержит недопустимый путь ../x"},
      {"absolute", {"/tmp/brivel-x", Kind::File, "x"}, "Архив обновления содержит недопустимый путь /tmp/brivel-x"},
      {"absolute link", {"Brivel.app/Contents/l", Kind::Link, "/etc/passwd"},
       "Архив обновления содержит ссылку за пределы приложения Brivel.app/Contents/l"},
      {"climbing link", {"Brivel.app/Contents/l", Kind::Link, "../../x"},
       "Архив обновления содержит ссылку за пределы приложения Brivel.app/Contents/l"},
      {"link climbing after a step", {"Brivel.app/Contents/l", Kind::Link, "MacOS/../.."},
       "Архив обновления содержит ссылку за пределы приложения Brivel.app/Contents/l"},
      {"hard link", {"Brivel.app/Contents/h", Kind::HardLink, "Brivel.app/Contents/Info.plist"},
       "Архив обновления содержит жёсткую ссылку Brivel.app/Contents/h"},
      {"pipe", {"Brivel.app/Contents/p", Kind::Fifo, ""}, "Архив обновления содержит недопустимый тип файла Brivel.app/Contents/p"},
      {"second top folder", {"Other.app/x", Kind::File, "x"}, "Архив обновления должен содержать одну папку .app"},
      {"not UTF-8", {"Brivel.app/\xff", Kind::File, "x"}, "Архив обновления содержит недопустимый путь Brivel.app/\xEF\xBF\xBD"},
      {"write through an unpacked link", {"Brivel.app/Contents/Frameworks/Kit.framework/Versions/Current/evil", Kind::File, "x"},
       "Не удалось распаковать Brivel.app/Contents/Frameworks/Kit.framework/Versions/Current/evil: Not a directory "
       "(os error 20)"},
  };
  for (const auto& c : cases) {
    std::vector<ArchiveEntry> entries = testing::bundle_entries("p");
    // Added last, so the valid entries have already been unpacked when the bad one is reached.
    entries.push_back(c.entry);
    Result<void> unpacked = unpack(entries);
    ASSERT_FALSE(unpacked) << c.name;
    EXPECT_EQ(unpacked.error().chain(), c.error) << c.name;
    // Files stay behind after a failure, so the stage is cleared for the next case.
    fs::remove_all(dir_.path() / "stage");
  }
  // The absolute name in the table must not have been created at its literal place either.
  EXPECT_FALSE(fs::exists("/tmp/brivel-x"));
  // Here the very first entry is wrong: "Brivel" has no .app extension, so no top folder is
  // accepted.
  EXPECT_EQ(unpack({{"Brivel/x", Kind::File, "x"}}).error().display(), "Архив обновления должен содержать одну папку .app");
  fs::remove_all(dir_.path() / "stage");
  // The first entry brings the count to 1, which is allowed; the second makes it 2 and is refused
  // before its file is written.
  EXPECT_EQ(unpack({{"Brivel.app/a", Kind::File, "x"}, {"Brivel.app/b", Kind::File, "x"}}, {.max_entries = 1}).error().display(),
            "В архиве обновления слишком много файлов");
}

// Read as plain text, "d1/d2/l/../.." ends at "d1" and looks harmless. Once "l" is followed as a
// link, the two steps up start somewhere else, which is why the table expects a refusal.
TEST(BundleArchive, ChainedLinksCannotClimbOut) {
  // "d1/d2/l" -> "../../t" stays inside alone; a later "m" -> "d1/d2/l/../.." would climb out
  // through it, so a ".." after a step down is refused outright.
  const struct { std::string_view target; std::size_t depth; bool ok; } cases[] = {
      {"../../t", 2, true}, {"../../t", 1, false}, {"d1/d2/l/../..", 0, false}, {"A", 0, true},
      {"./A", 0, true},     {"..", 0, false},      {"", 3, false},             {"/A", 3, false},
      {"Versions/Current/Kit", 2, true}};
  for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.target, c.depth), c.ok) << c.target << " at " << c.depth;
}

// Covers the edges of the last-dot rule: "a.b.app" counts, ".app" is a name with only a leading
// dot, "Brivel." has an empty extension, and a different case does not match.
TEST(BundleArchive, KnowsTheAppExtension) {
  const struct { std::string_view name; bool ok; } cases[] = {
      {"Brivel.app", true}, {"a.b.app", true}, {".app", false}, {"app", false}, {"..", false},
      {"Brivel.apps", false}, {"Brivel.App", false}, {"Brivel.", false}};
  for (const auto& c : cases) EXPECT_EQ(has_app_extension(c.name), c.ok) << c.name;
}

TEST(BundleArchive, RefusesADamagedArchive) {
  testing::TempFolder dir;
  Result<platform::StagingTree> tree = platform::StagingTree::open(dir.path());
  ASSERT_TRUE(tree);
  std::string archive = testing::make_archive(testing::bundle_entries("program"));
  // Half of the archive keeps its beginning intact, so the damage shows only as the data runs out.
  // The second input is no archive from its first byte; both must give the same message.
  archive.resize(archive.size() / 2);
  EXPECT_EQ(unpack_bundle_archive(archive, *tree, "bundle").error().display(), "Архив обновления повреждён");
  // Unpacks under another name, so what the first attempt left in the tree cannot get in the way.
  EXPECT_EQ(unpack_bundle_archive("not an archive", *tree, "x").error().display(), "Архив обновления повреждён");
}

}  // namespace
}  // namespace brivel::updates
