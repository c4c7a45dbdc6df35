// The updater against a loopback HTTPS server whose certificate authority the simulated Mac trusts
// through its own "/etc/ssl/cert.pem", with a key and archives made for each run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "sim/demo.h"
#include "sim/fixture.h"
#include "updates/update_application.h"
#include "updates/update_test_support.h"

namespace brivel::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveEntry;
using testing::Reply;

// Opens the message of a check that found a release but could not fetch or verify it; the cases
// append the updater's own error.
constexpr char kDownloadFailed[] = "Не удалось загрузить и проверить обновление: ";
constexpr char kReady[] = "Обновление готово. Установка начнётся после завершения операций и сохранения правок.";

// A file that cannot be opened reads as an empty string, so comparing it with expected contents
// fails the expectation instead of throwing.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file, which lets a test swap the certificates or the hosts file midway.
void write_text(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// What one case serves and how the updater is set up; the defaults are a good release 0.2.45.
struct Release45 {
  // The manifest's version only. The signed one is in `comment`, so a case can make the two
  // disagree by changing either.
  std::string version = "0.2.45";
  std::string manifest_url;  // empty: the server's "/latest.json"
  std::string archive_url;   // empty: the server's "/Brivel.app.tar.gz"
  std::vector<ArchiveEntry> entries = testing::bundle_entries("new program");
  std::string comment = testing::release_comment("0.2.45");
  testing::TestSigner::Options sign;
  bool other_signer = false;
  std::function<void(std::string&)> spoil_served;  // changes the archive after it was signed
  // An empty body is filled with the signed archive, so a case can change just the mode and still
  // send the real bytes.
  Reply archive_reply;
  std::optional<Reply> manifest_reply;
  std::size_t max_archive_bytes = 64 * 1024 * 1024;
};

class UpdaterHttpsTest : public ::testing::Test {
 protected:
  UpdaterHttpsTest() : pki_(testing::make_test_pki(dir_.path(), "Brivel Test CA")) {
    server_.emplace(pki_.server_certificate, pki_.server_key);
    // The path is relative on purpose: an absolute right-hand side of "/" would discard the root
    // and name this machine's own file.
    write_text(mac_.root() / "etc/ssl/cert.pem", pki_.ca_pem);
    write_text(dir_.path() / "old-program", "old program");
    Result<void> bundle =
        sim::make_app_bundle(mac_.root(), {sim::SysrootFixture::program_file(), dir_.path() / "old-program", std::nullopt});
    // GoogleTest's ASSERT macros return from the function, which a constructor does not allow, so
    // this is an EXPECT.
    EXPECT_TRUE(bundle) << bundle.error().chain();
    bundle_ = mac_.root() / "Applications/Brivel.app";
    old_info_ = read_text(bundle_ / "Contents/Info.plist");
  }

  // Serves the release and makes the application that checks it.
  std::shared_ptr<UpdateApplication> serve(const Release45& r) {
    std::string archive = testing::make_archive(r.entries);
    // The settings below carry signer_'s public key in either case, so the other signer yields a
    // well-formed signature by a key the updater does not accept.
    const testing::TestSigner& signer = r.other_signer ? other_signer_ : signer_;
    const std::string signature = signer.sign(archive, r.comment, r.sign);
    // Spoiling comes after signing. Done earlier, the signature would cover the changed bytes and
    // the case would verify.
    if (r.spoil_served) r.spoil_served(archive);
    Reply archive_reply = r.archive_reply;
    if (archive_reply.body.empty()) archive_reply.body = archive;
    server_->reply("/Brivel.app.tar.gz", archive_reply);
    // Doubled braces are fmt's escape for literal ones. The manifest lists a single platform, the
    // one this build asks for, and embeds the signature file as base64.
    const std::string manifest = fmt::format(
        R"({{"version":"{}","notes":"","pub_date":"2026-12-01T00:00:00Z","platforms":{{"{}":{{"signature":"{}","url":"{}"}}}}}})",
        r.version, platform_target(), encode_base64(signature),
        r.archive_url.empty() ? server_->url("/Brivel.app.tar.gz") : r.archive_url);
    server_->reply("/latest.json", r.manifest_reply.value_or(Reply{200, manifest, Reply::Mode::Whole, ""}));

    UpdaterSettings settings{{r.manifest_url.empty() ? server_->url("/latest.json") : r.manifest_url},
                             signer_.pubkey_setting(), true};
    UpdateApplication::Parts parts;
    parts.page = page_;
    parts.timer = real_loop_timer();
    // A path as the Mac sees it. The bundle that gets replaced is the one under mac_.root(), where
    // the tests look for the result.
    parts.executable_path = []() -> Result<fs::path> { return "/Applications/Brivel.app/Contents/MacOS/pathmere"; };
    // Everything is captured by value because the function outlives this call, and `r` may be a
    // temporary. The updater is built when a check or an installation needs it, so a refusal by
    // Updater::build shows up as the message of a check, not as a failure here.
    parts.build_updater = [settings, exe = parts.executable_path,
                           max = r.max_archive_bytes]() -> Result<std::unique_ptr<UpdaterFacility>> {
      UpdaterOptions options;
      options.running_version = "0.2.44";
      options.request_time_limit = 2s;  // the trickling server must not hold a test for minutes
      options.max_archive_bytes = max;
      options.executable_path = exe;
      Result<std::unique_ptr<Updater>> updater = Updater::build(settings, std::move(options));
      if (!updater) return fail(updater.error());
      return std::unique_ptr<UpdaterFacility>(std::move(*updater));
    };
    return UpdateApplication::make(std::move(parts));
  }

  // Runs a check, and an installation when one is ready; the last message.
  std::string check_and_install(const std::shared_ptr<UpdateApplication>& app) {
    // The page is shared by all applications of a test and keeps its earlier payloads. Counting
    // them before the start makes wait_idle look only at what this check sends.
    std::size_t seen = page_->payloads().size();
    if (!start_update_check(app)) return "refused";
    if (!page_->wait_idle(seen)) return "no end";
    // After a failed check, or one that found nothing newer, no installation is pending, so this
    // does not start one and the check's own message is returned.
    if (start_pending_install(app) == InstallStart::Started) {
      seen = page_->payloads().size();
      // A successful installation sends nothing more; its notifier would restart the application.
      for (int i = 0; i < 600 && app->update_state().state.busy && page_->payloads().size() == seen; ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    return update_status(*app).message;
  }

  // The new archive brings Contents/Frameworks and the old bundle has none, so its absence shows
  // that the two were neither swapped nor mixed.
  bool old_bundle_intact() const {
    return read_text(bundle_ / "Contents/MacOS/pathmere") == "old program" &&
           read_text(bundle_ / "Contents/Info.plist") == old_info_ && !fs::exists(bundle_ / "Contents/Frameworks");
  }
  // Lists all names in the folder, so a staging folder left behind shows up as an extra entry.
  std::vector<std::string> applications_folder() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(mac_.root() / "Applications")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Members are constructed in this order: pki_ is made inside dir_, so dir_ has to stay above it.
  // server_ is optional because it is started in the constructor body from the finished
  // certificate.
  testing::TempFolder dir_;
  sim::SysrootFixture mac_;
  testing::TestPki pki_;
  std::optional<testing::LoopbackHttpsServer> server_;
  testing::TestSigner signer_, other_signer_;
  std::shared_ptr<testing::RecordingPage> page_ = std::make_shared<testing::RecordingPage>();
  fs::path bundle_;
  std::string old_info_;
};

TEST_F(UpdaterHttpsTest, DownloadsVerifiesAndSwapsTheBundle) {
  std::shared_ptr<UpdateApplication> app = serve({});
  std::vector<bool> notices;
  app->update_state().state.notifier = [&notices](bool installed) { notices.push_back(installed); };
  ASSERT_TRUE(start_update_check(app));
  ASSERT_TRUE(page_->wait_idle(0));
  // The exact sequence matters: one message for the check, one for the download, and a last one
  // that is no longer busy although the installation is still to come.
  EXPECT_EQ(page_->payloads(),
            (std::vector<std::string>{R"({"busy":true,"message":"Проверяю обновления…"})",
                                      R"({"busy":true,"message":"Скачиваю Brivel 0.2.45…"})",
                                      serialize_update_status({false, kReady})}));
  EXPECT_TRUE(old_bundle_intact());  // nothing is installed before the controller says so
  ASSERT_EQ(start_pending_install(app), InstallStart::Started);
  // Ends once both notices are in or the notifier has been taken out of the state, and after about
  // 6 s at the latest.
  for (int i = 0; i < 600 && app->update_state().state.notifier && notices.size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(notices, (std::vector<bool>{false, true}));
  EXPECT_EQ(read_text(bundle_ / "Contents/MacOS/pathmere"), "new program");
  // The whole mode is compared, since a program unpacked without its execute bits could not be
  // started.
  EXPECT_EQ(fs::status(bundle_ / "Contents/MacOS/pathmere").permissions(), fs::perms(0755));
  EXPECT_EQ(read_text(bundle_ / "Contents/Frameworks/Kit.framework/Kit"), "kit");
  EXPECT_EQ(applications_folder(), std::vector<std::string>{"Brivel.app"});  // the old bundle and staging are gone
  // One request each for the whole run: the installation works from the bytes the check downloaded
  // and does not fetch them again.
  EXPECT_EQ(server_->requests("/latest.json"), 1);
  EXPECT_EQ(server_->requests("/Brivel.app.tar.gz"), 1);
}

TEST_F(UpdaterHttpsTest, EveryFailureLeavesTheOldBundleAndSaysWhy) {
  using Kind = ArchiveEntry::Kind;
  // Starts from the good release, so a case fails only because of what its change sets.
  auto with = [](std::function<void(Release45&)> change) {
    Release45 r;
    change(r);
    return r;
  };
  // The entry is added before the archive is signed, so these archives download and verify
  // normally. Their faults come to light only while unpacking, hence the installation prefix in
  // the expected messages.
  auto extra_entry = [&](ArchiveEntry entry) {
    return with([entry](Release45& r) { r.entries.push_back(entry); });
  };
  const std::string install_failed = "Не удалось установить обновление: ";
  // Plain HTTP to the same server: a request sent anyway would count as one of its connections.
  auto plain = [&](std::string_view path) { return "http" + server_->url(path).substr(5); };
  // The start of each message tells how far the release got. The bare address error comes from
  // Updater::build, the "проверить наличие" prefix from fetching or reading the manifest,
  // kDownloadFailed from the download or its signature, and install_failed from unpacking. The
  // flipped byte keeps the archive's length, so only the signature can notice it. The two version
  // cases end without an error because 0.2.44 is already running.
  const struct { const char* name; Release45 release; std::string message; } cases[] = {
      {"wrong key id", with([](Release45& r) { r.other_signer = true; }),
       std::string(kDownloadFailed) + "Подпись сделана другим ключом"},
      {"flipped byte", with([](Release45& r) { r.spoil_served = [](std::string& a) { a[a.size() / 2] ^= 0x10; }; }),
       std::string(kDownloadFailed) + "Подпись обновления не совпадает"},
      {"legacy Ed", with([](Release45& r) { r.sign.legacy = true; }),
       std::string(kDownloadFailed) + "Подпись в устаревшем формате без хеширования не принимается"},
      {"no signed version", with([](Release45& r) { r.comment = "timestamp:1767225600\tfile:Brivel.app.tar.gz"; }),
       std::string(kDownloadFailed) + "Подпись обновления не указывает версию"},
      {"older signed release replayed", with([](Release45& r) { r.comment = testing::release_comment("0.2.40"); }),
       std::string(kDownloadFailed) + "Подпись выдана для версии 0.2.40, а не 0.2.45"},
      {"our running release replayed as newer", with([](Release45& r) { r.comment = testing::release_comment("0.2.44"); }),
       std::string(kDownloadFailed) + "Подпись выдана для версии 0.2.44, а не 0.2.45"},
      {"http manifest", with([&](Release45& r) { r.manifest_url = plain("/latest.json"); }),
       "Адрес манифеста обновлений должен начинаться с https://"},
      {"http archive", with([&](Release45& r) { r.archive_url = plain("/Brivel.app.tar.gz"); }),
       std::string(kDownloadFailed) + "Адрес обновления должен начинаться с https://"},
      {"archive redirected to http",
       with([](Release45& r) { r.archive_reply = {302, "moved", Reply::Mode::Whole, "http://127.0.0.1:9/a.tar.gz"}; }),
       std::string(kDownloadFailed) + "Адрес обновления должен начинаться с https://"},
      {"archive 404", with([](Release45& r) { r.archive_reply = {404, "gone", Reply::Mode::Whole, ""}; }),
       std::string(kDownloadFailed) + "Download request failed with status: 404"},
      {"manifest 404", with([](Release45& r) { r.manifest_reply = Reply{404, "gone", Reply::Mode::Whole, ""}; }),
       "Не удалось проверить наличие обновления: Сервер обновлений ответил статусом 404"},
      {"manifest not JSON", with([](Release45& r) { r.manifest_reply = Reply{200, "<html>", Reply::Mode::Whole, ""}; }),
       "Не удалось проверить наличие обновления: Некорректный манифест обновлений: expected value at line 1 column 1"},
      {"same version", with([](Release45& r) { r.version = "0.2.44"; }), "Установлена актуальная версия"},
      {"older version", with([](Release45& r) { r.version = "v0.2.43"; }), "Установлена актуальная версия"},
      {"archive with ..", extra_entry({"Brivel.app/../x", Kind::File, "x"}),
       install_failed + "Архив обновления содержит недопустимый путь Brivel.app/../x"},
      {"archive with an absolute path", extra_entry({"/tmp/brivel-update-x", Kind::File, "x"}),
       install_failed + "Архив обновления содержит недопустимый путь /tmp/brivel-update-x"},
      {"archive with a link out", extra_entry({"Brivel.app/Contents/Resources/out", Kind::Link, "../../.."}),
       install_failed + "Архив обновления содержит ссылку за пределы приложения Brivel.app/Contents/Resources/out"},
      {"archive without the program",
       with([](Release45& r) { r.entries = {{"Brivel.app/Contents/Info.plist", Kind::File, "x", 0644}}; }),
       install_failed + "В архиве обновления нет программы Contents/MacOS/pathmere"},
      {"truncated download", with([](Release45& r) { r.archive_reply.mode = Reply::Mode::CutShort; }),
       std::string(kDownloadFailed) + "Загрузка оборвалась"},
      {"trickling server",
       with([](Release45& r) { r.archive_reply = {200, std::string(1000, 'x'), Reply::Mode::Trickle, ""}; }),
       std::string(kDownloadFailed) + "Сервер не ответил вовремя"},
      {"archive over the limit", with([](Release45& r) { r.max_archive_bytes = 100; }),
       std::string(kDownloadFailed) + "Ответ сервера обновлений слишком большой"},
  };
  for (const auto& c : cases) {
    // The server is shared by the cases and its counters keep growing, so the expectations below
    // compare with the values from before this case.
    const int archive_requests = server_->requests("/Brivel.app.tar.gz");
    const int connections = server_->connections();
    std::shared_ptr<UpdateApplication> app = serve(c.release);
    EXPECT_EQ(check_and_install(app), c.message) << c.name;
    EXPECT_FALSE(update_status(*app).busy) << c.name;
    EXPECT_FALSE(app->update_state().state.pending) << c.name;
    EXPECT_TRUE(old_bundle_intact()) << c.name;
    // Failed installations had already made a staging folder beside the bundle; it must be gone
    // again.
    EXPECT_EQ(applications_folder(), std::vector<std::string>{"Brivel.app"}) << c.name;
    const std::string_view name = c.name;
    if (name.starts_with("http ")) {
      // The comparison adds 0 or 1. "http manifest" is refused before anything is sent, so no
      // connection is expected; "http archive" needs exactly one, to read the manifest that names
      // the plain address.
      EXPECT_EQ(server_->connections(), connections + (name == "http archive")) << c.name;  // only the manifest's
    }
    // When nothing newer is offered the archive must not be requested at all, so its counter has
    // to stand still.
    if (c.message == "Установлена актуальная версия") {
      EXPECT_EQ(server_->requests("/Brivel.app.tar.gz"), archive_requests) << c.name;
    }
  }
  // This is the real /tmp, outside the simulated Mac: the absolute entry must not have been
  // written there either.
  EXPECT_FALSE(fs::exists("/tmp/brivel-update-x"));
}

// CTest runs each test in a process of its own, so the settings are in the environment before the
// process's first transfer, when libcurl reads them.
TEST_F(UpdaterHttpsTest, TransfersIgnoreTheEnvironmentsProxyAndKeyLog) {
  // Non-blocking, so that the accept at the end returns at once when nobody has connected instead
  // of hanging the test.
  const int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(proxy, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(proxy, 8), 0);
  // The port was left at zero for the kernel to choose; this reads the chosen one back into
  // `address` for the URL below.
  ASSERT_EQ(::getsockname(proxy, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
  const fs::path key_log = dir_.path() / "keys.log";
  // libcurl looks these variables up in lower and upper case, and ALL_PROXY serves when no
  // scheme-specific one is set, so all four point at the listener.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(name, proxy_url.c_str(), 1);
  ::setenv("SSLKEYLOGFILE", key_log.c_str(), 1);

  std::shared_ptr<UpdateApplication> app = serve({});
  ASSERT_TRUE(start_update_check(app));
  // Reaching the ready message proves that both transfers really took place. Without that, an
  // untouched proxy would prove nothing.
  EXPECT_EQ(page_->wait_idle(0), serialize_update_status({false, kReady}));
  EXPECT_EQ(server_->requests("/latest.json"), 1);
  EXPECT_EQ(server_->requests("/Brivel.app.tar.gz"), 1);
  // A connection would wait in the listen queue even though nobody serves it, so a failing accept
  // means none was made.
  EXPECT_LT(::accept4(proxy, nullptr, nullptr, SOCK_CLOEXEC), 0);  // nothing ever reached the proxy
  EXPECT_FALSE(fs::exists(key_log));
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  ::close(proxy);
}

TEST_F(UpdaterHttpsTest, OnlyAuthoritiesTheSimulatedMacTrustsAreTrusted) {
  testing::TempFolder other;
  // Replaces the authority written by the fixture. The server keeps its certificate, which this
  // other authority did not issue.
  write_text(mac_.root() / "etc/ssl/cert.pem", testing::make_test_pki(other.path(), "Other CA").ca_pem);
  std::shared_ptr<UpdateApplication> app = serve({});
  EXPECT_EQ(check_and_install(app),
            "Не удалось проверить наличие обновления: Сертификат сервера обновлений не прошёл проверку");
  // The same application checks again, so the file has to be read anew for the second check. With
  // it gone, the check must name the missing file and not fall back on this machine's
  // certificates.
  fs::remove(mac_.root() / "etc/ssl/cert.pem");
  EXPECT_EQ(check_and_install(app),
            "Не удалось проверить наличие обновления: Не удалось прочитать доверенные сертификаты /etc/ssl/cert.pem: "
            "No such file or directory (os error 2)");
  EXPECT_TRUE(old_bundle_intact());
}

// A name is reached at the address the Mac's /etc/hosts gives it, as the Mac's resolver answers,
// whatever this machine's resolver says of it.
TEST_F(UpdaterHttpsTest, TheMacsHostsFileAnswersTheServersName) {
  Release45 release;
  // Equal to the running version, so a manifest that is reached ends the check with "up to date"
  // and no archive is needed.
  release.version = "0.2.44";
  release.manifest_url = server_->url("/latest.json");
  release.manifest_url.replace(release.manifest_url.find("127.0.0.1"), 9, "localhost");
  // In the second row the name has two addresses and the server listens on the later one. The
  // expected failure shows that the first entry decides and that the second is not tried.
  const struct {
    const char* hosts;
    std::string message;
  } rows[] = {
      {"##\n127.0.0.1\tlocalhost\n", "Установлена актуальная версия"},
      // Nothing listens there: only the Mac's file sends the request to that address.
      {"127.0.0.2 localhost\n127.0.0.1 localhost\n",
       "Не удалось проверить наличие обновления: Не удалось подключиться к серверу обновлений"},
  };
  for (const auto& row : rows) {
    // Written before the application is made and overwritten in each round, so a row sees only its
    // own entries.
    write_text(mac_.root() / "etc/hosts", row.hosts);
    EXPECT_EQ(check_and_install(serve(release)), row.message) << row.hosts;
  }
  EXPECT_TRUE(old_bundle_intact());
}

}  // namespace
}  // namespace brivel::updates
