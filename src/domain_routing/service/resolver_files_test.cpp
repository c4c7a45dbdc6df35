/*
 * Runs the real file operations in the folders of a test Mac and compares whole folder contents,
 * journal text and error messages. The tests cover creation, foreign files, removal, the folder
 * marker, invalid names and leftovers of interrupted writers. The longest one kills a child
 * process at each file step in turn and checks that the next call restores an exact state. Tests
 * in which a removal finds a journal first register replies for the two tools that flush the DNS
 * cache.
 */
#include "domain_routing/service/resolver_files.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "domain_routing/service/routing_test_mac.h"
#include "platform/file_steps.h"

namespace brivel::domain_routing::service {
namespace {

using Zones = std::set<std::string>;

// Makes the resolver folder up front, as apply_resolver_files expects its caller to do, and turns
// results into text so that one comparison covers all the counts or the error.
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
    // The set sorts the entries, because a directory iterator gives them in no fixed order.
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
  // The zones were passed as "ru", "corp.test"; the journal lists them in ascending order.
  EXPECT_EQ(read(journal()), R"(["corp.test","ru"])");
  // The journal is private to its owner, while the resolver files are readable by all.
  EXPECT_EQ(mode_of(journal()), 0600u);
  EXPECT_EQ(read(file("corp.test")), "domain corp.test\nnameserver 127.0.0.1\nport 15453\nsearch_order 1\ntimeout 2\n");
  EXPECT_EQ(mode_of(file("ru")), 0644u);
  EXPECT_EQ(*local_dns_rules_present(), true);

  // Again: nothing changes, nothing is written.
  const auto journal_time = std::filesystem::last_write_time(journal());
  const std::string before = folder();
  EXPECT_EQ(apply({"ru", "corp.test"}), "created 0 restored 0 removed");
  EXPECT_EQ(folder(), before);
  // The same modification time shows that the journal was not even rewritten with equal content.
  EXPECT_EQ(std::filesystem::last_write_time(journal()), journal_time);

  // A file deleted by hand comes back.
  std::filesystem::remove(file("ru"));
  // The file is still in the journal, so its return counts as restored and also as created.
  EXPECT_EQ(apply({"ru", "corp.test"}), "created 1 restored 1 removed");
  EXPECT_EQ(folder(), before);
}

TEST_F(ResolverFilesTest, NeverOverwritesOrDeletesAFileSomeoneChanged) {
  ASSERT_EQ(apply({"ru", "corp.test"}), "created 2 restored 0 removed");
  // The name and the first line still fit; one different nameserver is enough to make the file
  // someone else's.
  write(file("corp.test"), "domain corp.test\nnameserver 10.0.0.53\n");
  EXPECT_EQ(apply({"ru", "corp.test"}),
            "DNS-правило /etc/resolver/brivel-corp.test изменено другой программой; файл сохранён");
  EXPECT_EQ(read(file("corp.test")), "domain corp.test\nnameserver 10.0.0.53\n");
  // The refusal came before any write, so the changed zone is still listed.
  EXPECT_EQ(read(journal()), R"(["corp.test","ru"])");

  // No longer wanted: forgotten, kept, not reported as removed.
  EXPECT_EQ(apply({"ru"}), "created 0 restored 0 removed");
  // The zone is dropped from the journal in the first pass, so the deletion step does not meet it.
  EXPECT_EQ(read(journal()), R"(["ru"])");
  EXPECT_EQ(read(file("corp.test")), "domain corp.test\nnameserver 10.0.0.53\n");

  // A link or a folder in place of a wanted file is someone else's too.
  std::filesystem::create_symlink(file("ru"), file("lab.test"));
  // The link points at a file with a valid template, but links are not followed, so it is refused
  // all the same.
  EXPECT_EQ(apply({"ru", "lab.test"}),
            "DNS-правило /etc/resolver/brivel-lab.test изменено другой программой; файл сохранён");
  std::filesystem::remove(file("lab.test"));
  std::filesystem::create_directory(file("lab.test"));
  EXPECT_NE(apply({"ru", "lab.test"}), "created 1 restored 0 removed");
  // "lab.test" was refused both times and never entered the journal.
  EXPECT_EQ(read(journal()), R"(["ru"])");
}

TEST_F(ResolverFilesTest, AFileWithTheTemplateButNoJournalEntryStaysOutsideTheJournal) {
  // The content is right but the service has no record of making it. It serves as it is, and
  // asking for no zones afterwards leaves it in place.
  write(file("corp.test"), resolver_file_content("corp.test"));
  EXPECT_EQ(apply({"corp.test"}), "created 0 restored 0 removed");
  EXPECT_EQ(read(journal()), "<missing>");
  EXPECT_EQ(apply({}), "created 0 restored 0 removed");
  EXPECT_EQ(read(file("corp.test")), resolver_file_content("corp.test"));
}

// A Mac without "/etc/resolver" gets it from the service and loses it again at the removal, unless
// something else was put in it; a folder the Mac already had always stays.
TEST_F(ResolverFilesTest, TheRemovalTakesAwayAFolderOnlyTheServiceMadeAndLeftEmpty) {
  // The removal flushes the DNS cache through these two tools, so both need a reply.
  mac_.others.reply_any(std::string(tools::kDscacheutil), control::FakeToolRunner::exited(0));
  mac_.others.reply_any(std::string(tools::kKillall), control::FakeToolRunner::exited(0));
  const std::filesystem::path made = on_disk(kResolverFolder);
  // One full life of the folder: ensure, apply, an optional change by someone else, removal. The
  // marker must be gone at the end whether or not the folder stays.
  const auto run_round = [&](const std::function<void()>& before_removal) {
    EXPECT_EQ(error_of(ensure_resolver_folder()), "ok");
    EXPECT_EQ(mode_of(made), 0755u);
    EXPECT_EQ(apply({"ru"}), "created 1 restored 0 removed");
    before_removal();
    EXPECT_EQ(error_of(remove_resolver_files()), "ok");
    EXPECT_EQ(read(routing(kResolverFolderMarker)), "<missing>");
  };

  run_round([] {});  // the Mac already had the folder
  EXPECT_TRUE(std::filesystem::is_directory(made));

  std::filesystem::remove_all(made);
  run_round([] {});
  // This time the folder was missing at the start, so the marker was written and the emptied
  // folder goes too.
  EXPECT_FALSE(std::filesystem::exists(made));

  // The foreign file keeps the folder from being empty, which the removal accepts as a reason to
  // leave it.
  run_round([&] { write(made / "corp.example", "nameserver 10.0.0.53\n"); });
  EXPECT_EQ(read(made / "corp.example"), "nameserver 10.0.0.53\n");

  // A link put in its place stays, and the removal still ends.
  std::filesystem::remove_all(made);
  // The marker is written by hand to set up a removal that expects to find its own folder and
  // meets a link.
  write(routing(kResolverFolderMarker), "{}");
  std::filesystem::create_directory_symlink(on_disk("/etc"), made);
  EXPECT_EQ(error_of(remove_resolver_files()), "ok");
  EXPECT_TRUE(std::filesystem::is_symlink(made));
  EXPECT_EQ(read(routing(kResolverFolderMarker)), "<missing>");
  std::filesystem::remove(made);

  // Killed between the mark and the folder: the removal forgets the mark.
  std::filesystem::remove_all(made);
  write(routing(kResolverFolderMarker), "{}");
  EXPECT_EQ(error_of(remove_resolver_files()), "ok");
  EXPECT_EQ(read(routing(kResolverFolderMarker)), "<missing>");
}

TEST_F(ResolverFilesTest, RemovalFlushesTheCacheAndDeletesTheJournal) {
  EXPECT_EQ(error_of(remove_resolver_files()), "ok");  // no journal: nothing runs
  // Without a journal the removal must not run the flush tools; no replies are registered for them
  // yet.
  EXPECT_TRUE(mac_.calls.empty());

  ASSERT_EQ(apply({"ru", "corp.test"}), "created 2 restored 0 removed");
  EXPECT_EQ(apply({}), "created 0 restored 0 removed corp.test ru");
  // Applying an empty set leaves an empty journal behind. It is what makes the removal below flush
  // the cache although no files are left.
  EXPECT_EQ(read(journal()), "[]");
  EXPECT_EQ(folder(), "");

  mac_.others.reply_any(std::string(tools::kDscacheutil), control::FakeToolRunner::exited(0));
  mac_.others.reply_any(std::string(tools::kKillall), control::FakeToolRunner::exited(0));
  EXPECT_EQ(error_of(remove_resolver_files()), "ok");
  EXPECT_EQ(read(journal()), "<missing>");
  // These are the calls of the one flush; the earlier removal added none.
  EXPECT_EQ(mac_.calls.size(), 2u);
  EXPECT_EQ(*local_dns_rules_present(), false);
}

TEST_F(ResolverFilesTest, NamesThatAreNotDnsNamesNeverReachTheFolder) {
  // A path that climbs out of the folder, a space, an empty name, an empty label, a leading hyphen
  // and a slash: each would end up in a file name if let through.
  for (std::string_view bad : {"../../tmp/x", "corp test", "", "a..b", "-x.test", "x/y"}) {
    EXPECT_EQ(apply({std::string(bad)}), "Некорректный домен в журнале маршрутизации") << bad;
  }
  // Names read from the journal are checked as strictly as the wanted ones, and one bad entry
  // stops the whole call.
  write(journal(), R"(["corp test"])");
  EXPECT_EQ(apply({"ru"}), "Некорректный домен в журнале маршрутизации");
  EXPECT_EQ(folder(), "");
  // An object, a list of numbers and text that is not JSON: each must fail rather than pass for an
  // empty journal.
  for (std::string_view broken : {R"({"corp.test":1})", "[1]", "not json"}) {
    write(journal(), broken);
    EXPECT_NE(apply({"ru"}), "created 1 restored 0 removed") << broken;
  }
  std::filesystem::remove(journal());
  // Opening a pipe for reading can wait for a writer without end, so the journal has to be refused
  // by its type. The message names the macOS path.
  EXPECT_TRUE(mkfifo(journal().c_str(), 0600) == 0);
  EXPECT_EQ(apply({"ru"}), "Ожидался обычный файл /Library/Application Support/Brivel Routing/resolvers.json");
  EXPECT_EQ(folder(), "");
}

TEST_F(ResolverFilesTest, AZoneTooLongForAFileNameIsRefusedBeforeAnyChange) {
  // A valid 252-byte name: "brivel-" and it exceed the 255 bytes a file name may have.
  std::string zone;
  // Four labels of 61 bytes with their dots make 248, and "test" brings the name to 252.
  for (int i = 0; i < 4; ++i) zone += std::string(61, 'a' + i) + ".";
  zone += "test";
  ASSERT_EQ(zone.size(), 252u);
  // The prefix takes 7 bytes, which leaves 255 - 7 = 248 for the zone.
  EXPECT_EQ(apply({"ru", zone}), "Имя " + zone + " длиннее 248 байт: для него нельзя создать правило DNS");
  // The valid "ru" was not created either, since the length is checked before the first change.
  EXPECT_EQ(folder(), "");
  EXPECT_FALSE(std::filesystem::exists(journal()));
  // The long name never reached the journal, so it does not get in the way of later calls.
  EXPECT_EQ(apply({"ru"}), "created 1 restored 0 removed");
  EXPECT_EQ(read(journal()), R"(["ru"])");
  EXPECT_EQ(read(file("ru")), resolver_file_content("ru"));
}

// A writer killed inside link_new_file leaves a whole template under a temporary name.
TEST_F(ResolverFilesTest, TemplatesLeftUnderTemporaryNamesAreSwept) {
  mac_.others.reply_any(std::string(tools::kDscacheutil), control::FakeToolRunner::exited(0));
  mac_.others.reply_any(std::string(tools::kKillall), control::FakeToolRunner::exited(0));
  const std::filesystem::path dir = on_disk(kResolverFolder);
  // The name has the form of a temporary file and the content is a complete template, as after a
  // stop between filling and linking.
  write(dir / ".tmpAb12Cd", resolver_file_content("corp.example"));
  write(dir / "corp.example", "nameserver 10.20.0.53\n");  // not ours, not temporary
  EXPECT_EQ(apply({"ru"}), "created 1 restored 0 removed");
  EXPECT_EQ(folder(), "brivel-ru=" + resolver_file_content("ru") + ";corp.example=nameserver 10.20.0.53\n;");

  write(dir / ".tmpXy98Zw", resolver_file_content("ru"));
  ASSERT_EQ(error_of(remove_resolver_files()), "ok");
  EXPECT_EQ(folder(), "corp.example=nameserver 10.20.0.53\n;");
  // The previous removal deleted the journal, so this shows that the sweep does not depend on one.
  write(dir / ".tmpQq11Qq", resolver_file_content("ru"));
  ASSERT_EQ(error_of(remove_resolver_files()), "ok");  // with no journal left as well
  EXPECT_EQ(folder(), "corp.example=nameserver 10.20.0.53\n;");
}

// Killed at each file step (a temporary file made, filled, linked or renamed into place), the
// writer leaves nothing that the next apply or removal does not put right.
TEST_F(ResolverFilesTest, KilledAtEveryFileStepTheNextApplyOrRemovalLeavesExactFiles) {
  mac_.others.reply_any(std::string(tools::kDscacheutil), control::FakeToolRunner::exited(0));
  mac_.others.reply_any(std::string(tools::kKillall), control::FakeToolRunner::exited(0));
  const Zones zones{"ru", "corp.test"};
  // Same form and order as folder() gives.
  const std::string both = "brivel-corp.test=" + resolver_file_content("corp.test") + ";brivel-ru=" +
                           resolver_file_content("ru") + ";";
  // Puts the disk back to a known state before each run: an empty folder without a journal, or
  // both files applied for the removal case.
  const auto reset = [&](bool applied) {
    std::filesystem::remove_all(on_disk(kResolverFolder));
    std::filesystem::create_directories(on_disk(kResolverFolder));
    std::filesystem::remove(journal());
    if (applied) {
      ASSERT_EQ(apply(zones), "created 2 restored 0 removed");
    }
  };
  // Results are ignored here because the runs in the child are meant to be cut off; the state on
  // disk is what gets checked.
  const struct {
    const char* name;
    bool applied_before;
    std::function<void()> run;
  } operations[] = {
      {"apply", false, [&] { (void)apply_resolver_files(zones, journal()); }},
      {"removal", true, [] { (void)remove_resolver_files(); }},
  };
  for (const auto& operation : operations) {
    reset(operation.applied_before);
    int steps = 0;
    {
      // A first run without a kill counts the steps, so the loop below adapts if the number of
      // steps changes.
      platform::ScopedFileStepObserver counting([&] { ++steps; });
      operation.run();
    }
    // Guards against an observer that is never called, which would leave the loop with nothing to
    // test.
    ASSERT_GE(steps, 2) << operation.name;
    std::cout << operation.name << ": " << steps << " file steps\n";
    for (int nth = 1; nth <= steps; ++nth) {
      const std::string where = fmt::format("{} killed at file step {} of {}", operation.name, nth, steps);
      reset(operation.applied_before);
      // The kill must hit a separate process. The child works on the same folders, so the parent
      // sees what it left on disk.
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int seen = 0;
        platform::ScopedFileStepObserver killing([&] {
          if (++seen == nth) raise(SIGKILL);
        });
        operation.run();
        // Reached only if the chosen step never came. The child then exits normally and the check
        // for SIGKILL in the parent fails; _exit also keeps it from running the parent's test
        // clean-up.
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << where;
      // Applied again, then removed: the exact files, then none, and never a temporary one.
      if (!operation.applied_before) {
        const std::string applied = apply(zones);
        // The counts depend on how far the child got, so only success is checked here and the
        // exact files below.
        EXPECT_TRUE(applied.starts_with("created ")) << where << ": " << applied;
        EXPECT_EQ(folder(), both) << where;
        EXPECT_EQ(read(journal()), R"(["corp.test","ru"])") << where;
      }
      // For the removal case this is the second attempt, which has to finish what the killed one
      // began.
      ASSERT_EQ(error_of(remove_resolver_files()), "ok") << where;
      EXPECT_EQ(folder(), "") << where;
      EXPECT_FALSE(std::filesystem::exists(journal())) << where;
    }
  }
}

TEST_F(ResolverFilesTest, LocalRulesNeedOneOwnFileAndAReadableFolder) {
  std::filesystem::remove(on_disk(kResolverFolder));
  // A missing folder is a plain "no", not an error.
  EXPECT_EQ(*local_dns_rules_present(), false);
  write(file("corp.test"), resolver_file_content("lab.test"));
  EXPECT_EQ(*local_dns_rules_present(), false);
  // The content is a valid template, but the name lacks the prefix, so the file is not looked at.
  write(on_disk("/etc/resolver/corp.test"), resolver_file_content("corp.test"));
  EXPECT_EQ(*local_dns_rules_present(), false);
  // A link to an endless device must give an error instead of being read. The other "brivel-" file
  // does not match its name, so the search cannot end before it gets here.
  std::filesystem::create_symlink("/dev/zero", file("zero.test"));
  EXPECT_FALSE(local_dns_rules_present());
}

}  // namespace
}  // namespace brivel::domain_routing::service
