/*
 * Tests the route changes against scripted answers from netstat and route, so no real routing
 * table is touched. Each case queues the tables that successive reads will see and the answer to
 * the expected command, calls one function, then checks the commands run, the journal in memory
 * and the copy on disk. A queued table that differs from the one before it stands for a command
 * that took effect, and an unchanged one for a command that did not. Cases that share a test clear
 * the runner between them, while the journal carries over unless it is set again.
 */
#include "transaction/host_routes.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "transaction/switch_fixture.h"

namespace brivel::transaction {
namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kServer = "203.0.113.7";
// Replies are matched by argument list, so these must equal what the code builds, word for word
// and in the same order.
const Args kAddServer{"-n", "add", "-host", "203.0.113.7", "192.168.1.1"};
const Args kDeleteServer{"-n", "delete", "-host", "203.0.113.7", "192.168.1.1"};
const Args kAddScoped{"-n", "add", "-net", "default", "192.168.1.1", "-ifscope", "en0"};
const Args kDeleteScoped{"-n", "delete", "-net", "default", "192.168.1.1", "-ifscope", "en0"};

constexpr std::string_view kDefault = "default            192.168.1.1        UGScg                 en0";
// UGHS reads as up, gateway, host and static. The last three are what kOwnHostRouteFlags holds.
constexpr std::string_view kOwnServer = "203.0.113.7        192.168.1.1        UGHS                  en0";
constexpr std::string_view kScoped = "default            192.168.1.1        UGScIg                en0";

class HostRoutesTest : public SwitchFixture {
 protected:
  void reply_route(const Args& args, int code, std::string err = {}) {
    runner_.reply(std::string(tools::kRoute), args, Runner::exited(code, "", std::move(err)));
  }
  // macOS's route when the kernel refuses: the echo ended by the reason, the warning, exit 0.
  void refuse_route(const Args& args, std::string_view reason) {
    runner_.reply(std::string(tools::kRoute), args,
                  Runner::exited(0, fmt::format("{} {} {}: gateway {}: {}\n", args[1], args[2].substr(1), args[3], args[4], reason),
                                 fmt::format("route: writing to routing socket: {}\n", reason)));
  }
  // The routing table before and after a command: each call of netstat takes the next table.
  void tables(std::initializer_list<std::initializer_list<std::string_view>> each) {
    // The last table keeps answering once the others are used up, so a test whose table never
    // changes may queue just one.
    for (auto rows : each) runner_.reply(std::string(tools::kNetstat), {"-rn", "-f", "inet"}, Runner::exited(0, netstat(rows)));
  }
  std::vector<Args> route_commands() const {
    std::vector<Args> commands;
    for (const auto& call : runner_.calls_to(tools::kRoute)) commands.push_back(call.args);
    return commands;
  }
  // What "route -n get" answers for the server while no host route exists: the default route.
  void reply_route_get_default() {
    // Gateway and interface already match the journal, but the destination is the default route.
    // Pinning must still add a host route, because the default can change later.
    runner_.reply(std::string(tools::kRoute), {"-n", "get", std::string(kServer)},
                  Runner::exited(0, "   route to: 203.0.113.7\ndestination: default\n       mask: default\n"
                                    "    gateway: 192.168.1.1\n  interface: en0\n"
                                    "      flags: <UP,GATEWAY,DONE,STATIC,PRFCONDITIONAL>\n"));
  }
  // The state a successful pin leaves behind. It replaces the whole list, so loops can call it
  // again for each case.
  void journal_server() {
    journal_.routes = {std::string(kServer)};
    journal_.route_flags[std::string(kServer)] = kOwnHostRouteFlags;
  }
  // Folds the pass into one result, so that collected failures and a journal error are checked in
  // the same way.
  Result<void> remove_server() {
    RemovalPass pass;
    remove_journaled_host_route(folder_, journal_, std::string(kServer), pass);
    if (std::optional<Error> error = pass.error()) return fail(*error);
    return {};
  }
};

TEST_F(HostRoutesTest, PinJournalsFirstThenAddsAndConfirms) {
  // The first table is read by the check before the add and the second by the confirmation after
  // it. The second has the host row, so "route get" is asked only once.
  tables({{kDefault}, {kDefault, kOwnServer}});
  reply_route_get_default();
  reply_route(kAddServer, 0);
  ASSERT_TRUE(pin_server_host_route(folder_, journal_, kServer));
  EXPECT_EQ(route_commands(), (std::vector<Args>{{"-n", "get", "203.0.113.7"}, kAddServer}));
  const settings::Journal saved = saved_journal();
  EXPECT_EQ(saved.routes, Args{"203.0.113.7"});
  EXPECT_EQ(saved.route_flags.at("203.0.113.7"), (Args{"GATEWAY", "HOST", "STATIC"}));
}

TEST_F(HostRoutesTest, PinOfARouteAlreadyRightDoesNothing) {
  tables({{kDefault, kOwnServer}});
  ASSERT_TRUE(pin_server_host_route(folder_, journal_, kServer));
  // The table row alone settles it: not even "route get" is run.
  EXPECT_EQ(runs_of(tools::kRoute), 0u);
  EXPECT_FALSE(journal_saved());
}

TEST_F(HostRoutesTest, PinAfterFileExistsForgetsTheAddress) {
  {
    SCOPED_TRACE("the route proves right");
    tables({{kDefault}, {kDefault, kOwnServer}});
    reply_route_get_default();
    refuse_route(kAddServer, "File exists");
    ASSERT_TRUE(pin_server_host_route(folder_, journal_, kServer));
    // The call succeeded, yet the address is forgotten. The route belongs to someone else, and a
    // later removal must not delete it.
    EXPECT_TRUE(saved_journal().routes.empty());
    EXPECT_TRUE(saved_journal().route_flags.empty());
  }
  {
    SCOPED_TRACE("the route still needs pinning");
    runner_.clear();
    // The table still lacks the host row after the refusal, so the error of the add comes back to
    // the caller.
    tables({{kDefault}, {kDefault}});
    reply_route_get_default();
    refuse_route(kAddServer, "File exists");
    Result<void> pinned = pin_server_host_route(folder_, journal_, kServer);
    ASSERT_FALSE(pinned);
    EXPECT_NE(pinned.error().display().find("File exists"), std::string::npos) << pinned.error().display();
    EXPECT_TRUE(saved_journal().routes.empty());
  }
}

TEST_F(HostRoutesTest, PinThatDoesNotTakeKeepsTheAddressJournaled) {
  // The add reports success but the table never changes. The address stays journaled in case the
  // route turns up after all.
  tables({{kDefault}});
  reply_route_get_default();
  reply_route(kAddServer, 0);
  Result<void> pinned = pin_server_host_route(folder_, journal_, kServer);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().display(),
            "Не удалось закрепить прямой маршрут к VPN-серверу 203.0.113.7. Повторите совместный режим");
  EXPECT_EQ(saved_journal().routes, Args{"203.0.113.7"});
}

TEST_F(HostRoutesTest, PinRefusesWhatIsNoAddress) {
  // A word that route would take for an option, an address with a trailing space, and a three-part
  // form that looser parsers accept. All are refused before any command runs.
  for (std::string_view address : {"-interface", "203.0.113.7 ", "203.0.113"}) {
    EXPECT_FALSE(pin_server_host_route(folder_, journal_, address)) << address;
  }
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(HostRoutesTest, RemovalDeletesOnlyWhatStillLooksLikeOurs) {
  const std::string changed = "Маршрут 203.0.113.7 изменён другой программой. Он не удалён; журнал сохранён";
  const struct {
    const char* name;
    std::string_view row;
    bool recorded_flags;
    bool deleted;
    std::string error;
  } cases[] = {
      {"ours", kOwnServer, true, true, ""},
      {"no flags recorded, gateway and interface match", kOwnServer, false, true, ""},
      {"cloned since", "203.0.113.7        192.168.1.1        UGHSW                 en0", true, false, changed},
      {"another gateway", "203.0.113.7        192.168.1.9        UGHS                  en0", true, false, changed},
      {"another interface", "203.0.113.7        192.168.1.1        UGHS                  en1", true, false, changed},
      {"gone", "10.0.0.1           192.168.1.1        UGHS                  en0", true, false, ""},
  };
  // Each row changes one thing about a route that would otherwise be ours. The W in "cloned since"
  // adds a flag, so the recorded list no longer matches. In "gone" the table holds only another
  // address: no delete runs, but the record is still dropped.
  for (const auto& c : cases) {
    runner_.clear();
    journal_server();
    if (!c.recorded_flags) journal_.route_flags.clear();
    tables({{kDefault, c.row}});
    // Queued even where no delete is expected, so the count below reflects the code's choice and
    // not a missing reply.
    reply_route(kDeleteServer, 0);
    Result<void> removed = remove_server();
    EXPECT_EQ(removed ? "" : removed.error().display(), c.error) << c.name;
    EXPECT_EQ(runs_of(tools::kRoute), c.deleted ? 1u : 0u) << c.name;
    // The address leaves the journal exactly when there was no error.
    EXPECT_EQ(journal_.routes.empty(), c.error.empty()) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(saved_journal(), journal_) << c.name;
    }
  }
}

TEST_F(HostRoutesTest, PruneSkipsWantedAddressesAndCollectsFailures) {
  journal_.routes = {"203.0.113.7", "203.0.113.8", "203.0.113.9"};
  tables({{kDefault, "203.0.113.8        10.0.0.1           UGHS                  en0",
           "203.0.113.9        10.0.0.1           UGHS                  en0"}});
  Result<void> pruned = prune_host_routes(folder_, journal_, {"203.0.113.7"});
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().display(),
            "Маршрут 203.0.113.8 изменён другой программой. Он не удалён; журнал сохранён\n"
            "Маршрут 203.0.113.9 изменён другой программой. Он не удалён; журнал сохранён");
  EXPECT_EQ(runs_of(tools::kRoute), 0u);

  runner_.clear();
  // The failures above left all three addresses journaled. Now that each is wanted, not even the
  // table is read.
  EXPECT_TRUE(prune_host_routes(folder_, journal_, {"203.0.113.7", "203.0.113.8", "203.0.113.9"}));
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(HostRoutesTest, ScopedDefaultRouteAddedOnceAndConfirmed) {
  // kDefault is there from the start and does not count as the scoped route, so the add still
  // runs.
  tables({{kDefault}, {kDefault, kScoped}});
  reply_route(kAddScoped, 0);
  ASSERT_TRUE(add_scoped_default_route(folder_, journal_));
  EXPECT_EQ(route_commands(), std::vector<Args>{kAddScoped});
  EXPECT_TRUE(saved_journal().scoped_default_added);
}

TEST_F(HostRoutesTest, ScopedDefaultRouteThatExistsIsLeftAlone) {
  tables({{kDefault, kScoped}});
  ASSERT_TRUE(add_scoped_default_route(folder_, journal_));
  // A fitting route that was there before is used but not recorded, so rollback will leave it in
  // place.
  EXPECT_FALSE(journal_saved());
  runner_.clear();
  tables({{kDefault, "default            192.168.1.9        UGScIg                en0"}});
  Result<void> added = add_scoped_default_route(folder_, journal_);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().display(), "Маршрут интерфейса занят другим шлюзом. Он не изменён");
  EXPECT_EQ(runs_of(tools::kRoute), 0u);
  EXPECT_FALSE(journal_saved());
}

TEST_F(HostRoutesTest, ScopedDefaultRouteFileExistsClearsTheFlag) {
  // One table is enough, since a refused add returns before the confirming read.
  tables({{kDefault}});
  refuse_route(kAddScoped, "File exists");
  ASSERT_FALSE(add_scoped_default_route(folder_, journal_));
  EXPECT_FALSE(saved_journal().scoped_default_added);

  runner_.clear();
  tables({{kDefault}});
  refuse_route(kAddScoped, "Network is unreachable");
  ASSERT_FALSE(add_scoped_default_route(folder_, journal_));
  // This refusal does not show that the route is someone else's, so the flag saved before the
  // command stays set.
  EXPECT_TRUE(saved_journal().scoped_default_added);
}

TEST_F(HostRoutesTest, ScopedDefaultRouteRemoval) {
  const struct {
    const char* name;
    std::initializer_list<std::initializer_list<std::string_view>> tables;
    std::size_t deletes;
    std::string error;
  } cases[] = {
      {"ours, gone after the delete", {{kDefault, kScoped}, {kDefault}}, 1, ""},
      {"already gone", {{kDefault}}, 0, ""},
      {"another gateway", {{kDefault, "default            192.168.1.9        UGScIg                en0"}}, 0,
       "Маршрут интерфейса изменён другой программой. Он не удалён; журнал сохранён"},
      {"still there after the delete", {{kDefault, kScoped}, {kDefault, kScoped}}, 1,
       "Удаление маршрута интерфейса не подтверждено; журнал сохранён"},
  };
  // The last case has a delete that reports success while the row remains, which must count as a
  // failure. The case with another gateway must stop before any command.
  for (const auto& c : cases) {
    runner_.clear();
    journal_.scoped_default_added = true;
    tables(c.tables);
    reply_route(kDeleteScoped, 0);
    Result<void> removed = remove_scoped_default_route(folder_, journal_);
    EXPECT_EQ(removed ? "" : removed.error().display(), c.error) << c.name;
    EXPECT_EQ(runs_of(tools::kRoute), c.deletes) << c.name;
    // The flag survives exactly when removal failed, so that it can be tried again.
    EXPECT_EQ(journal_.scoped_default_added, !c.error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace brivel::transaction
