// One resource's check over a scripted tool runner and real loopback sockets: how it resolves,
// which addresses it keeps, what curl and a TCP or SSH server's answer mean.
#include "corporate_access/resource_checks.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control/fake_tool_runner.h"
#include "platform/tools.h"
#include "platform/unique_fd.h"

namespace brivel::corporate_access {
namespace {

using control::FakeToolRunner;
using profiles::ResourceScheme;
using namespace std::chrono_literals;

// Includes codes without a case of their own (3 and 45) and a missing code. All three must give
// Unknown, which is not retried.
TEST(ResourceStateOfCurl, MapsExitCodes) {
  const struct {
    std::optional<int> code;
    ResourceState state;
  } cases[] = {{0, ResourceState::Available},    {6, ResourceState::DnsError},     {7, ResourceState::Unreachable},
               {28, ResourceState::Unreachable}, {35, ResourceState::Unreachable}, {52, ResourceState::Unreachable},
               {55, ResourceState::Unreachable}, {56, ResourceState::Unreachable}, {51, ResourceState::Certificate},
               {60, ResourceState::Certificate}, {3, ResourceState::Unknown},      {45, ResourceState::Unknown},
               {std::nullopt, ResourceState::Unknown}};
  for (const auto& c : cases) EXPECT_EQ(resource_state_of_curl(c.code), c.state) << c.code.value_or(-1);
}

// Earlier lines may precede the identification, but it must start its own line and end with a
// newline. "SSH-2.0-OpenSSH_9.6" without one may be half of a read, so it does not count, and a
// leading space spoils the match. The bare prefix followed by a newline is enough.
TEST(HasSshBanner, NeedsACompleteIdentificationLine) {
  const struct {
    std::string_view received;
    bool banner;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.6\n", true},      {"SSH-2.0-OpenSSH_9.6\r\n", true},
      {"hello there\nSSH-2.0-x\n", true},   {"SSH-1.99-Cisco\n", true},
      {"SSH-2.0-OpenSSH_9.6", false},       {"SSH-1.99-\n", true},
      {"SSH-2.0-\n", true},                 {"SSH-1.5-old\n", false},
      {" SSH-2.0-x\n", false},              {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_ssh_banner(c.received), c.banner) << c.received;
}

// Spells out the full command line the scripted runner is given a reply for. The order matters:
// the interface comes before the pinned addresses, and the URL is last.
std::vector<std::string> curl_args(std::string_view url, std::optional<std::string> interface,
                                   std::optional<std::string> resolve) {
  std::vector<std::string> args{"-q",        "-4", "--noproxy",  "*", "--head", "--silent", "--output",
                                "/dev/null", "--connect-timeout", "3", "--max-time", "4"};
  if (interface) args.insert(args.end(), {"--interface", *interface});
  if (resolve) args.insert(args.end(), {"--resolve", *resolve});
  args.emplace_back(url);
  return args;
}

// The interface and flags lines are what the tests vary, since route_leaves_through decides on
// those two values.
std::string route_reply(std::string_view interface, std::string_view flags = "<UP,GATEWAY,DONE,STATIC,PRCLONING>") {
  return fmt::format("   route to: x\ndestination: 10.20.0.0\n    gateway: 10.20.30.40\n  interface: {}\n"
                     "      flags: {}\n",
                     interface, flags);
}

// Scripts the tools by their arguments, so a test states which servers and addresses may be used
// and then checks which tools were called.
class CheckOneResourceTest : public ::testing::Test {
 protected:
  ResourceTarget target(ResourceScheme scheme, std::string host, std::uint16_t port,
                        ResourceRoute route = ResourceRoute::Cisco) {
    return ResourceTarget{ResourceAddress{scheme, std::move(host), port}, route};
  }
  void route(std::string destination, std::string_view interface, std::string_view flags = "<UP,GATEWAY,DONE>") {
    tools_.reply(std::string(tools::kRoute), {"-n", "get", std::move(destination)},
                 FakeToolRunner::exited(0, route_reply(interface, flags)));
  }
  void dig(std::string server, std::string name, std::string answer, int code = 0) {
    tools_.reply(std::string(tools::kDig),
                 {"@" + server, "-p", "53", std::move(name), "A", "+time=2", "+tries=2", "+short"},
                 FakeToolRunner::exited(code, std::move(answer)));
  }
  // verify_routes is false, so resolved addresses are used without a route lookup of their own;
  // only the two DNS servers need scripted routes.
  network::CiscoSession cisco{"ID", "787654321", "utun5", {"10.20.0.53", "10.20.0.54"}, false};
  FakeToolRunner tools_;
  // Declared after tools_ so that it is destroyed first, while the runner it was given still
  // exists.
  control::ScopedToolRunner installed_{tools_};
};

// The expected command has neither an interface nor pinned addresses, because a direct https check
// leaves name resolution to curl.
TEST_F(CheckOneResourceTest, DirectHttpsGoesThroughTheSystemResolver) {
  tools_.reply(std::string(tools::kCurl), curl_args("https://portal.corp.example:8443", std::nullopt, std::nullopt),
               FakeToolRunner::exited(60));
  EXPECT_EQ(check_one_resource(target(ResourceScheme::Https, "portal.corp.example", 8443, ResourceRoute::Direct),
                               std::nullopt),
            ResourceState::Certificate);
  // One second more than curl's own --max-time of 4, so a slow server can end with curl's exit
  // code 28, which is Unreachable. A killed tool has no exit code and would be Unknown.
  EXPECT_EQ(tools_.calls_to(tools::kCurl).front().limit, 5s);
}

TEST_F(CheckOneResourceTest, CorporateHttpsIsPinnedToTheAddressesOfAUsableServer) {
  route("10.20.0.53", "en0");  // not through the session: skipped
  route("10.20.0.54", "utun5");
  // The answer lists .16 first but the pinned text below has .15 first. check_one_resource joins
  // addresses in the order it receives them, so that order comes from the lookup.
  dig("10.20.0.54", "portal.corp.example", "10.20.1.16\n10.20.1.15\n");
  tools_.reply(std::string(tools::kCurl),
               curl_args("https://portal.corp.example:443", "utun5", "portal.corp.example:443:10.20.1.15,10.20.1.16"),
               FakeToolRunner::exited(0));
  EXPECT_EQ(check_one_resource(target(ResourceScheme::Https, "portal.corp.example", 443), cisco),
            ResourceState::Available);
  // The server routed through en0 is not asked at all, which leaves one call for the second
  // server.
  EXPECT_EQ(tools_.calls_to(tools::kDig).size(), 1u);
}

TEST_F(CheckOneResourceTest, NoAddressSourceIsADnsError) {
  // The interface is the right one, but the REJECT flag makes the route unusable, so this server
  // is skipped before any dig call.
  route("10.20.0.53", "utun5", "<UP,GATEWAY,REJECT>");
  route("10.20.0.54", "utun5");
  // The remaining server fails too, which leaves no address source: the check ends as DnsError and
  // curl is not started.
  dig("10.20.0.54", "portal.corp.example", ";; connection timed out; no servers could be reached\n", 9);
  EXPECT_EQ(check_one_resource(target(ResourceScheme::Https, "portal.corp.example", 443), cisco),
            ResourceState::DnsError);
  EXPECT_TRUE(tools_.calls_to(tools::kCurl).empty());

  // Direct ssh asks the resolver cache; a failing cache tool is a DNS error too.
  tools_.reply_any(std::string(tools::kDscacheutil), FakeToolRunner::exited(1, "", "dscacheutil: failed"));
  EXPECT_EQ(check_one_resource(target(ResourceScheme::Ssh, "git.corp.example", 22, ResourceRoute::Direct),
                               std::nullopt),
            ResourceState::DnsError);
}

// Both halves end as Unreachable for different reasons. In the first, one of two addresses
// survives the route filter and curl times out on it; in the second, none survives and curl is not
// run.
TEST_F(CheckOneResourceTest, DiscoveredNetworkKeepsOnlyAddressesRoutedThroughIt) {
  network::CiscoSession discovered{"utun7", "", "utun7", {"10.30.0.53"}, true};
  route("10.30.0.53", "utun7");
  dig("10.30.0.53", "portal.corp.example", "10.30.1.1\n10.30.1.2\n");
  route("10.30.1.1", "utun4");
  route("10.30.1.2", "utun7");
  tools_.reply(std::string(tools::kCurl),
               curl_args("https://portal.corp.example:443", "utun7", "portal.corp.example:443:10.30.1.2"),
               FakeToolRunner::exited(28));
  EXPECT_EQ(check_one_resource(target(ResourceScheme::Https, "portal.corp.example", 443, ResourceRoute::Corporate),
                               discovered),
            ResourceState::Unreachable);

  // Takes over from the fixture's runner for the rest of the test, so the replies scripted above
  // no longer apply.
  FakeToolRunner tools;
  control::ScopedToolRunner installed(tools);
  tools.reply_any(std::string(tools::kRoute), FakeToolRunner::exited(0, route_reply("utun4")));
  // The DNS server itself must still route through utun7. Otherwise the check would stop with
  // DnsError before it reached the address filter.
  tools.reply(std::string(tools::kRoute), {"-n", "get", "10.30.0.53"}, FakeToolRunner::exited(0, route_reply("utun7")));
  tools.reply_any(std::string(tools::kDig), FakeToolRunner::exited(0, "10.30.1.1\n10.30.1.2\n"));
  EXPECT_EQ(check_one_resource(target(ResourceScheme::Https, "portal.corp.example", 443, ResourceRoute::Corporate),
                               discovered),
            ResourceState::Unreachable);
  EXPECT_TRUE(tools.calls_to(tools::kCurl).empty());
}

// A loopback server that answers each connection with `reply` and then closes.
class LoopbackServer {
 public:
  // The port stays 0 at bind, so the kernel picks a free one and getsockname reads it back. The
  // socket is listening before the thread starts, so a client can connect as soon as the
  // constructor returns.
  explicit LoopbackServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // The descriptor belongs to one turn of the loop, so the connection closes right after the
        // reply is sent.
        platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client || stopping_) return;
        ::send(client.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
    });
  }
  // The thread normally sits blocked in accept4, and shutting the listener down makes that call
  // return on Linux; without it the join would hang. The flag is set first, so a connection
  // accepted at that moment ends the loop too.
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The three servers differ in what follows the connect: a banner after a greeting line, a close
// without a byte, and a banner behind 3000 bytes of text, which must not count. The silent one is
// Unreachable for ssh yet Available for tcp, where connecting is enough.
TEST_F(CheckOneResourceTest, SshNeedsTheBannerAndTcpOnlyTheConnect) {
  LoopbackServer banner("Welcome\r\nSSH-2.0-OpenSSH_9.6\n");
  LoopbackServer silent_close("");
  LoopbackServer long_chatter(std::string(3000, 'x') + "\nSSH-2.0-late\n");
  tools_.reply_any(std::string(tools::kDscacheutil),
                   FakeToolRunner::exited(0, "name: git.corp.example\nip_address: 127.0.0.1\n\n"));
  // Goes through whichever runner is installed when it is called, so the loop below can swap in
  // another cache answer.
  const auto direct = [&](ResourceScheme scheme, std::uint16_t port) {
    return check_one_resource(target(scheme, "git.corp.example", port, ResourceRoute::Direct), std::nullopt);
  };
  EXPECT_EQ(direct(ResourceScheme::Ssh, banner.port()), ResourceState::Available);
  EXPECT_EQ(direct(ResourceScheme::Ssh, silent_close.port()), ResourceState::Unreachable);
  EXPECT_EQ(direct(ResourceScheme::Ssh, long_chatter.port()), ResourceState::Unreachable);
  EXPECT_EQ(direct(ResourceScheme::Tcp, silent_close.port()), ResourceState::Available);

  // A refused first address gives way to the next; none at all is unreachable.
  const struct {
    const char* cache;
    ResourceState state;
  } cases[] = {{"ip_address: 127.0.0.2\nip_address: 127.0.0.1\n", ResourceState::Available},
               {"name: git.corp.example\n", ResourceState::Unreachable}};
  for (const auto& c : cases) {
    FakeToolRunner tools;
    control::ScopedToolRunner installed(tools);
    tools.reply_any(std::string(tools::kDscacheutil), FakeToolRunner::exited(0, c.cache));
    EXPECT_EQ(direct(ResourceScheme::Tcp, banner.port()), c.state) << c.cache;
  }
}

// The kernel completes the handshake from the listen backlog, so the connect succeeds and the wait
// for a banner is what has to end.
TEST_F(CheckOneResourceTest, AServerThatNeverSpeaksIsBoundedByTheContext) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);  // accepted by the kernel, never answered
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
  tools_.reply_any(std::string(tools::kDscacheutil), FakeToolRunner::exited(0, "ip_address: 127.0.0.1\n"));
  // check_one_resource sets no deadline itself; in a real pass check_resources_scoped does. The
  // 400 ms here stand in for that, and the 1500 ms limit below leaves room for a slow machine
  // while still catching a wait that ignores the context.
  control::OperationContextGuard guard = control::enter_operation_context(control::fresh_operation_context(400ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_one_resource(target(ResourceScheme::Ssh, "git.corp.example", ntohs(address.sin_port),
                                      ResourceRoute::Direct),
                               std::nullopt),
            ResourceState::Unreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// The scripted route names the same missing interface, so the DNS server is accepted and the name
// resolves. The check therefore gets as far as the socket probe, whose interface does not exist on
// the host, and the loopback server just supplies a port number.
TEST_F(CheckOneResourceTest, AnUnknownInterfaceFailsTheAddress) {
  LoopbackServer banner("SSH-2.0-x\n");
  network::CiscoSession session{"ID", "1", "utun-none", {"10.20.0.53"}, false};
  route("10.20.0.53", "utun-none");
  dig("10.20.0.53", "git.corp.example", "10.20.1.15\n");
  EXPECT_EQ(check_one_resource(target(ResourceScheme::Ssh, "git.corp.example", banner.port()), session),
            ResourceState::Unreachable);
}

}  // namespace
}  // namespace brivel::corporate_access
