#pragma once
// SwitchFixture: what the switching transaction's unit tests share: a fresh simulated-Mac root
// with "/etc/hosts" and the user's journal folder, the scripted tool runner and an in-memory
// dynamic store, a journal of uid 501 on gateway 192.168.1.1 / en0, and netstat tables built from
// rows in the macOS layout. Needs root (the journal folders must be root's). Tests only.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "platform/memory_dynamic_store.h"
#include "platform/test_sysroot.h"
#include "platform/tools.h"
#include "settings/model/journal.h"
#include "transaction/journal_store.h"

namespace brivel::transaction {

class SwitchFixture : public ::testing::Test {
 protected:
  using Runner = control::FakeToolRunner;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the journal folders and /etc/hosts must be owned by root";
    std::filesystem::create_directories(sysroot_.path("/Library/Application Support"));
    std::filesystem::create_directories(sysroot_.path("/etc"));
    set_hosts("127.0.0.1 localhost\n");
    folder_ = journal_dir(501).value();
    journal_ = settings::new_journal(501, {}, settings::Service{.id = kServiceId, .name = "Corp VPN"}, "192.168.1.1",
                                     "en0", hosts());
  }

  std::filesystem::path hosts_path() const { return sysroot_.path("/etc/hosts"); }
  void set_hosts(std::string_view text) const {
    std::ofstream(hosts_path(), std::ios::binary | std::ios::trunc) << text;
  }
  std::string hosts() const { return read_file(hosts_path()); }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The journal as saved, or the journal in memory when none was saved yet.
  settings::Journal saved_journal() const { return read_journal(folder_).value().value_or(settings::Journal{}); }
  bool journal_saved() const { return std::filesystem::exists(folder_ / "state.json"); }

  // "netstat -rn -f inet" with these rows ("destination gateway flags netif").
  static std::string netstat(std::initializer_list<std::string_view> rows) {
    std::string table = "Routing tables\n\nInternet:\nDestination        Gateway            Flags               Netif Expire\n";
    for (std::string_view row : rows) table.append(row).push_back('\n');
    return table;
  }
  void reply_netstat(std::initializer_list<std::string_view> rows) {
    runner_.reply(std::string(tools::kNetstat), {"-rn", "-f", "inet"}, Runner::exited(0, netstat(rows)));
  }
  // The DNS cache flush; `code` is what dscacheutil exits with.
  void reply_flush(int code = 0) {
    runner_.reply_any(std::string(tools::kDscacheutil), Runner::exited(code, "", code ? "busy\n" : ""));
    runner_.reply_any(std::string(tools::kKillall), Runner::exited(0));
  }
  std::size_t runs_of(std::string_view program) const { return runner_.calls_to(program).size(); }

  static constexpr const char* kServiceId = "5E1B7D3A-0C9F-4E2B-8A41-6D2F0B9C7E15";

  platform::TestSysroot sysroot_;
  Runner runner_;
  control::ScopedToolRunner scoped_runner_{runner_};
  platform::MemoryDynamicStore store_;
  platform::ScopedDynamicStore scoped_store_{store_};
  std::filesystem::path folder_;
  settings::Journal journal_;
};

}  // namespace brivel::transaction
