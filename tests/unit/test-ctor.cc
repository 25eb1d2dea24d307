#include "libquenlit/ctor.h"

#include <cerrno>
#include <memory>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/metainfo.h"
#include "support/tempdir.h"

using quenlit_test::TempDirTest;

namespace {

struct CtorDeleter {
    void operator()(ql_ctor* ctor) const { ql_ctorFree(ctor); }
};
using CtorPtr = std::unique_ptr<ql_ctor, CtorDeleter>;

const std::string PIECES = "20:" + std::string(20, 'h');
const std::string ANNOUNCE = "8:announce30:http://127.0.0.1:6969/announce";

// A valid single-file metainfo whose info dictionary holds `nameEntry` (may be empty).
std::string metainfo(const std::string& nameEntry) {
    return "d" + ANNOUNCE + "4:infod6:lengthi10e" + nameEntry + "12:piece lengthi16e6:pieces" + PIECES + "ee";
}

TEST(Ctor, NewConstructorDefaults) {
    CtorPtr ctor(ql_ctorNew("/downloads"));
    EXPECT_TRUE(ql_ctorGetSave(ctor.get()));
    EXPECT_FALSE(ql_ctorGetMetainfo(ctor.get(), nullptr));
    EXPECT_EQ(ql_ctorGetSourceFile(ctor.get()), nullptr);

    bool paused = true;
    uint16_t peers = 0;
    const char* folder = nullptr;
    EXPECT_TRUE(ql_ctorGetPaused(ctor.get(), QL_FALLBACK, &paused));
    EXPECT_FALSE(paused);
    EXPECT_TRUE(ql_ctorGetPeerLimit(ctor.get(), QL_FALLBACK, &peers));
    EXPECT_EQ(peers, 50);
    EXPECT_TRUE(ql_ctorGetDownloadDir(ctor.get(), QL_FALLBACK, &folder));
    EXPECT_STREQ(folder, "/downloads");
    EXPECT_FALSE(ql_ctorGetPaused(ctor.get(), QL_FORCE, &paused));
    EXPECT_FALSE(ql_ctorGetPeerLimit(ctor.get(), QL_FORCE, &peers));
    EXPECT_FALSE(ql_ctorGetDownloadDir(ctor.get(), QL_FORCE, &folder));

    CtorPtr noFolder(ql_ctorNew(nullptr));
    EXPECT_FALSE(ql_ctorGetDownloadDir(noFolder.get(), QL_FALLBACK, &folder));
}

TEST(Ctor, OptionsOfEachMode) {
    CtorPtr ctor(ql_ctorNew("/downloads"));
    ql_ctorSetPaused(ctor.get(), QL_FORCE, true);
    ql_ctorSetPeerLimit(ctor.get(), QL_FORCE, 65535);
    ql_ctorSetDownloadDir(ctor.get(), QL_FORCE, "/forced");
    ql_ctorSetSave(ctor.get(), false);

    bool paused = false;
    uint16_t peers = 0;
    const char* folder = nullptr;
    EXPECT_TRUE(ql_ctorGetPaused(ctor.get(), QL_FORCE, &paused));
    EXPECT_TRUE(paused);
    EXPECT_TRUE(ql_ctorGetPeerLimit(ctor.get(), QL_FORCE, &peers));
    EXPECT_EQ(peers, 65535);
    EXPECT_TRUE(ql_ctorGetDownloadDir(ctor.get(), QL_FORCE, &folder));
    EXPECT_STREQ(folder, "/forced");
    EXPECT_FALSE(ql_ctorGetSave(ctor.get()));
    EXPECT_TRUE(ql_ctorGetDownloadDir(ctor.get(), QL_FALLBACK, &folder));
    EXPECT_STREQ(folder, "/downloads");

    ql_ctorSetDownloadDir(ctor.get(), QL_FORCE, nullptr);
    EXPECT_FALSE(ql_ctorGetDownloadDir(ctor.get(), QL_FORCE, &folder));
}

class CtorMetainfo : public TempDirTest {};

TEST_F(CtorMetainfo, FromBytes) {
    CtorPtr ctor(ql_ctorNew(nullptr));
    std::string text = metainfo("4:name1:t");
    ASSERT_EQ(ql_ctorSetMetainfo(ctor.get(), text.data(), text.size()), 0);
    const ql_benc* meta = nullptr;
    ASSERT_TRUE(ql_ctorGetMetainfo(ctor.get(), &meta));
    EXPECT_NE(ql_bencDictFind(meta, "info"), nullptr);

    EXPECT_EQ(ql_ctorSetMetainfo(ctor.get(), "di1ei2ee", 8), EILSEQ);
    EXPECT_FALSE(ql_ctorGetMetainfo(ctor.get(), &meta));
    EXPECT_EQ(ql_ctorSetMetainfo(ctor.get(), "d4:info", 7), 1);
    EXPECT_FALSE(ql_ctorGetMetainfo(ctor.get(), &meta));
}

TEST_F(CtorMetainfo, FromAMissingOrEmptyFile) {
    CtorPtr ctor(ql_ctorNew(nullptr));
    std::string good = dir.write("good.torrent", metainfo("4:name1:t"));
    ASSERT_EQ(ql_ctorSetMetainfoFromFile(ctor.get(), good.c_str()), 0);
    EXPECT_STREQ(ql_ctorGetSourceFile(ctor.get()), good.c_str());

    std::string missing = dir.str() + "/missing.torrent";
    EXPECT_EQ(ql_ctorSetMetainfoFromFile(ctor.get(), missing.c_str()), 1);
    EXPECT_FALSE(ql_ctorGetMetainfo(ctor.get(), nullptr));
    EXPECT_STREQ(ql_ctorGetSourceFile(ctor.get()), missing.c_str());

    std::string empty = dir.write("empty.torrent", "");
    EXPECT_EQ(ql_ctorSetMetainfoFromFile(ctor.get(), empty.c_str()), 1);
    EXPECT_FALSE(ql_ctorGetMetainfo(ctor.get(), nullptr));

    std::string text = metainfo("4:name1:t");
    ASSERT_EQ(ql_ctorSetMetainfo(ctor.get(), text.data(), text.size()), 0);
    EXPECT_EQ(ql_ctorGetSourceFile(ctor.get()), nullptr);
}

TEST_F(CtorMetainfo, UnnamedTorrentIsNamedAfterItsFile) {
    struct Case {
        const char* what;
        std::string nameEntry;
    } cases[] = {{"no name", ""}, {"an empty name", "4:name0:"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CtorPtr ctor(ql_ctorNew(nullptr));
        std::string file = dir.write("My Film.2024.torrent", metainfo(c.nameEntry));
        ASSERT_EQ(ql_ctorSetMetainfoFromFile(ctor.get(), file.c_str()), 0);
        const ql_benc* meta = nullptr;
        ASSERT_TRUE(ql_ctorGetMetainfo(ctor.get(), &meta));
        ql_info info;
        // The bytes read are no longer the dictionary: the hash is taken over it written anew.
        std::span<const uint8_t> infoBytes;
        EXPECT_FALSE(ql_ctorGetInfoBytes(ctor.get(), &infoBytes));
        ASSERT_EQ(ql_metainfoParse("/t", &info, meta, {}), nullptr);
        EXPECT_EQ(info.name, "My Film.2024.torrent");

        // The added name is part of the info dictionary, so it is part of the hash.
        ql_benc named{};
        std::string text = metainfo("4:name20:My Film.2024.torrent");
        ASSERT_EQ(ql_bencLoad(text.data(), text.size(), &named, nullptr), 0);
        ql_info expected;
        ASSERT_EQ(ql_metainfoParse("/t", &expected, &named, {}), nullptr);
        EXPECT_STREQ(info.hashString, expected.hashString);
        ql_bencFree(&named);
    }
}

TEST_F(CtorMetainfo, NamedTorrentKeepsItsName) {
    CtorPtr ctor(ql_ctorNew(nullptr));
    std::string file = dir.write("other.torrent", metainfo("10:name.utf-84:real"));
    ASSERT_EQ(ql_ctorSetMetainfoFromFile(ctor.get(), file.c_str()), 0);
    const ql_benc* meta = nullptr;
    ASSERT_TRUE(ql_ctorGetMetainfo(ctor.get(), &meta));
    EXPECT_EQ(ql_bencDictFind(ql_bencDictFind(meta, "info"), "name"), nullptr);
}

}  // namespace
