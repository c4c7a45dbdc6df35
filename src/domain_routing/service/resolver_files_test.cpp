#include "domain_routing/service/resolver_files.h"

#include "domain_routing/service/routing_test_mac.h"

namespace brivel::domain_routing::service {
namespace {

using Zones = std::set<std::string>;

class ResolverFilesTest : public RoutingTestMac {
 protected:
  ResolverFilesTest() { std::filesystem::create_directories(on_disk(kResolverFolder)); }
  std::filesystem::path file(std::string_view zone) const { return on_disk(resolver_file_path(zone)); }
  std::filesystem::path journal() const { return routing(kResolversFile); }
  std::string apply(const Zones& wanted) {
    Result<ResolverFileChanges> changes = apply_resolver_files(wanted, journal());
    if (!changes) return changes.error().chain();
    std::string text = fmt::format("created {} restored {} removed", changes->created, changes->restored);
    for (const std::string& zone : changes->removed) text += " " + zone;
    return text;
  }
  // Every entry of the resolver folder, "name=content".
  std::string folder() const {
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(on_disk(kResolverFolder))) {
      entries.insert(entry.path().filename().string() + "=" + read(entry.path()));
    }
    std::string text;
    for (const std::string& entry : entries) text += entry + ";";
    return text;
  }
};

TEST_F(ResolverFilesTest, CreatesJournaledFilesWithTheExactTemplate) {
  EXPECT_EQ(apply({"ru", "corp.test"}), "created 2 restored 0 removed");
  EXPECT_EQ(read(journal()), R"(["corp.test","ru"])");
  EXPECT_EQ(mode_of(journal()), 0600u);
  EXPECT_EQ(read(file("corp.test")), "domain corp.test\nnameserver 127.0.0.1\nport 15453\nsearch_order 1\ntimeout 2\n");
  EXPECT_EQ(mode_of(file("ru")), 0644u);
  EXPECT_EQ(*local_dns_rules_present(), true);

  // Again: nothing changes, nothing is written.
  const auto journal_time = std::filesystem::last_write_time(journal());
  const std::string before = folder();
  EXPECT_EQ(apply({"ru", "corp.test"}), "created 0 restored 0 removed");
  EXPECT_EQ(folder(), before);
  EXPECT_EQ(std::filesystem::last_write_time(journal()), journal_time);

  // A file deleted by hand comes back.
  std::filesystem::remove(file("ru"));
  EXPECT_EQ(apply({"ru", "corp.test"}), "created 1 restored 1 removed");
  EXPECT_EQ(folder(), before);
}

TEST_F(ResolverFilesTest, NeverOverwritesOrDeletesAFileSomeoneChanged) {
  ASSERT_EQ(apply({"ru", "corp.test"}), "created 2 restored 0 removed");
  write(file("corp.test"), "domain corp.test\nnameserver 10.0.0.53\n");
  EXPECT_EQ(apply({"ru", "corp.test"}),
            "DNS-правило /etc/resolver/brivel-corp.test изменено другой программой; файл сохранён");
  EXPECT_EQ(read(file("corp.test")), "domain corp.test\nnameserver 10.0.0.53\n");
  EXPECT_EQ(read(journal()), R"(["corp.test","ru"])");

  // No longer wanted: forgotten, kept, not reported as removed.
  EXPECT_EQ(apply({"ru"}), "created 0 restored 0 removed");
  EXPECT_EQ(read(journal()), R"(["ru"])");
  EXPECT_EQ(read(file("corp.test")), "domain corp.test\nnameserver 10.0.0.53\n");

  // A link or a folder in place of a wanted file is someone else's too.
  std::filesystem::create_symlink(file("ru"), file("lab.test"));
  EXPECT_EQ(apply({"ru", "lab.test"}),
            "DNS-правило /etc/resolver/brivel-lab.test изменено другой программой; файл сохранён");
  std::filesystem::remove(file("lab.test"));
  std::filesystem::create_directory(file("lab.test"));
  EXPECT_NE(apply({"ru", "lab.test"}), "created 1 restored 0 removed");
  EXPECT_EQ(read(journal()), R"(["ru"])");
}

TEST_F(ResolverFilesTest, AFileWithTheTemplateButNoJournalEntryStaysOutsideTheJournal) {
  write(file("corp.test"), resolver_file_content("corp.test"));
  EXPECT_EQ(apply({"corp.test"}), "created 0 restored 0 removed");
  EXPECT_EQ(read(journal()), "<missing>");
  EXPECT_EQ(apply({}), "created 0 restored 0 removed");
  EXPECT_EQ(read(file("corp.test")), resolver_file_content("corp.test"));
}

TEST_F(ResolverFilesTest, RemovalFlushesTheCacheAndDeletesTheJournal) {
  EXPECT_EQ(error_of(remove_resolver_files()), "ok");  // no journal: nothing runs
  EXPECT_TRUE(mac_.calls.empty());

  ASSERT_EQ(apply({"ru", "corp.test"}), "created 2 restored 0 removed");
  EXPECT_EQ(apply({}), "created 0 restored 0 removed corp.test ru");
  EXPECT_EQ(read(journal()), "[]");
  EXPECT_EQ(folder(), "");

  mac_.others.reply_any(std::string(tools::kDscacheutil), control::FakeToolRunner::exited(0));
  mac_.others.reply_any(std::string(tools::kKillall), control::FakeToolRunner::exited(0));
  EXPECT_EQ(error_of(remove_resolver_files()), "ok");
  EXPECT_EQ(read(journal()), "<missing>");
  EXPECT_EQ(mac_.calls.size(), 2u);
  EXPECT_EQ(*local_dns_rules_present(), false);
}

TEST_F(ResolverFilesTest, NamesThatAreNotDnsNamesNeverReachTheFolder) {
  for (std::string_view bad : {"../../tmp/x", "corp test", "", "a..b", "-x.test", "x/y"}) {
    EXPECT_EQ(apply({std::string(bad)}), "Некорректный домен в журнале маршрутизации") << bad;
  }
  write(journal(), R"(["corp test"])");
  EXPECT_EQ(apply({"ru"}), "Некорректный домен в журнале маршрутизации");
  EXPECT_EQ(folder(), "");
  for (std::string_view broken : {R"({"corp.test":1})", "[1]", "not json"}) {
    write(journal(), broken);
    EXPECT_NE(apply({"ru"}), "created 1 restored 0 removed") << broken;
  }
  std::filesystem::remove(journal());
  EXPECT_TRUE(mkfifo(journal().c_str(), 0600) == 0);
  EXPECT_EQ(apply({"ru"}), "Ожидался обычный файл " + journal().string());
  EXPECT_EQ(folder(), "");
}

TEST_F(ResolverFilesTest, LocalRulesNeedOneOwnFileAndAReadableFolder) {
  std::filesystem::remove(on_disk(kResolverFolder));
  EXPECT_EQ(*local_dns_rules_present(), false);
  write(file("corp.test"), resolver_file_content("lab.test"));
  EXPECT_EQ(*local_dns_rules_present(), false);
  write(on_disk("/etc/resolver/corp.test"), resolver_file_content("corp.test"));
  EXPECT_EQ(*local_dns_rules_present(), false);
  std::filesystem::create_symlink("/dev/zero", file("zero.test"));
  EXPECT_FALSE(local_dns_rules_present());
}

}  // namespace
}  // namespace brivel::domain_routing::service
