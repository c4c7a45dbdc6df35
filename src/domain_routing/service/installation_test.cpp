/*
 * Exercises the installation record against a throwaway Mac folder tree: fake bundles are created,
 * linked, moved, trashed and deleted, and the record taken beforehand is asked where the
 * application went. Two kinds of path appear side by side: macOS paths, which the record stores,
 * and host paths under the test root, which the file system calls and resolved references use. The
 * last tests cover the pure path and reference parsing, the walk up from the executable, and the
 * bytes and mode of the saved file.
 */
#include "domain_routing/service/installation.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/test_sysroot.h"

namespace brivel::domain_routing::service {
namespace {

// The identifier is inserted without XML escaping, so callers must pass text free of "<" and "&".
std::string info_plist(std::string_view identifier) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>)") + std::string(identifier) + "</string>\n</dict>\n</plist>\n";
}

// Every test gets a fresh fixture object and so its own root_, which keeps bundles made by one
// test out of the next.
class InstallationTest : public ::testing::Test {
 protected:
  // A bundle with an executable at Contents/MacOS/Brivel, at a macOS path of the simulated Mac.
  std::filesystem::path make_bundle(std::string_view mac_path, std::string_view identifier = kBundleIdentifier) {
    const std::filesystem::path bundle = root_.path(mac_path);
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before a test reads it.
    std::ofstream(bundle / "Contents/Info.plist") << info_plist(identifier);
    std::ofstream(bundle / "Contents/MacOS/Brivel") << "";
    return bundle;
  }
  // Folds success and failure into one string, "ok" or the full error chain, so that a test can
  // compare the outcome in a single expectation.
  std::string describe_error(const std::filesystem::path& bundle) {
    Result<settings::ApplicationLocation> location = describe_installation(bundle);
    return location ? std::string("ok") : location.error().chain();
  }

  platform::TestSysroot root_;
};

TEST_F(InstallationTest, RecognisesOnlyItsOwnBundle) {
  const std::filesystem::path own = make_bundle("/Applications/Brivel.app");
  const std::filesystem::path other = make_bundle("/Applications/Other.app", "local.other.app");
  EXPECT_EQ(is_own_bundle(own), Result<bool>(true));
  EXPECT_EQ(is_own_bundle(other), Result<bool>(false));
  // The Applications folder exists but has no Contents/Info.plist, which takes the not-found
  // branch: false rather than an error.
  EXPECT_EQ(is_own_bundle(root_.path("/Applications")), Result<bool>(false));
  EXPECT_EQ(describe_error(other), "Запустите Brivel из папки «Программы», вне корзины");

  // Reopening truncates the old plist. An array parses as a property list but is no dictionary, so
  // the answer is still false.
  std::ofstream(other / "Contents/Info.plist") << "<plist><array/></plist>";
  EXPECT_EQ(is_own_bundle(other), Result<bool>(false));
  // Text that does not parse must surface as an error, unlike the well-formed but foreign lists
  // above.
  std::ofstream(other / "Contents/Info.plist") << "garbage";
  EXPECT_FALSE(is_own_bundle(other).has_value());
  EXPECT_FALSE(describe_installation(root_.path("/Applications/Missing.app")));
}

TEST_F(InstallationTest, RecordsTheResolvedPathAndFollowsAMove) {
  const std::filesystem::path bundle = make_bundle("/Applications/Brivel.app");
  std::filesystem::create_directories(root_.path("/Users/me"));
  // A link of the Mac's own, by its macOS path, as the Mac has it.
  std::filesystem::create_directory_symlink("/Applications", root_.path("/Users/me/Apps"));

  // The path goes through the link and a "." component; both must vanish from the recorded path.
  Result<settings::ApplicationLocation> location = describe_installation(root_.path("/Users/me/Apps/./Brivel.app"));
  ASSERT_TRUE(location) << location.error().chain();
  EXPECT_EQ(location->bundle, "/Applications/Brivel.app");  // the macOS path, never the host's
  EXPECT_TRUE(location->reference.starts_with("file:///.file/id=")) << location->reference;
  // The reference resolves to the host path of the bundle, whereas location->bundle holds the
  // macOS path.
  EXPECT_EQ(resolve_file_reference(location->reference), bundle.string());
  EXPECT_FALSE(application_discarded(*location));

  std::filesystem::create_directories(root_.path("/Users/me/Desktop/Tools"));
  // A rename keeps the file's identity, which the reference follows. The recorded path no longer
  // exists now, yet the application must not count as discarded, because the resolved reference
  // decides first.
  std::filesystem::rename(bundle, root_.path("/Users/me/Desktop/Tools/Brivel.app"));
  EXPECT_EQ(resolve_file_reference(location->reference), root_.path("/Users/me/Desktop/Tools/Brivel.app").string());
  EXPECT_FALSE(application_discarded(*location));
}

TEST_F(InstallationTest, TrashCountsAsDiscarded) {
  const std::filesystem::path bundle = make_bundle("/Applications/Brivel.app");
  Result<settings::ApplicationLocation> location = describe_installation(bundle);
  ASSERT_TRUE(location);

  std::filesystem::create_directories(root_.path("/Users/me/.Trash"));
  std::filesystem::rename(bundle, root_.path("/Users/me/.Trash/Brivel.app"));
  EXPECT_TRUE(application_discarded(*location));
  // The bundle still carries the right identifier, so it is its place alone that makes a new
  // record impossible.
  EXPECT_EQ(describe_error(root_.path("/Users/me/.Trash/Brivel.app")),
            "Запустите Brivel из папки «Программы», вне корзины");

  const std::filesystem::path on_volume = make_bundle("/Volumes/Data/.Trashes/501/Brivel.app");
  EXPECT_EQ(describe_error(on_volume), "Запустите Brivel из папки «Программы», вне корзины");
  // The component ".Trash-old" only begins like a Trash name; a prefix comparison would wrongly
  // refuse this bundle.
  const std::filesystem::path look_alike = make_bundle("/Users/me/.Trash-old/Brivel.app");
  EXPECT_EQ(describe_error(look_alike), "ok");
}

TEST_F(InstallationTest, DeletedForGoodIsDiscarded) {
  const std::filesystem::path bundle = make_bundle("/Applications/Brivel.app");
  Result<settings::ApplicationLocation> location = describe_installation(bundle);
  ASSERT_TRUE(location);
  std::filesystem::remove_all(bundle);
  // With the folder removed, both conditions for a discarded application hold: the reference
  // resolves to nothing and the recorded path is missing.
  EXPECT_EQ(resolve_file_reference(location->reference), std::nullopt);
  EXPECT_TRUE(application_discarded(*location));

  // A reference that names nothing: only the recorded path decides.
  settings::ApplicationLocation other{"/Applications", "file:///.file/id=1.2/"};
  // The folder exists because make_bundle created it, so the path check finds it and the dead
  // reference alone is not enough.
  EXPECT_FALSE(application_discarded(other));
}

// The bundle recorded as a link out of the simulated Mac: the link means the Mac's own path, where
// nothing is, and a bundle outside the Mac is not in its Applications. The host's copy is never read.
TEST_F(InstallationTest, ALinkOutOfTheMacLeadsNowhere) {
  // mkdtemp replaces the X characters in place, so the pattern has to be a mutable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "brivel-host-XXXXXX").string();
  const std::filesystem::path host = ::mkdtemp(pattern.data());
  std::filesystem::create_directories(host / "Brivel.app/Contents/MacOS");
  std::ofstream(host / "Brivel.app/Contents/Info.plist") << info_plist(kBundleIdentifier);
  std::filesystem::create_directories(root_.path("/Applications"));
  std::filesystem::create_directory_symlink(host / "Brivel.app", root_.path("/Applications/Brivel.app"));

  Result<settings::ApplicationLocation> linked = describe_installation(root_.path("/Applications/Brivel.app"));
  EXPECT_FALSE(linked) << linked->bundle;
  // Here no link is involved: the host path has no macOS counterpart, so real_mac_path refuses it
  // before reading anything.
  EXPECT_EQ(describe_error(host / "Brivel.app"), "Запустите Brivel из папки «Программы», вне корзины");
  // A record that names the host's folder names a path of the Mac, where nothing is.
  EXPECT_TRUE(application_discarded({(host / "Brivel.app").string(), "file:///.file/id=1.2/"}));
  // This folder lies outside root_, so the test removes it itself. The checks above are EXPECT,
  // not ASSERT, so a failed one still reaches this line.
  std::filesystem::remove_all(host);
}

TEST(PathInTrash, MatchesWholeComponentsOnly) {
  EXPECT_TRUE(path_in_trash("/Users/me/.Trash/Brivel.app"));
  EXPECT_TRUE(path_in_trash("/Volumes/X/.Trashes/501/Brivel.app"));
  EXPECT_FALSE(path_in_trash("/Users/me/.Trash-1/Brivel.app"));
  EXPECT_FALSE(path_in_trash("/Users/me/.Trashcan/Brivel.app"));
  EXPECT_FALSE(path_in_trash("/Applications/Brivel.app"));
}

TEST(ResolveFileReference, RefusesTextThatIsNotAReference) {
  // In turn: empty text, an ordinary file URL, a single number, letters for numbers, no closing
  // slash, no first number, and three numbers.
  for (std::string_view text : {"", "file:///Applications/Brivel.app", "file:///.file/id=1/", "file:///.file/id=a.b/",
                                "file:///.file/id=1.2", "file:///.file/id=.2/", "file:///.file/id=1.2.3/"}) {
    EXPECT_EQ(resolve_file_reference(text), std::nullopt) << text;
  }
}

TEST_F(InstallationTest, LocatesTheBundleAboveTheExecutable) {
  const std::filesystem::path bundle = make_bundle("/Applications/Brivel.app");
  Result<settings::ApplicationLocation> location = locate_app_bundle(bundle / "Contents/MacOS/Brivel");
  ASSERT_TRUE(location) << location.error().chain();
  EXPECT_EQ(location->bundle, "/Applications/Brivel.app");
  // "/a/Brivel" shrinks to "/a", then "/", and fails on the third pass; "/Brivel" fails on the
  // second. "Brivel" and the empty path have no parent and fail on the first.
  for (std::string_view executable : {"/Brivel", "/a/Brivel", "Brivel", ""}) {
    Result<settings::ApplicationLocation> short_path = locate_app_bundle(executable);
    ASSERT_FALSE(short_path) << executable;
    EXPECT_EQ(short_path.error().chain(), "Не найден пакет Brivel") << executable;
  }
}

TEST_F(InstallationTest, SavesTheRecordCompactWithMode0600) {
  const std::filesystem::path folder = root_.path("/staging");
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(save_installation({"/Applications/Brivel.app", "file:///.file/id=1.2/"}, folder));
  std::ifstream in(folder / kInstallationFile);
  std::stringstream text;
  text << in.rdbuf();
  // An exact comparison, so it also pins the key order and the absence of spaces and a final
  // newline.
  EXPECT_EQ(text.str(), R"({"bundle":"/Applications/Brivel.app","reference":"file:///.file/id=1.2/"})");
  struct stat st {};
  ASSERT_EQ(stat((folder / kInstallationFile).c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The byte 0xff never occurs in UTF-8, so the record is refused before anything is written.
  Result<void> bad = save_installation({"/Applications/\xff.app", "file:///.file/id=1.2/"}, folder);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "Некорректный путь приложения");
}

}  // namespace
}  // namespace brivel::domain_routing::service
