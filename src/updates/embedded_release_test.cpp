// The settings compiled into the program drive a whole check, download and installation: in a
// build configured with a test key and a loopback manifest address (the debug preset), a release
// signed with that key's secret half by the minisign program is served at the embedded address.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "sim/demo.h"
#include "sim/fixture.h"
#include "updates/https_client.h"
#include "updates/release_settings.h"
#include "updates/update_application.h"
#include "updates/update_test_support.h"

namespace brivel::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, so a
// comparison with it fails instead of throwing.
std::string read_file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Checks the compiled-in settings without any network: one https endpoint with the expected file
// name, a key text of the expected length, and a signed version required. Building an updater from
// them shows that they are accepted as they are.
TEST(EmbeddedReleaseSettings, AreTheOnlyAddressAndAnHttpsOne) {
  const UpdaterSettings settings = embedded_updater_settings();
  ASSERT_EQ(settings.endpoints.size(), 1u);
  EXPECT_TRUE(is_https_url(settings.endpoints[0])) << settings.endpoints[0];
  EXPECT_TRUE(settings.endpoints[0].ends_with("/latest.json")) << settings.endpoints[0];
  EXPECT_EQ(settings.pubkey.size(), 152u);
  EXPECT_TRUE(settings.require_signed_version);
  UpdaterOptions options;
  options.running_version = "0.2.44";
  // An empty path is enough, as this test only builds the updater and neither checks nor installs.
  options.executable_path = []() -> Result<fs::path> { return fs::path(); };
  Result<std::unique_ptr<Updater>> updater = Updater::build(settings, std::move(options));
  EXPECT_TRUE(updater) << updater.error().chain();
}

#ifdef BRIVEL_UPDATE_TEST_KEY_DIR
// The embedded address's port, when it is a loopback address with one.
std::optional<int> loopback_port(std::string_view url) {
  constexpr std::string_view prefix = "https://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  int port = 0;
  // Reads up to the next slash, or to the end if there is none. With "8443/latest.json" left,
  // `port` goes through 8, 84, 844 and 8443. Any other character means no port at all.
  for (char c : url.substr(0, url.find('/'))) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port;
}

// The parent prepares the bundle, the certificates and the signed release, then forks. The child
// serves the release in a network of its own, runs the check and the installation, and sends back
// one line of text through a pipe: empty for success, otherwise the step that failed. The parent
// reads it and then looks at the installed program itself.
TEST(EmbeddedReleaseSettings, DriveACheckAndAnInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private network needs root";
  const std::optional<int> port = loopback_port(embedded_updater_settings().endpoints[0]);
  if (!port) GTEST_SKIP() << "the build's manifest address is not a loopback one";

  testing::TempFolder dir;
  sim::SysrootFixture mac;
  const testing::TestPki pki = testing::make_test_pki(dir.path(), "Brivel Release Test CA");
  fs::create_directories(mac.root() / "etc/ssl");
  // The test's own CA goes into the certificate file under the fixture's root before the child
  // makes its first connection.
  std::ofstream(mac.root() / "etc/ssl/cert.pem", std::ios::binary) << pki.ca_pem;
  // Differs from the release's "new program", so the last check can tell a replaced program from
  // an untouched one.
  std::ofstream(dir.path() / "old-program", std::ios::binary) << "old program";
  Result<void> bundle =
      sim::make_app_bundle(mac.root(), {sim::SysrootFixture::program_file(), dir.path() / "old-program", std::nullopt});
  ASSERT_TRUE(bundle) << bundle.error().chain();

  // The release, signed by the minisign program with the secret half made when the build was configured.
  const fs::path archive = dir.path() / "Brivel.app.tar.gz";
  // The temporary stream closes at the end of this statement, so the archive is complete on disk
  // before minisign reads it.
  std::ofstream(archive, std::ios::binary) << testing::make_archive(testing::bundle_entries("new program"));
  // The signed comment names 0.2.45, the version the manifest gives below, because the embedded
  // settings require a signed version. Standard error is joined to the output so that a failure
  // shows its reason.
  const testing::ShellRun signed_release = testing::run_shell(fmt::format(
      "minisign -S -s {} -m {} -t {} -x {} 2>&1", testing::shell_quote(BRIVEL_UPDATE_TEST_KEY_DIR "/key.sec"),
      testing::shell_quote(archive.string()), testing::shell_quote(testing::release_comment("0.2.45")),
      testing::shell_quote((dir.path() / "release.minisig").string())));
  ASSERT_EQ(signed_release.status, 0) << signed_release.output;

  int report[2];
  // Close-on-exec keeps programs started by the child from inheriting the write end, which would
  // hold the parent's read loop open after the child has gone.
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A fixed port, so only inside a network of its own.
    ::close(report[0]);
    // Wrapped in a lambda so that each early return names its step and the server and application
    // are destroyed before _exit, which runs no destructors.
    const std::string outcome = [&]() -> std::string {
      if (!testing::enter_private_network()) return "no private network";
      // Made only after the private network is entered, since the port is fixed by the embedded
      // address and could be taken outside.
      testing::LoopbackHttpsServer server(pki.server_certificate, pki.server_key, *port);
      server.reply("/Brivel.app.tar.gz", {200, read_file_text(archive), testing::Reply::Mode::Whole, ""});
      // The doubled braces are fmt's escapes for literal ones. The signature field holds the whole
      // minisign file in base64, and 0.2.45 is newer than the running 0.2.44 set below.
      server.reply("/latest.json",
                   {200,
                    fmt::format(R"({{"version":"0.2.45","notes":"","pub_date":"2026-12-01T00:00:00Z",)"
                                R"("platforms":{{"{}":{{"signature":"{}","url":"{}"}}}}}})",
                                platform_target(), encode_base64(read_file_text(dir.path() / "release.minisig")),
                                server.url("/Brivel.app.tar.gz")),
                    testing::Reply::Mode::Whole, ""});
      auto page = std::make_shared<testing::RecordingPage>();
      UpdateApplication::Parts parts;
      parts.page = page;
      parts.timer = real_loop_timer();
      // The path as the program would see it, without the fixture's root; the parent finds the
      // same file under mac.root().
      parts.executable_path = []() -> Result<fs::path> { return fs::path("/Applications/Brivel.app/Contents/MacOS/pathmere"); };
      // Copies the path function into the lambda, because `parts` is moved away before the updater
      // is built.
      parts.build_updater = [exe = parts.executable_path]() -> Result<std::unique_ptr<UpdaterFacility>> {
        UpdaterOptions options;
        options.running_version = "0.2.44";
        options.executable_path = exe;
        Result<std::unique_ptr<Updater>> updater = Updater::build(embedded_updater_settings(), std::move(options));
        if (!updater) return fail(updater.error());
        return std::unique_ptr<UpdaterFacility>(std::move(*updater));
      };
      std::shared_ptr<UpdateApplication> app = UpdateApplication::make(std::move(parts));
      bool installed = false;
      std::mutex mutex;
      app->update_state().state.notifier = [&](bool done) {
        std::lock_guard lock(mutex);
        // Once true the flag stays true, whatever a later call passes.
        installed = installed || done;
      };
      if (!start_update_check(app)) return "check refused";
      const std::optional<std::string> checked = page->wait_idle(0);
      // Compares the whole status, so the check must end both idle and with the message that the
      // update is ready.
      if (checked != serialize_update_status({false, std::string(
                                                         "Обновление готово. Установка начнётся после завершения "
                                                         "операций и сохранения правок.")})) {
        return "check ended with " + checked.value_or("nothing");
      }
      if (start_pending_install(app) != InstallStart::Started) return "install not started";
      // 6000 rounds of 10 ms give the installation at least a minute before the test gives up.
      for (int i = 0; i < 6000; ++i) {
        {
          // The lock covers only the read of the flag, so the notifier is not kept waiting during
          // the sleep.
          std::lock_guard lock(mutex);
          if (installed) return "";
        }
        if (!update_status(*app).busy) return "install ended with " + update_status(*app).message;
        std::this_thread::sleep_for(10ms);
      }
      return "install never ended";
    }();
    (void)!::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome;
  char buffer[512];
  // Reads until the child's write end closes. This comes before waitpid, as a child blocked on a
  // full pipe would never exit.
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that crashed would send nothing, and empty text means success, so the exit status has
  // to be checked as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(outcome, "");
  // Looks at the file on disk instead of relying on the child's report.
  EXPECT_EQ(read_file_text(mac.root() / "Applications/Brivel.app/Contents/MacOS/pathmere"), "new program");
}
#endif

}  // namespace
}  // namespace brivel::updates
