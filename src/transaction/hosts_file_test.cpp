#include "transaction/hosts_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "transaction/switch_fixture.h"

namespace brivel::transaction {
namespace {

namespace fs = std::filesystem;

class HostsFileTest : public SwitchFixture {
 protected:
  // Passes the fixture's journal_ by reference, so a second pin in the same test starts from the
  // state the first one left.
  Result<void> pin(const PinnedHosts& pinned, const std::set<std::string>& released = {}) {
    return write_managed_hosts(folder_, journal_, pinned, released);
  }
  // The code under test runs in this process, so getpid() here gives the same file name that the
  // writer uses.
  fs::path temporary() const { return sysroot_.path("/etc/.pathmere-hosts-" + std::to_string(getpid())); }
};

// Nothing is pinned yet, so both journal texts and the backup copy must equal the file.
TEST_F(HostsFileTest, BackupStartsAJournalFromTheFile) {
  set_hosts("127.0.0.1 localhost\n10.0.0.1 mine.test\n");
  Result<settings::Journal> started =
      backup_hosts_first_run(folder_, 501, {}, settings::Service{.id = kServiceId, .name = "Corp VPN"}, "192.168.1.1", "en0");
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(started->phase, "preparing");
  EXPECT_EQ(started->hosts_before, hosts());
  EXPECT_EQ(started->hosts_after, hosts());
  EXPECT_EQ(read_file(folder_ / "hosts.before-first-run"), hosts());
}

TEST_F(HostsFileTest, PinsNamesAtTheEndAndJournalsBothTexts) {
  const std::string before = "127.0.0.1 localhost\n10.1.1.1 vpn.corp.test # old corp entry\n";
  set_hosts(before);
  // The pinned name differs from the user's only in case, and the old mapping still has to go. It
  // was the line's only name, so just the comment survives, and the new line keeps the caller's
  // spelling.
  ASSERT_TRUE(pin({{"VPN.corp.test", {"10.2.2.2"}}}));
  const std::string after = "127.0.0.1 localhost\n# old corp entry\n10.2.2.2\tVPN.corp.test\n";
  EXPECT_EQ(hosts(), after);
  const settings::Journal saved = saved_journal();
  EXPECT_EQ(saved.hosts_before, before);
  EXPECT_EQ(saved.hosts_after, after);
  EXPECT_TRUE(saved.hosts_flush_pending);
  // The pending text marks the gap between the journal write and the rename. Left set after a
  // finished replacement, it would make a rollback doubt whether the rename happened.
  EXPECT_EQ(saved.hosts_pending_before, std::nullopt);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(HostsFileTest, KeepsThePermissionBitsAndReleasesNames) {
  set_hosts("127.0.0.1 localhost\n10.3.3.3 intranet.corp.test wiki.corp.test\n");
  chmod(hosts_path().c_str(), 0640);
  // A released name is stripped without being pinned, again ignoring case. Its neighbour
  // wiki.corp.test stays on a rebuilt line with a tab after the address, and two pinned addresses
  // give two lines.
  ASSERT_TRUE(pin({{"vpn.corp.test", {"10.2.2.2", "10.2.2.3"}}}, {"Intranet.corp.test"}));
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n10.3.3.3\twiki.corp.test\n10.2.2.2\tvpn.corp.test\n10.2.2.3\tvpn.corp.test\n");
  struct stat info {};
  ASSERT_EQ(stat(hosts_path().c_str(), &info), 0);
  // The rename puts a new file in place of the old one, so the mode survives only if it is carried
  // over explicitly.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(HostsFileTest, SecondPinReplacesTheFirstAndSameTextWritesNothing) {
  ASSERT_TRUE(pin({{"vpn.corp.test", {"10.2.2.2"}}}));
  ASSERT_TRUE(pin({{"vpn.corp.test", {"10.2.2.9"}}}));
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n10.2.2.9\tvpn.corp.test\n");
  EXPECT_EQ(saved_journal().hosts_before, "127.0.0.1 localhost\n");

  // With the saved state deleted, a journal write by the third pin would show up as a new file.
  fs::remove(folder_ / "state.json");
  ASSERT_TRUE(pin({{"vpn.corp.test", {"10.2.2.9"}}}));
  EXPECT_FALSE(journal_saved());
}

TEST_F(HostsFileTest, RefusesNamesAndAddressesThatCouldInjectLines) {
  const std::string before = hosts();
  // In order: a line feed in the name, a space in the name, a leading hyphen, a line feed in the
  // address, a space in the address, and an IPv6 address where strict IPv4 is required.
  const PinnedHosts hostile[] = {
      {{"vpn.corp.test\n203.0.113.66 bank.example", {"10.2.2.2"}}},
      {{"vpn.corp.test bank.example", {"10.2.2.2"}}},
      {{"-vpn.corp.test", {"10.2.2.2"}}},
      {{"vpn.corp.test", {"10.2.2.2\n203.0.113.66\tbank.example"}}},
      {{"vpn.corp.test", {"10.2.2.2 bank.example"}}},
      {{"vpn.corp.test", {"::1"}}},
  };
  for (const PinnedHosts& pinned : hostile) {
    Result<void> pinned_result = pin(pinned);
    ASSERT_FALSE(pinned_result) << pinned.begin()->first;
    EXPECT_EQ(hosts(), before);
  }
  // The journal is written before the file is replaced, so a missing journal shows that each
  // refusal came before the first write.
  EXPECT_FALSE(journal_saved());
}

TEST_F(HostsFileTest, TextTooLongToReadBackIsNeverWritten) {
  // The text has 20 + 1048536 + 1 = 1048557 bytes, 19 below the 1 MiB limit, so it can still be
  // read. The two pinned lines add 23 bytes each, giving 1048603, which is over the limit.
  const std::string before = "127.0.0.1 localhost\n" + std::string((1 << 20) - 40, '#') + "\n";
  set_hosts(before);
  Result<void> pinned = pin({{"vpn.corp.test", {"10.2.2.2", "10.2.2.3"}}});
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().display(), "Файл /etc/hosts слишком большой");
  EXPECT_EQ(hosts(), before);
  EXPECT_FALSE(journal_saved());
}

TEST_F(HostsFileTest, UnsupportedFilesAreRefusedWithoutATemporaryFile) {
  const fs::path real = sysroot_.path("/etc/hosts.real");
  // Each `make` turns a good hosts file into one that must be refused; `message` is the expected
  // error for both the pin and the direct replacement.
  const struct {
    const char* name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"symbolic link",
       [&] { fs::rename(hosts_path(), real); fs::create_symlink(real, hosts_path()); },
       "Неподдерживаемый /etc/hosts"},
      {"FIFO", [&] { fs::remove(hosts_path()); mkfifo(hosts_path().c_str(), 0644); }, "Неподдерживаемый /etc/hosts"},
      {"folder", [&] { fs::remove(hosts_path()); fs::create_directory(hosts_path()); }, "Неподдерживаемый /etc/hosts"},
      {"not root's", [&] { ASSERT_EQ(chown(hosts_path().c_str(), 501, 20), 0); }, "Неподдерживаемый /etc/hosts"},
      {"huge", [&] { set_hosts(std::string(2 << 20, '#')); }, "Файл /etc/hosts слишком большой"},
  };
  for (const auto& c : cases) {
    // The previous case may have left a link, a FIFO or a folder here. remove_all clears each of
    // them without following the link, so set_hosts starts from a fresh regular file.
    fs::remove_all(hosts_path());
    fs::remove(real);
    set_hosts("127.0.0.1 localhost\n");
    c.make();
    Result<void> pinned = pin({{"vpn.corp.test", {"10.2.2.2"}}});
    ASSERT_FALSE(pinned) << c.name;
    EXPECT_EQ(pinned.error().display(), c.message) << c.name;
    // The empty expected text does not match the file either. Getting c.message instead of the
    // "changed meanwhile" error shows that the file itself is checked before its text is compared.
    Result<void> replaced = replace_etc_hosts("", "x");
    ASSERT_FALSE(replaced) << c.name;
    EXPECT_EQ(replaced.error().display(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(temporary())) << c.name;
    EXPECT_FALSE(journal_saved()) << c.name;
  }
}

TEST_F(HostsFileTest, NotUtf8IsRefused) {
  // The byte 0xff cannot occur anywhere in valid UTF-8.
  set_hosts("127.0.0.1 localhost \xff\n");
  Result<std::string> read = read_etc_hosts();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "/etc/hosts не в кодировке UTF-8");
}

TEST_F(HostsFileTest, ChangedFileIsNotReplacedAndTheNextReplacementWorks) {
  Result<void> replaced = replace_etc_hosts("something else\n", "new\n");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().display(), "/etc/hosts изменился во время операции. Повторите переключение");
  EXPECT_EQ(hosts(), "127.0.0.1 localhost\n");
  EXPECT_FALSE(fs::exists(temporary()));
  // The second call uses the same temporary name, so it also shows that the failed attempt left
  // nothing in the way.
  ASSERT_TRUE(replace_etc_hosts("127.0.0.1 localhost\n", "new\n"));
  EXPECT_EQ(hosts(), "new\n");
}

TEST_F(HostsFileTest, LeftoverTemporaryFileIsNeverFollowed) {
  // A link planted where the temporary file goes must not make root write through it: it is
  // removed as a leftover of this pid, and a fresh file is made in its place.
  const fs::path target = sysroot_.path("/etc/elsewhere");
  fs::create_symlink(target, temporary());
  ASSERT_TRUE(replace_etc_hosts("127.0.0.1 localhost\n", "new\n"));
  EXPECT_FALSE(fs::exists(target));
  // symlink_status looks at the link itself. A plain exists() would follow it to the missing
  // target and report false even if the link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary())));
  EXPECT_EQ(hosts(), "new\n");
}

TEST_F(HostsFileTest, TemporariesOfKilledWritersAreSwept) {
  // The child ends at once with _exit, which skips the test program's exit handlers. Waiting for
  // it matters: until it is reaped, its pid still counts as existing.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const fs::path etc = sysroot_.path("/etc");
  // Four names: a dead writer's, one of a living process, one whose suffix is not a number, and
  // one with no suffix. Only the first may be removed.
  for (const std::string& name : std::vector<std::string>{".pathmere-hosts-" + std::to_string(dead), ".pathmere-hosts-1",
                                 ".pathmere-hosts-x1", ".pathmere-hosts-"}) {
    std::ofstream(etc / name) << "left\n";
  }
  std::ofstream(temporary()) << "left\n";  // this pid's own, killed earlier in a reused pid
  ASSERT_TRUE(replace_etc_hosts("127.0.0.1 localhost\n", "new\n"));  // its own goes first
  ASSERT_TRUE(remove_stale_hosts_temporaries());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(etc)) left.insert(entry.path().filename().string());
  // pid 1 lives; the others are no writer's names.
  EXPECT_EQ(left, (std::set<std::string>{".pathmere-hosts-", ".pathmere-hosts-1", ".pathmere-hosts-x1", "hosts"}));
}

TEST_F(HostsFileTest, RestoringAnAppendOnlyChangeKeepsTheUsersLinesWithoutDiff3) {
  ASSERT_TRUE(pin({{"vpn.corp.test", {"10.2.2.2"}}}));
  // The user's line comes after ours, so cutting the file back to its old length would lose it.
  // Our line has to be found and removed by its content.
  set_hosts(hosts() + "10.9.9.9 mine.test\n");
  Result<std::string> restored = compute_restored_hosts(folder_, journal_, hosts());
  ASSERT_TRUE(restored) << restored.error().chain();
  EXPECT_EQ(*restored, "127.0.0.1 localhost\n10.9.9.9 mine.test\n");
  EXPECT_EQ(runs_of(tools::kDiff3), 0u);
}

TEST_F(HostsFileTest, ConflictingEditRunsDiff3AndKeepsTheCopies) {
  ASSERT_TRUE(pin({{"vpn.corp.test", {"10.2.2.2"}}}));
  // The user's line maps the pinned name to another address. Taking out only ours would change
  // what the name resolves to, so the append shortcut gives up and diff3 is asked.
  set_hosts(hosts() + "10.7.7.7 vpn.corp.test\n");
  runner_.reply_any(std::string(tools::kDiff3), Runner::exited(1, "<<<<<<< conflict\n"));
  Result<std::string> restored = compute_restored_hosts(folder_, journal_, hosts());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().display(), kHostsMergeConflictText);
  ASSERT_EQ(runs_of(tools::kDiff3), 1u);
  // `diff3 -m A B C` applies the change from B to C onto A. With applied as B and original as C,
  // that change is the reverse of ours.
  EXPECT_EQ(runner_.calls_to(tools::kDiff3)[0].args,
            (std::vector<std::string>{"-m", (folder_ / "hosts.current").string(), (folder_ / "hosts.applied").string(),
                                      (folder_ / "hosts.original").string()}));
  EXPECT_EQ(read_file(folder_ / "hosts.current"), hosts());
  EXPECT_EQ(read_file(folder_ / "hosts.applied"), journal_.hosts_after);
  EXPECT_EQ(read_file(folder_ / "hosts.original"), journal_.hosts_before);
}

TEST_F(HostsFileTest, MergeAsLongAsTheRunnersCapIsRefused) {
  // The runner keeps 1 MiB of output: a merge of that length may have been cut short.
  runner_.reply_any(std::string(tools::kDiff3), Runner::exited(0, std::string(1 << 20, '#')));
  // The appended line "c" is no address and name, so the append shortcut does not apply and diff3
  // runs. Its exit status 0 is not enough to accept output of this length.
  Result<std::string> merged = merge_hosts_with_diff3(folder_, "a\nb\n", "a\nc\n", "a\n");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().chain(), std::string(kHostsMergeConflictText) + ": Файл /etc/hosts слишком большой");
}

TEST_F(HostsFileTest, PendingReplacementThatNeverHappenedRestoresTheFileAsItIs) {
  // Journal written, then the process died before the rename: the file is still the old text.
  journal_.hosts_before = "127.0.0.1 localhost\n";
  journal_.hosts_after = "127.0.0.1 localhost\n10.2.2.2\tvpn.corp.test\n";
  // A set pending text means the rename may or may not have happened, so the current file has to
  // decide.
  journal_.hosts_pending_before = "127.0.0.1 localhost\n";
  EXPECT_EQ(compute_restored_hosts(folder_, journal_, "127.0.0.1 localhost\n").value(), "127.0.0.1 localhost\n");
  // Here the rename did happen and the process died before clearing the pending text, so our line
  // must be taken out.
  EXPECT_EQ(compute_restored_hosts(folder_, journal_, journal_.hosts_after).value(), "127.0.0.1 localhost\n");
}

TEST_F(HostsFileTest, FlushClearsThePendingFlagOnlyWhenItWorked) {
  journal_.hosts_flush_pending = true;
  // The two replies are used in order: the first flush exits with 1, the second succeeds.
  reply_flush(1);
  reply_flush();
  EXPECT_FALSE(flush_pending_hosts_cache(folder_, journal_));
  // The flag has to survive the failure, or the next call would find nothing to do and stale names
  // would stay cached.
  EXPECT_TRUE(journal_.hosts_flush_pending);
  ASSERT_TRUE(flush_pending_hosts_cache(folder_, journal_));
  EXPECT_FALSE(saved_journal().hosts_flush_pending);
}

// The real diff3, as the Mac's: the copies' order decides which change is taken out.
TEST(MergeHostsWithDiff3, RemovesOurChangeAndKeepsTheUsers) {
  platform::TestSysroot sysroot;
  sysroot.copy_program(tools::kDiff3, "/usr/bin/diff3");
  const fs::path folder = sysroot.root();
  const std::string top = "10.0.0.5 printer.test\n::1 localhost\n255.255.255.255 broadcasthost\n";
  // Our change touches the last line and the user's edit below the first. The unchanged lines
  // between them keep the two changes apart for diff3.
  const std::string original = top + "127.0.0.1 localhost\n10.1.1.1 vpn.corp.test # old\n";
  const std::string applied = top + "127.0.0.1 localhost\n# old\n10.2.2.2\tvpn.corp.test\n";

  const std::string edited = "10.0.0.6 printer.test\n" + applied.substr(applied.find('\n') + 1);
  Result<std::string> merged = merge_hosts_with_diff3(folder, edited, applied, original);
  ASSERT_TRUE(merged) << merged.error().chain();
  EXPECT_EQ(*merged, "10.0.0.6 printer.test\n" + original.substr(original.find('\n') + 1));

  // The user rewrote the very "# old" line our change had produced, so undoing that change has no
  // clear result and diff3 exits with 1.
  const std::string conflicting = top + "127.0.0.1 localhost\n# mine now\n10.2.2.2\tvpn.corp.test\n";
  Result<std::string> refused = merge_hosts_with_diff3(folder, conflicting, applied, original);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kHostsMergeConflictText);
  EXPECT_NE(refused.error().chain().find("/usr/bin/diff3 (exit status: 1)"), std::string::npos) << refused.error().chain();
}

// Texts as write_managed_hosts makes them: a name released from the user's lines, ours appended.
TEST(MergeHostsWithDiff3, UsersLineAfterOursAndCrlfLinesMergeClean) {
  platform::TestSysroot sysroot;
  sysroot.copy_program(tools::kDiff3, "/usr/bin/diff3");
  const fs::path folder = sysroot.root();
  const std::set<std::string> managed{"vpn.corp.test", "intranet.corp.test"};
  const PinnedHosts pinned{{"vpn.corp.test", {"10.2.2.2"}}};
  for (const std::string_view end : {"\n", "\r\n"}) {
    const auto lines = [&](std::initializer_list<std::string_view> each) {
      std::string text;
      for (std::string_view line : each) text.append(line).append(end);
      return text;
    };
    const std::string original =
        lines({"127.0.0.1 localhost", "10.1.1.1 intranet.corp.test wiki.corp.test", "::1 localhost"});
    // Stripping rewrites the second line, so `applied` does not begin with `original` and the
    // append shortcut cannot be used. Our own line ends in a bare line feed even when the user's
    // lines end in "\r\n".
    const std::string applied = strip_managed_names(original, managed) + managed_host_lines(pinned);
    EXPECT_EQ(applied, lines({"127.0.0.1 localhost", "10.1.1.1\twiki.corp.test", "::1 localhost"}) + "10.2.2.2\tvpn.corp.test\n")
        << "the user's lines keep their ends";
    const std::string users = lines({"10.9.9.9 printer.home.test"});
    Result<std::string> merged = merge_hosts_with_diff3(folder, applied + users, applied, original);
    ASSERT_TRUE(merged) << merged.error().chain();
    // Our pinned line is gone, intranet.corp.test is back beside wiki.corp.test, and the user's
    // line stays last.
    EXPECT_EQ(*merged, original + users);
    // The user's line in front of the file and another user's edit meet no change of ours either.
    const std::string edited = users + applied;
    merged = merge_hosts_with_diff3(folder, edited, applied, original);
    ASSERT_TRUE(merged) << merged.error().chain();
    EXPECT_EQ(*merged, users + original);
  }
}

}  // namespace
}  // namespace brivel::transaction
