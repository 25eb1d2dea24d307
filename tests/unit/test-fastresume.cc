#include "libquenlit/fastresume.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/completion.h"
#include "libquenlit/resume.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "support/local-data.h"

using namespace quenlit_test;

namespace {

std::string le(uint64_t n, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += char((n >> (8 * i)) & 0xff);
    return out;
}

// A legacy file built byte by byte: a version, then records of code, length and data.
struct Legacy {
    std::string bytes;
    explicit Legacy(uint32_t version = 1) : bytes(le(version, 4)) {}
    Legacy& record(uint8_t code, const std::string& data) {
        bytes += char(code) + le(data.size(), 4) + data;
        return *this;
    }
};

class FastResumeTest : public LocalDataTest {
  protected:
    void SetUp() override {
        LocalDataTest::SetUp();
        ql_setMessageLevel(QL_MSG_DBG);
        ql_setMessageQueuing(true);
    }

    // Writes `legacy` under the torrent's legacy file name (the one with the session's tag,
    // or the bare hash string) and loads it.
    uint64_t load(ql_torrent* tor, const Legacy& legacy, bool withTag = true) {
        std::ofstream(ql_fastResumeFileName(tor, withTag), std::ios::binary) << legacy.bytes;
        ql_getQueuedMessages();
        ql_sessionLock(session);
        const uint64_t loaded = ql_fastResumeLoad(tor, QL_RESUME_ALL);
        ql_sessionUnlock(session);
        return loaded;
    }

    // A torrent of three files that share one piece.
    ql_torrent* addTrio() {
        const std::vector<TestFile> files = {{"x", 1000}, {"y", 1000}, {"z", 1000}};
        return addTorrent(makeMetainfo("trio", 16384, files, testData(3000, 7)), true);
    }
};

TEST_F(FastResumeTest, FileNamesCarryTheSessionTag) {
    ql_torrent* tor = addThree(true);
    const std::string folder = ql_getResumeDir(session);
    EXPECT_EQ(ql_fastResumeFileName(tor, true), folder + "/" + tor->info.hashString + "-test");
    EXPECT_EQ(ql_fastResumeFileName(tor, false), folder + "/" + tor->info.hashString);

    EXPECT_EQ(load(tor, Legacy().record(2, le(77, 8)), false), QL_RESUME_DOWNLOADED) << "the second name";
    EXPECT_EQ(tor->downloadedPrev, 77u);
    ql_lockGuard guard(session->lock);
    ql_fastResumeRemove(tor);
    EXPECT_TRUE(std::filesystem::exists(ql_fastResumeFileName(tor, false)))
        << "only the first name is deleted";
    load(tor, Legacy().record(2, le(1, 8)), true);
    ql_fastResumeRemove(tor);
    EXPECT_FALSE(std::filesystem::exists(ql_fastResumeFileName(tor, true)));
}

TEST_F(FastResumeTest, MissingFileOrVersionTwoLoadsNothing) {
    ql_torrent* tor = addThree(true);
    ql_getQueuedMessages();
    ql_sessionLock(session);
    EXPECT_EQ(ql_fastResumeLoad(tor, QL_RESUME_ALL), 0u);
    ql_sessionUnlock(session);
    EXPECT_FALSE(logged(ql_getQueuedMessages(), "Couldn't read resume file"))
        << "a torrent that never ran has none, and nothing went wrong";

    EXPECT_EQ(load(tor, Legacy(2).record(2, le(5, 8))), 0u);
    EXPECT_TRUE(logged(ql_getQueuedMessages(), "Couldn't read resume file"));
    EXPECT_EQ(tor->downloadedPrev, 0u);
}

TEST_F(FastResumeTest, UnknownCodeIsSkippedAndTheWalkGoesOn) {
    ql_torrent* tor = addThree(true);
    const uint64_t loaded = load(tor, Legacy().record(7, "abc").record(3, le(4321, 8)));
    EXPECT_TRUE(logged(ql_getQueuedMessages(), "Skipping unknown resume code 7"));
    EXPECT_EQ(loaded, QL_RESUME_UPLOADED);
    EXPECT_EQ(tor->uploadedPrev, 4321u);
}

TEST_F(FastResumeTest, TruncatedRecordEndsTheWalk) {
    ql_torrent* tor = addThree(true);
    Legacy legacy;
    legacy.record(2, le(10, 8));
    legacy.bytes += char(3) + le(8, 4) + "abc";
    EXPECT_EQ(load(tor, legacy), QL_RESUME_DOWNLOADED);
    EXPECT_TRUE(logged(ql_getQueuedMessages(), "Resume file seems to be corrupt.  Skipping."));
    EXPECT_EQ(tor->downloadedPrev, 10u);
    EXPECT_EQ(tor->uploadedPrev, 0u);
}

TEST_F(FastResumeTest, PriorityRecordSetsPrioritiesAndSkippedFiles) {
    ql_torrent* tor = addTrio();
    EXPECT_EQ(load(tor, Legacy().record(6, "hlntff")), QL_RESUME_FILE_PRIORITIES);
    const auto& files = tor->info.files;
    EXPECT_EQ(files[0].priority, QL_PRI_HIGH);
    EXPECT_EQ(files[1].priority, QL_PRI_LOW);
    EXPECT_EQ(files[2].priority, QL_PRI_NORMAL);
    EXPECT_TRUE(files[0].dnd);
    EXPECT_FALSE(files[1].dnd);
    EXPECT_FALSE(files[2].dnd);
    EXPECT_EQ(tor->info.pieces[0].priority, QL_PRI_HIGH) << "recomputed from the files";
    EXPECT_FALSE(tor->info.pieces[0].dnd) << "shared with wanted files";
}

TEST_F(FastResumeTest, RecordsOfTheWrongLengthAreIgnored) {
    ql_torrent* tor = addTrio();
    const uint64_t loaded = load(tor, Legacy()
                                          .record(6, "hl")
                                          .record(2, le(5, 4))
                                          .record(9, "tt")
                                          .record(14, le(3, 4))
                                          .record(8, le(1, 4)));
    EXPECT_EQ(loaded, 0u);
    EXPECT_EQ(tor->info.files[0].priority, QL_PRI_NORMAL);
    EXPECT_EQ(tor->downloadedPrev, 0u);
}

TEST_F(FastResumeTest, ScalarRecordsSetTheirFields) {
    ql_torrent* tor = addTrio();
    const std::string limits =
        le(300, 2) + char(QL_SPEEDLIMIT_SINGLE) + le(20, 2) + char(QL_SPEEDLIMIT_UNLIMITED);
    const uint64_t loaded = load(tor, Legacy()
                                          .record(2, le(1000, 8))
                                          .record(10, le(30, 8))
                                          .record(8, limits)
                                          .record(9, "t")
                                          .record(12, "/legacy/folder")
                                          .record(14, le(33, 2)));
    EXPECT_EQ(loaded, QL_RESUME_DOWNLOADED | QL_RESUME_CORRUPT | QL_RESUME_SPEEDLIMIT | QL_RESUME_RUN |
                          QL_RESUME_DOWNLOAD_DIR | QL_RESUME_MAX_PEERS);
    EXPECT_EQ(tor->downloadedPrev, 1000u);
    EXPECT_EQ(tor->corruptPrev, 30u);
    EXPECT_EQ(tor->downloadLimit, 300);
    EXPECT_EQ(tor->downloadLimitMode, QL_SPEEDLIMIT_SINGLE);
    EXPECT_EQ(tor->uploadLimit, 20);
    EXPECT_EQ(tor->uploadLimitMode, QL_SPEEDLIMIT_UNLIMITED);
    EXPECT_TRUE(tor->isRunning);
    EXPECT_EQ(tor->downloadDir, "/legacy/folder");
    EXPECT_EQ(tor->maxConnectedPeers, 33);

    // A folder with a zero byte in it, an unknown speed mode and a run byte other than 't'.
    const std::string badLimits = le(1, 2) + char(7) + le(1, 2) + char(0);
    EXPECT_EQ(load(tor, Legacy().record(12, std::string("/x\0y", 4)).record(8, badLimits).record(9, "f")),
              QL_RESUME_RUN);
    EXPECT_EQ(tor->downloadDir, "/legacy/folder");
    EXPECT_EQ(tor->downloadLimit, 300);
    EXPECT_FALSE(tor->isRunning);
}

TEST_F(FastResumeTest, ProgressOfTheWrongLengthTrustsNothing) {
    writeThreeContent();
    ql_torrent* tor = addThree(true);
    ql_sessionLock(session);
    for (uint32_t piece = 0; piece < 4; ++piece) {
        ql_torrentSetHasPiece(tor, piece, true);
        ql_torrentSetPieceChecked(tor, piece);
    }
    ql_sessionUnlock(session);

    std::string progress;
    for (int i = 0; i < 4; ++i)
        progress += le(uint64_t(mtimeOf(contentPath(i))), 8);
    progress += std::string("\xf0\x00", 2);  // one byte too many for four blocks
    EXPECT_EQ(load(tor, Legacy().record(5, progress)), 0u);
    EXPECT_EQ(uncheckedPieces(tor), 4u);
    EXPECT_EQ(heldPieces(tor), (std::vector<bool>{false, false, false, false}));
}

TEST_F(FastResumeTest, ProgressTrustsThePiecesOfUnchangedFilesOnly) {
    writeThreeContent();
    ql_torrent* tor = addThree(true);
    std::string progress;
    for (int i = 0; i < 4; ++i)
        progress += le(uint64_t(mtimeOf(contentPath(i))) + (i == 3 ? 1 : 0), 8);
    progress += "\xf0";
    EXPECT_EQ(load(tor, Legacy().record(5, progress)), QL_RESUME_PROGRESS);
    EXPECT_TRUE(logged(ql_getQueuedMessages(), "Torrent needs to be verified"));
    EXPECT_EQ(uncheckedPieces(tor), 1u);
    EXPECT_EQ(heldPieces(tor), (std::vector<bool>{true, true, true, false}))
        << "d.bin changed: its piece, shared with c.bin, is dropped";
}

}  // namespace
