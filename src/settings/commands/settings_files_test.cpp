/*
 * Drives the settings page's load and profile save against real files in a simulated Mac's data
 * folder, checking reply bytes, stored bytes, file modes and error texts. A load fills the
 * fixture's baseline with the profiles and the raw bytes it read, and a later save compares the
 * disk with that baseline before it writes. The tests therefore act in the order load, outside
 * change, save, then look at both the reply and the folder. Tables of cases run within one
 * fixture, so they empty the folder, and where needed the baseline, between rows.
 */
#include "settings/commands/settings_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_sysroot.h"

namespace brivel::desktop {
namespace {

namespace fs = std::filesystem;
using settings::CommandError;

// Compared whole, together with an empty field name: a conflict concerns the files and not one
// input of the form.
constexpr std::string_view kConflict =
    "Профиль изменён другим приложением. Закройте настройки без сохранения и откройте снова, чтобы загрузить "
    "актуальную версию.";

// Laid out by hand, unlike the file a save writes, so that a byte comparison can tell the two
// apart. The first profile leaves out "vpn_service", which a load must accept, and the active
// index 1 selects the second profile.
constexpr std::string_view kStoreTwoProfiles = R"({
  "version": 1,
  "active": 1,
  "items": [
    {"name": "Дом", "config": {"vpn_hosts": ["vpn.corp.example"], "corporate_resources": [],
      "dns_resolver": "1.1.1.1", "connection_timeout_seconds": 60}},
    {"name": "Офис", "config": {"vpn_service": "Corp VPN", "vpn_hosts": [], "corporate_resources": [],
      "dns_resolver": "9.9.9.9", "connection_timeout_seconds": 120}}
  ]
})";

constexpr std::string_view kLegacy =
    R"({"vpn_hosts":["vpn.corp.example"],"corporate_resources":["wiki.corp.example"],"dns_resolver":"8.8.8.8","connection_timeout_seconds":90})";

// A file that is missing or can't be opened reads as an empty string, so a caller that must tell
// "missing" from "empty" also asks fs::exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces make the end-of-stream iterator, so the range runs over the whole file;
  // binary mode keeps the bytes as they are.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole file. The stream is a temporary that closes at the end of its statement, so
// the bytes are on disk before the next call reads them.
void write(const fs::path& path, std::string_view text) {
  // Needed because several tests delete the data folder between cases.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Starts from the default config and sets only the name and hosts. Neither is normalised here, so
// a test can pass in spaces, capitals or duplicates and watch what a save makes of them.
profiles::NamedProfile profile(std::string name, std::vector<std::string> hosts = {"vpn.corp.example"}) {
  profiles::NamedProfile item;
  item.name = std::move(name);
  item.config = config::default_config();
  item.config.vpn_hosts = std::move(hosts);
  return item;
}

// Format version 1 with the first profile active. For an empty list the index 0 points at nothing,
// which is the input of the "no profile" refusal.
profiles::Profiles list_of(std::vector<profiles::NamedProfile> items) { return profiles::Profiles{1, 0, std::move(items)}; }

// Holds the state that must outlive a single call, so that a load and the saves after it work
// together as they do for one settings window.
class SettingsFilesTest : public testing::Test {
 public:
  fs::path data() const { return mac_.path("/Users/anna/Library/Application Support/Pathmere"); }
  fs::path legacy() const { return data() / "profile.json"; }
  fs::path store() const { return data() / "profiles.json"; }

  // Built anew for each call but tied to the fixture's members, so what a load leaves in loaded_
  // is what the next save compares with.
  SettingsFields fields() { return SettingsFields{profile_path_, loaded_, rules_, rules_error_, busy_}; }

  // The autostart reader is a stub with a recognisable message. These tests thus need no login
  // item, and the message shows that the reader's answer reaches the payload.
  std::expected<SettingsPayload, CommandError> load() {
    return handle_load_settings(fields(), [] { return settings::AutostartStatus{false, false, true, "вручную"}; });
  }
  std::expected<std::string, CommandError> save(profiles::Profiles list) {
    return handle_save_profiles(fields(), std::move(list));
  }

  // Listing a missing folder throws, so call this only once a write or a save has created the data
  // folder.
  std::vector<std::string> damaged_copies() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("profile-damaged-")) names.push_back(name);
    }
    return names;
  }

  // Must stay declared before profile_path_, whose initialiser calls data() and so needs this
  // member already built.
  platform::TestSysroot mac_;
  // The only path handed to the handlers; the store, the rules file and the damaged copies are
  // expected in the same folder.
  fs::path profile_path_ = data() / "profile.json";
  // Empty until a load succeeds. Afterwards it carries the profiles shown, the raw bytes of the
  // files and the recovery flag.
  std::optional<ProfileBaseline> loaded_;
  std::optional<settings::DirectRules> rules_;
  std::optional<std::string> rules_error_;
  bool busy_ = false;
};

// Builds the payload by hand, with no file involved, and compares whole strings, so a reordered
// key, an added space or a dropped null makes the test fail.
TEST_F(SettingsFilesTest, PayloadIsOneCompactObjectInItsKeyOrder) {
  SettingsPayload payload;
  payload.profiles = profiles::default_profiles(config::default_config());
  payload.zones = "example.org";
  // A real newline here, which must leave as a backslash and the letter n; the raw string below
  // holds those two characters.
  payload.addresses = "news.example.com\n203.0.113.7";
  payload.built_in_zones = {".ru", ".su"};
  payload.recovery = true;
  payload.autostart = {true, false, true, "Brivel запустится при входе в macOS."};
  EXPECT_EQ(serialize_settings_payload(payload),
            R"({"profiles":{"version":1,"active":0,"items":[{"name":"Основной","config":{"vpn_service":null,)"
            R"("vpn_hosts":[],"corporate_resources":[],"dns_resolver":"1.1.1.1","connection_timeout_seconds":180}}]},)"
            R"("zones":"example.org","addresses":"news.example.com\n203.0.113.7","builtInZones":[".ru",".su"],)"
            R"("recovery":true,"rulesError":null,"autostart":{"enabled":true,"approval":false,"available":true,)"
            R"("message":"Brivel запустится при входе в macOS."}})");
}

// With no file on disk a load still succeeds, shows the default list and does not count as
// recovery. The save that follows has to create the store by itself.
TEST_F(SettingsFilesTest, FirstRunShowsTheDefaultProfileAndTheFirstSaveCreatesTheStore) {
  auto payload = load();
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->profiles, profiles::default_profiles(config::default_config()));
  EXPECT_FALSE(payload->recovery);
  // Vector equality compares position by position, so the order of the zones is checked too.
  EXPECT_EQ(payload->built_in_zones, (std::vector<std::string>{".ru", ".xn--p1ai", ".su", ".xn--p1acf", ".moscow",
                                                               ".xn--80adxhks", ".tatar", ".xn--d1acj3b"}));
  EXPECT_EQ(payload->zones, "");
  EXPECT_EQ(payload->rules_error, std::nullopt);
  EXPECT_EQ(payload->autostart.message, "вручную");

  // The page's texts come back trimmed and lower-cased, as stored.
  auto saved = save(list_of({profile("  Работа ", {" VPN.Corp.Example ", "vpn.corp.example"})}));
  ASSERT_TRUE(saved) << saved.error().message;
  // The name loses its outer spaces but keeps its capital letter. The two hosts become equal once
  // trimmed and lower-cased, so only one remains. The reply is compact JSON, while the file below
  // holds the same data indented.
  EXPECT_EQ(*saved,
            R"({"version":1,"active":0,"items":[{"name":"Работа","config":{"vpn_service":null,)"
            R"("vpn_hosts":["vpn.corp.example"],"corporate_resources":[],"dns_resolver":"1.1.1.1",)"
            R"("connection_timeout_seconds":180}}]})");
  // Two-space indentation and no newline after the last brace: later saves compare raw bytes, so
  // the exact layout matters.
  EXPECT_EQ(read(store()), R"({
  "version": 1,
  "active": 0,
  "items": [
    {
      "name": "Работа",
      "config": {
        "vpn_service": null,
        "vpn_hosts": [
          "vpn.corp.example"
        ],
        "corporate_resources": [],
        "dns_resolver": "1.1.1.1",
        "connection_timeout_seconds": 180
      }
    }
  ]
})");
  struct stat info {};
  ASSERT_EQ(::stat(store().c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for anybody else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(damaged_copies().empty());
  EXPECT_FALSE(fs::exists(legacy()));

  // Until a new window, load answers from memory: the files are not read again.
  fs::remove(store());
  auto again = load();
  ASSERT_TRUE(again);
  // With the store gone, reading the disk again would have given the default name, so this name
  // can only come from the baseline.
  EXPECT_EQ(again->profiles.items.at(0).name, "Работа");
}

// Follows the move from the older file to the store: the load reads the older file, the save
// writes only the store, and from then on the store alone decides whether a save conflicts.
TEST_F(SettingsFilesTest, TheOlderFileIsShownAsOneProfileAndNeverWritten) {
  write(legacy(), kLegacy);
  auto payload = load();
  ASSERT_TRUE(payload);
  ASSERT_EQ(payload->profiles.items.size(), 1u);
  EXPECT_EQ(payload->profiles.items[0].name, "Основной");
  EXPECT_EQ(payload->profiles.items[0].config.dns_resolver, "8.8.8.8");
  // The baseline keeps the bytes as read and not a re-serialised form, so even a change of
  // whitespace can be noticed later.
  EXPECT_EQ(loaded_->legacy_bytes, std::string(kLegacy));
  ASSERT_TRUE(save(payload->profiles));
  EXPECT_EQ(read(legacy()), kLegacy);
  EXPECT_TRUE(fs::exists(store()));
  // Two saves in a row: the second compares with what the first wrote; the older file no longer counts.
  write(legacy(), "{}");
  EXPECT_TRUE(save(payload->profiles));
}

// What counts is content. If a store existed at load, only its bytes are compared and the older
// file may change freely. If none existed, a store that has since appeared is a conflict, and so
// is an older file that was edited, deleted or created.
TEST_F(SettingsFilesTest, ASaveIsRefusedWhenAProfileFileChangedSinceTheLoad) {
  struct Case {
    const char* name;
    std::optional<std::string_view> legacy, store;  // at load
    // Plays the other application, acting between the load and the save.
    std::function<void(SettingsFilesTest&)> meanwhile;
    bool saved;
  };
  const Case cases[] = {
      {"the store rewritten with the same bytes", std::nullopt, kStoreTwoProfiles,
       [](SettingsFilesTest& t) { write(t.store(), kStoreTwoProfiles); }, true},
      {"one byte of the store changed", std::nullopt, kStoreTwoProfiles,
       [](SettingsFilesTest& t) {
         std::string bytes(kStoreTwoProfiles);
         // Turns the closing brace into a space: the length stays the same and the text stops
         // being valid JSON, yet the answer must be the conflict and not a recovery.
         bytes.back() = ' ';
         write(t.store(), bytes);
       },
       false},
      {"the store deleted", std::nullopt, kStoreTwoProfiles, [](SettingsFilesTest& t) { fs::remove(t.store()); },
       false},
      {"the older file edited while the store exists", kLegacy, kStoreTwoProfiles,
       [](SettingsFilesTest& t) { write(t.legacy(), "{}"); }, true},
      {"a store created where none was", kLegacy, std::nullopt,
       [](SettingsFilesTest& t) { write(t.store(), kStoreTwoProfiles); }, false},
      {"the older file edited while no store exists", kLegacy, std::nullopt,
       [](SettingsFilesTest& t) { write(t.legacy(), std::string(kLegacy) + "\n"); }, false},
      {"the older file deleted", kLegacy, std::nullopt, [](SettingsFilesTest& t) { fs::remove(t.legacy()); }, false},
      {"an older file created where none was", std::nullopt, std::nullopt,
       [](SettingsFilesTest& t) { write(t.legacy(), kLegacy); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFilesTest& t = *this;
    // Both resets are needed. With loaded_ still set, load would answer from memory, and the save
    // would be compared with the previous case's bytes.
    fs::remove_all(data());
    loaded_.reset();
    if (c.legacy) write(legacy(), *c.legacy);
    if (c.store) write(store(), *c.store);
    ASSERT_TRUE(load());
    c.meanwhile(t);
    // Recorded apart from the bytes, since read gives an empty string for a missing store as well.
    const bool store_existed = fs::exists(store());
    const std::string store_before = read(store());
    auto saved = save(list_of({profile("Новый")}));
    if (c.saved) {
      ASSERT_TRUE(saved) << saved.error().message;
      // A successful save moves the baseline to the bytes it has just written; otherwise the next
      // save would conflict with our own file.
      EXPECT_EQ(loaded_->store_bytes, read(store()));
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), (CommandError{std::string(kConflict), std::nullopt}));
      EXPECT_EQ(fs::exists(store()), store_existed);
      EXPECT_EQ(read(store()), store_before);
      // A refused save leaves the baseline as the load made it: the store's first profile, or the
      // single profile of the older file or of the defaults.
      EXPECT_EQ(loaded_->profiles.items.at(0).name, c.store ? "Дом" : "Основной");
    }
  }
}

// Each row has one file that can't be used as profiles. The load answers with the defaults and
// recovery set, and the first save keeps the damaged bytes in a copy. A damaged store is not
// passed over in favour of a good older file, as the second row shows.
TEST_F(SettingsFilesTest, ADamagedFileIsKeptAsideOnceBeforeItIsReplaced) {
  const struct {
    const char* name;
    std::optional<std::string_view> legacy, store;
    // The exact bytes the copy must hold, including those that are not valid UTF-8.
    std::string_view kept;
  } cases[] = {
      {"a store of another version", std::nullopt, R"({"version":2,"active":0,"items":[]})",
       R"({"version":2,"active":0,"items":[]})"},
      {"a store that is not JSON, beside a good older file", kLegacy, "{\"version\": 1,", "{\"version\": 1,"},
      {"an older file with an unknown key", R"({"vpn_hosts":[],"extra":1})", std::nullopt,
       R"({"vpn_hosts":[],"extra":1})"},
      {"a store that is not UTF-8", std::nullopt, "{\"version\":1,\"active\":0,\"items\":[{\"name\":\"\xff\"}]}",
       "{\"version\":1,\"active\":0,\"items\":[{\"name\":\"\xff\"}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    loaded_.reset();
    if (c.legacy) write(legacy(), *c.legacy);
    if (c.store) write(store(), *c.store);
    auto payload = load();
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->recovery);
    EXPECT_EQ(payload->profiles, profiles::default_profiles(config::default_config()));

    ASSERT_TRUE(save(payload->profiles));
    std::vector<std::string> copies = damaged_copies();
    ASSERT_EQ(copies.size(), 1u);
    // Only the length is compared, because the six characters in the middle are not pinned: 16 for
    // the prefix, 6, and 5 for ".json" make 27.
    EXPECT_EQ(copies[0].size(), std::string("profile-damaged-XXXXXX.json").size());
    EXPECT_TRUE(copies[0].ends_with(".json"));
    EXPECT_EQ(read(data() / copies[0]), c.kept);
    struct stat info {};
    ASSERT_EQ(::stat((data() / copies[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The save clears the flag in the baseline, so the second save below adds no further copy.
    EXPECT_FALSE(loaded_->recovery);
    if (c.legacy) {
      // The older file stays in place even when it is the damaged one: it is copied, not moved.
      EXPECT_EQ(read(legacy()), *c.legacy);
    }

    ASSERT_TRUE(save(payload->profiles));
    EXPECT_EQ(damaged_copies().size(), 1u);
  }
}

// The user's profiles stay when only the active index points past the end: no recovery, no default
// list in their place, and a save that picks a profile goes through without a damaged copy.
TEST_F(SettingsFilesTest, AnActiveIndexPastTheEndKeepsTheUsersProfiles) {
  std::string bytes(kStoreTwoProfiles);
  // The 11 characters are the quoted key, the colon, the space and the digit. If the sample's
  // spacing changed, find would return npos and replace would throw.
  bytes.replace(bytes.find("\"active\": 1"), 11, "\"active\": 7");
  write(store(), bytes);
  auto payload = load();
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_FALSE(payload->recovery);
  // The index comes through as stored, although only 0 and 1 would select one of the two profiles.
  EXPECT_EQ(payload->profiles.active, 7u);
  ASSERT_EQ(payload->profiles.items.size(), 2u);
  EXPECT_EQ(payload->profiles.items[1].name, "Офис");

  profiles::Profiles chosen = payload->profiles;
  chosen.active = 0;
  ASSERT_TRUE(save(chosen));
  EXPECT_TRUE(damaged_copies().empty());
  EXPECT_EQ(profiles::parse_profiles(read(store()))->items.size(), 2u);
}

// Goes through the refusals one after another on a single store, whose bytes are compared at the
// end to show that none of them wrote anything.
TEST_F(SettingsFilesTest, SaveRefusals) {
  write(store(), kStoreTwoProfiles);
  const std::string before = read(store());
  // Before any load.
  EXPECT_EQ(save(list_of({profile("Дом")})).error().message, "Сначала загрузите настройки.");
  ASSERT_TRUE(load());

  profiles::NamedProfile nine_checks = profile("Проверки");
  // Gives r0 to r8, one address more than the eight allowed.
  for (int i = 0; i < 9; ++i) nine_checks.resource_checks.push_back("r" + std::to_string(i) + ".corp.example");
  // The spaces around the name are deliberate: the error must quote the trimmed name.
  profiles::NamedProfile bad_dns = profile(" Дом ");
  bad_dns.config.dns_resolver = "dns.example";
  // The second part of each error names the form field to point at, and is empty when the list as
  // a whole is at fault. Names that differ only in case count as equal, so the third row is
  // refused.
  const struct {
    const char* name;
    profiles::Profiles list;
    CommandError error;
  } cases[] = {
      {"a form field", list_of({bad_dns}),
       {"Профиль «Дом»: DNS для поиска VPN-серверов: введите IPv4-адрес, например 1.1.1.1.", "dns"}},
      {"one profile's checks: the reason and the field", list_of({nine_checks}),
       {"Профиль «Проверки»: Для проверки доступности можно указать до 8 адресов", "checks.0"}},
      {"two profiles of one name", list_of({profile("Дом"), profile("дом")}),
       {"Имена профилей должны быть уникальными, от 1 до 80 символов", std::nullopt}},
      {"no profile", list_of({}),
       {"Некорректный список профилей: требуется от 1 до 32 профилей и выбранный активный профиль", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto saved = save(c.list);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error(), c.error) << c.name;
  }
  // Set last, when a baseline exists and the list is valid, so being busy is the only reason left
  // for the refusal.
  busy_ = true;
  EXPECT_EQ(save(list_of({profile("Дом")})).error().message, "Дождитесь завершения текущей операции.");
  EXPECT_EQ(read(store()), before);
  EXPECT_TRUE(damaged_copies().empty());
}

// Unlike a damaged file, one that can't be read makes the whole load fail, with no defaults
// offered. Opening a FIFO for reading normally blocks until a writer comes, so a plain open would
// hang here. The size case is 1,048,576 bytes plus one.
TEST_F(SettingsFilesTest, AnUnreadableProfileFileFailsTheLoadAndKeepsNothing) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& path) { fs::create_directories(path); }},
      {"over 1 MiB", [](const fs::path& path) { write(path, std::string(1'048'577, ' ')); }},
  };
  for (const auto& c : cases) {
    for (const fs::path& file : {legacy(), store()}) {
      SCOPED_TRACE(std::string(c.name) + " at " + file.filename().string());
      fs::remove_all(data());
      // mkfifo does not create parent folders, whereas write does.
      fs::create_directories(data());
      c.make(file);
      auto payload = load();
      ASSERT_FALSE(payload);
      EXPECT_EQ(payload.error().message, "Не удалось прочитать профиль. Проверьте доступ к файлу");
      // Without a baseline a save is asked to load first, so unread profiles can't be overwritten
      // with defaults.
      EXPECT_FALSE(loaded_);
    }
  }
}

// A rules failure, unlike a profile failure, does not stop the load: the page gets the error text
// and empty rule fields.
TEST_F(SettingsFilesTest, ARulesFileThatFailsIsReportedWithItsChainAndReadAgainNextTime) {
  write(data() / "direct-rules.json", R"({"zones":["ru"],"sites":[],"ips":[]})");
  auto payload = load();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->rules_error, "Некорректные сохранённые правила");
  EXPECT_EQ(payload->zones, "");
  EXPECT_EQ(payload->addresses, "");

  write(data() / "direct-rules.json", R"({"zones":["example.org"],"sites":["news.example.com"],"ips":["203.0.113.7"]})");
  // The profiles now come from memory, but rules that failed are read from disk again, so the
  // corrected file takes effect at once.
  payload = load();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->rules_error, std::nullopt);
  EXPECT_EQ(payload->zones, "example.org");
  // Sites come first, then IP addresses, one to a line.
  EXPECT_EQ(payload->addresses, "news.example.com\n203.0.113.7");
}

}  // namespace
}  // namespace brivel::desktop
