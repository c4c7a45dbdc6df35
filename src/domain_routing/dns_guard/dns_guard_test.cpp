/*
 * Runs a real guard on loopback between test clients and a scripted upstream, and compares the
 * reply bytes the clients get. An upstream that is held keeps queries in flight, which lets a test
 * fill the guard's slots to a known count before it probes the limits; releasing it lets the
 * answers flow. Forwarded answers carry an address record and the guard's own replies are
 * NXDOMAIN, so a reply shows who gave it. Several checks look at the whole process, such as its
 * thread names, open descriptors and CPU time, so nothing else may change these meanwhile.
 */
#include "domain_routing/dns_guard/dns_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "domain_routing/dns_guard/dns_message.h"
#include "domain_routing/dns_guard/dns_test_client.h"
#include "domain_routing/dns_guard/scripted_upstream.h"
#include "platform/unique_fd.h"

// Declared outside the namespaces so that it names the C library's variable; run_dig hands it to
// the child as its environment.
extern char** environ;

namespace brivel::dns_guard {

using platform::UniqueFd;
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ScriptedUpstream;
using testing::UpstreamScript;

// The answer the scripted engine gives: the question and one A record, 198.19.0.7.
Bytes answer_with_address(const Bytes& query) {
  Bytes answer = testing::make_answer(query);
  answer[7] = 1;  // ANCOUNT
  // 0xC0, 12 is a compression pointer to offset 12, the question's name right after the header.
  // Then come type A, class IN, a TTL of 60 seconds, a data length of 4 and the address.
  answer.insert(answer.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 19, 0, 7});
  return answer;
}

UpstreamScript answering() {
  return {.reply = [](const Bytes& query) -> std::optional<Bytes> { return answer_with_address(query); }};
}

// No value means no reply: the query arrives and the guard is left to its time-out.
UpstreamScript silent() {
  return {.reply = [](const Bytes&) -> std::optional<Bytes> { return std::nullopt; }};
}

// A port nobody listens on: bound once, then let go.
std::uint16_t unused_port() {
  // The probe gives the port back when it goes out of scope. Nothing reserves the number
  // afterwards.
  ScriptedUpstream probe(silent());
  return probe.port();
}

// The guard thread and its workers share one name, so for "brivel-dns" this is the guard thread
// plus the live workers. A thread that ends between the listing and the read has no comm file left
// and is not counted.
unsigned threads_named(std::string_view name) {
  unsigned count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

bool has_thread_named(std::string_view name) { return threads_named(name) > 0; }

class DnsGuardTest : public ::testing::Test {
 protected:
  // An assertion that fails here leaves only this function, so a caller that must not go on has to
  // check for it. A guard already in guard_ is destroyed only once the new one runs; to start
  // again on the same port, reset guard_ first.
  void start(std::uint16_t upstream, bool forwarding, std::uint16_t listen = 0,
             std::chrono::milliseconds upstream_timeout = kUpstreamTimeout,
             std::chrono::milliseconds worker_idle_limit = kWorkerIdleLimit) {
    Result<std::unique_ptr<DnsGuard>> started = start_dns_guard({.listen = listen,
                                                                 .upstream = upstream,
                                                                 .upstream_timeout = upstream_timeout,
                                                                 .worker_idle_limit = worker_idle_limit});
    ASSERT_TRUE(started) << started.error().chain();
    guard_ = std::move(*started);
    // A new guard starts with forwarding off, so this has to come before the first query of a test
    // that expects the upstream's answer.
    guard_->set_forwarding(forwarding);
  }
  std::uint16_t port() const { return guard_->port(); }

  // For tests that start again on the same port: one below the kernel's ephemeral range, so no
  // client socket of a test running alongside can take it in between.
  void start_below_ephemeral_ports(std::uint16_t upstream, bool forwarding, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds worker_idle_limit = kWorkerIdleLimit) {
    // The process ID picks the starting point, so test processes running side by side seldom try
    // the same ports in the same order. The step of 97 wraps within 20000 to 31999: process 100
    // starts at 11900 and tries 31900, 31997, then 20094.
    const int first = (::getpid() * 7919) % 12000;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = static_cast<std::uint16_t>(20000 + (first + attempt * 97) % 12000);
      Result<std::unique_ptr<DnsGuard>> started =
          start_dns_guard({.listen = candidate,
                           .upstream = upstream,
                           .upstream_timeout = timeout,
                           .worker_idle_limit = worker_idle_limit});
      // A failed start just moves on to the next candidate, whatever the reason.
      if (started) {
        guard_ = std::move(*started);
        guard_->set_forwarding(forwarding);
        return;
      }
    }
    FAIL() << "no free port below the ephemeral range";
  }

  // Outlives the locals of a test body, so at the end of a test the upstream is gone before the
  // guard stops. Queries still in flight then hold up the stop for at most their time-out.
  std::unique_ptr<DnsGuard> guard_;
};

TEST_F(DnsGuardTest, WithForwardingOffAnswersEveryQueryItself) {
  ScriptedUpstream upstream(answering());
  start(upstream.port(), false);
  EXPECT_FALSE(guard_->forwarding());
  EXPECT_TRUE(has_thread_named("brivel-dns"));

  const Bytes query = testing::make_query(0xA1B2, "any.name.example");
  // The ID is copied. 0x85 holds the response, authoritative and recursion-desired bits, 0x83
  // recursion-available and code 3, NXDOMAIN. One question is counted and follows the header
  // unchanged.
  Bytes expected = {0xA1, 0xB2, 0x85, 0x83, 0, 1, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), query.begin() + 12, query.end());
  EXPECT_EQ(testing::udp_exchange(port(), query), expected);
  EXPECT_EQ(testing::tcp_exchange(port(), query), expected);

  Bytes two_questions = query;
  // Byte 5 is the low byte of the question count. With two questions, or with the last three bytes
  // cut off below, there is no single whole question to echo: the reply is a bare header with
  // count 0 that still keeps the ID.
  two_questions[5] = 2;
  const Bytes header_only = {0xA1, 0xB2, 0x85, 0x83, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(testing::udp_exchange(port(), two_questions), header_only);
  EXPECT_EQ(testing::udp_exchange(port(), Bytes(query.begin(), query.end() - 3)), header_only);
  // Five bytes are no header, so nothing is taken from them: the ID is 0 and 0x84 lacks the
  // recursion-desired bit.
  EXPECT_EQ(testing::udp_exchange(port(), Bytes{1, 2, 3, 4, 5}),
            Bytes({0, 0, 0x84, 0x83, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(upstream.udp_queries() + upstream.tcp_queries(), 0u);
}

TEST_F(DnsGuardTest, FollowsTheForwardingSwitch) {
  ScriptedUpstream upstream(answering());
  start(upstream.port(), true);
  const Bytes query = testing::make_query(77, "routed.example");
  EXPECT_EQ(testing::udp_exchange(port(), query), answer_with_address(query));
  guard_->set_forwarding(false);
  // The switch counts from the next query on, without a restart. The upstream's totals at the end,
  // one over UDP and one over TCP, show that this query never went up.
  EXPECT_EQ(testing::udp_exchange(port(), query), build_nxdomain_reply(query));
  guard_->set_forwarding(true);
  EXPECT_EQ(testing::tcp_exchange(port(), query), answer_with_address(query));
  EXPECT_EQ(upstream.udp_queries(), 1u);
  EXPECT_EQ(upstream.tcp_queries(), 1u);
}

// One upstream behaviour, tried over UDP and over TCP: the client gets the upstream's reply
// unchanged, or the guard's NXDOMAIN.
struct UpstreamCase {
  std::string name;
  std::function<UpstreamScript()> script;  // none: no upstream at all
  // True when the client must get the upstream's own bytes, false when the guard's NXDOMAIN has to
  // take their place.
  bool passed_through;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const UpstreamCase& row, std::ostream* out) { *out << row.name; }

class UpstreamBehaviourTest : public DnsGuardTest,
                              public ::testing::WithParamInterface<std::tuple<UpstreamCase, bool>> {};

TEST_P(UpstreamBehaviourTest, GivesTheReplyOrTheGuardsNxdomain) {
  const auto& [behaviour, over_tcp] = GetParam();
  std::optional<ScriptedUpstream> upstream;
  // An empty script stands for no upstream: the guard is then pointed at a port without a
  // listener.
  if (behaviour.script) upstream.emplace(behaviour.script());
  start(upstream ? upstream->port() : unused_port(), true);

  const Bytes query = testing::make_query(0x5150, "mail.corp.example");
  const std::optional<Bytes> reply =
      over_tcp ? testing::tcp_exchange(port(), query) : testing::udp_exchange(port(), query);
  ASSERT_TRUE(reply);
  if (behaviour.passed_through) {
    // The expected reply is worked out again from the client's query, so it carries the client's
    // ID even if the guard sent the query up under another. The scripts used with passed_through
    // must therefore give the same answer each time.
    EXPECT_EQ(*reply, behaviour.script().reply(query));
  } else {
    EXPECT_EQ(*reply, build_nxdomain_reply(query));
  }
}

UpstreamScript replying(std::function<Bytes(const Bytes&)> reply, std::chrono::milliseconds delay = 0ms) {
  return {.reply = [reply](const Bytes& query) -> std::optional<Bytes> { return reply(query); }, .delay = delay};
}

// NXDOMAIN from the upstream is a real answer and passes through; codes 2 and 5 are failures and
// are replaced. The delays stand on either side of the 950 ms limit: 300 ms is in time, 1400 ms is
// not. Eleven bytes are one short of a DNS header.
const UpstreamCase kUpstreamCases[] = {
    {"Answer", answering, true},
    {"Nxdomain", [] { return replying([](const Bytes& q) { return testing::make_answer(q, 3); }); }, true},
    {"AnswerWithin950ms", [] { return replying(answer_with_address, 300ms); }, true},
    {"Servfail", [] { return replying([](const Bytes& q) { return testing::make_answer(q, 2); }); }, false},
    {"Refused", [] { return replying([](const Bytes& q) { return testing::make_answer(q, 5); }); }, false},
    {"WrongId",
     [] {
       // Flipping a bit gives a wrong ID whatever ID the guard chose for the query.
       return replying([](const Bytes& q) {
         Bytes a = answer_with_address(q);
         a[0] ^= 0x80;
         return a;
       });
     },
     false},
    {"NoQrBit",
     [] {
       // The top bit of byte 2 marks a response; with it cleared, the message is formally a query.
       return replying([](const Bytes& q) {
         Bytes a = answer_with_address(q);
         a[2] &= 0x7F;
         return a;
       });
     },
     false},
    {"ElevenBytes", [] { return replying([](const Bytes& q) { return Bytes(q.begin(), q.begin() + 11); }); }, false},
    {"Silence", silent, false},
    {"SlowReply", [] { return replying(answer_with_address, 1400ms); }, false},
    {"NoUpstream", nullptr, false},
};

INSTANTIATE_TEST_SUITE_P(, UpstreamBehaviourTest,
                         ::testing::Combine(::testing::ValuesIn(kUpstreamCases), ::testing::Bool()),
                         [](const auto& row) {
                           // Gives names such as ServfailOverTcp. They have to stay unique and
                           // free of punctuation, or GoogleTest rejects them.
                           return std::get<0>(row.param).name + (std::get<1>(row.param) ? "OverTcp" : "OverUdp");
                         });

TEST_F(DnsGuardTest, ReplacesABrokenTcpFrameFromUpstream) {
  // Read as a length prefix, 1, 44 announces 1 * 256 + 44 = 300 bytes, but only two follow.
  ScriptedUpstream upstream({.reply = [](const Bytes&) -> std::optional<Bytes> { return Bytes{1, 44, 0, 0}; },
                             .raw_tcp = true});
  start(upstream.port(), true);
  const Bytes query = testing::make_query(9, "cut.example");
  EXPECT_EQ(testing::tcp_exchange(port(), query), build_nxdomain_reply(query));
}

// Clients choose their IDs alone: 64 queries in flight under one ID each get the answer to their own
// question, and the upstream sees 64 distinct IDs.
TEST_F(DnsGuardTest, QueriesInFlightUnderOneIdEachGetTheirOwnAnswer) {
  // The reply function uses both from the upstream's side while the test runs, hence the lock.
  // They are declared before the upstream so that they are destroyed after it.
  std::mutex mutex;
  std::set<std::uint16_t> seen_ids;
  ScriptedUpstream upstream({.reply = [&](const Bytes& query) -> std::optional<Bytes> {
    const std::lock_guard lock(mutex);
    seen_ids.insert(static_cast<std::uint16_t>(query[0] << 8 | query[1]));
    return answer_with_address(query);
  }});
  upstream.hold();
  // 950 ms * 20 = 19 s, so the earliest query does not time out while the rest are still being
  // sent.
  start(upstream.port(), true, 0, kUpstreamTimeout * 20);
  std::vector<UniqueFd> clients;
  for (unsigned i = 0; i < kMaxInFlight; ++i) {
    clients.push_back(testing::udp_client(port()));
    ASSERT_TRUE(testing::send_bytes(clients.back(), testing::make_query(0x4242, "n" + std::to_string(i) + ".example")));
  }
  // The release has to wait for all 64. Answered sooner, slots would be used again and the queries
  // would not all be in flight together.
  ASSERT_TRUE(testing::eventually([&] { return upstream.udp_queries() == kMaxInFlight; }, 20s));
  upstream.release();
  for (unsigned i = 0; i < kMaxInFlight; ++i) {
    // The client's own ID 0x4242 must be back in the reply, together with the name that this
    // client asked for.
    EXPECT_EQ(testing::receive_datagram(clients[i], 5s),
              answer_with_address(testing::make_query(0x4242, "n" + std::to_string(i) + ".example")));
  }
  const std::lock_guard lock(mutex);
  // As the clients all sent the same ID, 64 different ones upstream can only come from the guard.
  EXPECT_EQ(seen_ids.size(), kMaxInFlight);
}

// A reply under the query's forwarded ID but to another question (one that came too late for the
// slot's earlier query) never reaches this client: it gets the guard's NXDOMAIN at the time-out.
TEST_F(DnsGuardTest, AReplyToAnotherQuestionIsNotPassedOn) {
  ScriptedUpstream upstream(replying([](const Bytes& query) {
    // Takes over just the two ID bytes of the forwarded query, so the question is the only thing
    // left that tells the reply apart.
    Bytes other = testing::make_query(0, "earlier.example");
    other[0] = query[0];
    other[1] = query[1];
    return answer_with_address(other);
  }));
  // The client is answered at the time-out, so a short one keeps the test quick.
  start(upstream.port(), true, 0, 300ms);
  const Bytes query = testing::make_query(11, "now.example");
  EXPECT_EQ(testing::udp_exchange(port(), query), build_nxdomain_reply(query));
  EXPECT_EQ(upstream.udp_queries(), 1u);
}

// The limit and stop cases hold workers at a silent upstream; a long time-out keeps them busy however
// slowly a loaded machine starts 64 threads.
constexpr auto kPatientTimeout = 20s;

TEST_F(DnsGuardTest, At64InFlightAnswersUdpItselfAndClosesTcp) {
  ScriptedUpstream upstream(answering());
  upstream.hold();
  start(upstream.port(), true, 0, kPatientTimeout);
  std::vector<UniqueFd> clients;
  for (std::uint16_t id = 0; id < kMaxInFlight; ++id) {
    clients.push_back(testing::udp_client(port()));
    ASSERT_TRUE(testing::send_bytes(clients.back(), testing::make_query(id, "busy.example")));
  }
  // Once the upstream has seen all 64, the slots are known to be taken; a probe sent earlier might
  // still find one free.
  ASSERT_TRUE(testing::eventually([&] { return upstream.udp_queries() == kMaxInFlight; }, 20s));

  // The 65th is answered by the guard thread itself and never reaches the upstream.
  const Bytes extra = testing::make_query(1000, "extra.example");
  // The 5 s wait is far below the 20 s upstream time-out, so this NXDOMAIN cannot be one that came
  // from waiting for the engine.
  EXPECT_EQ(testing::udp_exchange(port(), extra, 5s), build_nxdomain_reply(extra));
  // UDP alone fills the common limit: 64 + 0 is not below 64, so the connection is accepted and
  // closed at once, though TCP's own share is unused.
  const UniqueFd tcp = testing::tcp_client(port(), 5s);
  ASSERT_TRUE(tcp);
  // The result is left unchecked, because the guard may have closed the connection before the
  // bytes go out.
  testing::send_framed(tcp, extra);
  EXPECT_TRUE(testing::closed_without_data(tcp));
  EXPECT_EQ(upstream.udp_queries(), kMaxInFlight);
  EXPECT_EQ(upstream.tcp_queries(), 0u);

  // Once the workers are done, queries are forwarded again.
  upstream.release();
  // Slots come free one by one as the held answers arrive, so an early try may still get NXDOMAIN;
  // it is repeated until one is forwarded.
  EXPECT_TRUE(testing::eventually([&] {
    const Bytes query = testing::make_query(2000, "again.example");
    return testing::udp_exchange(port(), query, 1500ms) == answer_with_address(query);
  }));
}

// TCP has a share of its own: at 16 connections in flight the next one is closed, while UDP queries
// are still passed on to the engine.
TEST_F(DnsGuardTest, AtTheTcpShareClosesTheNextConnectionAndStillForwardsUdp) {
  ScriptedUpstream upstream(answering());
  upstream.hold();
  start(upstream.port(), true, 0, kPatientTimeout);
  std::vector<UniqueFd> clients;
  for (std::uint16_t id = 0; id < kMaxTcpInFlight; ++id) {
    clients.push_back(testing::tcp_client(port()));
    ASSERT_TRUE(testing::send_framed(clients.back(), testing::make_query(id, "busy.example")));
  }
  // Waits until all 16 queries are upstream, so that every slot of the TCP share is surely held by
  // a worker.
  ASSERT_TRUE(testing::eventually([&] { return upstream.tcp_queries() == kMaxTcpInFlight; }, 20s));

  // The 17th connection fails on TCP's own limit, although only 16 of the 64 common slots are in
  // use.
  const UniqueFd extra = testing::tcp_client(port(), 5s);
  ASSERT_TRUE(extra);
  testing::send_framed(extra, testing::make_query(1000, "extra.example"));
  EXPECT_TRUE(testing::closed_without_data(extra));
  const UniqueFd udp = testing::udp_client(port());
  const Bytes udp_query = testing::make_query(1001, "extra.example");
  ASSERT_TRUE(testing::send_bytes(udp, udp_query));
  // Looks at the upstream rather than for a reply: the upstream is still held, so the answer
  // itself can come only after the release.
  EXPECT_TRUE(testing::eventually([&] { return upstream.udp_queries() == 1; }, 20s));
  EXPECT_EQ(upstream.tcp_queries(), kMaxTcpInFlight);

  upstream.release();
  EXPECT_EQ(testing::receive_datagram(udp, 5s), answer_with_address(udp_query));
  const Bytes first = testing::make_query(0, "busy.example");
  EXPECT_EQ(testing::receive_framed(clients.front()), answer_with_address(first));
}

bool peer_closed(const UniqueFd& socket) {
  // Asks for the peer's hang-up only, so data waiting to be read does not count as closed and none
  // is consumed. With a time-out of 0 it never blocks.
  pollfd entry{.fd = socket.get(), .events = POLLRDHUP, .revents = 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// 80 local clients keep TCP connections open, each announcing 300 bytes and sending one every
// 300 ms (well within any per-read time-out), and come back as soon as they are dropped. UDP
// queries meanwhile still get the engine's answers, and no connection outlives the 950 ms deadline
// by much.
TEST_F(DnsGuardTest, TricklingTcpClientsNeitherStarveUdpNorOutlastTheDeadline) {
  using Clock = std::chrono::steady_clock;
  ScriptedUpstream upstream(answering());
  start(upstream.port(), true);
  // `since` is when the present connection was opened; it tells connections that were served from
  // those refused at once.
  struct Trickler {
    UniqueFd socket;
    Clock::time_point since;
  };
  // All sockets start out empty, so the first tick opens all 80. The guard serves 16 at a time and
  // closes the rest.
  std::vector<Trickler> clients(80);
  Clock::duration longest_served{};
  unsigned served_then_dropped = 0;
  const UniqueFd udp = testing::udp_client(port());
  unsigned udp_answered = 0;
  // At least 30 * 100 ms = 3 s, enough for served connections to run into the 950 ms deadline more
  // than once. The type matches the query ID, which is the tick.
  constexpr std::uint16_t kTicks = 30;
  for (std::uint16_t tick = 0; tick < kTicks; ++tick) {
    for (Trickler& client : clients) {
      if (client.socket && !peer_closed(client.socket)) {
        // One byte every third tick: the announced 300 would take some 90 s, so only a deadline
        // for the whole message can end such a connection.
        if (tick % 3 == 0) (void)testing::send_bytes(client.socket, {'x'});
        longest_served = std::max(longest_served, Clock::now() - client.since);
        continue;
      }
      // A connection over the share is closed at once and seen at the next tick, well before 500
      // ms. One that lasted longer held a worker and was dropped by the deadline.
      if (client.socket && Clock::now() - client.since >= 500ms) ++served_then_dropped;
      client.socket = testing::tcp_client(port());
      client.since = Clock::now();
      // The guard may have closed it already (over the TCP share): the next tick sees that.
      if (client.socket) (void)testing::send_bytes(client.socket, {1, 44});
    }
    const Bytes query = testing::make_query(tick, "routed.example");
    ASSERT_TRUE(testing::send_bytes(udp, query));
    if (testing::receive_datagram(udp, 2s) == answer_with_address(query)) ++udp_answered;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(udp_answered, kTicks) << "UDP queries got the guard's NXDOMAIN in place of the engine's answer";
  EXPECT_GT(served_then_dropped, 0u);
  // Leaves room above 950 ms for the tick interval and a loaded machine, yet stays far below what
  // a time-out renewed with each byte would allow.
  EXPECT_LT(longest_served, 2500ms);
  // No client ever completed its message, so there was nothing to pass on.
  EXPECT_EQ(upstream.tcp_queries(), 0u);
}

// With every descriptor taken, accept fails and the connection stays queued; the guard leaves the
// listener alone for a while instead of spinning on it, goes on answering UDP, and takes the
// connection once descriptors are free again.
TEST_F(DnsGuardTest, BacksOffWhileAcceptFails) {
  // With forwarding off, the guard answers by itself and needs no new descriptor for it.
  start(unused_port(), false);
  // Both sockets have to exist before the limit is lowered, as none can be opened afterwards.
  const UniqueFd udp = testing::udp_client(port());
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(udp && tcp);
  const Bytes query = testing::make_query(7, "queued.example");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Duplicating with a minimum of 0 returns the lowest free number, and closing it frees that
  // number again. As a limit it blocks any new descriptor: if 12 is the lowest free one, 0 to 11
  // are in use and 12 is no longer allowed. Descriptors already open keep working.
  const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  const rlimit none_left{static_cast<rlim_t>(lowest_free), saved.rlim_max};
  // Only the soft limit goes down; the hard limit stays, so the saved value can be put back.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the guard cannot accept: the kernel completes the connection and keeps it in
  // the listener's queue.
  const bool connected = ::connect(tcp.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const bool sent = connected && testing::send_framed(tcp, query);
  timespec cpu_before{}, cpu_after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
  // Spinning would use close to 600 ms of CPU here; with a pause of 100 ms after each failure the
  // guard wakes about six times.
  std::this_thread::sleep_for(600ms);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
  const bool udp_sent = testing::send_bytes(udp, query);
  const std::optional<Bytes> udp_reply = testing::receive_datagram(udp, 2s);
  // The limit is put back before the earlier results are asserted; a failed assertion leaves the
  // test at once and would leave the process without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(sent && udp_sent);
  // The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s it is 1 s -
  // 800 ms = 200 ms.
  const auto cpu = std::chrono::seconds(cpu_after.tv_sec - cpu_before.tv_sec) +
                   std::chrono::nanoseconds(cpu_after.tv_nsec - cpu_before.tv_nsec);
  EXPECT_LT(cpu, 150ms) << "the guard thread spins on the failing accept";
  EXPECT_EQ(udp_reply, build_nxdomain_reply(query));
  // The connection that waited in the queue is served now, so backing off has not lost it.
  EXPECT_EQ(testing::receive_framed(tcp), build_nxdomain_reply(query));
}

// Slots are given back for the next queries: a second burst to the limit is forwarded as the first,
// all on the guard thread alone, and the 65th query is still the guard's own.
TEST_F(DnsGuardTest, ReusedWorkersKeepTheLimit) {
  ScriptedUpstream upstream(answering());
  start(upstream.port(), true, 0, kPatientTimeout);
  for (unsigned burst = 1; burst <= 2; ++burst) {
    SCOPED_TRACE(burst);
    // Held again before each burst, so that the 64 queries pile up instead of being answered one
    // by one.
    upstream.hold();
    std::vector<UniqueFd> clients;
    for (std::uint16_t id = 0; id < kMaxInFlight; ++id) {
      clients.push_back(testing::udp_client(port()));
      ASSERT_TRUE(testing::send_bytes(clients.back(), testing::make_query(id, "busy.example")));
    }
    // The upstream's count runs on over both bursts: 64 in the first, 128 in the second.
    ASSERT_TRUE(testing::eventually([&] { return upstream.udp_queries() == burst * kMaxInFlight; }, 20s));
    EXPECT_EQ(threads_named("brivel-dns"), 1u);  // UDP needs no worker

    const Bytes extra = testing::make_query(1000, "extra.example");
    EXPECT_EQ(testing::udp_exchange(port(), extra, 5s), build_nxdomain_reply(extra));
    EXPECT_EQ(upstream.udp_queries(), burst * kMaxInFlight);

    upstream.release();
    // All the answers are read before the next burst, which needs the whole limit free again.
    for (std::uint16_t id = 0; id < kMaxInFlight; ++id) {
      EXPECT_EQ(testing::receive_datagram(clients[id], 5s), answer_with_address(testing::make_query(id, "busy.example")));
    }
  }
  EXPECT_EQ(threads_named("brivel-dns"), 1u);
}

TEST_F(DnsGuardTest, IdleWorkersEndAndComeBackWhenNeeded) {
  ScriptedUpstream upstream(answering());
  upstream.hold();
  // The idle limit of 300 ms lets the test see the workers end without waiting the default 5 s.
  start(upstream.port(), true, 0, kPatientTimeout, 300ms);
  std::vector<UniqueFd> clients;
  for (std::uint16_t id = 0; id < 8; ++id) {
    clients.push_back(testing::tcp_client(port(), 5s));
    ASSERT_TRUE(testing::send_framed(clients.back(), testing::make_query(id, "burst.example")));
  }
  ASSERT_TRUE(testing::eventually([&] { return upstream.tcp_queries() == 8; }, 20s));
  // Eight connections held upstream need eight workers, and the guard thread makes nine.
  EXPECT_EQ(threads_named("brivel-dns"), 9u);
  upstream.release();
  for (std::uint16_t id = 0; id < 8; ++id) {
    EXPECT_EQ(testing::receive_framed(clients[id]), answer_with_address(testing::make_query(id, "burst.example")));
  }
  // A quiet guard keeps only its own thread.
  EXPECT_TRUE(testing::eventually([] { return threads_named("brivel-dns") == 1; }));

  const Bytes query = testing::make_query(9, "later.example");
  EXPECT_EQ(testing::udp_exchange(port(), query), answer_with_address(query));
  // No worker is left by now, so this exchange has to start a new thread.
  EXPECT_EQ(testing::tcp_exchange(port(), query), answer_with_address(query));
}

// Parked workers hold no share of the UDP socket: stopping frees the port at once and ends them,
// long before they would end idle.
TEST_F(DnsGuardTest, StopWithWorkersParkedFreesThePortAndEndsThem) {
  ScriptedUpstream upstream(answering());
  // With an idle limit of ten minutes, workers that vanish during the test were ended by the stop
  // and not by time.
  ASSERT_NO_FATAL_FAILURE(start_below_ephemeral_ports(upstream.port(), true, kUpstreamTimeout, 10min));
  const std::uint16_t guard_port = port();
  for (std::uint16_t id = 0; id < 4; ++id) {
    const Bytes query = testing::make_query(id, "warm.example");
    EXPECT_EQ(testing::udp_exchange(guard_port, query), answer_with_address(query));
    EXPECT_EQ(testing::tcp_exchange(guard_port, query), answer_with_address(query));
  }
  // At least one worker has to be parked here, or the rest would prove nothing. The exchanges run
  // one after another, so a single worker may have served all four.
  ASSERT_GT(threads_named("brivel-dns"), 1u);

  guard_.reset();
  // Stopping joins only the guard thread. Workers are detached and end by themselves, so their
  // number is polled.
  EXPECT_TRUE(testing::eventually([] { return threads_named("brivel-dns") == 0; }));
  start(upstream.port(), true, guard_port);
  const Bytes query = testing::make_query(5, "after.example");
  EXPECT_EQ(testing::udp_exchange(guard_port, query), answer_with_address(query));
}

TEST_F(DnsGuardTest, DropsATcpClientThatSendsHalfAMessage) {
  ScriptedUpstream upstream(answering());
  start(upstream.port(), true);
  const UniqueFd client = testing::tcp_client(port());
  Bytes half = {1, 44};  // announces 300 bytes
  // The two length bytes plus 100 of the 300 announced.
  half.resize(102, 0x55);
  ASSERT_TRUE(testing::send_bytes(client, half));
  // Taken after the send, so it may start a little later than the guard's own 950 ms; the check
  // below allows for that with 900 ms.
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::closed_without_data(client));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);  // the read time-out, not an early drop
  EXPECT_EQ(upstream.tcp_queries(), 0u);

  const Bytes query = testing::make_query(3, "next.example");
  EXPECT_EQ(testing::tcp_exchange(port(), query), answer_with_address(query));
}

TEST_F(DnsGuardTest, AnswersOneQueryPerTcpConnection) {
  ScriptedUpstream upstream(answering());
  start(upstream.port(), true);
  const UniqueFd client = testing::tcp_client(port());
  const Bytes first = testing::make_query(1, "first.example");
  const Bytes second = testing::make_query(2, "second.example");
  ASSERT_TRUE(testing::send_framed(client, first));
  // Both queries go out before any reply is read, so the second is already waiting when the first
  // is answered. It must be left unanswered and not reach the upstream.
  ASSERT_TRUE(testing::send_framed(client, second));
  EXPECT_EQ(testing::receive_framed(client), answer_with_address(first));
  EXPECT_TRUE(testing::closed_without_data(client));
  EXPECT_EQ(upstream.tcp_queries(), 1u);
}

TEST_F(DnsGuardTest, FinishesWithATcpClientThatNeverReads) {
  ScriptedUpstream upstream(answering());
  start(upstream.port(), true);
  // The reply fits into the socket's buffers, so the worker can finish without this client reading
  // a byte.
  const UniqueFd idle = testing::tcp_client(port());
  ASSERT_TRUE(testing::send_framed(idle, testing::make_query(1, "idle.example")));
  const Bytes query = testing::make_query(2, "busy.example");
  EXPECT_EQ(testing::udp_exchange(port(), query), answer_with_address(query));
  // The worker wrote its reply and closed: the peer's end shows up without the client reading.
  EXPECT_TRUE(testing::eventually([&] {
    pollfd entry{.fd = idle.get(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLRDHUP) != 0;
  }));
}

TEST_F(DnsGuardTest, StopLetsWorkersInFlightAnswerAndFreesThePort) {
  // The delay of 400 ms keeps the queries in flight across the stop, while the long guard time-out
  // rules out NXDOMAIN as their answer.
  ScriptedUpstream upstream(replying(answer_with_address, 400ms));
  ASSERT_NO_FATAL_FAILURE(start_below_ephemeral_ports(upstream.port(), true, kPatientTimeout));
  const std::uint16_t guard_port = port();
  std::vector<UniqueFd> udp, tcp;
  for (std::uint16_t id = 0; id < 8; ++id) {
    udp.push_back(testing::udp_client(guard_port));
    ASSERT_TRUE(testing::send_bytes(udp.back(), testing::make_query(id, "udp.example")));
  }
  for (std::uint16_t id = 0; id < 2; ++id) {
    tcp.push_back(testing::tcp_client(guard_port));
    ASSERT_TRUE(testing::send_framed(tcp.back(), testing::make_query(id, "tcp.example")));
  }
  // Stopping before the queries are upstream could leave some unread in the old guard's sockets,
  // and they would never be answered.
  ASSERT_TRUE(testing::eventually([&] { return upstream.udp_queries() == 8 && upstream.tcp_queries() == 2; }, 20s));

  // A new guard takes the same port at once, while the old one's workers still answer.
  guard_.reset();
  // The new guard has forwarding off, so any address answer below must come from the old one. The
  // UDP replies were sent before the reset returned; the TCP workers may still be busy.
  start(upstream.port(), false, guard_port);
  for (std::uint16_t id = 0; id < 8; ++id) {
    EXPECT_EQ(testing::receive_datagram(udp[id], 2000ms), answer_with_address(testing::make_query(id, "udp.example")));
  }
  for (std::uint16_t id = 0; id < 2; ++id) {
    EXPECT_EQ(testing::receive_framed(tcp[id]), answer_with_address(testing::make_query(id, "tcp.example")));
  }
  const Bytes query = testing::make_query(5, "after.example");
  // NXDOMAIN confirms that the new guard now owns the port.
  EXPECT_EQ(testing::udp_exchange(guard_port, query), build_nxdomain_reply(query));
}

TEST_F(DnsGuardTest, RefusesAPortInUseAndLeavesNothingOpen) {
  ASSERT_NO_FATAL_FAILURE(start_below_ephemeral_ports(unused_port(), false, kUpstreamTimeout));
  const std::filesystem::path fds = "/proc/self/fd";
  // The iterator's own descriptor is in both counts and so cancels out.
  const auto open_before = std::distance(std::filesystem::directory_iterator(fds), {});
  // The upstream port plays no part: the start already fails at the TCP bind, before a UDP socket
  // is opened.
  Result<std::unique_ptr<DnsGuard>> second = start_dns_guard({.listen = port(), .upstream = 1});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().os_error(), EADDRINUSE);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fds), {}), open_before);

  // port() reads through guard_, so the number has to be saved before the reset.
  const std::uint16_t first_port = port();
  guard_.reset();
  start(1, false, first_port);
}

// dig, the real one, against the guard; only ever at 127.0.0.1.
std::string run_dig(std::uint16_t port, bool over_tcp) {
  // A single try keeps the upstream's query count exact, and dig's 3 s wait outlasts the guard's
  // 950 ms. On any failure the function returns whatever text it has, possibly none, and the
  // caller's searches then fail.
  std::vector<std::string> args = {"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                                   "+time=3", "mail.corp.example", "A"};
  if (over_tcp) args.push_back("+tcp");
  // These pointers lead into the strings of `args`, so no argument may be added after this point.
  // posix_spawn needs the closing null pointer.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both pipe ends out of dig; only the copy made on descriptor 1 survives, as
  // duplicating clears the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char chunk[4096];
  // Reads until end of file, which comes only because the parent has closed its own write end;
  // otherwise this would wait forever.
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(out[0]);
  // Waits only after the output is drained: a child blocked on a full pipe would never exit.
  if (spawned == 0) ::waitpid(child, nullptr, 0);
  return text;
}

void expect_dig_sees(std::uint16_t port, std::string_view status) {
  for (bool over_tcp : {false, true}) {
    const std::string output = run_dig(port, over_tcp);
    EXPECT_NE(output.find(std::string("status: ") + std::string(status)), std::string::npos) << output;
    // dig prints the question from the reply, so this shows that the name, class and type were
    // sent back.
    EXPECT_NE(output.find(";; QUESTION SECTION:\n;mail.corp.example.\t\tIN\tA"), std::string::npos) << output;
    if (status == "NOERROR") {
      EXPECT_NE(output.find("198.19.0.7"), std::string::npos) << output;
    }
  }
}

TEST_F(DnsGuardTest, DigGetsTheEchoedQuestion) {
  if (!std::filesystem::exists("/usr/bin/dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  ScriptedUpstream upstream(answering());
  start(upstream.port(), false);
  expect_dig_sees(port(), "NXDOMAIN");
  guard_->set_forwarding(true);
  expect_dig_sees(port(), "NOERROR");
}

TEST_F(DnsGuardTest, ServesOnItsOwnPortsInAPrivateNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  if (!std::filesystem::exists("/usr/bin/dig")) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  // Has to come before the upstream and the guard, since a socket belongs to the network namespace
  // it was opened in. There the fixed default ports cannot clash with a daemon on the host.
  ASSERT_TRUE(testing::enter_private_network()) << std::strerror(errno);
  ScriptedUpstream engine(answering(), kEnginePort);
  Result<std::unique_ptr<DnsGuard>> started = start_dns_guard();
  ASSERT_TRUE(started) << started.error().chain();
  guard_ = std::move(*started);
  EXPECT_EQ(port(), kGuardPort);
  guard_->set_forwarding(true);
  expect_dig_sees(kGuardPort, "NOERROR");
  // One dig run per protocol with a single try each makes exactly one query on either side.
  EXPECT_EQ(engine.udp_queries(), 1u);
  EXPECT_EQ(engine.tcp_queries(), 1u);
}

}  // namespace
}  // namespace brivel::dns_guard
