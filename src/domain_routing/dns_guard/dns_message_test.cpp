/*
 * Tests the DNS message functions and the TCP framing. The message tests build queries and
 * replies, damage single bytes or cut the end, and run them through tables whose row name is
 * printed on failure. The framing tests work over a connected pair of Unix stream sockets: the
 * code under test uses one end and the test plays the peer on the other.
 */
#include "domain_routing/dns_guard/dns_message.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "domain_routing/dns_guard/dns_tcp_framing.h"
#include "domain_routing/dns_guard/dns_test_client.h"
#include "platform/unique_fd.h"

namespace brivel::dns_guard {

using platform::UniqueFd;
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::make_query;

// The whole reply expected when no question is echoed: RA and RCODE 3 in the second flags byte and
// all four counts 0. The first flags byte is a parameter because it depends on the query's RD bit:
// 0x85 with it, 0x84 without.
Bytes header_only(std::uint8_t id_high, std::uint8_t id_low, std::uint8_t flags_high) {
  return {id_high, id_low, flags_high, 0x83, 0, 0, 0, 0, 0, 0, 0, 0};
}

TEST(BuildNxdomainReply, EchoesIdRdAndQuestion) {
  const Bytes query = make_query(0xBEEF, "mail.corp.example", 28, true);
  Bytes expected = {0xBE, 0xEF, 0x85, 0x83, 0, 1, 0, 0, 0, 0, 0, 0};
  // The question starts right after the 12-byte header, and this query has nothing behind it, so
  // the rest is expected back byte for byte.
  expected.insert(expected.end(), query.begin() + 12, query.end());
  EXPECT_EQ(build_nxdomain_reply(query), expected);

  Bytes no_rd = make_query(7, "a.b", 1, false);
  no_rd[2] |= 0x78;  // opcode 15 is not copied
  EXPECT_EQ(Bytes(build_nxdomain_reply(no_rd)).at(2), 0x84);
}

// Each case breaks one rule of the strict walk. All keep the ID 0x1234 and the RD bit, so a single
// expected header serves the whole table.
TEST(BuildNxdomainReply, GivesHeaderOnlyWhenTheQuestionCannotBeCopied) {
  const Bytes good = make_query(0x1234, "example.test");
  Bytes two_questions = good;
  two_questions[5] = 2;
  // After the label "www" comes 0xC0, a compression pointer to offset 12, where a plain length
  // byte is required.
  Bytes pointer = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0xC0, 12, 0, 1, 0, 1};
  // Leaves QTYPE but not QCLASS: 2 of the 4 bytes needed after the name.
  Bytes cut_type(good.begin(), good.end() - 2);
  // The header and the label "example" take 12 + 1 + 7 = 20 bytes, so the walk steps exactly to
  // the end and finds no further length byte.
  Bytes no_terminator(good.begin(), good.begin() + 20);
  // All 64 bytes of the label, the zero, the type and the class are present, so only the 63-byte
  // limit can refuse it.
  Bytes long_label = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 64};
  long_label.resize(long_label.size() + 64, 'x');
  long_label.insert(long_label.end(), {0, 0, 1, 0, 1});
  // Labels of 63 bytes: the fifth length byte sits at offset 268.
  Bytes too_long = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int label = 0; label < 4; ++label) {
    too_long.push_back(63);
    too_long.resize(too_long.size() + 63, 'y');
  }
  // The message is complete here too; the terminating zero lands on offset 268, so it is the
  // offset limit, not the size, that ends the walk.
  too_long.insert(too_long.end(), {0, 0, 1, 0, 1});
  const struct {
    std::string name;
    Bytes query;
  } cases[] = {{"qdcount 2", two_questions},    {"compression pointer", pointer}, {"cut qtype", cut_type},
               {"no terminator", no_terminator}, {"label of 64", long_label},     {"name past 268", too_long}};
  for (const auto& c : cases) {
    EXPECT_EQ(build_nxdomain_reply(c.query), header_only(0x12, 0x34, 0x85)) << c.name;
  }
}

TEST(BuildNxdomainReply, CopiesANameEndingJustBeforeOffset268) {
  // 12 + 4 * 64 = 268 would be the next length byte; with three full labels and one of 62 the
  // terminating zero sits at 267 and the question is copied.
  Bytes query = {0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int label = 0; label < 3; ++label) {
    query.push_back(63);
    query.resize(query.size() + 63, 'z');
  }
  query.push_back(62);
  query.resize(query.size() + 62, 'z');
  query.insert(query.end(), {0, 0, 1, 0, 1});
  // 12 for the header, 3 * 64 and 63 for the labels, 1 for the zero and 4 for type and class.
  ASSERT_EQ(query.size(), 272u);
  // The size alone tells the two outcomes apart: without the question the reply would be 12 bytes.
  EXPECT_EQ(build_nxdomain_reply(query).size(), 272u);
}

TEST(BuildNxdomainReply, AnswersShortQueriesWithIdZero) {
  for (std::size_t size : {0u, 1u, 5u, 11u}) {
    // Filled with 0xFF so that any byte copied from the short query would show up in the zero ID.
    const Bytes query(size, 0xFF);
    EXPECT_EQ(build_nxdomain_reply(query), header_only(0, 0, 0x84)) << size;
  }
}

TEST(AcceptDnsReply, PassesOnlyCleanMatchingReplies) {
  const Bytes query = make_query(0x4242, "example.test");
  const Bytes answer = testing::make_answer(query);
  Bytes wrong_id = answer;
  // Flips the lowest bit of the ID, 0x4242 to 0x4243: one differing bit is enough to refuse.
  wrong_id[1] ^= 1;
  Bytes no_qr = answer;
  // Clears only QR, which makes the answer look like a query.
  no_qr[2] &= 0x7F;
  // The rows sit on both sides of each limit: 11 bytes fail and 12 pass, so the check asks for no
  // question or answer record. The one-byte query is refused because it has no full ID to compare.
  const struct {
    std::string name;
    Bytes query, reply;
    bool accepted;
  } cases[] = {{"noerror", query, answer, true},
               {"nxdomain", query, testing::make_answer(query, 3), true},
               {"servfail", query, testing::make_answer(query, 2), false},
               {"refused", query, testing::make_answer(query, 5), false},
               {"wrong id", query, wrong_id, false},
               {"no qr bit", query, no_qr, false},
               {"11 bytes", query, Bytes(answer.begin(), answer.begin() + 11), false},
               {"header only", query, Bytes(answer.begin(), answer.begin() + 12), true},
               {"one-byte query", Bytes{0x42}, answer, false}};
  for (const auto& c : cases) EXPECT_EQ(accept_dns_reply(c.query, c.reply), c.accepted) << c.name;
}

TEST(SameQuestion, RejectsOnlyAReplyToAnotherQuestion) {
  const Bytes query = make_query(9, "Mail.Corp.example", 1);
  const auto answer_to = [](const Bytes& asked) { return testing::make_answer(asked); };
  Bytes no_question = testing::make_answer(query);
  // Leaves a bare header, and QDCOUNT is set to 0 to agree with it.
  no_question.resize(12);
  no_question[5] = 0;
  Bytes cut = testing::make_answer(query);
  // Takes off QCLASS, so the reply ends before the query's question does and is refused on size
  // before any byte is compared.
  cut.resize(cut.size() - 2);
  Bytes two_questions = query;
  // The walk refuses this query, so there is no question to hold a reply against and even another
  // name's answer passes.
  two_questions[5] = 2;
  // "exampl" is one letter shorter and falls to the size check, while "exampla" has the same
  // length and reaches the byte comparison. The last three rows have nothing to compare and so
  // count as the same.
  const struct {
    const char* name;
    Bytes query, reply;
    bool same;
  } cases[] = {
      {"its own answer", query, answer_to(query), true},
      {"the name in other case", query, answer_to(make_query(9, "mail.CORP.Example", 1)), true},
      {"another name", query, answer_to(make_query(9, "mail.corp.exampl", 1)), false},
      {"another name of one length", query, answer_to(make_query(9, "Mail.Corp.exampla", 1)), false},
      {"another type", query, answer_to(make_query(9, "Mail.Corp.example", 28)), false},
      {"a reply cut inside the question", query, cut, false},
      {"a reply without a question", query, no_question, true},
      {"a query the strict walk refuses", two_questions, answer_to(make_query(9, "other.example", 1)), true},
      {"a reply shorter than a header", query, Bytes{0, 9, 0x81}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_question(c.query, c.reply), c.same) << c.name;
}

TEST(ExtractQuestion, ReadsNameTypeAndClass) {
  const Bytes query = make_query(1, "Mail.Corp.example", 28);
  const std::optional<DnsQuestion> question = extract_question(query);
  ASSERT_TRUE(question);
  // The letters keep the case they were sent in; only same_question ignores case.
  EXPECT_EQ(question->name, "Mail.Corp.example");
  EXPECT_EQ(question->qtype, 28);
  EXPECT_EQ(question->qclass, 1);
  EXPECT_EQ(question->end, query.size());
  // The root name: the first length byte is already the zero, so no label is collected.
  EXPECT_EQ(extract_question(make_query(1, ""))->name, "");

  const std::optional<DnsHeader> header = parse_dns_header(query);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->id, 1);
  EXPECT_TRUE(header->recursion_desired());
  EXPECT_FALSE(header->is_response());
  EXPECT_EQ(header->qdcount, 1);
  // One byte short of a header.
  EXPECT_FALSE(parse_dns_header(Bytes(11, 0)));
}

// Gives each test a fresh socket pair: ours_ goes to the framing functions and theirs_ is the
// peer, which a test closes with reset() to end the stream.
class TcpFramingTest : public ::testing::Test {
 protected:
  // Far more time than a passing test needs, so a test using it does not fail by time-out unless
  // the code hangs.
  static Deadline later() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }
  void SetUp() override {
    int pair[2];
    // The sockets are left in blocking mode, so the deadline test also depends on the framing code
    // passing MSG_DONTWAIT with its calls.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ours_ = UniqueFd(pair[0]);
    theirs_ = UniqueFd(pair[1]);
  }
  // A failed ASSERT here returns from this helper only; the test is marked failed but goes on.
  void peer_sends(const Bytes& bytes) { ASSERT_TRUE(testing::send_bytes(theirs_, bytes)); }
  UniqueFd ours_, theirs_;
};

TEST_F(TcpFramingTest, ReadsExactlyTheAnnouncedBytes) {
  // Three pieces in one send: a message of 3 bytes, an empty message and half of a length. Each
  // read must leave the bytes behind its own message in the socket for the next one.
  peer_sends({0, 3, 'a', 'b', 'c', 0, 0, 'x'});
  EXPECT_EQ(read_tcp_dns_message(ours_.get(), later()), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(read_tcp_dns_message(ours_.get(), later()), Bytes());  // a length of 0
  // The 'x' already sent is still delivered; the end of the stream comes after it.
  theirs_.reset();
  Result<Bytes> cut = read_tcp_dns_message(ours_.get(), later());  // one byte of a length, then the end
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "Соединение закрылось посреди сообщения DNS");
}

TEST_F(TcpFramingTest, FailsOnAShortBody) {
  // 1 * 256 + 44 = 300, with only 2 bytes of body to follow.
  peer_sends({1, 44, 'a', 'b'});  // announces 300
  theirs_.reset();
  EXPECT_FALSE(read_tcp_dns_message(ours_.get(), later()));
}

TEST_F(TcpFramingTest, WritesLengthThenMessage) {
  ASSERT_TRUE(write_tcp_dns_message(ours_.get(), Bytes{'h', 'i'}, later()));
  EXPECT_EQ(testing::receive_framed(theirs_), Bytes({'h', 'i'}));
  // 65,536 is one more than two length bytes can express, so it is refused.
  EXPECT_FALSE(write_tcp_dns_message(ours_.get(), Bytes(65536, 0), later()));
}

TEST_F(TcpFramingTest, WriteToAClosedPeerFailsWithoutSigpipe) {
  theirs_.reset();
  // Without MSG_NOSIGNAL in the write, SIGPIPE would by default kill the whole test process here.
  Result<void> written = write_tcp_dns_message(ours_.get(), Bytes{'x'}, later());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_error(), EPIPE);
}

// The deadline covers the whole message: bytes that keep arriving, each well within any per-call
// time-out, do not stretch it, and a peer that never reads cannot hold a write past it either.
TEST_F(TcpFramingTest, OneDeadlineForTheWholeMessage) {
  std::atomic<bool> stop{false};
  // At 20 ms a byte the full body would take at least 6 seconds, far past the reader's 150 ms, yet
  // no single wait is long.
  std::thread trickle([&] {
    peer_sends({1, 44});  // announces 300
    for (int sent = 0; sent < 300 && !stop.load(); ++sent) {
      (void)testing::send_bytes(theirs_, {'x'});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const Result<Bytes> read = read_tcp_dns_message(ours_.get(), std::chrono::steady_clock::now() + 150ms);
  // Set before the join, so that the thread leaves after its current pause instead of sending the
  // rest.
  stop.store(true);
  trickle.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().os_error(), ETIMEDOUT);

  Result<void> written;
  for (int i = 0; i < 1000 && written; ++i) {  // the peer's buffers fill, then the deadline ends it
    // Nobody reads theirs_, so the early writes succeed into the buffers until one gets stuck.
    // Each call has a fresh 100 ms, and the stuck one must end by its own deadline.
    written = write_tcp_dns_message(ours_.get(), Bytes(60000, 1), std::chrono::steady_clock::now() + 100ms);
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().os_error(), ETIMEDOUT);
}

}  // namespace
}  // namespace brivel::dns_guard
