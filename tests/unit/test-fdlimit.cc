#include "libquenlit/fdlimit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/utils.h"
#include "support/open-files.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using quenlit_test::openCount;
using namespace std::chrono_literals;

namespace {

int accessMode(int fd) {
    return fcntl(fd, F_GETFL) & O_ACCMODE;
}

class FdCache : public quenlit_test::TempDirTest {
  protected:
    void SetUp() override {
        ql_setMessageQueuing(true);
        ql_setMessageLevel(QL_MSG_INF);
        ql_getQueuedMessages();
        cache = ql_fdCacheNew(4);
    }
    void TearDown() override {
        ql_fdCacheFree(cache);
        ql_setMessageQueuing(false);
    }

    std::string path(const std::string& name) const { return (dir.path() / name).string(); }

    ql_fdCache* cache = nullptr;

    // Checks `name` out and straight back in; returns the descriptor it had.
    int touch(const std::string& name, bool doWrite) {
        const int fd = ql_fdFileCheckout(cache, dir.str().c_str(), name.c_str(), doWrite, false, 0, nullptr);
        EXPECT_GE(fd, 0) << name;
        ql_fdFileCheckin(cache, fd);
        return fd;
    }

    static std::vector<std::string> queuedTexts(int level) {
        std::vector<std::string> texts;
        for (const ql_msgEntry& entry : ql_getQueuedMessages())
            if (entry.level <= level) texts.push_back(entry.text);
        return texts;
    }
};

TEST_F(FdCache, SeventeenthFileEvictsTheLeastRecentlyCheckedOut) {
    for (int i = 0; i <= QL_MAX_OPEN_FILES; ++i)
        dir.write("f" + std::to_string(i), "data");
    for (int i = 0; i < QL_MAX_OPEN_FILES; ++i)
        touch("f" + std::to_string(i), false);
    touch("f0", false);  // now f1 is the least recently used

    touch("f16", false);
    EXPECT_EQ(openCount(path("f1")), 0);
    EXPECT_EQ(openCount(path("f0")), 1);
    EXPECT_EQ(openCount(path("f16")), 1);
    for (int i = 2; i < QL_MAX_OPEN_FILES; ++i)
        EXPECT_EQ(openCount(path("f" + std::to_string(i))), 1) << i;
}

TEST_F(FdCache, IdleDescriptorIsReused) {
    dir.write("a", "data");
    const int first = touch("a", false);
    EXPECT_EQ(touch("a", false), first);
    EXPECT_EQ(openCount(path("a")), 1);
}

TEST_F(FdCache, WriteAfterReadReopensReadWriteAndLaterReadsReuseIt) {
    dir.write("a", "data");
    const int reader = ql_fdFileCheckout(cache, dir.str().c_str(), "a", false, false, 0, nullptr);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(accessMode(reader), O_RDONLY);
    EXPECT_NE(fcntl(reader, F_GETFD) & FD_CLOEXEC, 0);
    ql_fdFileCheckin(cache, reader);

    const int writer = ql_fdFileCheckout(cache, dir.str().c_str(), "a", true, false, 0, nullptr);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(accessMode(writer), O_RDWR);
    EXPECT_EQ(openCount(path("a")), 1);  // the read-only descriptor is gone
    ql_fdFileCheckin(cache, writer);

    const int again = ql_fdFileCheckout(cache, dir.str().c_str(), "a", false, false, 0, nullptr);
    EXPECT_EQ(again, writer);
    EXPECT_EQ(accessMode(again), O_RDWR);
    ql_fdFileCheckin(cache, again);
}

TEST_F(FdCache, CloseWhileCheckedOutWaitsForCheckin) {
    dir.write("a", "data");
    const int fd = ql_fdFileCheckout(cache, dir.str().c_str(), "a", false, false, 0, nullptr);
    ASSERT_GE(fd, 0);
    ql_fdFileClose(cache, path("a").c_str());
    EXPECT_EQ(openCount(path("a")), 1);
    char byte;
    EXPECT_EQ(pread(fd, &byte, 1, 0), 1);
    ql_fdFileCheckin(cache, fd);
    EXPECT_EQ(openCount(path("a")), 0);
}

TEST_F(FdCache, CloseOfAnIdleFileClosesAtOnce) {
    dir.write("a", "data");
    touch("a", false);
    ql_fdFileClose(cache, path("a").c_str());
    EXPECT_EQ(openCount(path("a")), 0);
}

TEST_F(FdCache, WriteCreatesMissingFolders) {
    const int fd = ql_fdFileCheckout(cache, dir.str().c_str(), "x/y/z.bin", true, false, 0, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "hi", 2, 0), 2);
    ql_fdFileCheckin(cache, fd);
    EXPECT_EQ(fs::file_size(path("x/y/z.bin")), 2u);
}

TEST_F(FdCache, MissingDownloadFolderFailsWithNoSuchFileSilently) {
    const std::string missing = path("gone");
    for (bool doWrite : {false, true}) {
        errno = 0;
        EXPECT_EQ(ql_fdFileCheckout(cache, missing.c_str(), "a", doWrite, true, 10, nullptr), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(queuedTexts(QL_MSG_INF).empty());
}

TEST_F(FdCache, ReadOfAMissingFileFailsAndLeavesTheReportToTheCaller) {
    errno = 0;
    EXPECT_EQ(ql_fdFileCheckout(cache, dir.str().c_str(), "absent", false, false, 0, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(queuedTexts(QL_MSG_ERR).empty());
}

TEST_F(FdCache, NewWantedFileIsPreallocatedAndOthersAreNot) {
    bool created = false;
    int fd = ql_fdFileCheckout(cache, dir.str().c_str(), "wanted", true, true, 100000, &created);
    ASSERT_GE(fd, 0);
    ql_fdFileCheckin(cache, fd);
    EXPECT_TRUE(created);
    EXPECT_EQ(fs::file_size(path("wanted")), 100000u);
    EXPECT_EQ(queuedTexts(QL_MSG_INF),
              std::vector<std::string>{"Preallocated file \"" + path("wanted") + "\""});

    fd = ql_fdFileCheckout(cache, dir.str().c_str(), "unwanted", true, false, 100000, &created);
    ASSERT_GE(fd, 0);
    ql_fdFileCheckin(cache, fd);
    EXPECT_TRUE(created);
    EXPECT_EQ(fs::file_size(path("unwanted")), 0u);

    dir.write("existing", "abc");
    fd = ql_fdFileCheckout(cache, dir.str().c_str(), "existing", true, true, 100000, &created);
    ASSERT_GE(fd, 0);
    ql_fdFileCheckin(cache, fd);
    EXPECT_FALSE(created);
    EXPECT_EQ(fs::file_size(path("existing")), 3u);
    EXPECT_TRUE(queuedTexts(QL_MSG_INF).empty());
}

TEST_F(FdCache, OnlyTheCheckoutThatMakesAFileSaysItCreatedIt) {
    struct Case {
        bool doWrite;
        bool created;
    };
    // A write creates the file; the cached descriptor then serves the write and the read.
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, false}}) {
        bool created = !c.created;
        const int fd = ql_fdFileCheckout(cache, dir.str().c_str(), "new", c.doWrite, false, 0, &created);
        ASSERT_GE(fd, 0);
        ql_fdFileCheckin(cache, fd);
        EXPECT_EQ(created, c.created);
    }
}

TEST_F(FdCache, PathsThatShareALongPrefixGetTheirOwnDescriptors) {
    std::string stem;  // 300 characters of folders, then the names differ
    for (int i = 0; i < 30; ++i)
        stem += "folder-" + std::to_string(i % 10) + "/";
    stem += std::string(300 - stem.size(), 'p');
    const int first =
        ql_fdFileCheckout(cache, dir.str().c_str(), (stem + "1").c_str(), true, false, 0, nullptr);
    ASSERT_GE(first, 0);
    ASSERT_EQ(pwrite(first, "1", 1, 0), 1);
    ql_fdFileCheckin(cache, first);
    const int second =
        ql_fdFileCheckout(cache, dir.str().c_str(), (stem + "2").c_str(), true, false, 0, nullptr);
    ASSERT_GE(second, 0);
    EXPECT_NE(second, first);
    ASSERT_EQ(pwrite(second, "22", 2, 0), 2);
    ql_fdFileCheckin(cache, second);
    EXPECT_EQ(fs::file_size(path(stem + "1")), 1u);
    EXPECT_EQ(fs::file_size(path(stem + "2")), 2u);
}

TEST_F(FdCache, CheckoutWaitsWhileAnotherThreadHoldsTheFile) {
    dir.write("a", "data");
    const int held = ql_fdFileCheckout(cache, dir.str().c_str(), "a", false, false, 0, nullptr);
    ASSERT_GE(held, 0);
    auto other = std::async(std::launch::async, [this] {
        return ql_fdFileCheckout(cache, dir.str().c_str(), "a", false, false, 0, nullptr);
    });
    EXPECT_EQ(other.wait_for(300ms), std::future_status::timeout);
    ql_fdFileCheckin(cache, held);
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    const int got = other.get();
    EXPECT_EQ(got, held);
    ql_fdFileCheckin(cache, got);
}

// A waiter is woken by the check-in instead of sleeping out its step: two threads that hand
// one file to each other ten times (as the disk worker and the event thread do while a
// torrent downloads and seeds) take nowhere near the second that ten steps would.
TEST_F(FdCache, ACheckinHandsTheFileToTheWaiterAtOnce) {
    dir.write("a", "data");
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> otherHolds{false};
    auto turnCame = [&](bool other) {
        for (const auto until = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < until;)
            if (otherHolds.load() == other) return true;
        return false;
    };
    auto other = std::async(std::launch::async, [&] {
        for (int round = 0; round < 10; ++round) {
            if (!turnCame(false)) return;
            const int fd = ql_fdFileCheckout(cache, dir.str().c_str(), "a", false, false, 0, nullptr);
            otherHolds = true;
            std::this_thread::sleep_for(1ms);
            ql_fdFileCheckin(cache, fd);
        }
    });
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(turnCame(true));
        const int fd = ql_fdFileCheckout(cache, dir.str().c_str(), "a", false, false, 0, nullptr);
        ASSERT_GE(fd, 0);
        otherHolds = false;
        std::this_thread::sleep_for(1ms);
        ql_fdFileCheckin(cache, fd);
    }
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms);
}

TEST_F(FdCache, CheckoutWaitsWhileOtherThreadsHoldEverySlot) {
    for (int i = 0; i <= QL_MAX_OPEN_FILES; ++i)
        dir.write("f" + std::to_string(i), "data");
    // The holder stays alive while the waiter waits: a new thread could otherwise take
    // over the ended holder's identity.
    std::vector<int> held;
    std::promise<void> holding, release;
    auto holder = std::async(std::launch::async, [&] {
        for (int i = 0; i < QL_MAX_OPEN_FILES; ++i)
            held.push_back(ql_fdFileCheckout(cache, dir.str().c_str(), ("f" + std::to_string(i)).c_str(),
                                             false, false, 0, nullptr));
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    auto waiter = std::async(std::launch::async, [&] {
        return ql_fdFileCheckout(cache, dir.str().c_str(), "f16", false, false, 0, nullptr);
    });
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    ql_fdFileCheckin(cache, held[5]);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    const int got = waiter.get();
    EXPECT_GE(got, 0);
    EXPECT_EQ(openCount(path("f5")), 0);
    ql_fdFileCheckin(cache, got);
    release.set_value();
    holder.get();
    for (int fd : held)
        ql_fdFileCheckin(cache, fd);
}

TEST_F(FdCache, WaitingForWhatTheCallerItselfHoldsFailsAtOnce) {
    dir.write("a", "data");
    const int held = ql_fdFileCheckout(cache, dir.str().c_str(), "a", false, false, 0, nullptr);
    ASSERT_GE(held, 0);
    errno = 0;
    EXPECT_EQ(ql_fdFileCheckout(cache, dir.str().c_str(), "a", true, false, 0, nullptr), -1);
    EXPECT_EQ(errno, EDEADLK);
    ql_fdFileCheckin(cache, held);

    std::vector<int> all;
    for (int i = 0; i < QL_MAX_OPEN_FILES; ++i)
        all.push_back(ql_fdFileCheckout(cache, dir.str().c_str(), ("g" + std::to_string(i)).c_str(), true,
                                        false, 0, nullptr));
    errno = 0;
    EXPECT_EQ(ql_fdFileCheckout(cache, dir.str().c_str(), "one-more", true, false, 0, nullptr), -1);
    EXPECT_EQ(errno, EDEADLK);
    for (int fd : all)
        ql_fdFileCheckin(cache, fd);
}

TEST_F(FdCache, SocketLimitIsEnforcedSilently) {
    std::vector<int> sockets;
    for (int i = 0; i < 4; ++i) {
        const int s = ql_fdSocketCreate(cache);
        ASSERT_GE(s, 0);
        EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
        sockets.push_back(s);
    }
    EXPECT_EQ(ql_fdSocketCreate(cache), -1);
    EXPECT_TRUE(queuedTexts(QL_MSG_INF).empty());

    ql_fdSocketClose(cache, sockets.back());
    sockets.pop_back();
    const int again = ql_fdSocketCreate(cache);
    EXPECT_GE(again, 0);
    sockets.push_back(again);
    for (int s : sockets)
        ql_fdSocketClose(cache, s);
}

TEST_F(FdCache, ChangedPeerLimitGovernsNewSockets) {
    EXPECT_EQ(ql_fdGetPeerLimit(cache), 4);
    const int first = ql_fdSocketCreate(cache);
    ASSERT_GE(first, 0);
    ql_fdSetPeerLimit(cache, 1);
    EXPECT_EQ(ql_fdGetPeerLimit(cache), 1);
    EXPECT_EQ(ql_fdSocketCreate(cache), -1);
    ql_fdSetPeerLimit(cache, 2);
    const int second = ql_fdSocketCreate(cache);
    EXPECT_GE(second, 0);
    ql_fdSocketClose(cache, second);
    ql_fdSocketClose(cache, first);
}

TEST_F(FdCache, AcceptCountsAgainstTheLimitAndGivesTheAddressInNetworkOrder) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t length = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);

    std::vector<int> counted;
    for (int i = 0; i < 3; ++i)
        counted.push_back(ql_fdSocketCreate(cache));  // one place left under the limit of 4

    std::vector<int> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(connect(clients.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    sockaddr_in client{};
    length = sizeof client;
    ASSERT_EQ(getsockname(clients[0], reinterpret_cast<sockaddr*>(&client), &length), 0);

    in_addr peer{};
    uint16_t port = 0;
    const int accepted = ql_fdSocketAccept(cache, listener, &peer, &port);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(peer.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(port, client.sin_port);
    EXPECT_EQ(ql_fdSocketAccept(cache, listener, &peer, &port), -1);  // the limit is reached

    ql_fdSocketClose(cache, accepted);
    for (int s : counted)
        ql_fdSocketClose(cache, s);
    for (int s : clients)
        close(s);
    close(listener);
}

TEST(SocketPair, CarriesBytesBothWays) {
    int pair[2];
    ASSERT_EQ(ql_socketPair(pair), 0);
    ASSERT_EQ(write(pair[1], "r", 1), 1);
    char byte = 0;
    ASSERT_EQ(read(pair[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'r');
    ASSERT_EQ(write(pair[0], "t", 1), 1);
    ASSERT_EQ(read(pair[1], &byte, 1), 1);
    EXPECT_EQ(byte, 't');
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
