#include "support/torrent-maker.h"

#include <filesystem>
#include <random>

#include "libquenlit/bencode.h"
#include "libquenlit/crypto.h"
#include "libquenlit/ctor.h"
#include "libquenlit/magnet.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"

namespace quenlit_test {

std::string testData(uint64_t length, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(length, '\0');
    for (char& c : data)
        c = char(random());
    return data;
}

std::string makeMetainfo(const std::string& name, uint32_t pieceSize, const std::vector<TestFile>& files,
                         const std::string& data) {
    std::string pieces;
    for (size_t offset = 0; offset < data.size(); offset += pieceSize) {
        const size_t n = std::min<size_t>(pieceSize, data.size() - offset);
        uint8_t digest[QL_SHA1_DIGEST_LEN];
        ql_sha1(digest, {{reinterpret_cast<const uint8_t*>(data.data()) + offset, n}});
        pieces.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }

    ql_benc top;
    ql_bencInitDict(&top, 2);
    ql_bencDictAddStr(&top, "announce", "http://127.0.0.1:6969/announce");
    ql_benc* info = ql_bencDictAddDict(&top, "info", 5);
    if (files.size() == 1 && files[0].path.empty()) {
        ql_bencDictAddInt(info, "length", int64_t(files[0].length));
    } else {
        ql_benc* list = ql_bencDictAddList(info, "files", int(files.size()));
        for (const TestFile& file : files) {
            ql_benc* entry = ql_bencListAddDict(list, 2);
            ql_bencDictAddInt(entry, "length", int64_t(file.length));
            ql_benc* path = ql_bencDictAddList(entry, "path", 1);
            ql_bencListAddStr(path, file.path.c_str());
        }
    }
    ql_bencDictAddStr(info, "name", name.c_str());
    ql_bencDictAddInt(info, "piece length", pieceSize);
    ql_bencInitStr(ql_bencDictAdd(info, "pieces"), pieces.data(), int(pieces.size()));
    std::string bytes = ql_bencSave(&top);
    ql_bencFree(&top);
    return bytes;
}

std::string infoDictOf(const std::string& metainfo) {
    ql_benc top;
    std::string info;
    if (ql_bencLoad(metainfo.data(), metainfo.size(), &top, nullptr) == 0)
        if (const ql_benc* dict = ql_bencDictFind(&top, "info")) info = ql_bencSave(dict);
    ql_bencFree(&top);
    return info;
}

std::string sha1Hex(const std::string& bytes) {
    uint8_t digest[QL_SHA1_DIGEST_LEN];
    ql_sha1(digest, {{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}});
    char hex[41];
    ql_sha1ToHex(hex, digest);
    return hex;
}

std::string hashStringOf(const std::string& metainfo) {
    return sha1Hex(infoDictOf(metainfo));
}

ql_sessionSettings SessionTest::settings() const {
    ql_sessionSettings settings = testSessionSettings(configDir());
    settings.downloadDir = downloadDir();
    return settings;
}

void SessionTest::SetUp() {
    std::filesystem::create_directories(downloadDir());
    session = ql_sessionInit(settings());
    ASSERT_NE(session, nullptr);
}

void SessionTest::TearDown() {
    if (session != nullptr) ql_sessionClose(session);
}

ql_torrent* SessionTest::addTorrent(const std::string& metainfo, bool paused, int* error, bool save) {
    ql_ctor* ctor = ql_ctorNew(downloadDir().c_str());
    ql_ctorSetSave(ctor, save);
    ql_ctorSetPaused(ctor, QL_FORCE, paused);
    EXPECT_EQ(ql_ctorSetMetainfo(ctor, metainfo.data(), metainfo.size()), 0);
    ql_torrent* tor = ql_torrentNew(session, ctor, error);
    ql_ctorFree(ctor);
    return tor;
}

ql_torrent* SessionTest::addMagnet(const std::string& link, bool paused, int* error, bool save) {
    ql_magnet magnet;
    EXPECT_EQ(ql_magnetParse(link.c_str(), &magnet), nullptr) << link;
    ql_ctor* ctor = ql_ctorNew(downloadDir().c_str());
    ql_ctorSetSave(ctor, save);
    ql_ctorSetPaused(ctor, QL_FORCE, paused);
    ql_torrent* tor = ql_torrentNewMagnet(session, ctor, &magnet, error);
    ql_ctorFree(ctor);
    return tor;
}

}  // namespace quenlit_test
