// Web seeds against a scripted HTTP server that serves the torrent's files by range.
#include "libquenlit/webseed.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/disk.h"
#include "libquenlit/peer-msgs.h"
#include "libquenlit/platform.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "support/http-server.h"
#include "support/torrent-maker.h"

namespace {

using namespace quenlit_test;

constexpr uint32_t PIECE_SIZE = 32768;
constexpr uint32_t BLOCK = 16384;
// The first block of the torrent lies in both files.
const std::string FIRST_NAME = "a b.txt";
const std::string SECOND_NAME = "\xC3\xA9t\xC3\xA9.bin";
constexpr uint64_t FIRST_LENGTH = 10000;
constexpr uint64_t SECOND_LENGTH = 30000;
const std::string FIRST_PATH = "/seed/pack/a%20b.txt";
const std::string SECOND_PATH = "/seed/pack/%C3%A9t%C3%A9.bin";

TEST(WebseedUrl, EscapesEveryByteButLettersDigitsAndFourMarks) {
    struct Case {
        std::string url, name, expected;
    };
    const Case cases[] = {
        {"http://h/seed/", "pack/a b.txt", "http://h/seed/pack/a%20b.txt"},
        {"http://h/", "x/\xC3\xA9", "http://h/x/%C3%A9"},
        {"http://h/", "Az09,-./", "http://h/Az09,-./"},
        {"http://h/", "~_%+?#&\x01\xFF", "http://h/%7E%5F%25%2B%3F%23%26%01%FF"},
        // A URL without a trailing slash names the file itself and is used as it is.
        {"http://h/data.bin", "data b.bin", "http://h/data.bin"},
        {"http://h/a%20b?x=1", "n", "http://h/a%20b?x=1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ql_webseedFileUrl(c.url, c.name), c.expected) << c.name;
}

// Serves `content` on `path` by range: 206 with the asked bytes.
HttpAnswer rangeAnswer(const HttpRequest& request, const std::string& content) {
    const auto it = request.headers.find("Range");
    if (it == request.headers.end() || it->second.rfind("bytes=", 0) != 0) return HttpAnswer(200, content);
    const std::string range = it->second.substr(6);
    const size_t dash = range.find('-');
    const size_t first = std::stoul(range.substr(0, dash));
    const size_t last = std::stoul(range.substr(dash + 1));
    return HttpAnswer(206, content.substr(first, last - first + 1));
}

class WebseedTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        data = testData(FIRST_LENGTH + SECOND_LENGTH, 11);
        tor = addTorrent(makeMetainfo("pack", PIECE_SIZE,
                                      {{FIRST_NAME, FIRST_LENGTH}, {SECOND_NAME, SECOND_LENGTH}}, data),
                         true);
        ASSERT_NE(tor, nullptr);
    }

    void TearDown() override {
        runOnEventThread(session, [&] {
            ql_lockGuard guard(session->lock);
            ql_webseedFree(ws);
        });
        SessionTest::TearDown();
    }

    void serveFiles() {
        const std::string first = data.substr(0, FIRST_LENGTH);
        const std::string second = data.substr(FIRST_LENGTH);
        server.handle(FIRST_PATH, [first](const HttpRequest& r) { return rangeAnswer(r, first); });
        server.handle(SECOND_PATH, [second](const HttpRequest& r) { return rangeAnswer(r, second); });
    }

    void create(const std::string& url) {
        runOnEventThread(session, [&] {
            ql_lockGuard guard(session->lock);
            ws = ql_webseedNew(tor, url.c_str(), onEvent, this);
        });
    }

    int addRequest(uint32_t piece, uint32_t offset, uint32_t length) {
        int result = -1;
        runOnEventThread(session, [&] {
            ql_lockGuard guard(session->lock);
            result = ql_webseedAddRequest(ws, piece, offset, length);
        });
        return result;
    }

    bool isActive() {
        bool active = false;
        runOnEventThread(session, [&] {
            ql_lockGuard guard(session->lock);
            active = ql_webseedIsActive(ws);
        });
        return active;
    }

    static void onEvent(void* source, void* event, void* user) {
        auto* self = static_cast<WebseedTest*>(user);
        std::lock_guard lock(self->mutex);
        EXPECT_EQ(source, nullptr);
        self->events.push_back(*static_cast<ql_peerEvent*>(event));
    }

    std::vector<ql_peerEvent> eventsOf(int type) {
        std::lock_guard lock(mutex);
        std::vector<ql_peerEvent> out;
        std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                     [type](const ql_peerEvent& e) { return e.eventType == type; });
        return out;
    }

    size_t eventCount() {
        std::lock_guard lock(mutex);
        return events.size();
    }

    // The file's first bytes once the disk worker has written what it was given.
    std::string fileBytes(const std::string& name, size_t length) {
        runOnEventThread(session, [&] { ql_diskFlush(session->disk, tor); });
        std::ifstream in(downloadDir() + "/pack/" + name, std::ios::binary);
        std::string out(length, '\0');
        in.read(out.data(), std::streamsize(length));
        return in.gcount() == std::streamsize(length) ? out : std::string();
    }

    HttpServer server;
    std::string data;
    ql_torrent* tor = nullptr;
    ql_webseed* ws = nullptr;
    std::mutex mutex;
    std::vector<ql_peerEvent> events;
};

TEST_F(WebseedTest, BlockAcrossTwoFilesTakesOneRangeRequestPerFileAndIsWrittenOnce) {
    serveFiles();
    create(server.url("/seed/"));
    // Both in one turn of the event thread, so that the first cannot be answered in between.
    int taken = -1;
    int refused = -1;
    runOnEventThread(session, [&] {
        ql_lockGuard guard(session->lock);
        taken = ql_webseedAddRequest(ws, 0, 0, BLOCK);
        refused = ql_webseedAddRequest(ws, 1, 0, BLOCK);
    });
    ASSERT_EQ(taken, QL_REQUEST_OK);
    EXPECT_EQ(refused, QL_REQUEST_FULL);
    ASSERT_TRUE(waitFor([&] { return !eventsOf(QL_PEER_NEED_REQ).empty(); }));

    const auto first = server.requests(FIRST_PATH);
    const auto second = server.requests(SECOND_PATH);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].headers.at("Range"), "bytes=0-9999");
    EXPECT_EQ(second[0].headers.at("Range"), "bytes=0-6383");

    const auto gotData = eventsOf(QL_PEER_CLIENT_GOT_DATA);
    ASSERT_EQ(gotData.size(), 2u);
    EXPECT_EQ(gotData[0].length, FIRST_LENGTH);
    EXPECT_EQ(gotData[1].length, BLOCK - FIRST_LENGTH);
    EXPECT_TRUE(gotData[0].wasPieceData && gotData[1].wasPieceData);
    const auto gotBlock = eventsOf(QL_PEER_CLIENT_GOT_BLOCK);
    ASSERT_EQ(gotBlock.size(), 1u);
    EXPECT_EQ(gotBlock[0].pieceIndex, 0u);
    EXPECT_EQ(gotBlock[0].offset, 0u);
    EXPECT_EQ(gotBlock[0].length, BLOCK);
    EXPECT_TRUE(eventsOf(QL_PEER_ERROR).empty());

    EXPECT_EQ(fileBytes(FIRST_NAME, FIRST_LENGTH), data.substr(0, FIRST_LENGTH));
    EXPECT_EQ(fileBytes(SECOND_NAME, BLOCK - FIRST_LENGTH), data.substr(FIRST_LENGTH, BLOCK - FIRST_LENGTH));

    // Idle again: the next block is taken.
    EXPECT_FALSE(isActive());
    // The torrent's last block, a short one, lies in the second file alone.
    const uint32_t lastLength = uint32_t(FIRST_LENGTH + SECOND_LENGTH - PIECE_SIZE);
    EXPECT_EQ(addRequest(1, 0, lastLength), QL_REQUEST_OK);
    ASSERT_TRUE(waitFor([&] { return eventsOf(QL_PEER_CLIENT_GOT_BLOCK).size() == 2; }));
    EXPECT_EQ(server.requests(SECOND_PATH).back().headers.at("Range"), "bytes=22768-29999");
    EXPECT_EQ(fileBytes(SECOND_NAME, SECOND_LENGTH).substr(22768), data.substr(PIECE_SIZE));
}

TEST_F(WebseedTest, UrlWithoutSlashIsAskedUnchangedForEveryChunk) {
    const std::string whole = data;
    server.handle("/one", [whole](const HttpRequest& r) { return rangeAnswer(r, whole); });
    create(server.url("/one"));
    ASSERT_EQ(addRequest(0, 0, BLOCK), QL_REQUEST_OK);
    // Both chunks go to the same URL, each with the range within its own file.
    ASSERT_EQ(server.waitForRequests("/one", 2).size(), 2u);
    EXPECT_EQ(server.requests("/one")[0].headers.at("Range"), "bytes=0-9999");
    EXPECT_EQ(server.requests("/one")[1].headers.at("Range"), "bytes=0-6383");
}

TEST_F(WebseedTest, AnythingButTheExactRangeAbandonsTheWebSeedWithoutWriting) {
    struct Case {
        const char* what;
        HttpAnswer answer;
    };
    const Case cases[] = {
        {"a whole-file answer", HttpAnswer(200, std::string(FIRST_LENGTH, 'x'))},
        {"a longer body", HttpAnswer(206, std::string(FIRST_LENGTH + 1, 'x'))},
        {"a shorter body", HttpAnswer(206, std::string(FIRST_LENGTH - 1, 'x'))},
        {"an empty body", HttpAnswer(206, "")},
        {"an error", HttpAnswer(404, "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.respond(FIRST_PATH, c.answer);
        create(server.url("/seed/"));
        const size_t asked = server.requests(FIRST_PATH).size();
        ASSERT_EQ(addRequest(0, 0, BLOCK), QL_REQUEST_OK);
        ASSERT_EQ(server.waitForRequests(FIRST_PATH, asked + 1).size(), asked + 1);
        // Let the answer arrive; nothing must follow it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(eventCount(), 0u);
        EXPECT_TRUE(server.requests(SECOND_PATH).empty());
        EXPECT_FALSE(std::filesystem::exists(downloadDir() + "/pack/" + FIRST_NAME));
        EXPECT_TRUE(isActive());
        EXPECT_EQ(addRequest(1, 0, BLOCK), QL_REQUEST_FULL);
        runOnEventThread(session, [&] {
            ql_lockGuard guard(session->lock);
            ql_webseedFree(ws);
            ws = nullptr;
        });
    }
}

TEST_F(WebseedTest, FreedWhileBusyItIsFreedByTheAnswerAndPublishesNothing) {
    const std::string first = data.substr(0, FIRST_LENGTH);
    server.handle(FIRST_PATH, [first](const HttpRequest& r) {
        HttpAnswer answer = rangeAnswer(r, first);
        answer.hold = true;
        return answer;
    });
    create(server.url("/seed/"));
    ASSERT_EQ(addRequest(0, 0, BLOCK), QL_REQUEST_OK);
    ASSERT_TRUE(waitFor([&] { return server.heldCount() == 1; }));
    runOnEventThread(session, [&] {
        ql_lockGuard guard(session->lock);
        ql_webseedFree(ws);
        ws = nullptr;
    });
    server.release(1);
    ASSERT_TRUE(waitFor([&] { return server.heldCount() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(eventCount(), 0u);
    EXPECT_TRUE(server.requests(SECOND_PATH).empty());
}

TEST_F(WebseedTest, AFailedWriteStopsTheTorrentNamingTheFile) {
    serveFiles();
    // A folder where the first file should be: the write cannot open it.
    std::filesystem::create_directories(downloadDir() + "/pack/" + FIRST_NAME);
    create(server.url("/seed/"));
    ASSERT_EQ(addRequest(0, 0, BLOCK), QL_REQUEST_OK);
    ASSERT_TRUE(waitFor([&] {
        ql_lockGuard guard(session->lock);
        return tor->error != 0;
    }));
    ql_lockGuard guard(session->lock);
    EXPECT_EQ(std::string(tor->errorString),
              "Couldn't write \"" + downloadDir() + "/pack/" + FIRST_NAME + "\": " + ql_strerror(EISDIR));
}

}  // namespace
