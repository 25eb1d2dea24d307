#include "libquenlit/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libquenlit/utils.h"
#include "support/tempdir.h"

using quenlit_test::TempDirTest;

TEST(Platform, ThreadRunsAndKnowsItself) {
    static std::atomic<int> state{0};
    static std::atomic<ql_thread*> self = nullptr;
    self = ql_threadNew(
        [](void*) {
            while (self == nullptr)
                std::this_thread::yield();
            state = ql_amInThread(self) ? 1 : 2;
        },
        nullptr);
    for (int i = 0; i < 500 && state == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state, 1);
    EXPECT_FALSE(ql_amInThread(self));
}

TEST(Platform, TryLockFailsOnlyWhileAnotherThreadHoldsTheLock) {
    ql_lock* lock = ql_lockNew();
    ASSERT_TRUE(ql_lockTryLock(lock));
    EXPECT_TRUE(ql_lockTryLock(lock)) << "recursive for its owner";
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = ql_lockTryLock(lock); }).join();
    EXPECT_FALSE(otherGotIt);
    ql_lockUnlock(lock);
    ql_lockUnlock(lock);
    std::thread([&] {
        otherGotIt = ql_lockTryLock(lock);
        if (otherGotIt) ql_lockUnlock(lock);
    }).join();
    EXPECT_TRUE(otherGotIt);
    ql_lockFree(lock);
}

TEST(Platform, RecursiveLockKnowsWhetherTheCallerHoldsIt) {
    ql_lock* lock = ql_lockNew();
    EXPECT_FALSE(ql_lockIsHeldByMe(lock));
    ql_lockLock(lock);
    ql_lockLock(lock);  // the same thread takes it again without blocking
    EXPECT_TRUE(ql_lockIsHeldByMe(lock));
    bool otherHoldsIt = true;
    std::thread([&] { otherHoldsIt = ql_lockIsHeldByMe(lock); }).join();
    EXPECT_FALSE(otherHoldsIt);
    ql_lockUnlock(lock);
    EXPECT_TRUE(ql_lockIsHeldByMe(lock));
    ql_lockUnlock(lock);
    EXPECT_FALSE(ql_lockIsHeldByMe(lock));

    std::thread([&] { ql_lockGuard guard(lock); }).join();
    EXPECT_FALSE(ql_lockIsHeldByMe(lock));
    EXPECT_TRUE(ql_lockTryLock(lock));
    EXPECT_TRUE(ql_lockIsHeldByMe(lock));
    ql_lockUnlock(lock);
    ql_lockFree(lock);
}

class PlatformDirs : public TempDirTest {};

TEST_F(PlatformDirs, ListingIncludesDotEntries) {
    ql_dir* d = ql_opendir(dir.str().c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    while (const char* name = ql_readdir(d))
        names.insert(name);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
    EXPECT_EQ(ql_closedir(d), 0);

    EXPECT_EQ(ql_opendir(nullptr), nullptr);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(ql_opendir(""), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(ql_opendir((dir.str() + "/none").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::string file = dir.write("plain", "x");
    EXPECT_EQ(ql_opendir(file.c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(ql_closedir(nullptr), -1);
}

TEST_F(PlatformDirs, ConfigDirCreatesFoldersAndMigratesOnce) {
    // The older layout lives under $HOME/.quenlit; point HOME at the test folder before
    // anything caches it.
    setenv("HOME", dir.str().c_str(), 1);
    ASSERT_STREQ(ql_getHomeDir(), dir.str().c_str());
    dir.write(".quenlit/Torrents/old.torrent", "t");
    dir.write(".quenlit/Cache/old.resume", "r");
    std::string config = dir.str() + "/config";
    testing::internal::CaptureStderr();
    ql_setMessageLevel(QL_MSG_INF);
    ql_configFolders folders = ql_setConfigDir(config.c_str());
    ql_setMessageLevel(0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(folders.resume, config + "/Resume");
    EXPECT_EQ(folders.torrents, config + "/Torrents");
    EXPECT_TRUE(std::filesystem::exists(config + "/Torrents/old.torrent"));
    EXPECT_TRUE(std::filesystem::exists(config + "/Resume/old.resume"));
    EXPECT_NE(log.find("Migrated 1 files from \"" + dir.str() + "/.quenlit/Torrents\""), std::string::npos)
        << log;

    dir.write(".quenlit/Torrents/late.torrent", "t");
    ql_setConfigDir((dir.str() + "/other").c_str());
    EXPECT_TRUE(std::filesystem::exists(dir.str() + "/.quenlit/Torrents/late.torrent"));
}

TEST_F(PlatformDirs, WebInterfaceFromEnvironmentIsTakenAsIs) {
    setenv("QUENLIT_WEB_HOME", (dir.str() + "/nothing-here").c_str(), 1);
    testing::internal::CaptureStderr();
    const char* web = ql_getWebInterfaceDir();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(std::string(web), dir.str() + "/nothing-here");
    unsetenv("QUENLIT_WEB_HOME");
}

TEST_F(PlatformDirs, MapsFileReadOnly) {
    std::string path = dir.write("m", "mapped bytes");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* block = ql_mmap(fd, 12);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(block), 12), "mapped bytes");
    EXPECT_EQ(ql_munmap(block, 12), 0);
    close(fd);
    EXPECT_EQ(ql_mmap(-1, 12), nullptr);
}

TEST(Platform, TimeOfDayMatchesDate) {
    timeval tv;
    ql_gettimeofday(&tv);
    uint64_t ms = ql_date();
    EXPECT_LE(uint64_t(tv.tv_sec) * 1000, ms);
    EXPECT_LT(ms - uint64_t(tv.tv_sec) * 1000, 5000u);
    EXPECT_FALSE(ql_isDebuggerAttached());
}
