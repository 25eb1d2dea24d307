// Answers a torrent's tracker requests with the input: a small HTTP server on 127.0.0.1 serves
// it as the body of an announce or a scrape answer, which the library fetches through its web
// client and handles as it would any tracker's.
//
// Input: one byte of set-up, then the body. Set-up bit 0: the body answers a scrape (the
// announce before it gets a plain answer) rather than an announce; bits 1-3 pick the HTTP
// status (200 mostly; 204, 302, 404, 503); bit 4 starts at the second, last tracker of
// the torrent's two, where a failure moves on to no other.
// After an announce answer a second announce follows, so that what the answer left behind
// (the tracker id it gave) goes into a request. Checked: every request line the server gets is
// one URL without spaces or control bytes, and every peer list is whole compact records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fixture.h"
#include "libquenlit/tracker.h"

namespace {

using namespace quenlit_fuzz;

struct Answer {
    int status = 200;
    std::string body;
};

// Answers every request on its own thread: paths below /scrape with the scrape answer, the
// others with the announce answer.
class TrackerServer {
  public:
    TrackerServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
            fail("cannot listen on 127.0.0.1");
        port_ = ntohs(sin.sin_port);
        // It serves until the process ends.
        std::thread([this] { serve(); }).detach();
    }

    std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void set(const Answer& announce, const Answer& scrape) {
        std::lock_guard lock(mutex_);
        announce_ = announce;
        scrape_ = scrape;
        announces_ = scrapes_ = 0;
    }
    int announces() {
        std::lock_guard lock(mutex_);
        return announces_;
    }
    int scrapes() {
        std::lock_guard lock(mutex_);
        return scrapes_;
    }

  private:
    void serve() {
        for (;;) {
            const int s = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) continue;
            answer(s);
            close(s);
        }
    }

    void answer(int s) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, size_t(n));
        }
        // "GET <target> HTTP/1.1": the target is one URL, whatever the tracker told us before.
        const size_t end = request.find("\r\n");
        const std::string line = request.substr(0, end);
        const size_t first = line.find(' ');
        const size_t last = line.rfind(' ');
        if (first == std::string::npos || first == last || line.compare(last, 9, " HTTP/1.1") != 0)
            fail("the request line is not one URL");
        const std::string target = line.substr(first + 1, last - first - 1);
        for (const char c : target)
            if (c <= ' ' || c >= 0x7f) fail("the request's URL has a space or a control byte");

        Answer a;
        {
            std::lock_guard lock(mutex_);
            const bool isScrape = target.rfind("/scrape", 0) == 0;
            (isScrape ? scrapes_ : announces_)++;
            a = isScrape ? scrape_ : announce_;
        }
        const std::string reply = "HTTP/1.1 " + std::to_string(a.status) +
                                  " Fuzz\r\nContent-Length: " + std::to_string(a.body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + a.body;
        for (size_t sent = 0; sent < reply.size();) {
            const ssize_t n = send(s, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += size_t(n);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    Answer announce_;
    Answer scrape_;
    int announces_ = 0;
    int scrapes_ = 0;
};

void onTrackerEvent(void*, void* vevent, void*) {
    const auto* e = static_cast<const ql_trackerEvent*>(vevent);
    if (e->messageType == QL_PUB_PEERS && (e->compactLen <= 0 || e->compactLen % QL_COMPACT_PEER_LEN != 0))
        fail("a peer list of broken records");
}

struct Fixture {
    TrackerServer server;
    ql_torrent* tor = nullptr;

    Fixture() {
        tor = addPausedTorrent("tracker.bin", 16384, std::string(40000, 'x'),
                               {server.url("/announce"), server.url("/announce2")});
        runOnEventThread(tor->session, [this] {
            ql_lockGuard guard(tor->session->lock);
            ql_trackerSubscribe(tor->tracker, onTrackerEvent, nullptr);
        });
        // No "stopped" announce at exit: nothing would be left to answer it in time.
        beforeSessionClose([this] { tor->tracker->isRunning = false; });
    }
};

// What each input starts from: a running tracker with nothing scheduled, so that only the
// requests the target makes go out.
void reset(ql_tracker* t, bool scrapeNext, int trackerIndex) {
    t->isRunning = true;
    t->trackerIndex = trackerIndex;
    t->trackerId.clear();
    t->announceIntervalSec = 240;
    t->announceMinIntervalSec = 120;
    t->scrapeIntervalSec = 900;
    t->retryScrapeIntervalSec = 30;
    t->retryAnnounceIntervalSec = 30;
    t->seederCount = t->leecherCount = t->timesDownloaded = -1;
    t->reannounceAt = 0;
    // Due at once: the end of the announce's answer sends the scrape.
    t->scrapeAt = scrapeNext ? 2 : 0;
}

// Waits until `isAnswered` holds on the event thread, with the session lock held.
void waitUntil(ql_session* session, const std::function<bool()>& isAnswered) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        bool done = false;
        runOnEventThread(session, [&] {
            ql_lockGuard guard(session->lock);
            done = isAnswered();
        });
        if (done) return;
        if (std::chrono::steady_clock::now() > deadline) fail("the tracker's answer was never handled");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Never destroyed: its server thread answers until the process ends.
    static Fixture& fixture = *new Fixture;
    static constexpr int kStatus[] = {200, 200, 200, 200, 204, 302, 404, 503};
    ql_torrent* tor = fixture.tor;
    ql_session* session = tor->session;
    const bool isScrape = data[0] & 1;
    const Answer fuzzed{kStatus[(data[0] >> 1) & 7],
                        std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
    const Answer plain{200, "d8:intervali1800ee"};
    fixture.server.set(isScrape ? plain : fuzzed, isScrape ? fuzzed : plain);

    runOnEventThread(session, [&] {
        ql_lockGuard guard(session->lock);
        reset(tor->tracker, isScrape, (data[0] >> 4) & 1);
        ql_trackerReannounce(tor);
    });
    ql_tracker* t = tor->tracker;
    waitUntil(session, [&] { return fixture.server.announces() == 1 && t->reannounceAt != 1; });
    if (isScrape) {
        waitUntil(session, [&] { return fixture.server.scrapes() == 1 && t->scrapeAt != 1; });
        dropMessages();
        return 0;
    }
    // A 4xx answer ends the announces; the tracker id of any other answer goes back.
    fixture.server.set(plain, plain);
    bool isRunning = false;
    runOnEventThread(session, [&] {
        ql_lockGuard guard(session->lock);
        isRunning = t->isRunning;
        t->reannounceAt = 0;
        t->scrapeAt = 0;
        ql_trackerReannounce(tor);
    });
    if (isRunning)
        waitUntil(session, [&] { return fixture.server.announces() == 1 && t->reannounceAt != 1; });
    dropMessages();
    return 0;
}
