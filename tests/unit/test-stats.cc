#include "libquenlit/stats.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/json.h"
#include "libquenlit/session.h"
#include "libquenlit/utils.h"
#include "support/event-session.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using quenlit_test::TempDirTest;

namespace {

// One run of a session that sent `up` and received `down` bytes and created `files` files.
void runSession(const std::string& configDir, uint64_t up, uint64_t down, int files) {
    ql_session* session = ql_sessionInit(quenlit_test::testSessionSettings(configDir));
    ASSERT_NE(session, nullptr);
    ql_sessionLock(session);
    ql_statsAddUploaded(session, up);
    ql_statsAddDownloaded(session, down);
    for (int i = 0; i < files; ++i)
        ql_statsFileCreated(session);
    ql_sessionUnlock(session);
    ql_sessionClose(session);
}

// The integers of the saved "stats.json", by key.
std::map<std::string, int64_t> savedStats(const fs::path& configDir) {
    std::map<std::string, int64_t> values;
    std::vector<uint8_t> text;
    if (!ql_loadFile((configDir / "stats.json").c_str(), text)) return values;
    ql_benc top{};
    EXPECT_EQ(ql_jsonParse(text.data(), int(text.size()), &top), 0);
    for (const char* key :
         {"downloaded-bytes", "files-added", "seconds-active", "session-count", "uploaded-bytes"}) {
        int64_t n;
        if (ql_bencDictFindInt(&top, key, &n)) values[key] = n;
    }
    ql_bencFree(&top);
    return values;
}

}  // namespace

class Stats : public TempDirTest {};

TEST_F(Stats, FirstCloseWritesThisRun) {
    runSession(dir.str(), 300, 1000, 2);
    auto saved = savedStats(dir.path());
    ASSERT_EQ(saved.size(), 5u);
    EXPECT_EQ(saved["session-count"], 1);
    EXPECT_EQ(saved["uploaded-bytes"], 300);
    EXPECT_EQ(saved["downloaded-bytes"], 1000);
    EXPECT_EQ(saved["files-added"], 2);
    EXPECT_GE(saved["seconds-active"], 0);
}

TEST_F(Stats, TotalsAccumulateAcrossRuns) {
    runSession(dir.str(), 300, 1000, 2);
    runSession(dir.str(), 5, 7, 1);
    auto saved = savedStats(dir.path());
    EXPECT_EQ(saved["session-count"], 2);
    EXPECT_EQ(saved["uploaded-bytes"], 305);
    EXPECT_EQ(saved["downloaded-bytes"], 1007);
    EXPECT_EQ(saved["files-added"], 3);
}

TEST_F(Stats, OldBencodedFileIsReadWithoutStatsJson) {
    dir.write("stats.benc",
              "d16:downloaded-bytesi100e11:files-addedi4e14:seconds-activei60e"
              "13:session-counti3e14:uploaded-bytesi50ee");
    runSession(dir.str(), 1, 2, 0);
    auto saved = savedStats(dir.path());
    EXPECT_EQ(saved["session-count"], 4);
    EXPECT_EQ(saved["uploaded-bytes"], 51);
    EXPECT_EQ(saved["downloaded-bytes"], 102);
    EXPECT_EQ(saved["files-added"], 4);
    EXPECT_GE(saved["seconds-active"], 60);
    EXPECT_TRUE(fs::exists(dir.path() / "stats.benc"));
}

TEST_F(Stats, OldBencodedFileIsIgnoredBesideValidStatsJson) {
    dir.write("stats.json", "{\"session-count\": 7, \"uploaded-bytes\": 10}");
    dir.write("stats.benc", "d13:session-counti100e14:uploaded-bytesi9999ee");
    runSession(dir.str(), 0, 0, 0);
    auto saved = savedStats(dir.path());
    EXPECT_EQ(saved["session-count"], 8);
    EXPECT_EQ(saved["uploaded-bytes"], 10);
}

TEST_F(Stats, OldBencodedFileStandsInForUnparsableStatsJson) {
    dir.write("stats.json", "not json at all");
    dir.write("stats.benc", "d13:session-counti3ee");
    runSession(dir.str(), 0, 0, 0);
    EXPECT_EQ(savedStats(dir.path())["session-count"], 4);
}

TEST_F(Stats, UnreadableFilesCountAsEmpty) {
    dir.write("stats.json", "\x01\x02");
    dir.write("stats.benc", "d13:session-count");
    runSession(dir.str(), 0, 0, 0);
    EXPECT_EQ(savedStats(dir.path())["session-count"], 1);
}

TEST_F(Stats, KeysThatAreNotIntegersCountAsZero) {
    dir.write("stats.json", "{\"session-count\": \"5\", \"uploaded-bytes\": 10}");
    runSession(dir.str(), 0, 0, 0);
    auto saved = savedStats(dir.path());
    EXPECT_EQ(saved["session-count"], 1);
    EXPECT_EQ(saved["uploaded-bytes"], 10);
}

TEST_F(Stats, RatioOfTheCurrentRun) {
    dir.write("stats.json", "{\"uploaded-bytes\": 30, \"downloaded-bytes\": 10}");
    ql_session* session = ql_sessionInit(quenlit_test::testSessionSettings(dir.str()));
    ASSERT_NE(session, nullptr);
    ql_sessionStats run, total;

    ql_sessionGetStats(session, &run);
    EXPECT_EQ(run.ratio, float(QL_RATIO_NA));
    EXPECT_EQ(run.sessionCount, 1u);

    ql_sessionLock(session);
    ql_statsAddUploaded(session, 100);
    ql_sessionUnlock(session);
    ql_sessionGetStats(session, &run);
    EXPECT_EQ(run.ratio, float(QL_RATIO_INF));
    ql_sessionGetCumulativeStats(session, &total);
    EXPECT_EQ(total.uploadedBytes, 130u);
    EXPECT_EQ(total.downloadedBytes, 10u);
    EXPECT_FLOAT_EQ(total.ratio, 13.0f);

    ql_sessionLock(session);
    ql_statsAddDownloaded(session, 50);
    ql_sessionUnlock(session);
    ql_sessionGetStats(session, &run);
    EXPECT_FLOAT_EQ(run.ratio, 2.0f);
    ql_sessionClose(session);
}
