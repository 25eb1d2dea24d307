#include "libquenlit/tracker.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/platform.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"
#include "libquenlit/udp-tracker.h"
#include "libquenlit/utils.h"
#include "libquenlit/web.h"
#include "support/child-process.h"
#include "support/event-session.h"
#include "support/free-port.h"
#include "support/http-server.h"
#include "support/torrent-maker.h"
#include "support/udp-tracker-fake.h"

using quenlit_test::HttpAnswer;
using quenlit_test::HttpRequest;
using quenlit_test::HttpServer;

namespace {

constexpr uint64_t TORRENT_SIZE = 50000;

int64_t nowSec() {
    return int64_t(ql_date() / 1000);
}

// Letters and digits as they are, every other byte as %XX.
std::string escaped(const uint8_t* bytes, size_t len) {
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = bytes[i];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out += char(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string compactPeer(const char* ip, uint16_t port) {
    in_addr address{};
    inet_pton(AF_INET, ip, &address);
    const uint16_t portNetworkOrder = htons(port);
    return std::string(reinterpret_cast<const char*>(&address), 4) +
           std::string(reinterpret_cast<const char*>(&portNetworkOrder), 2);
}

std::string bstr(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

struct CapturedEvent {
    int32_t type;
    std::string text;
    std::string compact;
    int32_t allAreSeeds;
};

TEST(TrackerScrapeURL, EscapesTheHashAndJoinsTheQuery) {
    uint8_t hash[20];
    for (int i = 0; i < 20; ++i)
        hash[i] = uint8_t(i);
    hash[0] = 0x20;
    hash[1] = 0x41;
    hash[2] = 'z';
    hash[3] = 0xff;
    hash[4] = '-';
    const std::string tail = "%20Az%FF%2D%05%06%07%08%09%0A%0B%0C%0D%0E%0F%10%11%12%13";
    EXPECT_EQ(ql_trackerScrapeURL("http://t/scrape", hash), "http://t/scrape?info_hash=" + tail);
    EXPECT_EQ(ql_trackerScrapeURL("http://t/scrape.php?k=1", hash),
              "http://t/scrape.php?k=1&info_hash=" + tail);
}

class TrackerTest : public quenlit_test::SessionTest {
  protected:
    // Metainfo whose trackers are `tiers` (a list of tiers of URLs).
    std::string metainfoWith(const std::vector<std::vector<std::string>>& tiers) {
        const std::string plain = quenlit_test::makeMetainfo("swarm", 16384, {{"", TORRENT_SIZE}},
                                                             quenlit_test::testData(TORRENT_SIZE, 7));
        ql_benc top{};
        EXPECT_EQ(ql_bencLoad(plain.data(), plain.size(), &top, nullptr), 0);
        ql_bencDictRemove(&top, "announce");
        ql_bencDictAddStr(&top, "announce", tiers[0][0].c_str());
        ql_benc* list = ql_bencDictAddList(&top, "announce-list", int(tiers.size()));
        for (const auto& tier : tiers) {
            ql_benc* urls = ql_bencListAddList(list, int(tier.size()));
            for (const std::string& url : tier)
                ql_bencListAddStr(urls, url.c_str());
        }
        std::string text = ql_bencSave(&top);
        ql_bencFree(&top);
        return text;
    }

    // A running torrent: its "started" announce goes out at once.
    ql_torrent* addRunning(const std::vector<std::vector<std::string>>& tiers) {
        ql_torrent* tor = addTorrent(metainfoWith(tiers), true);
        EXPECT_NE(tor, nullptr);
        if (tor == nullptr) return nullptr;
        {
            ql_lockGuard guard(session->lock);
            ql_trackerSubscribe(tor->tracker, capture, this);
            // A tracker with a scrape URL scrapes within half a minute of its creation;
            // the tests that want a scrape ask for it.
            const int64_t at = nowSec();
            EXPECT_GE(tor->tracker->scrapeAt, at - 1);
            EXPECT_LE(tor->tracker->scrapeAt, at + 29);
            tor->tracker->scrapeAt = 0;
        }
        ql_torrentStart(tor, false);
        return tor;
    }

    ql_torrent* addRunning(const std::string& url) {
        return addRunning(std::vector<std::vector<std::string>>{{url}});
    }

    // Runs f under the session lock and returns its result.
    template <typename F>
    auto locked(F f) {
        ql_lockGuard guard(session->lock);
        return f();
    }

    // Waits until `path` has had `count` requests and the answer to the last one is handled.
    HttpRequest announceAnswered(ql_torrent* tor, const std::string& path, size_t count) {
        std::vector<HttpRequest> seen = server.waitForRequests(path, count);
        EXPECT_GE(seen.size(), count) << path;
        EXPECT_TRUE(
            quenlit_test::waitFor([&] { return locked([&] { return tor->tracker->reannounceAt != 1; }); }));
        return seen.size() >= count ? seen[count - 1] : HttpRequest{};
    }

    HttpRequest scrapeAnswered(ql_torrent* tor, const std::string& path, size_t count) {
        std::vector<HttpRequest> seen = server.waitForRequests(path, count);
        EXPECT_GE(seen.size(), count) << path;
        EXPECT_TRUE(
            quenlit_test::waitFor([&] { return locked([&] { return tor->tracker->scrapeAt != 1; }); }));
        return seen.size() >= count ? seen[count - 1] : HttpRequest{};
    }

    // Makes the pulse scrape at once.
    void scrapeNow(ql_torrent* tor) {
        locked([&] { tor->tracker->scrapeAt = 2; });
    }

    // The expected time `seconds` after an answer handled between `before` and now.
    void expectAfter(int64_t value, int64_t before, int64_t seconds, const char* what) {
        EXPECT_GE(value, before + seconds) << what;
        EXPECT_LE(value, nowSec() + seconds) << what;
    }

    std::vector<CapturedEvent> events() {
        return locked([&] { return captured; });
    }

    static void capture(void*, void* event, void* user) {
        const auto* e = static_cast<const ql_trackerEvent*>(event);
        auto* self = static_cast<TrackerTest*>(user);
        self->captured.push_back(
            {e->messageType, e->text != nullptr ? e->text : "",
             e->compact != nullptr
                 ? std::string(reinterpret_cast<const char*>(e->compact), size_t(e->compactLen))
                 : "",
             e->allAreSeeds});
    }

    HttpServer server;
    quenlit_test::FakeUdpTracker udp;     // outlives the session, so that its close is quick
    std::vector<CapturedEvent> captured;  // under the session lock
};

TEST_F(TrackerTest, AnnouncesAreBuiltByteForByte) {
    const std::string answer =
        "d8:completei5e10:downloadedi7e10:incompletei3e8:intervali1800e12:min intervali900e" +
        bstr("tracker id") + bstr("id &1") + "e";
    server.respond("/announce", {200, answer});
    const int64_t before = nowSec();
    ql_torrent* tor = addRunning(server.url("/announce?passkey=abc"));
    const HttpRequest started = announceAnswered(tor, "/announce", 1);

    const ql_tracker t = locked([&] {
        ql_tracker copy = *tor->tracker;
        copy.publisher = {};
        return copy;
    });
    const std::string hash = escaped(tor->info.hash, 20);
    const std::string common =
        "passkey=abc&info_hash=" + hash + "&peer_id=" + t.peerId +
        "&port=0&uploaded=0&downloaded=0&corrupt=0&left=" + std::to_string(TORRENT_SIZE) +
        "&compact=1&numwant=";
    EXPECT_EQ(started.query, common + "80&key=" + t.key + "&event=started");
    EXPECT_EQ(t.peerId.size(), 20u);
    EXPECT_EQ(t.peerId.rfind("-QL140Z-", 0), 0u);
    EXPECT_EQ(std::strlen(t.key), 10u);
    EXPECT_EQ(started.headers.at("User-Agent"), "Quenlit/1.40+ (7132)");

    // Intervals and swarm counts from the answer; all three counts stand in for a scrape.
    EXPECT_EQ(t.announceIntervalSec, 1800);
    EXPECT_EQ(t.announceMinIntervalSec, 900);
    EXPECT_LT(t.randOffset, 30);
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_EQ(st->seeders, 5);
    EXPECT_EQ(st->leechers, 3);
    EXPECT_EQ(st->timesCompleted, 7);
    EXPECT_STREQ(st->announceResponse, "OK (200)");
    EXPECT_STREQ(st->scrapeResponse, "OK (200)");
    EXPECT_EQ(std::string(st->announceURL), server.url("/announce?passkey=abc"));
    expectAfter(st->nextAnnounceTime, before, t.randOffset + 1800, "next announce");
    expectAfter(st->manualAnnounceTime, before, 900, "manual announce");
    expectAfter(st->nextScrapeTime, before, t.randOffset + 900, "next scrape");
    EXPECT_GE(st->lastAnnounceTime, before);
    EXPECT_EQ(st->error, 0);

    // A re-announce has no event and echoes the tracker id, escaped.
    locked([&] { ql_trackerReannounce(tor); });
    const HttpRequest again = announceAnswered(tor, "/announce", 2);
    EXPECT_EQ(again.query, common + "80&key=" + t.key + "&trackerid=id%20%261");

    // Stopping sends numwant=0 and event=stopped, and ends announcing.
    ql_torrentStop(tor);
    const HttpRequest stopped = announceAnswered(tor, "/announce", 3);
    EXPECT_EQ(stopped.query, common + "0&key=" + t.key + "&event=stopped&trackerid=id%20%261");
    EXPECT_TRUE(quenlit_test::waitFor([&] { return ql_torrentStat(tor)->manualAnnounceTime == 0; }));
    st = ql_torrentStat(tor);
    EXPECT_EQ(st->nextAnnounceTime, 0);
    EXPECT_FALSE(locked([&] { return ql_trackerCanManualAnnounce(tor->tracker); }));
}

TEST_F(TrackerTest, ANewPeerPortIsAnnouncedAtOnce) {
    server.respond("/announce", {200, "d8:intervali1800ee"});
    ql_torrent* tor = addRunning(server.url("/announce"));
    EXPECT_NE(announceAnswered(tor, "/announce", 1).query.find("&port=0&"), std::string::npos);

    const int port = quenlit_test::freePort();
    ql_sessionSetPeerPort(session, port);
    const HttpRequest again = announceAnswered(tor, "/announce", 2);
    EXPECT_NE(again.query.find("&port=" + std::to_string(port) + "&"), std::string::npos) << again.query;
    EXPECT_EQ(again.query.find("event="), std::string::npos) << again.query;
}

TEST_F(TrackerTest, FailureReasonAndWarningSetTheErrorAndAnOkAnswerClearsIt) {
    server.respondInTurn("/announce",
                         {
                             {200, "d" + bstr("failure reason") + bstr("not registered") + "e"},
                             {200, "d" + bstr("warning message") + bstr("slow down") + "8:intervali600ee"},
                             {200, "d8:intervali600ee"},
                         });
    int64_t before = nowSec();
    ql_torrent* tor = addRunning(server.url("/announce"));
    announceAnswered(tor, "/announce", 1);
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_EQ(st->error, -2);
    EXPECT_STREQ(st->errorString, "not registered");
    // The only tracker failed: the rotation wraps and the normal interval applies.
    const int offset = locked([&] { return tor->tracker->randOffset; });
    expectAfter(st->nextAnnounceTime, before, offset + 240, "after a failure reason");
    EXPECT_TRUE(locked([&] { return tor->tracker->isRunning; }));

    before = nowSec();
    locked([&] { ql_trackerReannounce(tor); });
    announceAnswered(tor, "/announce", 2);
    st = ql_torrentStat(tor);
    EXPECT_EQ(st->error, -1);
    EXPECT_STREQ(st->errorString, "slow down");
    expectAfter(st->nextAnnounceTime, before, offset + 600, "after a warning");

    locked([&] { ql_trackerReannounce(tor); });
    announceAnswered(tor, "/announce", 3);
    st = ql_torrentStat(tor);
    EXPECT_EQ(st->error, 0);
    EXPECT_STREQ(st->errorString, "");
}

TEST_F(TrackerTest, RedirectToAnotherTrackerIsFollowed) {
    server.respond("/announce", {301, "", {{"Location", server.url("/elsewhere/announce?k=1")}}});
    server.respond("/elsewhere/announce", {200, "d8:completei2e10:incompletei4ee"});
    ql_torrent* tor = addRunning(server.url("/announce"));
    const HttpRequest moved = announceAnswered(tor, "/elsewhere/announce", 1);
    EXPECT_EQ(moved.query, "k=1");
    EXPECT_EQ(server.requests("/announce").size(), 1u);
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_STREQ(st->announceResponse, "OK (200)");
    EXPECT_EQ(st->seeders, 2);
    EXPECT_EQ(st->leechers, 4);
    EXPECT_EQ(std::string(st->announceURL), server.url("/announce"));
}

TEST_F(TrackerTest, NotFoundStopsAnnouncing) {
    server.respond("/announce", {404, "no"});
    ql_torrent* tor = addRunning(server.url("/announce"));
    announceAnswered(tor, "/announce", 1);
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_EQ(st->error, -2);
    EXPECT_STREQ(st->errorString, "Tracker returned a 4xx message");
    EXPECT_STREQ(st->announceResponse, "Not Found (404)");
    EXPECT_EQ(st->nextAnnounceTime, 0);
    EXPECT_EQ(st->manualAnnounceTime, -1);
    EXPECT_FALSE(locked([&] { return tor->tracker->isRunning; }));
    // The warning about the status came first.
    std::vector<CapturedEvent> got = events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, QL_PUB_WARNING);
    EXPECT_EQ(got[0].text, "Tracker request failed.  Got HTTP Status Code 404 (Not Found)");
    EXPECT_EQ(got[1].type, QL_PUB_ERROR);
}

TEST_F(TrackerTest, ServiceUnavailableBacksOffExponentially) {
    server.respond("/announce", {503, "busy"});
    int64_t before = nowSec();
    ql_torrent* tor = addRunning(server.url("/announce"));
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            before = nowSec();
            locked([&] { ql_trackerReannounce(tor); });
        }
        announceAnswered(tor, "/announce", size_t(i + 1));
        const ql_stat* st = ql_torrentStat(tor);
        expectAfter(st->nextAnnounceTime, before, 30 << i, "retry");
        EXPECT_EQ(st->manualAnnounceTime, -1);
        EXPECT_STREQ(st->announceResponse, "Service Unavailable (503)");
    }
    EXPECT_TRUE(locked([&] { return tor->tracker->isRunning; }));
    // A good answer starts the back-off afresh.
    server.respond("/announce", {200, "d8:intervali300ee"});
    locked([&] { ql_trackerReannounce(tor); });
    announceAnswered(tor, "/announce", 4);
    EXPECT_EQ(locked([&] { return tor->tracker->retryAnnounceIntervalSec; }), 30);
}

TEST_F(TrackerTest, PeerListsCompactAndDictionary) {
    const std::string peers = compactPeer("127.0.0.2", 6881) + compactPeer("127.0.0.3", 51413);
    server.respondInTurn("/announce", {
                                          // A trailing partial record is no peer.
                                          {200, "d10:incompletei0e5:peers" + bstr(peers + "xyz") + "e"},
                                          {200,
                                           "d5:peersl"
                                           "d2:ip9:127.0.0.44:porti6882ee"   // good
                                           "d2:ip9:127.0.0.5e"               // no port
                                           "d2:ip9:not an ip4:porti1ee"      // no address
                                           "d2:ip9:127.0.0.64:porti70000ee"  // port out of range
                                           "i5e"                             // not a dictionary
                                           "d2:ip9:127.0.0.74:porti0ee"      // port 0 is in range
                                           "ee"},
                                      });
    ql_torrent* tor = addRunning(server.url("/announce"));
    announceAnswered(tor, "/announce", 1);
    locked([&] { ql_trackerReannounce(tor); });
    announceAnswered(tor, "/announce", 2);

    std::vector<CapturedEvent> got;
    for (const CapturedEvent& e : events())
        if (e.type == QL_PUB_PEERS) got.push_back(e);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].compact, peers);
    EXPECT_EQ(got[0].allAreSeeds, 1);
    EXPECT_EQ(got[1].compact, compactPeer("127.0.0.4", 6882) + compactPeer("127.0.0.7", 0));
    EXPECT_EQ(got[1].allAreSeeds, 0);
}

TEST_F(TrackerTest, BodiesThatAreNoDictionaryAreIgnored) {
    server.respond("/announce", {200, "<html>not bencode</html>", {{"Content-Type", "text/html"}}});
    const int64_t before = nowSec();
    ql_torrent* tor = addRunning(server.url("/announce"));
    announceAnswered(tor, "/announce", 1);
    const ql_stat* st = ql_torrentStat(tor);
    const int offset = locked([&] { return tor->tracker->randOffset; });
    EXPECT_EQ(st->error, 0);
    EXPECT_STREQ(st->announceResponse, "OK (200)");
    expectAfter(st->nextAnnounceTime, before, offset + 240, "after garbage");
    EXPECT_EQ(st->seeders, -1);

    server.respond("/announce", {200, "li1ei2ee"});
    locked([&] { ql_trackerReannounce(tor); });
    announceAnswered(tor, "/announce", 2);
    EXPECT_EQ(ql_torrentStat(tor)->seeders, -1);
    EXPECT_TRUE(locked([&] { return tor->tracker->isRunning; }));
}

TEST_F(TrackerTest, HugeBodyCountsAsNoAnswer) {
    server.respond("/announce", {200, "d5:peers" + bstr(std::string(4 * QL_WEB_MAX_BODY, 'x')) + "e"});
    const int64_t before = nowSec();
    ql_torrent* tor = addRunning(server.url("/announce"));
    announceAnswered(tor, "/announce", 1);
    const ql_stat* st = ql_torrentStat(tor);
    const int offset = locked([&] { return tor->tracker->randOffset; });
    EXPECT_STREQ(st->announceResponse, "No Response (0)");
    EXPECT_EQ(st->manualAnnounceTime, -1);
    expectAfter(st->nextAnnounceTime, before, offset + 120, "after no answer");
    for (const CapturedEvent& e : events())
        EXPECT_NE(e.type, QL_PUB_PEERS);
}

TEST_F(TrackerTest, FailureMovesToTheNextTrackerOfTheTierAndSuccessPromotesIt) {
    server.respond("/a/announce", {503, ""});
    server.respond("/b/announce", {503, ""});
    ql_setMessageLevel(QL_MSG_INF);
    ql_setMessageQueuing(true);
    ql_getQueuedMessages();
    ql_torrent* tor = addRunning({{server.url("/a/announce"), server.url("/b/announce")}});
    // The tier was shuffled: whichever tracker is first gets the "started" announce.
    const std::string first = locked([&] { return tor->info.trackers[0].announce; });
    const std::string second = locked([&] { return tor->info.trackers[1].announce; });
    const std::string firstPath = first.substr(first.find("/", 7)),
                      secondPath = second.substr(second.find("/", 7));
    server.respond(secondPath, {200, "d8:intervali900ee"});

    const int64_t before = nowSec();
    announceAnswered(tor, firstPath, 1);
    const ql_stat* st = ql_torrentStat(tor);
    expectAfter(st->nextAnnounceTime, before, 5, "the next tracker");
    EXPECT_EQ(std::string(st->announceURL), second);
    bool logged = false;
    for (const ql_msgEntry& m : ql_getQueuedMessages())
        logged |= m.level == QL_MSG_INF && m.text == "Trying tracker \"" + second + "\"" && m.name == "swarm";
    EXPECT_TRUE(logged);
    ql_setMessageQueuing(false);
    ql_setMessageLevel(QL_MSG_ERR);

    locked([&] { ql_trackerReannounce(tor); });
    announceAnswered(tor, secondPath, 1);
    EXPECT_EQ(locked([&] { return tor->info.trackers[0].announce; }), second);
    EXPECT_EQ(locked([&] { return tor->tracker->trackerIndex; }), 0);
    EXPECT_EQ(std::string(ql_torrentStat(tor)->announceURL), second);
}

TEST_F(TrackerTest, ScrapeReportsTheCountsAndKeepsItsInterval) {
    server.respond("/announce", {200, "d8:intervali900ee"});
    ql_torrent* tor = addRunning(server.url("/announce"));
    announceAnswered(tor, "/announce", 1);
    const std::string key(reinterpret_cast<const char*>(tor->info.hash), 20);
    server.respond("/scrape",
                   {200, "d5:filesd" + bstr("01234567890123456789") + "d8:completei99ee" + bstr(key) +
                             "d8:completei4e10:downloadedi9e10:incompletei6e"
                             "5:flagsd20:min_request_intervali60eeeee"});

    const int64_t before = nowSec();
    scrapeNow(tor);
    const HttpRequest scrape = scrapeAnswered(tor, "/scrape", 1);
    EXPECT_EQ(scrape.query, "info_hash=" + escaped(tor->info.hash, 20));
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_EQ(st->seeders, 4);
    EXPECT_EQ(st->leechers, 6);
    EXPECT_EQ(st->timesCompleted, 9);
    EXPECT_STREQ(st->scrapeResponse, "OK (200)");
    EXPECT_EQ(locked([&] { return tor->tracker->scrapeIntervalSec; }), 900);
    const int offset = locked([&] { return tor->tracker->randOffset; });
    expectAfter(st->nextScrapeTime, before, offset + 900, "next scrape");

    // A failed scrape retries after 30 seconds, then 60.
    server.respond("/scrape", {500, ""});
    for (int i = 0; i < 2; ++i) {
        const int64_t start = nowSec();
        scrapeNow(tor);
        scrapeAnswered(tor, "/scrape", size_t(2 + i));
        expectAfter(ql_torrentStat(tor)->nextScrapeTime, start, offset + (30 << i), "scrape retry");
    }
}

TEST_F(TrackerTest, TwoSwarmCountsPostponeAScrapeDueSoon) {
    server.respond("/announce", {200, "d8:completei1e10:incompletei2ee"});
    ql_torrent* tor = addTorrent(metainfoWith({{server.url("/announce")}}), true);
    ASSERT_NE(tor, nullptr);
    const int64_t before = nowSec();
    locked([&] { tor->tracker->scrapeAt = before + 60; });
    ql_torrentStart(tor, false);
    announceAnswered(tor, "/announce", 1);
    const int offset = locked([&] { return tor->tracker->randOffset; });
    const ql_stat* st = ql_torrentStat(tor);
    expectAfter(st->nextScrapeTime, before, offset + 900, "postponed scrape");
    EXPECT_EQ(st->lastScrapeTime, 0);
    EXPECT_STREQ(st->scrapeResponse, "");
}

TEST_F(TrackerTest, ClosingTheSessionSendsTheStoppedAnnounce) {
    server.respond("/announce", {200, "d8:intervali900ee"});
    ql_torrent* tor = addRunning(server.url("/announce"));
    announceAnswered(tor, "/announce", 1);
    HttpAnswer slow{200, "d8:intervali900ee"};
    slow.hold = true;
    server.respond("/announce", slow);
    std::thread releaser([this] {
        server.waitForRequests("/announce", 2);
        server.release(1);
    });
    ql_sessionClose(session);
    session = nullptr;
    releaser.join();
    std::vector<HttpRequest> seen = server.requests("/announce");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].param("event"), "stopped");
    EXPECT_EQ(seen[1].param("numwant"), "0");
    EXPECT_EQ(server.heldCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// UDP trackers, scripted by the test

using quenlit_test::FakeUdpTracker;
using quenlit_test::UdpDatagram;
using quenlit_test::UdpReply;

TEST_F(TrackerTest, UdpAnnounceCarriesTheFiguresAndItsAnswerShowsLikeAnHttpOne) {
    const std::string peer = compactPeer("127.0.0.9", 6881);
    udp.setScript([peer](const UdpDatagram& d) -> std::vector<UdpReply> {
        if (d.action() == QL_UDP_CONNECT) return {{FakeUdpTracker::connectAnswer(d, 0x77)}};
        if (d.action() == QL_UDP_SCRAPE) return {{FakeUdpTracker::scrapeAnswer(d, 6, 11, 0)}};
        return {{FakeUdpTracker::announceAnswer(d, 1200, 0, 5, peer)}};
    });
    const int64_t before = nowSec();
    ql_torrent* tor = addRunning(udp.url());
    ASSERT_NE(tor, nullptr);
    EXPECT_EQ(std::string(ql_torrentStat(tor)->announceURL), udp.url());
    EXPECT_TRUE(
        quenlit_test::waitFor([&] { return locked([&] { return tor->tracker->reannounceAt > 1; }); }));

    const std::vector<UdpDatagram> seen = udp.received();
    ASSERT_EQ(seen.size(), 2u);
    const std::vector<uint8_t>& a = seen[1].bytes;
    // The request and, as an option, the path of the tracker's URL.
    ASSERT_EQ(a.size(), 98u + 2 + 9);
    EXPECT_EQ(std::string(a.begin() + 98, a.end()), std::string("\x02\x09/announce"));
    EXPECT_EQ(std::memcmp(a.data() + 16, tor->info.hash, 20), 0);
    EXPECT_EQ(std::string(a.begin() + 36, a.begin() + 56), locked([&] { return tor->tracker->peerId; }));
    EXPECT_EQ(quenlit_test::getBE(a.data() + 64, 8), TORRENT_SIZE);  // left
    EXPECT_EQ(quenlit_test::getBE(a.data() + 80, 4), uint64_t(QL_UDP_EVENT_STARTED));
    EXPECT_EQ(quenlit_test::getBE(a.data() + 92, 4), 80u);  // numwant
    EXPECT_EQ(quenlit_test::getBE(a.data() + 96, 2), uint64_t(ql_sessionGetPeerPort(session)));

    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_STREQ(st->announceResponse, "OK (200)");
    EXPECT_EQ(st->seeders, 5);
    EXPECT_EQ(st->leechers, 0);
    const int offset = locked([&] { return int(tor->tracker->randOffset); });
    expectAfter(st->nextAnnounceTime, before, offset + 1200, "next announce");
    const std::vector<CapturedEvent> got = events();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().type, QL_PUB_PEERS);
    EXPECT_EQ(got.back().compact, peer);
    EXPECT_EQ(got.back().allAreSeeds, 1);

    // A scrape goes to the same address and reuses the connection id.
    scrapeNow(tor);
    EXPECT_TRUE(quenlit_test::waitFor([&] { return locked([&] { return tor->tracker->scrapeAt > 2; }); }));
    st = ql_torrentStat(tor);
    EXPECT_STREQ(st->scrapeResponse, "OK (200)");
    EXPECT_EQ(st->timesCompleted, 11);
    EXPECT_EQ(st->seeders, 6);
    ASSERT_EQ(udp.received().size(), 3u);
    EXPECT_EQ(udp.received()[2].connectionId(), 0x77u);

    // The "stopped" announce: event 3, numwant 0.
    ql_torrentStop(tor);
    const std::vector<UdpDatagram> all = udp.waitForDatagrams(4);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(quenlit_test::getBE(all[3].bytes.data() + 80, 4), uint64_t(QL_UDP_EVENT_STOPPED));
    EXPECT_EQ(quenlit_test::getBE(all[3].bytes.data() + 92, 4), 0u);
}

TEST_F(TrackerTest, UdpErrorIsShownAsTheFailureReason) {
    udp.setScript([](const UdpDatagram& d) -> std::vector<UdpReply> {
        if (d.action() == QL_UDP_CONNECT) return {{FakeUdpTracker::connectAnswer(d, 1)}};
        return {{FakeUdpTracker::errorAnswer(d, "not registered")}};
    });
    ql_torrent* tor = addRunning(udp.url());
    ASSERT_NE(tor, nullptr);
    EXPECT_TRUE(
        quenlit_test::waitFor([&] { return locked([&] { return tor->tracker->reannounceAt > 1; }); }));
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_EQ(st->error, -2);
    EXPECT_STREQ(st->errorString, "not registered");
    EXPECT_STREQ(st->announceResponse, "OK (200)");
}

TEST_F(TrackerTest, UdpFiguresOutOfRangeAreIgnored) {
    udp.setScript([](const UdpDatagram& d) -> std::vector<UdpReply> {
        if (d.action() == QL_UDP_CONNECT) return {{FakeUdpTracker::connectAnswer(d, 1)}};
        return {{FakeUdpTracker::announceAnswer(d, 0, 0xffffffff, 0x80000000, "")}};
    });
    ql_torrent* tor = addRunning(udp.url());
    ASSERT_NE(tor, nullptr);
    EXPECT_TRUE(
        quenlit_test::waitFor([&] { return locked([&] { return tor->tracker->reannounceAt > 1; }); }));
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_STREQ(st->announceResponse, "OK (200)");
    EXPECT_EQ(st->seeders, -1);
    EXPECT_EQ(st->leechers, -1);
    EXPECT_EQ(locked([&] { return tor->tracker->announceIntervalSec; }), 240);
}

TEST_F(TrackerTest, SilentUdpTrackerIsGivenUpAndTheNextTrackerTried) {
    FakeUdpTracker& silent = udp;  // no script: it never answers
    server.respond("/announce", {200, "d8:intervali900e8:completei1ee"});
    quenlit_test::runOnEventThread(session, [this] { ql_udpClientSetFirstTimeout(session, 20); });
    const int64_t before = nowSec();
    ql_torrent* tor =
        addRunning(std::vector<std::vector<std::string>>{{silent.url()}, {server.url("/announce")}});
    ASSERT_NE(tor, nullptr);
    EXPECT_TRUE(
        quenlit_test::waitFor([&] { return locked([&] { return tor->tracker->reannounceAt > 1; }); }));
    EXPECT_EQ(silent.received().size(), size_t(QL_UDP_TRIES));
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_STREQ(st->announceResponse, "No Response (0)");
    EXPECT_EQ(std::string(st->announceURL), server.url("/announce"));
    // As after an HTTP tracker that never answered: the next one, 5 seconds later.
    expectAfter(st->nextAnnounceTime, before, 5, "the next tracker");

    locked([&] { tor->tracker->reannounceAt = 2; });  // due at once
    announceAnswered(tor, "/announce", 1);
    st = ql_torrentStat(tor);
    EXPECT_STREQ(st->announceResponse, "OK (200)");
    EXPECT_EQ(st->seeders, 1);
}

// ---------------------------------------------------------------------------------------------
// Against opentracker, with a libtorrent seeder in the swarm

class OpentrackerTest : public TrackerTest {
  protected:
    void SetUp() override {
        TrackerTest::SetUp();
        // "ready INFOHASH TORRENT SEEDER_ADDRESS SEEDER_PORT ANNOUNCE_URL UDP_ANNOUNCE_URL" once the seeder's
        // announce has been answered.
        swarm = std::make_unique<quenlit_test::ChildProcess>(
            quenlit_test::pythonHelper("unit/support/opentracker-swarm.py", {dir.str() + "/swarm"}));
        const auto fields = swarm->waitReady(std::chrono::seconds(60));
        ASSERT_TRUE(fields && fields->size() == 6) << "the swarm did not start";
        infoHash = (*fields)[0];
        torrentFile = (*fields)[1];
        seederAddress = (*fields)[2];
        seederPort = std::stoi((*fields)[3]);
        announceURL = (*fields)[4];
        udpAnnounceURL = (*fields)[5];
    }

    void TearDown() override {
        TrackerTest::TearDown();
        session = nullptr;
        swarm.reset();
    }

    // The swarm's torrent; with `trackerURL`, that is its only tracker (the info hash stays).
    ql_torrent* addSwarmTorrent(const std::string& trackerURL = "") {
        std::ifstream in(torrentFile, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string metainfo = bytes.str();
        if (!trackerURL.empty()) {
            ql_benc top{};
            EXPECT_EQ(ql_bencLoad(metainfo.data(), metainfo.size(), &top, nullptr), 0);
            ql_bencDictRemove(&top, "announce");
            ql_bencDictRemove(&top, "announce-list");
            ql_bencDictAddStr(&top, "announce", trackerURL.c_str());
            metainfo = ql_bencSave(&top);
            ql_bencFree(&top);
        }
        ql_torrent* tor = addTorrent(metainfo, true);
        EXPECT_NE(tor, nullptr);
        if (tor == nullptr) return nullptr;
        locked([&] {
            ql_trackerSubscribe(tor->tracker, capture, this);
            tor->tracker->scrapeAt = 0;
        });
        return tor;
    }

    // Waits until the "started" announce is answered.
    void waitAnswered(ql_torrent* tor) {
        EXPECT_TRUE(
            quenlit_test::waitFor([&] { return locked([&] { return tor->tracker->reannounceAt > 1; }); },
                                  std::chrono::seconds(20)));
    }

    // Asks for a scrape at once and waits for its answer. The answer to a re-announce (the
    // peer port's) may put the scrape off again when it carries only two swarm counts, as a
    // UDP tracker's does: it is asked for again then.
    void scrapeAndWait(ql_torrent* tor) {
        locked([&] {
            tor->tracker->lastScrapeResponse = -1;
            tor->tracker->scrapeAt = 2;
        });
        EXPECT_TRUE(quenlit_test::waitFor(
            [&] {
                return locked([&] {
                    ql_tracker* t = tor->tracker;
                    if (t->scrapeAt > 2 && t->lastScrapeResponse == -1) t->scrapeAt = 2;
                    return t->scrapeAt > 2;
                });
            },
            std::chrono::seconds(20)));
    }

    std::unique_ptr<quenlit_test::ChildProcess> swarm;
    void announceScrapeAndStop(const std::string& url);

    std::string infoHash, torrentFile, seederAddress, announceURL, udpAnnounceURL;
    int seederPort = 0;
};

// The "started" announce, a scrape and the "stopped" announce at the tracker of `url` ("" for
// the torrent's own HTTP tracker).
void OpentrackerTest::announceScrapeAndStop(const std::string& url) {
    ql_torrent* tor = addSwarmTorrent(url);
    ASSERT_NE(tor, nullptr);
    EXPECT_EQ(std::string(tor->info.hashString), infoHash);
    const int64_t before = nowSec();
    ql_torrentStart(tor, false);
    waitAnswered(tor);

    // The "started" announce is answered with an interval, the swarm counts and the seeder.
    const ql_stat* st = ql_torrentStat(tor);
    EXPECT_STREQ(st->announceResponse, "OK (200)");
    EXPECT_EQ(st->error, 0) << st->errorString;
    EXPECT_EQ(std::string(st->announceURL), url.empty() ? announceURL : url);
    const auto [interval, offset] = locked([&] {
        return std::pair{tor->tracker->announceIntervalSec, int(tor->tracker->randOffset)};
    });
    EXPECT_GT(interval, 60);
    expectAfter(st->nextAnnounceTime, before, offset + interval, "next announce");
    EXPECT_GE(st->seeders, 1);
    EXPECT_GE(st->leechers, 0);

    const std::string seeder = compactPeer(seederAddress.c_str(), uint16_t(seederPort));
    bool seederSeen = false;
    for (const CapturedEvent& e : events())
        for (size_t i = 0; e.type == QL_PUB_PEERS && i + QL_COMPACT_PEER_LEN <= e.compact.size(); i += 6)
            seederSeen |= e.compact.compare(i, 6, seeder) == 0;
    EXPECT_TRUE(seederSeen) << "the peers event lacks " << seederAddress << ":" << seederPort;

    // A scrape counts the seeder and us (a leecher, or a seeder once we have the data).
    scrapeAndWait(tor);
    st = ql_torrentStat(tor);
    EXPECT_STREQ(st->scrapeResponse, "OK (200)");
    EXPECT_GE(st->seeders, 1);
    EXPECT_EQ(st->seeders + st->leechers, 2);

    // The "stopped" announce at the torrent's stop takes us out of the swarm.
    ql_torrentStop(tor);
    quenlit_test::runOnEventThread(session, [] {});  // the stop's shutdown steps have sent it
    EXPECT_TRUE(quenlit_test::waitFor([&] { return locked([&] { return tor->tracker->reannounceAt == 0; }); },
                                      std::chrono::seconds(20)));
    scrapeAndWait(tor);
    st = ql_torrentStat(tor);
    EXPECT_EQ(st->seeders, 1);
    EXPECT_EQ(st->leechers, 0);
}

TEST_F(OpentrackerTest, AnnounceScrapeAndStoppedAnnounce) {
    announceScrapeAndStop("");
}

TEST_F(OpentrackerTest, AnnounceScrapeAndStoppedAnnounceOverUdp) {
    announceScrapeAndStop(udpAnnounceURL);
}

}  // namespace
