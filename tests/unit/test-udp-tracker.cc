#include "libquenlit/udp-tracker.h"

#include <arpa/inet.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/session.h"
#include "support/event-session.h"
#include "support/udp-tracker-fake.h"

using quenlit_test::FakeUdpTracker;
using quenlit_test::getBE;
using quenlit_test::putBE;
using quenlit_test::UdpDatagram;
using quenlit_test::UdpReply;

namespace {

constexpr uint64_t PROTOCOL_ID = 0x41727101980ULL;

std::vector<uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<uint8_t> be(uint64_t value, int bytes) {
    std::vector<uint8_t> out;
    putBE(out, value, bytes);
    return out;
}

ql_udpAnnounceRequest sampleAnnounce() {
    ql_udpAnnounceRequest r{};
    for (int i = 0; i < 20; ++i) {
        r.hash[i] = uint8_t(0xa0 + i);
        r.peerId[i] = uint8_t('A' + i);
    }
    r.downloaded = 0x0102030405060708ULL;
    r.left = 5;
    r.uploaded = 1ULL << 40;
    r.event = QL_UDP_EVENT_STOPPED;
    r.key = 0xdeadbeef;
    r.numWant = 0;
    r.port = 51413;
    return r;
}

TEST(UdpPackets, ConnectAnnounceAndScrapeByteForByte) {
    EXPECT_EQ(ql_udpConnectPacket(0x11223344), join({be(PROTOCOL_ID, 8), be(0, 4), be(0x11223344, 4)}));

    const ql_udpAnnounceRequest r = sampleAnnounce();
    const std::vector<uint8_t> hash(std::begin(r.hash), std::end(r.hash));
    const std::vector<uint8_t> announce = ql_udpAnnouncePacket(0xcafe000000000001ULL, 7, &r);
    EXPECT_EQ(announce.size(), 98u);
    EXPECT_EQ(announce,
              join({be(0xcafe000000000001ULL, 8), be(1, 4), be(7, 4), hash, bytesOf("ABCDEFGHIJKLMNOPQRST"),
                    be(0x0102030405060708ULL, 8), be(5, 8), be(1ULL << 40, 8), be(3, 4), be(0, 4),
                    be(0xdeadbeef, 4), be(0, 4), be(51413, 2)}));

    EXPECT_EQ(ql_udpScrapePacket(42, 9, r.hash), join({be(42, 8), be(2, 4), be(9, 4), hash}));
}

TEST(UdpPackets, TheUrlsPathAndQueryFollowTheAnnounceInPiecesOf255Bytes) {
    const std::string longPath = "/" + std::string(299, 'p');
    const std::string exact = "/" + std::string(254, 'e');
    const struct {
        std::string url;
        std::vector<uint8_t> options;
    } cases[] = {
        {"udp://t:80", {}},
        {"udp://t:80/announce", join({{2, 9}, bytesOf("/announce")})},
        {"udp://t:80/announce?passkey=a%20b&x=1#frag",
         join({{2, 27}, bytesOf("/announce?passkey=a%20b&x=1")})},
        {"udp://t:80/#", join({{2, 1}, bytesOf("/")})},
        {"udp://t:80" + exact, join({{2, 255}, bytesOf(exact)})},
        {"udp://t:80" + longPath,
         join({{2, 255}, bytesOf(longPath.substr(0, 255)), {2, 45}, bytesOf(longPath.substr(255))})},
        {"http://t:80/announce", {}},
        {"udp://t/announce", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ql_udpURLDataOptions(c.url.c_str()), c.options) << c.url;
    EXPECT_TRUE(ql_udpURLDataOptions(nullptr).empty());
}

TEST(UdpPackets, OnlyUdpUrlsWithHostAndPortAreValid) {
    struct Case {
        const char* url;
        bool valid;
    };
    const Case cases[] = {
        {"udp://tracker.example:6969", true},
        {"udp://127.0.0.1:80/announce", true},
        {"udp://t:65535/announce?passkey=x", true},
        {"udp://t", false},
        {"udp://t:", false},
        {"udp://:80", false},
        {"udp://t:0", false},
        {"udp://t:65536", false},
        {"udp://t:80x", false},
        {"udp://t/a:80", false},
        {"http://t:80/announce", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ql_udpIsValidURL(c.url), c.valid) << c.url;
}

TEST(UdpParseAnswer, TakesOnlyTheAnswerToTheRequest) {
    const std::string peers("\x7f\x00\x00\x02\x1a\xe1\x7f\x00\x00\x03\x1a\xe2", 12);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t expecting;
        bool taken;
        int32_t action;
    };
    const Case cases[] = {
        {"connect", join({be(0, 4), be(5, 4), be(0x1234, 8)}), QL_UDP_CONNECT, true, QL_UDP_CONNECT},
        {"connect cut short", join({be(0, 4), be(5, 4), be(0x12, 7)}), QL_UDP_CONNECT, false, -1},
        {"header cut short", join({be(0, 4), be(5, 3)}), QL_UDP_CONNECT, false, -1},
        {"another transaction", join({be(0, 4), be(6, 4), be(0x1234, 8)}), QL_UDP_CONNECT, false, -1},
        {"another action", join({be(1, 4), be(5, 4), be(0, 12)}), QL_UDP_CONNECT, false, -1},
        {"unknown action", join({be(9, 4), be(5, 4), be(0, 12)}), QL_UDP_ANNOUNCE, false, -1},
        {"announce", join({be(1, 4), be(5, 4), be(1800, 4), be(3, 4), be(4, 4), bytesOf(peers)}),
         QL_UDP_ANNOUNCE, true, QL_UDP_ANNOUNCE},
        {"announce with a broken record",
         join({be(1, 4), be(5, 4), be(1800, 4), be(3, 4), be(4, 4), bytesOf(peers), be(0x7f, 5)}),
         QL_UDP_ANNOUNCE, true, QL_UDP_ANNOUNCE},
        {"announce cut short", join({be(1, 4), be(5, 4), be(1800, 4), be(3, 4), be(4, 3)}), QL_UDP_ANNOUNCE,
         false, -1},
        {"scrape", join({be(2, 4), be(5, 4), be(4, 4), be(10, 4), be(3, 4)}), QL_UDP_SCRAPE, true,
         QL_UDP_SCRAPE},
        {"scrape cut short", join({be(2, 4), be(5, 4), be(4, 4), be(10, 4)}), QL_UDP_SCRAPE, false, -1},
        {"error", join({be(3, 4), be(5, 4), bytesOf("torrent not registered")}), QL_UDP_ANNOUNCE, true,
         QL_UDP_ERROR},
        {"error without text", join({be(3, 4), be(5, 4)}), QL_UDP_CONNECT, true, QL_UDP_ERROR},
        {"error of another transaction", join({be(3, 4), be(4, 4), bytesOf("x")}), QL_UDP_ANNOUNCE, false,
         -1},
    };
    for (const Case& c : cases) {
        ql_udpAnswer answer;
        answer.message = "untouched";
        EXPECT_EQ(ql_udpParseAnswer(c.bytes.data(), c.bytes.size(), c.expecting, 5, &answer), c.taken)
            << c.what;
        EXPECT_EQ(answer.action, c.action) << c.what;
        if (!c.taken) {
            EXPECT_EQ(answer.message, "untouched") << c.what;
        }
    }

    ql_udpAnswer answer;
    const Case& announce = cases[7];
    ASSERT_TRUE(ql_udpParseAnswer(announce.bytes.data(), announce.bytes.size(), QL_UDP_ANNOUNCE, 5, &answer));
    EXPECT_EQ(answer.interval, 1800u);
    EXPECT_EQ(answer.leechers, 3u);
    EXPECT_EQ(answer.seeders, 4u);
    EXPECT_EQ(answer.peers, peers);

    const Case& scrape = cases[9];
    ASSERT_TRUE(ql_udpParseAnswer(scrape.bytes.data(), scrape.bytes.size(), QL_UDP_SCRAPE, 5, &answer));
    EXPECT_EQ(answer.seeders, 4u);
    EXPECT_EQ(answer.completed, 10u);
    EXPECT_EQ(answer.leechers, 3u);

    const Case& error = cases[11];
    ASSERT_TRUE(ql_udpParseAnswer(error.bytes.data(), error.bytes.size(), QL_UDP_ANNOUNCE, 5, &answer));
    EXPECT_EQ(answer.message, "torrent not registered");

    const Case& connect = cases[0];
    ASSERT_TRUE(ql_udpParseAnswer(connect.bytes.data(), connect.bytes.size(), QL_UDP_CONNECT, 5, &answer));
    EXPECT_EQ(answer.connectionId, 0x1234u);
}

// Exchanges against a scripted tracker on a real session's event thread.
class UdpExchangeTest : public quenlit_test::EventSessionTest {
  protected:
    struct Outcome {
        bool done = false;
        std::optional<ql_udpAnswer> answer;  // empty: unreachable
    };

    static void onDone(ql_session*, const ql_udpAnswer* answer, void* user) {
        auto* outcome = static_cast<Outcome*>(user);
        outcome->done = true;
        if (answer != nullptr) outcome->answer = *answer;
    }

    // Starts an announce (or a scrape) and waits for its outcome.
    Outcome exchange(bool scrape = false, std::chrono::milliseconds limit = quenlit_test::kPatience) {
        auto outcome = std::make_shared<Outcome>();
        int err = -1;
        runInEventThread([&] {
            const ql_udpAnnounceRequest request = sampleAnnounce();
            err = scrape ? ql_udpScrape(session, tracker.url().c_str(), request.hash, onDone, outcome.get())
                         : ql_udpAnnounce(session, tracker.url().c_str(), &request, onDone, outcome.get());
        });
        EXPECT_EQ(err, 0);
        bool done = quenlit_test::waitFor(
            [&] {
                bool d = false;
                runInEventThread([&] { d = outcome->done; });
                return d;
            },
            limit);
        EXPECT_TRUE(done) << "no outcome";
        Outcome copy;
        runInEventThread([&] { copy = *outcome; });
        return copy;
    }

    void shortenSchedule(int firstTimeoutMsec) {
        runInEventThread([&] { ql_udpClientSetFirstTimeout(session, firstTimeoutMsec); });
    }

    FakeUdpTracker tracker;
};

const std::string PEER_A("\x7f\x00\x00\x05\x00\x50", 6);
const std::string PEER_FORGED("\x0a\x00\x00\x01\x00\x50", 6);

TEST_F(UdpExchangeTest, AnswersThatAreNotTheTrackersAreIgnored) {
    tracker.setScript([](const UdpDatagram& d) -> std::vector<UdpReply> {
        std::vector<uint8_t> wrongTransaction = FakeUdpTracker::connectAnswer(d, 99);
        wrongTransaction[7] ^= 1;
        if (d.action() == QL_UDP_CONNECT)
            return {{{0, 0, 0}},
                    {wrongTransaction},
                    {FakeUdpTracker::announceAnswer(d, 1, 1, 1, "")},  // the wrong action
                    {FakeUdpTracker::connectAnswer(d, 98), true},
                    {FakeUdpTracker::connectAnswer(d, 77)}};
        std::vector<uint8_t> shortAnswer = FakeUdpTracker::announceAnswer(d, 5, 5, 5, "");
        shortAnswer.resize(19);
        return {{FakeUdpTracker::announceAnswer(d, 60, 9, 9, PEER_FORGED), true},
                {shortAnswer},
                {FakeUdpTracker::errorAnswer(d, "forged"), true},
                {FakeUdpTracker::announceAnswer(d, 1800, 2, 3, PEER_A)}};
    });
    const Outcome outcome = exchange();
    ASSERT_TRUE(outcome.answer);
    EXPECT_EQ(outcome.answer->action, QL_UDP_ANNOUNCE);
    EXPECT_EQ(outcome.answer->interval, 1800u);
    EXPECT_EQ(outcome.answer->leechers, 2u);
    EXPECT_EQ(outcome.answer->seeders, 3u);
    EXPECT_EQ(outcome.answer->peers, PEER_A);

    // The announce carries the connection id of the tracker's own answer.
    const std::vector<UdpDatagram> seen = tracker.received();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].connectionId(), PROTOCOL_ID);
    EXPECT_EQ(seen[1].action(), QL_UDP_ANNOUNCE);
    EXPECT_EQ(seen[1].connectionId(), 77u);
    // The request, then the path of the tracker's URL as an option.
    EXPECT_EQ(seen[1].bytes.size(), 98u + 2 + 9);
    EXPECT_EQ(std::vector<uint8_t>(seen[1].bytes.begin() + 98, seen[1].bytes.end()),
              join({{2, 9}, bytesOf("/announce")}));
}

TEST_F(UdpExchangeTest, TheConnectionIdIsUsedAgainWithinItsMinute) {
    tracker.setScript([](const UdpDatagram& d) -> std::vector<UdpReply> {
        if (d.action() == QL_UDP_CONNECT) return {{FakeUdpTracker::connectAnswer(d, 0x5151)}};
        if (d.action() == QL_UDP_SCRAPE) return {{FakeUdpTracker::scrapeAnswer(d, 4, 10, 3)}};
        return {{FakeUdpTracker::announceAnswer(d, 900, 0, 1, "")}};
    });
    EXPECT_TRUE(exchange().answer);
    const Outcome scrape = exchange(true);
    ASSERT_TRUE(scrape.answer);
    EXPECT_EQ(scrape.answer->action, QL_UDP_SCRAPE);
    EXPECT_EQ(scrape.answer->seeders, 4u);
    EXPECT_EQ(scrape.answer->completed, 10u);
    EXPECT_EQ(scrape.answer->leechers, 3u);

    const std::vector<UdpDatagram> seen = tracker.received();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].action(), QL_UDP_CONNECT);
    EXPECT_EQ(seen[1].action(), QL_UDP_ANNOUNCE);
    EXPECT_EQ(seen[2].action(), QL_UDP_SCRAPE);
    EXPECT_EQ(seen[2].connectionId(), 0x5151u);
    EXPECT_EQ(seen[2].bytes.size(), 36u);
}

TEST_F(UdpExchangeTest, AnErrorAnswerEndsTheExchangeWithItsMessage) {
    tracker.setScript([](const UdpDatagram& d) -> std::vector<UdpReply> {
        if (d.action() == QL_UDP_CONNECT) return {{FakeUdpTracker::connectAnswer(d, 1)}};
        return {{FakeUdpTracker::errorAnswer(
            d, "Requested download is not authorized for use with this tracker.")}};
    });
    const Outcome outcome = exchange();
    ASSERT_TRUE(outcome.answer);
    EXPECT_EQ(outcome.answer->action, QL_UDP_ERROR);
    EXPECT_EQ(outcome.answer->message, "Requested download is not authorized for use with this tracker.");
}

TEST_F(UdpExchangeTest, LostDatagramsAreSentAgainAfterDoublingWaits) {
    shortenSchedule(50);
    // The first connect and the first announce are lost.
    auto seenOf = std::make_shared<std::map<int32_t, int>>();  // by action
    tracker.setScript([seenOf](const UdpDatagram& d) -> std::vector<UdpReply> {
        if (++(*seenOf)[d.action()] == 1) return {};
        if (d.action() == QL_UDP_CONNECT) return {{FakeUdpTracker::connectAnswer(d, 3)}};
        return {{FakeUdpTracker::announceAnswer(d, 900, 0, 0, "")}};
    });
    EXPECT_TRUE(exchange().answer);
    const std::vector<UdpDatagram> seen = tracker.received();
    ASSERT_EQ(seen.size(), 4u);
    // A retransmission keeps its transaction id, so that a late answer to the first still counts.
    EXPECT_EQ(seen[0].bytes, seen[1].bytes);
    EXPECT_EQ(seen[2].bytes, seen[3].bytes);
    EXPECT_NE(seen[1].transactionId(), seen[2].transactionId());
    EXPECT_GE(seen[1].at - seen[0].at, std::chrono::milliseconds(45));
}

TEST_F(UdpExchangeTest, ASilentTrackerIsGivenUpAfterItsTries) {
    shortenSchedule(40);
    const Outcome outcome = exchange();
    EXPECT_TRUE(outcome.done);
    EXPECT_FALSE(outcome.answer);
    const std::vector<UdpDatagram> seen = tracker.received();
    ASSERT_EQ(seen.size(), size_t(QL_UDP_TRIES));
    for (const UdpDatagram& d : seen)
        EXPECT_EQ(d.action(), QL_UDP_CONNECT);
    // Each wait is twice the one before: 40 ms, then 80 ms. The bounds leave room for the event
    // loop's cached clock, which starts a timer a few ms early, and for a receipt stamped late
    // on a loaded machine; a schedule that did not grow would still fail the total.
    EXPECT_GE(seen[1].at - seen[0].at, std::chrono::milliseconds(20));
    EXPECT_GE(seen[2].at - seen[0].at, std::chrono::milliseconds(100));
}

TEST_F(UdpExchangeTest, ClosingTheClientEndsWhatIsStillRunning) {
    auto outcome = std::make_shared<Outcome>();
    runInEventThread([&] {
        const ql_udpAnnounceRequest request = sampleAnnounce();
        EXPECT_EQ(ql_udpAnnounce(session, tracker.url().c_str(), &request, onDone, outcome.get()), 0);
        ql_udpClientClose(session);
        ql_udpAnnounceRequest again = request;
        EXPECT_EQ(ql_udpAnnounce(session, tracker.url().c_str(), &again, onDone, outcome.get()), EPIPE);
    });
    EXPECT_TRUE(quenlit_test::waitFor(
        [&] {
            bool d = false;
            runInEventThread([&] { d = outcome->done; });
            return d;
        },
        std::chrono::milliseconds(QL_UDP_CLOSE_GRACE_MSEC * 3)));
    runInEventThread([&] { EXPECT_FALSE(outcome->answer); });
}

TEST_F(UdpExchangeTest, BadUrlsAreRefusedWithoutACallback) {
    int err = 0;
    runInEventThread([&] {
        const ql_udpAnnounceRequest request = sampleAnnounce();
        err = ql_udpAnnounce(session, "udp://127.0.0.1", &request, onDone, nullptr);
    });
    EXPECT_EQ(err, EINVAL);
}

}  // namespace
