#include "libquenlit/saver.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/utils.h"
#include "support/tempdir.h"

using namespace quenlit_test;

namespace {

struct SaverFree {
    void operator()(ql_saver* saver) const { ql_saverFree(saver); }
};
using SaverPtr = std::unique_ptr<ql_saver, SaverFree>;

// The file's bytes, or "<none>" when it cannot be read.
std::string contentsOf(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!ql_loadFile(path.c_str(), bytes)) return "<none>";
    return std::string(bytes.begin(), bytes.end());
}

// What the saver says the file will hold, or "<none>" for no file.
std::string loaded(ql_saver* saver, const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!ql_saverLoad(saver, path.c_str(), bytes)) return "<none>";
    return std::string(bytes.begin(), bytes.end());
}

size_t filesIn(const std::filesystem::path& folder) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        count += entry.is_regular_file();
    return count;
}

class SaverTest : public TempDirTest {
  protected:
    void SetUp() override { ASSERT_NE(saver, nullptr); }
    std::string path(const std::string& name) const { return dir.str() + "/" + name; }
    SaverPtr saver{ql_saverNew()};
};

TEST_F(SaverTest, ManyFilesAreAllOnDiskAfterAFlush) {
    // More than one batch, each of many files (one flush of the file system for each batch).
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 300; ++i)
            ql_saverPut(saver.get(), path("t" + std::to_string(i) + ".resume"),
                        "d5:roundi" + std::to_string(round) + "e1:ii" + std::to_string(i) + "ee");
        ql_saverFlush(saver.get());
        for (int i = 0; i < 300; i += 37)
            EXPECT_EQ(contentsOf(path("t" + std::to_string(i) + ".resume")),
                      "d5:roundi" + std::to_string(round) + "e1:ii" + std::to_string(i) + "ee");
    }
    EXPECT_EQ(filesIn(dir.path()), 300u) << "no temporary file is left behind";
}

TEST_F(SaverTest, TheLatestChangeOfAFileWinsAndIsWhatALoadSees) {
    const std::string a = path("a.resume");
    const std::string b = path("b.resume");
    dir.write("b.resume", "old");
    struct Step {
        const std::string* file;
        const char* text;  // null: remove
        const char* seen;  // what a load then reads
    };
    const Step steps[] = {
        {&a, "one", "one"},      {&a, "two", "two"}, {&a, nullptr, "<none>"}, {&a, "three", "three"},
        {&b, nullptr, "<none>"}, {&b, "new", "new"}, {&b, nullptr, "<none>"},
    };
    for (const Step& step : steps) {
        if (step.text != nullptr)
            ql_saverPut(saver.get(), *step.file, step.text);
        else
            ql_saverRemove(saver.get(), *step.file);
        EXPECT_EQ(loaded(saver.get(), *step.file), step.seen) << *step.file << " after " << step.seen;
    }
    ql_saverFlush(saver.get());
    EXPECT_EQ(contentsOf(a), "three");
    EXPECT_FALSE(std::filesystem::exists(b));
    EXPECT_EQ(loaded(saver.get(), a), "three");
    std::vector<uint8_t> bytes;
    errno = 0;
    EXPECT_FALSE(ql_saverLoad(saver.get(), b.c_str(), bytes));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SaverTest, AFileThatHoldsTheTextAlreadyIsLeftAlone) {
    const std::string same = dir.write("same.resume", "d1:xi1ee");
    const std::string other = dir.write("other.resume", "d1:xi1ee");
    struct stat before {};
    ASSERT_EQ(stat(same.c_str(), &before), 0);
    ql_saverPut(saver.get(), same, "d1:xi1ee");
    ql_saverPut(saver.get(), other, "d1:xi2ee");  // the same length, other bytes
    ql_saverFlush(saver.get());
    struct stat after {};
    ASSERT_EQ(stat(same.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not replaced by a new file";
    EXPECT_EQ(contentsOf(other), "d1:xi2ee");
}

TEST_F(SaverTest, AFailedFileIsLoggedAndTheOthersOfItsBatchAreWritten) {
    const std::string missing = dir.str() + "/missing/a.resume";
    ql_setMessageLevel(QL_MSG_ERR);
    ql_setMessageQueuing(true);
    ql_getQueuedMessages();
    ql_saverPut(saver.get(), missing, "d1:xi1ee");
    ql_saverPut(saver.get(), path("b.resume"), "d1:xi2ee");
    ql_saverPut(saver.get(), path("c.resume"), "d1:xi3ee");
    ql_saverFlush(saver.get());
    const std::vector<ql_msgEntry> messages = ql_getQueuedMessages();
    ql_setMessageQueuing(false);
    ql_setMessageLevel(0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Couldn't open \"" + missing + "\": " + ql_strerror(ENOENT));
    EXPECT_EQ(contentsOf(path("b.resume")), "d1:xi2ee");
    EXPECT_EQ(contentsOf(path("c.resume")), "d1:xi3ee");
    EXPECT_EQ(loaded(saver.get(), missing), "<none>") << "the failed text is not kept";
}

TEST(SaverEnd, FreeWritesWhatIsPending) {
    TempDir dir;
    ql_saver* saver = ql_saverNew();
    ASSERT_NE(saver, nullptr);
    for (int i = 0; i < 50; ++i)
        ql_saverPut(saver, dir.str() + "/f" + std::to_string(i), "text " + std::to_string(i));
    ql_saverRemove(saver, dir.write("gone", "x"));
    ql_saverFree(saver);
    EXPECT_EQ(contentsOf(dir.str() + "/f49"), "text 49");
    EXPECT_EQ(filesIn(dir.path()), 50u);
}

TEST(SaverEnd, WithoutASaverEverythingHappensAtOnce) {
    TempDir dir;
    const std::string file = dir.str() + "/a.resume";
    ql_saverPut(nullptr, file, "d1:xi1ee");
    EXPECT_EQ(contentsOf(file), "d1:xi1ee");
    EXPECT_EQ(loaded(nullptr, file), "d1:xi1ee");
    ql_saverFlush(nullptr);
    ql_saverRemove(nullptr, file);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
