#include "libquenlit/resume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/completion.h"
#include "libquenlit/ctor.h"
#include "libquenlit/fastresume.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "support/local-data.h"

using namespace quenlit_test;

namespace {

// Owns a tree for the length of a test.
struct Tree {
    ql_benc v{};
    ~Tree() { ql_bencFree(&v); }
};

std::vector<int64_t> intList(const ql_benc* dict, const char* key) {
    ql_benc* list = nullptr;
    std::vector<int64_t> out;
    if (!ql_bencDictFindList(dict, key, &list)) return out;
    for (int i = 0; i < ql_bencListSize(list); ++i)
        out.push_back(ql_bencListChild(list, i)->integer);
    return out;
}

class ResumeTest : public LocalDataTest {
  protected:
    void SetUp() override {
        LocalDataTest::SetUp();
        ql_setMessageLevel(QL_MSG_DBG);
        ql_setMessageQueuing(true);
        ql_getQueuedMessages();
    }

    // Adds three.torrent with the constructor's defaults (fallback: running, 50 peers, the
    // download folder) and whatever `options` sets.
    ql_torrent* addWith(const std::function<void(ql_ctor*)>& options) {
        ql_ctor* ctor = ql_ctorNew(downloadDir().c_str());
        ql_ctorSetSave(ctor, false);
        const std::string metainfo = readDataFile(THREE_TORRENT);
        EXPECT_EQ(ql_ctorSetMetainfo(ctor, metainfo.data(), metainfo.size()), 0);
        options(ctor);
        ql_torrent* tor = ql_torrentNew(session, ctor, nullptr);
        ql_ctorFree(ctor);
        return tor;
    }

    // The resume file of three.torrent, named as the torrent will name it.
    std::string threeResumeFile() {
        ql_torrent* tor = addThree(true);
        const std::string name = ql_torrentResumeFileName(tor);
        ql_torrentRemove(tor);
        drainEventThread();
        return name;
    }

    // Writes a resume file for three.torrent from the dictionary `build` fills.
    void storeResume(const std::function<void(ql_benc*)>& build) {
        const std::string name = threeResumeFile();
        Tree dict;
        ql_bencInitDict(&dict.v, 8);
        build(&dict.v);
        ASSERT_EQ(ql_bencSaveFile(name.c_str(), &dict.v), 0);
        ql_getQueuedMessages();
    }

    bool isRunning(ql_torrent* tor) {
        ql_sessionLock(session);
        const bool running = tor->isRunning;
        ql_sessionUnlock(session);
        return running;
    }
};

TEST_F(ResumeTest, SavedFileHoldsTheTorrentsState) {
    writeThreeContent();
    ql_torrent* tor = addThree();
    waitVerified(tor);

    Tree file;
    ASSERT_TRUE(readResume(tor, &file.v));
    ASSERT_EQ(file.v.type, QL_TYPE_DICT);
    EXPECT_EQ(file.v.container.count / 2, 13) << "every key but the peers, of which there are none";
    const char* destination = nullptr;
    EXPECT_TRUE(ql_bencDictFindStr(&file.v, "destination", &destination));
    EXPECT_EQ(std::string(destination), downloadDir());
    int64_t n = -1;
    EXPECT_TRUE(ql_bencDictFindInt(&file.v, "paused", &n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(ql_bencDictFindInt(&file.v, "max-peers", &n));
    EXPECT_EQ(n, 50);
    EXPECT_TRUE(ql_bencDictFindInt(&file.v, "added-date", &n));
    EXPECT_GT(n, 0);
    for (const char* key : {"activity-date", "corrupt", "done-date", "downloaded", "uploaded"})
        EXPECT_TRUE(ql_bencDictFindInt(&file.v, key, &n)) << key;
    EXPECT_EQ(intList(&file.v, "priority"), (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(intList(&file.v, "dnd"), (std::vector<int64_t>{0, 0, 0, 0}));

    ql_benc* progress = nullptr;
    ASSERT_TRUE(ql_bencDictFindDict(&file.v, "progress", &progress));
    std::vector<int64_t> mtimes;
    for (int i = 0; i < 4; ++i)
        mtimes.push_back(mtimeOf(contentPath(i)));
    EXPECT_EQ(intList(progress, "mtimes"), mtimes);
    const uint8_t* bits = nullptr;
    size_t len = 0;
    ASSERT_TRUE(ql_bencDictFindRaw(progress, "bitfield", &bits, &len));
    ASSERT_EQ(len, 1u);
    EXPECT_EQ(bits[0], 0xf0) << "four blocks held";

    ql_benc* limits = nullptr;
    ASSERT_TRUE(ql_bencDictFindDict(&file.v, "speed-limit", &limits));
    for (const char* key : {"down-speed", "down-mode", "up-speed", "up-mode"})
        EXPECT_TRUE(ql_bencDictFindInt(limits, key, &n)) << key;
}

TEST_F(ResumeTest, StartingAgainLeavesAFileThatSaysTheSameAlone) {
    writeThreeContent();
    ql_torrent* first = addThree();
    waitVerified(first);
    const std::string name = ql_torrentResumeFileName(first);
    restart();
    struct stat before {};
    ASSERT_EQ(stat(name.c_str(), &before), 0);

    ql_torrent* tor = addThree();
    waitVerified(tor);
    EXPECT_EQ(ql_torrentStat(tor)->status, QL_STATUS_SEED);
    struct stat after {};
    ASSERT_EQ(stat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the start's save found nothing to change";
}

TEST_F(ResumeTest, FileWithUncheckedPiecesStoresNoTime) {
    writeThreeContent();
    ql_torrent* tor = addThree(true);
    ql_sessionLock(session);
    ql_torrentSetPieceChecked(tor, 0);
    ql_torrentSetPieceChecked(tor, 1);
    ql_torrentSetPieceChecked(tor, 3);
    ql_torrentSaveResume(tor);
    ql_sessionUnlock(session);

    Tree file;
    ASSERT_TRUE(readResume(tor, &file.v));
    ql_benc* progress = nullptr;
    ASSERT_TRUE(ql_bencDictFindDict(&file.v, "progress", &progress));
    EXPECT_EQ(intList(progress, "mtimes"),
              (std::vector<int64_t>{mtimeOf(contentPath(0)), mtimeOf(contentPath(1)), -1,
                                    mtimeOf(contentPath(3))}));
}

TEST_F(ResumeTest, ForceOptionsWinFallbackOptionsYield) {
    struct Case {
        const char* what;
        std::function<void(ql_ctor*)> options;
        std::string folder;
        bool running;
        uint16_t peers;
    };
    const std::vector<Case> cases = {
        {"fallback options only", [](ql_ctor*) {}, "/stored/folder", false, 7},
        {"force options",
         [](ql_ctor* ctor) {
             ql_ctorSetDownloadDir(ctor, QL_FORCE, "/forced/folder");
             ql_ctorSetPaused(ctor, QL_FORCE, false);
             ql_ctorSetPeerLimit(ctor, QL_FORCE, 9);
         },
         "/forced/folder", true, 9},
        {"fallback paused and forced folder only",
         [](ql_ctor* ctor) {
             ql_ctorSetPaused(ctor, QL_FALLBACK, false);
             ql_ctorSetDownloadDir(ctor, QL_FORCE, "/forced/folder");
         },
         "/forced/folder", false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storeResume([](ql_benc* d) {
            ql_bencDictAddStr(d, "destination", "/stored/folder");
            ql_bencDictAddInt(d, "paused", 1);
            ql_bencDictAddInt(d, "max-peers", 7);
            ql_bencDictAddDict(d, "progress", 0);
        });
        ql_torrent* tor = addWith(c.options);
        ASSERT_NE(tor, nullptr);
        EXPECT_EQ(tor->downloadDir, c.folder);
        EXPECT_EQ(isRunning(tor), c.running);
        EXPECT_EQ(tor->maxConnectedPeers, c.peers);
        ql_torrentRemove(tor);
        drainEventThread();
    }
}

TEST_F(ResumeTest, WithoutResumeFileTheFallbackOptionsStand) {
    ql_torrent* tor = addWith([](ql_ctor*) {});
    ASSERT_NE(tor, nullptr);
    EXPECT_EQ(tor->downloadDir, downloadDir());
    EXPECT_TRUE(isRunning(tor));
    EXPECT_EQ(tor->maxConnectedPeers, 50);
}

TEST_F(ResumeTest, StartingAgainRereadsProgressAndFolder) {
    storeResume([](ql_benc* d) { ql_bencDictAddStr(d, "destination", "/stored/folder"); });
    ql_torrent* tor = addWith([](ql_ctor* ctor) {
        ql_ctorSetDownloadDir(ctor, QL_FORCE, "/forced/folder");
        ql_ctorSetPaused(ctor, QL_FORCE, true);
    });
    EXPECT_EQ(tor->downloadDir, "/forced/folder");
    ql_torrentStart(tor, true);
    EXPECT_EQ(tor->downloadDir, "/stored/folder");
}

TEST_F(ResumeTest, DndListOfTheWrongLengthLeavesEveryFileWanted) {
    storeResume([](ql_benc* d) {
        ql_benc* dnd = ql_bencDictAddList(d, "dnd", 2);
        ql_bencListAddInt(dnd, 1);
        ql_bencListAddInt(dnd, 1);
    });
    ql_torrent* tor = addThree(true);
    const auto messages = ql_getQueuedMessages();
    EXPECT_TRUE(logged(messages, "Couldn't load DND flags.  dnd list (")) << "the line names the list";
    EXPECT_TRUE(logged(messages, ") has 2 children; torrent has 4 files"));
    for (const ql_file& file : tor->info.files)
        EXPECT_FALSE(file.dnd) << file.name;
}

TEST_F(ResumeTest, DndListOfTheRightLengthSkipsItsFiles) {
    storeResume([](ql_benc* d) {
        ql_benc* dnd = ql_bencDictAddList(d, "dnd", 4);
        for (int flag : {1, 0, 0, 1})
            ql_bencListAddInt(dnd, flag);
    });
    ql_torrent* tor = addThree(true);
    EXPECT_TRUE(logged(ql_getQueuedMessages(), "Resume file found 2 files listed as dnd"));
    EXPECT_EQ(std::vector<bool>({tor->info.files[0].dnd, tor->info.files[1].dnd, tor->info.files[2].dnd,
                                 tor->info.files[3].dnd}),
              (std::vector<bool>{true, false, false, true}));
    EXPECT_TRUE(tor->info.pieces[0].dnd);
    EXPECT_FALSE(tor->info.pieces[3].dnd) << "shared with the wanted c.bin";
}

TEST_F(ResumeTest, ValuesThatDoNotFitAreIgnored) {
    writeThreeContent();
    storeResume([this](ql_benc* d) {
        ql_benc* priorities = ql_bencDictAddList(d, "priority", 4);
        for (int p : {5, -1, 1, -7})
            ql_bencListAddInt(priorities, p);
        ql_bencDictAddInt(d, "max-peers", 70000);
        ql_bencDictAddInt(d, "downloaded", -5);
        ql_bencDictAddStr(d, "uploaded", "12");
        ql_bencDictAddInt(d, "corrupt", 99);
        ql_benc* limits = ql_bencDictAddDict(d, "speed-limit", 4);
        ql_bencDictAddInt(limits, "down-speed", 100);
        ql_bencDictAddInt(limits, "down-mode", 9);
        ql_bencDictAddInt(limits, "up-speed", -5);
        ql_bencDictAddInt(limits, "up-mode", QL_SPEEDLIMIT_SINGLE);
        // Times that match, but a bit set of two bytes where the torrent has four blocks.
        ql_benc* progress = ql_bencDictAddDict(d, "progress", 2);
        ql_benc* mtimes = ql_bencDictAddList(progress, "mtimes", 4);
        for (int i = 0; i < 4; ++i)
            ql_bencListAddInt(mtimes, mtimeOf(contentPath(i)));
        ql_bencInitStr(ql_bencDictAdd(progress, "bitfield"), "\xf0\x00", 2);
    });
    ql_torrent* tor = addThree(true);
    const auto& files = tor->info.files;
    EXPECT_EQ(std::vector<int>({files[0].priority, files[1].priority, files[2].priority, files[3].priority}),
              (std::vector<int>{QL_PRI_NORMAL, QL_PRI_LOW, QL_PRI_HIGH, QL_PRI_NORMAL}));
    EXPECT_EQ(tor->maxConnectedPeers, 50) << "the fallback, not 70000 cut to 16 bits";
    EXPECT_EQ(tor->downloadedPrev, 0u);
    EXPECT_EQ(tor->uploadedPrev, 0u);
    EXPECT_EQ(tor->corruptPrev, 99u);
    EXPECT_EQ(tor->downloadLimit, 100);
    EXPECT_EQ(tor->downloadLimitMode, QL_SPEEDLIMIT_GLOBAL);
    EXPECT_EQ(tor->uploadLimit, 0);
    EXPECT_EQ(tor->uploadLimitMode, QL_SPEEDLIMIT_SINGLE);
    EXPECT_TRUE(logged(ql_getQueuedMessages(), "Torrent needs to be verified - error loading bitfield"));
    EXPECT_EQ(uncheckedPieces(tor), 4u);
    EXPECT_EQ(heldPieces(tor), (std::vector<bool>{false, false, false, false}));
}

TEST_F(ResumeTest, MalformedFileIsIgnored) {
    for (const std::string content : {"d10:downloadedi5e", "i5e", "d10:downloadedi5ee trailing"}) {
        SCOPED_TRACE(content);
        const std::string name = threeResumeFile();
        std::ofstream(name, std::ios::binary) << content;
        ql_getQueuedMessages();
        ql_torrent* tor = addThree(true);
        EXPECT_EQ(tor->downloadedPrev, 0u);
        EXPECT_TRUE(logged(ql_getQueuedMessages(), "; trying old format."));
        ql_torrentRemove(tor);
        drainEventThread();
    }
}

TEST_F(ResumeTest, ChangedTimesUntrustOnlyTheirPieces) {
    writeThreeContent();
    waitVerified(addThree());
    restart();

    struct stat sb;
    ASSERT_EQ(stat(contentPath(3).c_str(), &sb), 0);
    const timespec times[2] = {{sb.st_mtime + 50, 0}, {sb.st_mtime + 50, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, contentPath(3).c_str(), times, 0), 0);
    ql_torrent* tor = addThree(true);
    EXPECT_TRUE(logged(ql_getQueuedMessages(), "File #3 needs to be verified - times "));
    ql_sessionLock(session);
    EXPECT_TRUE(ql_bitfieldHas(tor->checkedPieces, 0));
    EXPECT_TRUE(ql_bitfieldHas(tor->checkedPieces, 2));
    EXPECT_FALSE(ql_bitfieldHas(tor->checkedPieces, 3)) << "d.bin's piece, shared with c.bin";
    ql_sessionUnlock(session);
    EXPECT_EQ(heldPieces(tor), (std::vector<bool>{true, true, true, true})) << "held until hashed";
}

TEST_F(ResumeTest, LegacyFileIsMigratedOnce) {
    ql_torrent* probe = addThree(true);
    const std::string legacy = ql_fastResumeFileName(probe, true);
    ql_torrentRemove(probe);
    drainEventThread();
    {
        // Version 1, then "downloaded" (code 2) of 1234 bytes.
        std::string bytes("\x01\x00\x00\x00", 4);
        bytes += std::string("\x02\x08\x00\x00\x00", 5) + std::string("\xd2\x04\x00\x00\x00\x00\x00\x00", 8);
        std::ofstream(legacy, std::ios::binary) << bytes;
    }
    ql_getQueuedMessages();
    ql_torrent* tor = addThree(true);
    EXPECT_EQ(tor->downloadedPrev, 1234u);
    EXPECT_TRUE(logged(ql_getQueuedMessages(), "Migrated resume file to \""));
    EXPECT_FALSE(std::filesystem::exists(legacy));
    Tree file;
    ASSERT_TRUE(readResume(tor, &file.v));
    int64_t n = 0;
    EXPECT_TRUE(ql_bencDictFindInt(&file.v, "downloaded", &n));
    EXPECT_EQ(n, 1234);
    EXPECT_TRUE(ql_bencDictFindInt(&file.v, "max-peers", &n));
    EXPECT_EQ(n, 50) << "written once the fallback options were in";
}

TEST_F(ResumeTest, RemovingDeletesBothFiles) {
    ql_torrent* tor = addThree(true);
    const std::string resume = ql_torrentResumeFileName(tor);
    const std::string legacy = ql_fastResumeFileName(tor, true);
    ql_sessionLock(session);
    ql_torrentSaveResume(tor);
    ql_sessionUnlock(session);
    ql_saverFlush(session->saver);
    std::ofstream(legacy) << "x";
    ASSERT_TRUE(std::filesystem::exists(resume));
    ql_torrentRemove(tor);
    drainEventThread();
    EXPECT_FALSE(std::filesystem::exists(resume));
    EXPECT_FALSE(std::filesystem::exists(legacy));
}

}  // namespace
