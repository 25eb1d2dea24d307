#include "libquenlit/block-io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libquenlit/stats.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "support/torrent-maker.h"

namespace fs = std::filesystem;
using quenlit_test::makeMetainfo;
using quenlit_test::testData;
using quenlit_test::TestFile;

namespace {

class BlockIo : public quenlit_test::SessionTest {
  protected:
    // Three files, the middle one empty: 20000 bytes, 0 bytes, 30000 bytes, pieces of 16384.
    void SetUp() override {
        SessionTest::SetUp();
        data = testData(50000, 7);
        tor = addTorrent(makeMetainfo("t", 16384, files, data), true);
        ASSERT_NE(tor, nullptr);
    }

    std::string pathOf(int file) const { return downloadDir() + "/" + tor->info.files[file].name; }

    std::string readFile(int file) const {
        std::ifstream in(pathOf(file), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Writes every piece of the torrent's data.
    void writeAll() {
        for (uint32_t piece = 0; piece < tor->info.pieces.size(); ++piece) {
            const uint32_t size = ql_torrentPieceSize(tor, piece);
            ASSERT_EQ(ql_blockWrite(tor, piece, 0, size, data.data() + uint64_t(piece) * 16384), 0);
        }
    }

    uint64_t filesCreated() const {
        ql_sessionStats stats;
        ql_sessionGetStats(session, &stats);
        return stats.filesAdded;
    }

    const std::vector<TestFile> files = {{"a", 20000}, {"empty", 0}, {"b", 30000}};
    std::string data;
    ql_torrent* tor = nullptr;
};

TEST_F(BlockIo, FindFileSkipsTheEmptyFile) {
    int file = -1;
    uint64_t offset = 0;
    ASSERT_TRUE(ql_blockFindFile(tor, 1, 20000 - 16384 - 1, &file, &offset));
    EXPECT_EQ(file, 0);
    EXPECT_EQ(offset, 19999u);
    ASSERT_TRUE(ql_blockFindFile(tor, 1, 20000 - 16384, &file, &offset));
    EXPECT_EQ(file, 2);
    EXPECT_EQ(offset, 0u);
    ASSERT_TRUE(ql_blockFindFile(tor, 3, 49999 - 3 * 16384, &file, &offset));
    EXPECT_EQ(file, 2);
    EXPECT_EQ(offset, 29999u);
    EXPECT_FALSE(ql_blockFindFile(tor, 3, 50000 - 3 * 16384, &file, &offset));
}

TEST_F(BlockIo, ABlockAcrossTwoFilesAndAnEmptyOneIsSplitAtTheBoundary) {
    // Piece 1 covers bytes 16384..32767: the end of "a", then the start of "b".
    const std::string piece = data.substr(16384, 16384);
    ASSERT_EQ(ql_blockWrite(tor, 1, 0, 16384, piece.data()), 0);

    EXPECT_EQ(fs::file_size(pathOf(0)), 20000u);  // wanted files are made at full length
    EXPECT_EQ(fs::file_size(pathOf(2)), 30000u);
    EXPECT_FALSE(fs::exists(pathOf(1)));
    EXPECT_EQ(readFile(0).substr(16384), data.substr(16384, 20000 - 16384));
    EXPECT_EQ(readFile(2).substr(0, 32768 - 20000), data.substr(20000, 32768 - 20000));
    EXPECT_EQ(filesCreated(), 2u);

    std::string back(16384, '\0');
    ASSERT_EQ(ql_blockRead(tor, 1, 0, 16384, back.data()), 0);
    EXPECT_EQ(back, piece);
}

TEST_F(BlockIo, DataWrittenReadsBackByteExact) {
    writeAll();
    EXPECT_EQ(readFile(0) + readFile(2), data);
    // Odd-sized reads at odd places, across the boundary too.
    for (auto [piece, offset, length] :
         {std::tuple{0u, 1u, 100u}, {1u, 3615u, 2u}, {1u, 3000u, 13384u}, {3u, 0u, 848u}}) {
        std::string back(length, '\0');
        ASSERT_EQ(ql_blockRead(tor, piece, offset, length, back.data()), 0);
        EXPECT_EQ(back, data.substr(piece * 16384 + offset, length)) << piece << ":" << offset;
    }
    for (uint32_t piece = 0; piece < tor->info.pieces.size(); ++piece)
        EXPECT_TRUE(ql_blockTestPiece(tor, piece)) << piece;
}

TEST_F(BlockIo, ReadingAFileNeverWrittenGivesENOENTQuietly) {
    ql_setMessageQueuing(true);
    char buf[10];
    EXPECT_EQ(ql_blockRead(tor, 0, 0, sizeof buf, buf), ENOENT);
    EXPECT_EQ(ql_blockLastError(ENOENT), "Couldn't read \"" + pathOf(0) + "\": " + ql_strerror(ENOENT));
    EXPECT_STREQ(ql_blockLastError(EIO), "") << "only for the error it failed with";
    EXPECT_FALSE(ql_blockTestPiece(tor, 0));
    ql_setMessageQueuing(false);
    EXPECT_TRUE(ql_getQueuedMessages().empty());
    EXPECT_FALSE(fs::exists(pathOf(0)));
}

TEST_F(BlockIo, RangesOutsideThePieceGiveEINVAL) {
    std::vector<char> buf(16385);
    const uint32_t lastPiece = uint32_t(tor->info.pieces.size()) - 1;
    const uint32_t lastSize = ql_torrentPieceSize(tor, lastPiece);
    EXPECT_EQ(ql_blockRead(tor, lastPiece, 0, lastSize + 1, buf.data()), EINVAL);
    EXPECT_EQ(ql_blockWrite(tor, lastPiece, 1, lastSize, buf.data()), EINVAL);
    EXPECT_EQ(ql_blockWrite(tor, 0, 0, 16385, buf.data()), EINVAL);
    EXPECT_EQ(ql_blockWrite(tor, lastPiece + 1, 0, 1, buf.data()), EINVAL);
    EXPECT_EQ(ql_blockRead(tor, 0, 0xFFFFFFFF, 2, buf.data()), EINVAL);
    EXPECT_FALSE(fs::exists(downloadDir() + "/t"));
    EXPECT_FALSE(ql_blockTestPiece(tor, lastPiece + 1));
}

TEST_F(BlockIo, ACorruptedByteFailsThePieceTest) {
    writeAll();
    {
        std::fstream out(pathOf(2), std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(32768 - 20000 + 5);
        out.put(char(data[32768 + 5] ^ 1));
    }
    EXPECT_TRUE(ql_blockTestPiece(tor, 1));
    EXPECT_FALSE(ql_blockTestPiece(tor, 2));
    EXPECT_TRUE(ql_blockTestPiece(tor, 3));
}

TEST_F(BlockIo, PiecesAreTestedThroughABufferOfAnySize) {
    writeAll();
    for (const uint32_t size : {1u, 100u, 16384u, 65536u}) {
        std::vector<uint8_t> buf(size);
        for (uint32_t piece = 0; piece < tor->info.pieces.size(); ++piece)
            EXPECT_TRUE(ql_blockTestPieceWith(tor, piece, buf.data(), size)) << size << ":" << piece;
    }
    uint8_t byte;
    EXPECT_FALSE(ql_blockTestPieceWith(tor, 0, &byte, 0));
}

TEST_F(BlockIo, AnUnwantedFileIsNotPreallocated) {
    const int second = 2;
    ql_torrentSetFilesWanted(tor, &second, 1, false);
    ASSERT_EQ(ql_blockWrite(tor, 3, 0, 10, data.data() + 3 * 16384), 0);
    EXPECT_EQ(fs::file_size(pathOf(2)), 3 * 16384 - 20000 + 10u);
    EXPECT_FALSE(fs::exists(pathOf(0)));
    EXPECT_EQ(filesCreated(), 1u);
}

TEST_F(BlockIo, AMissingDownloadFolderGivesENOENT) {
    tor->downloadDir = dir.str() + "/nowhere";
    EXPECT_EQ(ql_blockWrite(tor, 0, 0, 10, data.data()), ENOENT);
    EXPECT_EQ(ql_blockLastError(ENOENT), "Couldn't write \"" + dir.str() + "/nowhere/" +
                                             tor->info.files[0].name + "\": " + ql_strerror(ENOENT));
    EXPECT_FALSE(fs::exists(dir.str() + "/nowhere"));
}

}  // namespace
