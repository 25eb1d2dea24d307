#include "libquenlit/web.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/session.h"
#include "libquenlit/utils.h"
#include "support/event-session.h"
#include "support/http-server.h"
#include "support/tempdir.h"

using quenlit_test::HttpAnswer;
using quenlit_test::HttpServer;
using quenlit_test::runOnEventThread;
using quenlit_test::SessionPtr;
using quenlit_test::TempDirTest;
using quenlit_test::testSessionSettings;

namespace {

SessionPtr startSession(const std::string& configDir) {
    return SessionPtr(ql_sessionInit(testSessionSettings(configDir)));
}

// What the callbacks of a test's requests reported, filled on the event thread.
struct Answers {
    struct Answer {
        long code;
        std::string body;
        bool onEventThread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Answer> got;
    ql_session* session = nullptr;

    static void done(ql_session* session, long code, const void* body, size_t len, void* user) {
        auto* self = static_cast<Answers*>(user);
        // Notified under the lock: once the waiter has seen the answer it may destroy us.
        std::lock_guard lock(self->mutex);
        self->got.push_back({code, std::string(static_cast<const char*>(body), len),
                             session == self->session && ql_amInEventThread(session)});
        self->changed.notify_all();
    }

    // Waits (bounded) until `count` callbacks have come; returns what came.
    std::vector<Answer> waitFor(size_t count, int timeoutMsec = 15000) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(timeoutMsec), [&] { return got.size() >= count; });
        return got;
    }
};

class WebTest : public TempDirTest {
  protected:
    void SetUp() override {
        session = startSession(dir.str());
        ASSERT_NE(session, nullptr);
        answers.session = session.get();
    }

    Answers::Answer fetch(const std::string& url, const char* range = nullptr) {
        const size_t before = answers.waitFor(0).size();
        EXPECT_EQ(ql_webRun(session.get(), url.c_str(), range, Answers::done, &answers), 0);
        std::vector<Answers::Answer> got = answers.waitFor(before + 1);
        if (got.size() <= before) return {-1, "(no callback)", false};
        return got[before];
    }

    HttpServer server;
    SessionPtr session;
    Answers answers;
};

TEST(WebResponseText, TableEntriesAndUnknownCodes) {
    struct Case {
        long code;
        const char* text;
    };
    const Case cases[] = {
        {0, "No Response"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {206, "Partial Content"},
        {306, "(Unused)"},
        {307, "Temporary Redirect"},
        {404, "Not Found"},
        {417, "Expectation Failed"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
        {100, "Unknown Error"},
        {418, "Unknown Error"},
        {506, "Unknown Error"},
        {-1, "Unknown Error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(ql_webResponseText(c.code), c.text) << c.code;
}

TEST_F(WebTest, GetDeliversCodeAndBodyOnTheEventThread) {
    server.respond("/hello", {200, "hello, world"});
    Answers::Answer got = fetch(server.url("/hello?x=1"));
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body, "hello, world");
    EXPECT_TRUE(got.onEventThread);

    std::vector<quenlit_test::HttpRequest> seen = server.requests("/hello");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, "x=1");
    EXPECT_EQ(seen[0].headers["User-Agent"], "Quenlit/1.40+ (7132)");
    EXPECT_NE(seen[0].headers["Accept-Encoding"].find("gzip"), std::string::npos);
    EXPECT_EQ(seen[0].headers.count("Range"), 0u);
}

TEST_F(WebTest, RangeRequestSendsTheRangeAndNoEncodings) {
    server.respond("/file", {206, "abcd"});
    Answers::Answer got = fetch(server.url("/file"), "100-103");
    EXPECT_EQ(got.code, 206);
    EXPECT_EQ(got.body, "abcd");
    std::vector<quenlit_test::HttpRequest> seen = server.requests("/file");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers["Range"], "bytes=100-103");
    EXPECT_EQ(seen[0].headers.count("Accept-Encoding"), 0u);
}

TEST_F(WebTest, ErrorStatusesAndFailuresReachTheCallback) {
    server.respond("/missing", {404, "no such thing"});
    server.respond("/loop", {302, "", {{"Location", "/loop"}}});
    server.respond("/moved", {301, "", {{"Location", "/target"}}});
    server.respond("/target", {200, "arrived"});

    Answers::Answer missing = fetch(server.url("/missing"));
    EXPECT_EQ(missing.code, 404);
    EXPECT_EQ(missing.body, "no such thing");

    Answers::Answer moved = fetch(server.url("/moved"));
    EXPECT_EQ(moved.code, 200);
    EXPECT_EQ(moved.body, "arrived");

    // A redirect loop ends after 16 redirects with no usable answer.
    EXPECT_EQ(fetch(server.url("/loop")).code, 0);
    EXPECT_EQ(server.requests("/loop").size(), 17u);

    // Nothing listens on a port that was just freed.
    int freePort;
    {
        HttpServer gone;
        freePort = gone.port();
    }
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(freePort) + "/").code, 0);
}

TEST_F(WebTest, OnlyWebProtocolsAreFetched) {
    const std::string secret = dir.write("secret.txt", "local file");
    server.respond("/to-file", {302, "", {{"Location", "file://" + secret}}});
    Answers::Answer direct = fetch("file://" + secret);
    EXPECT_EQ(direct.code, 0);
    EXPECT_EQ(direct.body, "");
    Answers::Answer redirected = fetch(server.url("/to-file"));
    EXPECT_EQ(redirected.code, 0);
    EXPECT_EQ(redirected.body.find("local file"), std::string::npos);
}

TEST_F(WebTest, BodyOverTheCapEndsTheTransferWithoutAnswer) {
    server.respond("/huge", {200, std::string(8 * QL_WEB_MAX_BODY, 'x')});
    Answers::Answer got = fetch(server.url("/huge"));
    EXPECT_EQ(got.code, 0);
    EXPECT_LE(got.body.size(), QL_WEB_MAX_BODY);

    server.respond("/just-fits", {200, std::string(QL_WEB_MAX_BODY, 'y')});
    got = fetch(server.url("/just-fits"));
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body.size(), QL_WEB_MAX_BODY);
}

TEST_F(WebTest, TwentyFifthRequestWaitsForAFreePlace) {
    HttpAnswer held{200, "late"};
    held.hold = true;
    server.respond("/slow", held);
    constexpr int total = QL_WEB_MAX_RUNNING + 1;
    // Posted from this thread: the event thread starts them.
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(ql_webRun(session.get(), server.url("/slow?n=" + std::to_string(i)).c_str(), nullptr,
                            Answers::done, &answers),
                  0);

    server.waitForRequests("/slow", QL_WEB_MAX_RUNNING);
    // Give a 25th transfer ample time to arrive if the client let it start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.heldCount(), QL_WEB_MAX_RUNNING);
    EXPECT_EQ(answers.waitFor(0).size(), 0u);

    server.release(1);
    EXPECT_EQ(answers.waitFor(1).size(), 1u);
    EXPECT_EQ(server.waitForRequests("/slow", total).size(), static_cast<size_t>(total));
    while (server.heldCount() < QL_WEB_MAX_RUNNING)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.release(QL_WEB_MAX_RUNNING);

    std::vector<Answers::Answer> got = answers.waitFor(total);
    ASSERT_EQ(got.size(), static_cast<size_t>(total));
    for (const Answers::Answer& answer : got) {
        EXPECT_EQ(answer.code, 200);
        EXPECT_EQ(answer.body, "late");
    }
    EXPECT_EQ(server.mostHeld(), QL_WEB_MAX_RUNNING);
}

TEST_F(WebTest, ProxyCarriesRequestsWithoutARange) {
    HttpServer proxy;
    proxy.respond("/via", {200, "from the proxy"});
    server.respond("/via", {206, "direct"});
    {
        ql_lockGuard guard(session->lock);
        session->isProxyEnabled = true;
        session->proxy = "127.0.0.1";
        session->proxyPort = proxy.port();
        session->proxyType = 0;
        session->isProxyAuthEnabled = true;
        session->proxyUsername = "user";
        session->proxyPassword = "secret";
    }
    const std::string url = server.url("/via");
    EXPECT_EQ(fetch(url).body, "from the proxy");
    std::vector<quenlit_test::HttpRequest> proxied = proxy.requests("/via");
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied[0].uri, url);

    EXPECT_EQ(fetch(url, "0-5").body, "direct");
    EXPECT_EQ(proxy.requests("/via").size(), 1u);
    EXPECT_EQ(server.requests("/via").size(), 1u);
}

TEST_F(WebTest, EmptyCurlVerboseStillTurnsOnVerboseOutput) {
    server.respond("/verbose", {200, "v"});
    const std::string capture = dir.str() + "/stderr.txt";
    fflush(stderr);
    const int saved = dup(2);
    const int file = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    close(file);
    setenv("QL_CURL_VERBOSE", "", 1);
    const long code = fetch(server.url("/verbose")).code;
    unsetenv("QL_CURL_VERBOSE");
    fflush(stderr);
    dup2(saved, 2);
    close(saved);

    EXPECT_EQ(code, 200);
    std::ifstream in(capture);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("GET /verbose"), std::string::npos) << text.str();
}

// The event thread waits here, while a test prepares what it will find, until `open` is set.
struct Gate {
    std::promise<void> entered;
    std::shared_future<void> open;

    static void wait(void* user) {
        auto* gate = static_cast<Gate*>(user);
        gate->entered.set_value();
        gate->open.wait_for(quenlit_test::kPatience);
    }
};

// A server that closes its connection with some of the request unread resets it (as a
// tracker under load was seen to do). The answer that came before the reset is whole in
// the receive buffer and is the answer: the error waiting on the socket only says that
// nothing more will come.
TEST_F(WebTest, AnAnswerFollowedByAResetIsStillTheAnswer) {
    quenlit_test::TestListener listener;
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(listener.port())) + "/announce";
    ASSERT_EQ(ql_webRun(session.get(), url.c_str(), nullptr, Answers::done, &answers), 0);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    quenlit_test::TestPeer peer(fd);
    std::string request;
    while (request.size() < 4096 && request.find("\r\n\r\n") == std::string::npos) {
        const std::vector<uint8_t> byte = peer.recv(1);
        ASSERT_EQ(byte.size(), 1u) << "the request so far: " << request;
        request += char(byte[0]);
    }

    // The answer and the reset both arrive before the event thread looks at the socket.
    std::promise<void> open;
    Gate gate{{}, open.get_future().share()};
    ASSERT_EQ(ql_runInEventThread(session.get(), Gate::wait, &gate), 0);
    ASSERT_EQ(gate.entered.get_future().wait_for(quenlit_test::kPatience), std::future_status::ready);
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 18\r\n\r\nd8:intervali1800ee";
    peer.send(std::vector<uint8_t>(answer.begin(), answer.end()));
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    peer.close();
    open.set_value();

    const std::vector<Answers::Answer> got = answers.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 200);
    EXPECT_EQ(got[0].body, "d8:intervali1800ee");
}

// Closing the session closes its web client; a transfer in flight still completes.
TEST_F(WebTest, CloseWithATransferInFlightStillCallsBack) {
    HttpAnswer held{200, "after the close"};
    held.hold = true;
    server.respond("/held", held);
    ASSERT_EQ(ql_webRun(session.get(), server.url("/held").c_str(), nullptr, Answers::done, &answers), 0);
    server.waitForRequests("/held", 1);

    std::thread releaser([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        server.release(1);
    });
    session.reset();  // waits for the event thread, which ends once the client is freed
    releaser.join();

    std::vector<Answers::Answer> got = answers.waitFor(1, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 200);
    EXPECT_EQ(got[0].body, "after the close");
}

TEST_F(WebTest, CloseEndsTransfersThatOutliveTheGracePeriod) {
    HttpAnswer never{200, "never sent"};
    never.hold = true;
    server.respond("/silent", never);
    ASSERT_EQ(ql_webRun(session.get(), server.url("/silent").c_str(), nullptr, Answers::done, &answers), 0);
    server.waitForRequests("/silent", 1);

    const auto start = std::chrono::steady_clock::now();
    session.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    std::vector<Answers::Answer> got = answers.waitFor(1, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 0);
    // The session's close did not give up on its deadline: the client ended the transfer.
    EXPECT_LT(took, std::chrono::seconds(25));
}

TEST_F(WebTest, RequestAfterTheCloseIsDropped) {
    // On the event thread, after the close: refused at once, no callback.
    int result = 0;
    runOnEventThread(session.get(), [&] {
        ql_webClose(session.get());
        result = ql_webRun(session.get(), "http://127.0.0.1:1/", nullptr, Answers::done, &answers);
    });
    EXPECT_NE(result, 0);
    session.reset();
    EXPECT_EQ(answers.waitFor(0).size(), 0u);
}

}  // namespace
