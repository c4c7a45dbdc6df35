// The power change and routing automation workers end to end: the worker runs as an ordinary
// user, the real helper becomes root through the simulated Mac's sudo or administrator dialog
// (tests/e2e/helper_fixture.h), and the events the worker posted are read back.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/helper_fixture.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;

class WorkersEndToEnd : public HelperEndToEnd {
 protected:
  void SetUp() override {
    HelperEndToEnd::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so it has to be
    // checked here before mac_ and user_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    folder_ = mac_.root() / "worker-data";
    fs::create_directories(folder_);
    // The client runs as this user and has to create and delete the marker here itself.
    ASSERT_EQ(chown(folder_.c_str(), user_.uid(), user_.gid()), 0);
    fs::create_directories(mac_.root() / "Library/Application Support");
  }
  fs::path marker() const { return folder_ / "routing-authorization-deferred"; }
  // A missing marker reads as an empty string, so comparing with "true" also checks that the file
  // exists.
  std::string marker_text() const {
    std::ifstream in(marker());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Stays in force for later client runs until a test clears dialog_cancelled again.
  void refuse_authorization() {
    mac_.change([](sim::World& world) { world.dialog_cancelled = true; });
  }

  fs::path folder_;
};

// The three runs build on each other: the marker left by the refused installation is what the
// refused removal must keep and the permitted removal must delete.
TEST_F(WorkersEndToEnd, RefusedInstallationLeavesTheMarkerAndASuccessfulRunRemovesIt) {
  refuse_authorization();
  auto result = run_client({"routing-install", marker().string()});
  EXPECT_EQ(result["event"], "RoutingFinished failed") << describe(result);
  EXPECT_TRUE(result["text"].starts_with("Запрос администратора (exit status: 1): ")) << describe(result);
  EXPECT_TRUE(result.contains("ip_status")) << describe(result);
  EXPECT_EQ(marker_text(), "true");
  struct stat info {};
  ASSERT_EQ(::stat(marker().c_str(), &info), 0);
  // The mask drops the file type bits, so a regular file's 0100600 compares as 0600, while any
  // stray setuid, group or other bit still fails.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A failed removal keeps it.
  result = run_client({"routing-remove", marker().string()});
  EXPECT_EQ(result["event"], "RoutingFinished failed") << describe(result);
  EXPECT_EQ(marker_text(), "true");

  mac_.change([](sim::World& world) { world.dialog_cancelled = false; });
  allow_sudo_without_password();
  result = run_client({"routing-remove", marker().string()});
  EXPECT_EQ(result["event"], "RoutingFinished ok") << describe(result);
  EXPECT_FALSE(fs::exists(marker()));
}

// Pins both ends of the error text, the outer step with its exit status and the innermost cause,
// and leaves the wording between them free.
TEST_F(WorkersEndToEnd, PowerOffWithARefusedAuthorizationReportsTheWholeChain) {
  refuse_authorization();
  auto result = run_client({"power-off"});
  EXPECT_EQ(result["event"], "PowerFinished failed") << describe(result);
  EXPECT_TRUE(result["text"].starts_with("Запрос администратора (exit status: 1): ")) << describe(result);
  EXPECT_TRUE(result["text"].ends_with("User canceled. (-128)")) << describe(result);
}

TEST_F(WorkersEndToEnd, PowerOffThroughSudo) {
  allow_sudo_without_password();
  auto result = run_client({"power-off"});
  EXPECT_EQ(result["event"], "PowerFinished ok") << describe(result);
  // One sudo call and no osascript call show that the dialog was not used as a second route.
  EXPECT_EQ(mac_.world().calls_to("/usr/bin/sudo").size(), 1u);
  EXPECT_TRUE(mac_.world().calls_to("/usr/bin/osascript").empty());
}

}  // namespace
}  // namespace brivel
