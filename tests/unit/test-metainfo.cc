#include "libquenlit/metainfo.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/crypto.h"
#include "libquenlit/utils.h"
#include "support/tempdir.h"

using quenlit_test::TempDirTest;

namespace {

// Hand-made bencode: strings, integers, lists, and dictionaries from entries already encoded
// as key + value, kept in the order given.
std::string S(std::string_view s) {
    return std::to_string(s.size()) + ":" + std::string(s);
}
std::string I(int64_t n) {
    return "i" + std::to_string(n) + "e";
}
std::string L(const std::vector<std::string>& items) {
    std::string out = "l";
    for (const auto& item : items)
        out += item;
    return out + "e";
}
std::string KV(std::string_view key, const std::string& value) {
    return S(key) + value;
}
std::string D(const std::vector<std::string>& entries) {
    return "d" + L(entries).substr(1);
}

const std::string TRACKER = "http://127.0.0.1:6969/announce";

std::string hashes(int count) {
    return S(std::string(size_t(count) * 20, 'h'));
}

// A single-file info dictionary with one piece per 64 bytes; extra entries come first.
std::string singleInfo(int64_t length, int pieceCount, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> entries = extra;
    entries.insert(entries.end(), {KV("length", I(length)), KV("name", S("t")), KV("piece length", I(64)),
                                   KV("pieces", hashes(pieceCount))});
    return D(entries);
}

std::string multiInfo(const std::vector<std::string>& files, int pieceCount = 1) {
    return D({KV("files", L(files)), KV("name", S("t")), KV("piece length", I(64)),
              KV("pieces", hashes(pieceCount))});
}

std::string fileEntry(const std::vector<std::string>& path, int64_t length = 10) {
    return D({KV("length", I(length)), KV("path", L(path))});
}

std::string torrent(const std::string& info,
                    const std::vector<std::string>& top = {KV("announce", S(TRACKER))}) {
    std::vector<std::string> entries = top;
    entries.push_back(KV("info", info));
    return D(entries);
}

// The bytes of the info dictionary inside the metainfo `bytes`, empty when there is none.
std::span<const uint8_t> infoBytesOf(std::span<const uint8_t> bytes) {
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    if (!ql_bencFindRawValue(bytes.data(), bytes.data() + bytes.size(), "info", &begin, &end)) return {};
    return {begin, end};
}

// Parses `text` (which must be valid bencode) as metainfo into `info`, as a torrent file.
const char* parse(const std::string& text, ql_info* info, const char* torrentsDir = "/torrents") {
    ql_benc meta{};
    EXPECT_EQ(ql_bencLoad(text.data(), text.size(), &meta, nullptr), 0) << text;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const char* failed = ql_metainfoParse(torrentsDir, info, &meta, infoBytesOf(bytes));
    ql_bencFree(&meta);
    return failed;
}

std::string hex(const uint8_t* sha1) {
    char out[41];
    ql_sha1ToHex(out, sha1);
    return out;
}

std::string sha1Hex(const std::string& text) {
    uint8_t digest[20];
    ql_sha1(digest, {std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())});
    return hex(digest);
}

TEST(Metainfo, RejectsWithTheFailingKey) {
    const std::string name = KV("name", S("t"));
    const std::string pieceLength = KV("piece length", I(64));
    struct Case {
        const char* what;
        std::string text;
        const char* key;
    } cases[] = {
        {"not a dictionary", L({S("x")}), "info"},
        {"no info", D({KV("announce", S(TRACKER))}), "info"},
        {"info is a list", torrent(L({})), "info"},
        {"no name", torrent(D({KV("length", I(10)), pieceLength, KV("pieces", hashes(1))})), "name"},
        {"empty name", torrent(singleInfo(10, 1, {KV("name.utf-8", S(""))})), "name"},
        {"name ..", torrent(singleInfo(10, 1, {KV("name.utf-8", S(".."))})), "name"},
        {"name .", torrent(singleInfo(10, 1, {KV("name.utf-8", S("."))})), "name"},
        {"name is absolute", torrent(singleInfo(10, 1, {KV("name.utf-8", S("/etc"))})), "name"},
        {"name with a slash", torrent(singleInfo(10, 1, {KV("name.utf-8", S("a/b"))})), "name"},
        {"name with .. between backslashes", torrent(singleInfo(10, 1, {KV("name.utf-8", S("a\\..\\b"))})),
         "name"},
        {"name with a zero byte", torrent(singleInfo(10, 1, {KV("name.utf-8", S(std::string("a\0b", 3)))})),
         "name"},
        {"name is an integer",
         torrent(D({KV("length", I(10)), KV("name", I(1)), pieceLength, KV("pieces", hashes(1))})), "name"},
        {"no piece length", torrent(D({KV("length", I(10)), name, KV("pieces", hashes(1))})), "piece length"},
        {"piece length 0",
         torrent(D({KV("length", I(10)), name, KV("piece length", I(0)), KV("pieces", hashes(1))})),
         "piece length"},
        {"piece length -1",
         torrent(D({KV("length", I(10)), name, KV("piece length", I(-1)), KV("pieces", hashes(1))})),
         "piece length"},
        {"piece length past 32 bits",
         torrent(
             D({KV("length", I(10)), name, KV("piece length", I(4294967296 + 64)), KV("pieces", hashes(1))})),
         "piece length"},
        {"piece length as text",
         torrent(D({KV("length", I(10)), name, KV("piece length", S("64")), KV("pieces", hashes(1))})),
         "piece length"},
        {"no pieces", torrent(D({KV("length", I(10)), name, pieceLength})), "pieces"},
        {"pieces of 30 bytes",
         torrent(D({KV("length", I(10)), name, pieceLength, KV("pieces", S(std::string(30, 'h')))})),
         "pieces"},
        {"pieces as an integer", torrent(D({KV("length", I(10)), name, pieceLength, KV("pieces", I(20))})),
         "pieces"},
        {"no length", torrent(D({name, pieceLength, KV("pieces", hashes(1))})), "length"},
        {"negative length", torrent(singleInfo(-64, 1)), "length"},
        {"length as text", torrent(D({KV("length", S("10")), name, pieceLength, KV("pieces", hashes(1))})),
         "length"},
        {"files element not a dictionary", torrent(multiInfo({fileEntry({S("a")}), L({})})), "files"},
        {"file without path", torrent(multiInfo({D({KV("length", I(10))})})), "path"},
        {"path as text", torrent(multiInfo({D({KV("length", I(10)), KV("path", S("a"))})})), "path"},
        {"file without length", torrent(multiInfo({D({KV("path", L({S("a")}))})})), "length"},
        {"file of negative length", torrent(multiInfo({fileEntry({S("a")}, 20), fileEntry({S("b")}, -10)})),
         "length"},
        {"lengths past 64 bits", torrent(multiInfo({fileEntry({S("a")}, INT64_MAX), fileEntry({S("b")}, 1)})),
         "length"},
        {"empty files list", torrent(multiInfo({})), "files"},
        {"total size 0", torrent(singleInfo(0, 0)), "files"},
        {"more pieces than the size needs", torrent(singleInfo(100, 3)), "files"},
        {"fewer pieces than the size needs", torrent(singleInfo(100, 1)), "files"},
        {"no tracker", torrent(singleInfo(100, 2), {}), "announce"},
        {"no tracker, and nodes that are no list", torrent(singleInfo(100, 2), {KV("nodes", S("x"))}),
         "announce"},
        {"only udp trackers without a port",
         torrent(singleInfo(100, 2), {KV("announce", S("udp://127.0.0.1/announce")),
                                      KV("announce-list", L({L({S("udp://h/a")})}))}),
         "announce"},
        {"tracker without host", torrent(singleInfo(100, 2), {KV("announce", S("http:///announce"))}),
         "announce"},
        {"tracker with a space", torrent(singleInfo(100, 2), {KV("announce", S("http://a b/announce"))}),
         "announce"},
        {"tracker with a byte above 127",
         torrent(singleInfo(100, 2), {KV("announce", S("http://h\xc3\xa9/announce"))}), "announce"},
    };
    for (const auto& c : cases) {
        ql_info info;
        EXPECT_STREQ(parse(c.text, &info), c.key) << c.what;
        ql_metainfoFree(&info);
    }
}

// A trackerless torrent names DHT nodes instead of trackers, or none: it has no trackers.
TEST(Metainfo, TakesATrackerlessTorrent) {
    for (const std::string& nodes : {L({}), L({L({S("127.0.0.9"), I(6881)})})}) {
        ql_info info;
        EXPECT_EQ(parse(torrent(singleInfo(100, 2), {KV("nodes", nodes)}), &info), nullptr) << nodes;
        EXPECT_TRUE(info.trackers.empty());
        ql_metainfoFree(&info);
    }
}

// Paths that would leave the torrent's folder, or take the folder's own name, are refused.
TEST(Metainfo, RefusesFilePathsThatEscape) {
    const std::string zero(std::string("a\0b", 3));
    struct Case {
        const char* what;
        std::vector<std::string> path;
    } cases[] = {
        {"..", {S(".."), S("x")}},
        {".. in the middle", {S("a"), S(".."), S("b")}},
        {"x/../..", {S("x/../..")}},
        {"absolute", {S("/etc/passwd")}},
        {"a slash inside", {S("a/b")}},
        {"empty element", {S("a"), S(""), S("b")}},
        {".", {S(".")}},
        {".. between backslashes", {S("a\\..\\..\\b")}},
        {"a zero byte", {S(zero)}},
        {"no element", {}},
        {"no string element", {I(1), L({})}},
    };
    for (const auto& c : cases) {
        ql_info info;
        EXPECT_STREQ(parse(torrent(multiInfo({fileEntry({S("ok")}), fileEntry(c.path)})), &info), "path")
            << c.what;
        ql_metainfoFree(&info);
    }
    // The UTF-8 path wins over the plain one, so it is the one checked.
    ql_info info;
    std::string entry = D({KV("length", I(10)), KV("path", L({S("ok")})), KV("path.utf-8", L({S("..")}))});
    EXPECT_STREQ(parse(torrent(multiInfo({entry})), &info), "path");
}

// Two entries whose data would land in one file: neither could be checked against its pieces.
TEST(Metainfo, RefusesPathsThatClash) {
    struct Case {
        const char* what;
        std::vector<std::string> first, second;
        const char* expected;
    } cases[] = {
        {"the same path twice", {S("a"), S("b")}, {S("a"), S("b")}, "path"},
        {"a file and a folder of that name", {S("a")}, {S("a"), S("b")}, "path"},
        {"a folder and then a file of its name", {S("a"), S("b"), S("c")}, {S("a"), S("b")}, "path"},
        {"names that share a start", {S("a")}, {S("ab")}, nullptr},
        {"files side by side in a folder", {S("a"), S("b")}, {S("a"), S("c")}, nullptr},
    };
    for (const auto& c : cases) {
        ql_info info;
        EXPECT_STREQ(parse(torrent(multiInfo({fileEntry(c.first), fileEntry(c.second)})), &info), c.expected)
            << c.what;
        ql_metainfoFree(&info);
    }
}

TEST(Metainfo, SingleFile) {
    std::string text =
        D({KV("announce", S(TRACKER)), KV("comment", S("plain")), KV("comment.utf-8", S("utf")),
           KV("created by", S("maker")), KV("creation date", I(1234567890)),
           KV("info", singleInfo(100, 2, {KV("name.utf-8", S("film.mkv"))}))});
    ql_info info;
    ASSERT_EQ(parse(text, &info, "/cfg/Torrents"), nullptr);
    EXPECT_FALSE(info.isMultifile);
    EXPECT_FALSE(info.isPrivate);
    EXPECT_EQ(info.name, "film.mkv");
    EXPECT_EQ(info.comment, "utf");
    EXPECT_EQ(info.creator, "maker");
    EXPECT_EQ(info.dateCreated, 1234567890);
    EXPECT_EQ(info.pieceSize, 64u);
    EXPECT_EQ(info.totalSize, 100u);
    ASSERT_EQ(info.pieces.size(), 2u);
    EXPECT_EQ(0, memcmp(info.pieces[1].hash, std::string(20, 'h').data(), 20));
    ASSERT_EQ(info.files.size(), 1u);
    EXPECT_EQ(info.files[0].name, "film.mkv");
    EXPECT_EQ(info.files[0].length, 100u);
    EXPECT_TRUE(info.webseeds.empty());
    EXPECT_EQ(std::string(info.hashString), hex(info.hash));
    EXPECT_EQ(info.torrent, "/cfg/Torrents/film.mkv." + std::string(info.hashString, 16) + ".torrent");
}

TEST(Metainfo, AbsentTextsAreEmpty) {
    ql_info info;
    ASSERT_EQ(parse(torrent(singleInfo(64, 1)), &info), nullptr);
    EXPECT_EQ(info.comment, "");
    EXPECT_EQ(info.creator, "");
    EXPECT_EQ(info.dateCreated, 0);
}

// Some tools write the info dictionary's keys out of order: the swarm hashes the bytes as they
// are, not the dictionary written anew.
TEST(Metainfo, HashIsTakenOverTheInfoDictionaryAsWritten) {
    const std::string unsorted =
        D({KV("pieces", hashes(2)), KV("name", S("t")), KV("piece length", I(64)), KV("length", I(100))});
    ql_info parsed;
    ASSERT_EQ(parse(torrent(unsorted), &parsed), nullptr);
    EXPECT_EQ(hex(parsed.hash), sha1Hex(unsorted));
    EXPECT_EQ(parsed.totalSize, 100u);
}

TEST(Metainfo, MultiFileNamesAndSizes) {
    std::string files = L({fileEntry({S("a"), I(5), S("b")}, 40), fileEntry({S("empty")}, 0),
                           D({KV("length", I(60)), KV("path", L({S("plain")})),
                              KV("path.utf-8", L({S("d\xc3\xa9j\xc3\xa0"), S("x")}))}),
                           fileEntry({S("a\\b"), S("...")}, 1)});
    std::string info = D({KV("files", files), KV("name", S("plain")), KV("name.utf-8", S("top")),
                          KV("piece length", I(64)), KV("pieces", hashes(2)), KV("private", I(1))});
    ql_info parsed;
    ASSERT_EQ(parse(torrent(info), &parsed), nullptr);
    EXPECT_TRUE(parsed.isMultifile);
    EXPECT_TRUE(parsed.isPrivate);
    EXPECT_EQ(parsed.name, "top");
    EXPECT_EQ(parsed.totalSize, 101u);
    ASSERT_EQ(parsed.files.size(), 4u);
    EXPECT_EQ(parsed.files[0].name, "top/a/b");  // the integer element is skipped
    EXPECT_EQ(parsed.files[0].length, 40u);
    EXPECT_EQ(parsed.files[1].name, "top/empty");
    EXPECT_EQ(parsed.files[1].length, 0u);
    EXPECT_EQ(parsed.files[2].name, "top/d\xc3\xa9j\xc3\xa0/x");
    EXPECT_EQ(parsed.files[3].name, "top/a\\b/...");
}

TEST(Metainfo, PrivateFlagPrefersTheInfoDictionary) {
    struct Case {
        std::vector<std::string> infoExtra;
        std::vector<std::string> top;
        bool isPrivate;
    } cases[] = {
        {{}, {KV("announce", S(TRACKER))}, false},
        {{KV("private", I(1))}, {KV("announce", S(TRACKER))}, true},
        {{}, {KV("announce", S(TRACKER)), KV("private", I(2))}, true},
        {{KV("private", I(0))}, {KV("announce", S(TRACKER)), KV("private", I(1))}, false},
        {{KV("private", S("1"))}, {KV("announce", S(TRACKER))}, false},
    };
    for (const auto& c : cases) {
        ql_info info;
        ASSERT_EQ(parse(torrent(singleInfo(64, 1, c.infoExtra), c.top), &info), nullptr);
        EXPECT_EQ(info.isPrivate, c.isPrivate);
    }
}

TEST(Metainfo, TiersAndTheirUrlFilter) {
    std::string list = L({L({S("  http://a/announce\t"), S("udp://b/announce"), S("http://c d/announce"),
                             S("udp://b:6969/announce")}),
                          S("junk"), L({I(7), S("https://e:443/x/announce.php?k=1"), S("http://f/tracker")}),
                          L({S("http://g")})});
    ql_info info;
    ASSERT_EQ(parse(torrent(singleInfo(64, 1),
                            {KV("announce", S("http://ignored/announce")), KV("announce-list", list)}),
                    &info),
              nullptr);
    struct Expected {
        int tier;
        const char* announce;
        const char* scrape;
    } expected[] = {
        {0, "http://a/announce", "http://a/scrape"},
        {0, "udp://b:6969/announce", "udp://b:6969/announce"},  // a UDP tracker scrapes where it announces
        {2, "https://e:443/x/announce.php?k=1", "https://e:443/x/scrape.php?k=1"},
        {2, "http://f/tracker", ""},
        {3, "http://g", ""},
    };
    ASSERT_EQ(info.trackers.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(info.trackers[i].tier, expected[i].tier) << i;
        EXPECT_EQ(info.trackers[i].announce, expected[i].announce) << i;
        EXPECT_EQ(info.trackers[i].scrape, expected[i].scrape) << i;
    }
}

TEST(Metainfo, AnnounceIsTheFallbackForUnusableTiers) {
    ql_info info;
    ASSERT_EQ(parse(torrent(singleInfo(64, 1), {KV("announce", S(" " + TRACKER + " ")),
                                                KV("announce-list", L({L({S("udp://a/announce")}), L({})}))}),
                    &info),
              nullptr);
    ASSERT_EQ(info.trackers.size(), 1u);
    EXPECT_EQ(info.trackers[0].tier, 0);
    EXPECT_EQ(info.trackers[0].announce, TRACKER);
    EXPECT_EQ(info.trackers[0].scrape, "http://127.0.0.1:6969/scrape");
}

TEST(Metainfo, WebSeeds) {
    struct Case {
        std::string urlList;
        std::vector<std::string> webseeds;
    } cases[] = {
        {L({S("http://a/f"), I(3), S("http://b/")}), {"http://a/f", "http://b/"}},
        {S("http://only/one"), {"http://only/one"}},
        {I(1), {}},
    };
    for (const auto& c : cases) {
        ql_info info;
        ASSERT_EQ(
            parse(torrent(singleInfo(64, 1), {KV("announce", S(TRACKER)), KV("url-list", c.urlList)}), &info),
            nullptr);
        EXPECT_EQ(info.webseeds, c.webseeds) << c.urlList;
    }
}

TEST(Metainfo, FreeClearsEverything) {
    ql_info info;
    ASSERT_EQ(parse(torrent(singleInfo(64, 1)), &info), nullptr);
    ql_metainfoFree(&info);
    EXPECT_TRUE(info.name.empty());
    EXPECT_TRUE(info.files.empty());
    EXPECT_TRUE(info.pieces.empty());
    EXPECT_TRUE(info.trackers.empty());
    EXPECT_EQ(info.hashString[0], '\0');
}

// What libtorrent reads from the torrents that tests/data/make-torrents.py makes in the build
// folder before these tests run.
struct Fixture {
    std::string file, hash, name, comment, creator;
    bool isPrivate = false;
    uint64_t pieceSize = 0, pieceCount = 0, totalSize = 0;
    int64_t date = 0;
    std::vector<std::pair<uint64_t, std::string>> files;
    std::vector<std::string> pieces;
    std::vector<std::pair<int, std::string>> trackers;
    std::vector<std::string> webseeds;
};

const std::filesystem::path TORRENTS_DIR = METAINFO_TORRENTS;

std::vector<Fixture> readFixtures() {
    std::ifstream in(TORRENTS_DIR / "torrents.txt");
    std::vector<Fixture> fixtures;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "torrent") {
            fixtures.emplace_back().file = rest;
            continue;
        }
        if (key == "end") continue;
        Fixture& f = fixtures.back();
        std::istringstream words(rest);
        if (key == "hash") f.hash = rest;
        if (key == "name") f.name = rest;
        if (key == "comment") f.comment = rest;
        if (key == "creator") f.creator = rest;
        if (key == "private") f.isPrivate = rest == "1";
        if (key == "pieceSize") f.pieceSize = std::stoull(rest);
        if (key == "pieceCount") f.pieceCount = std::stoull(rest);
        if (key == "totalSize") f.totalSize = std::stoull(rest);
        if (key == "date") f.date = std::stoll(rest);
        if (key == "piece") f.pieces.push_back(rest);
        if (key == "webseed") f.webseeds.push_back(rest);
        if (key == "file" || key == "tracker") {
            size_t split = rest.find(' ');
            std::string number = rest.substr(0, split), text = rest.substr(split + 1);
            if (key == "file") f.files.emplace_back(std::stoull(number), text);
            if (key == "tracker") f.trackers.emplace_back(std::stoi(number), text);
        }
    }
    return fixtures;
}

TEST(Metainfo, ReadsTorrentsAsLibtorrentDoes) {
    std::vector<Fixture> fixtures = readFixtures();
    ASSERT_EQ(fixtures.size(), 5u) << TORRENTS_DIR / "torrents.txt";
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.file);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(ql_loadFile((TORRENTS_DIR / f.file).c_str(), bytes));
        ql_benc meta{};
        ASSERT_EQ(ql_bencLoad(bytes.data(), bytes.size(), &meta, nullptr), 0);
        ql_info info;
        EXPECT_EQ(ql_metainfoParse("/t", &info, &meta, infoBytesOf(bytes)), nullptr);
        ql_bencFree(&meta);

        EXPECT_EQ(info.hashString, f.hash);
        EXPECT_EQ(info.name, f.name);
        EXPECT_EQ(info.isPrivate, f.isPrivate);
        EXPECT_EQ(info.pieceSize, f.pieceSize);
        EXPECT_EQ(info.pieces.size(), f.pieceCount);
        EXPECT_EQ(info.totalSize, f.totalSize);
        EXPECT_EQ(info.comment, f.comment);
        EXPECT_EQ(info.creator, f.creator);
        EXPECT_EQ(info.dateCreated, f.date);
        std::vector<std::pair<uint64_t, std::string>> files;
        for (const ql_file& file : info.files)
            files.emplace_back(file.length, file.name);
        EXPECT_EQ(files, f.files);
        std::vector<std::string> pieces;
        for (const ql_piece& piece : info.pieces)
            pieces.push_back(hex(piece.hash));
        EXPECT_EQ(pieces, f.pieces);
        std::vector<std::pair<int, std::string>> trackers;
        for (const ql_trackerInfo& tracker : info.trackers)
            trackers.emplace_back(tracker.tier, tracker.announce);
        EXPECT_EQ(trackers, f.trackers);
        EXPECT_EQ(info.webseeds, f.webseeds);
    }
}

class SavedCopies : public TempDirTest {
  protected:
    void SetUp() override {
        torrents = dir.str() + "/Torrents";
        ASSERT_EQ(parse(torrent(singleInfo(64, 1)), &info, torrents.c_str()), nullptr);
    }
    std::string oldName(const char* tag) const {
        std::string name = torrents + "/" + info.hashString;
        return tag != nullptr ? name + "-" + tag : name;
    }
    static bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string torrents;
    ql_info info;
};

TEST_F(SavedCopies, MigratesTheCopyUnderTheOldName) {
    const char* tags[] = {"daemon", nullptr};
    for (const char* tag : tags) {
        SCOPED_TRACE(tag != nullptr ? tag : "no tag");
        std::filesystem::create_directories(torrents);
        std::ofstream(oldName(tag), std::ios::binary) << "old bytes";
        EXPECT_TRUE(ql_metainfoMigrateFile(torrents.c_str(), tag, &info));
        EXPECT_EQ(contents(info.torrent), "old bytes");
        EXPECT_FALSE(exists(oldName(tag)));
        std::filesystem::remove_all(torrents);
    }
}

TEST_F(SavedCopies, KeepsAnExistingCurrentCopy) {
    dir.write("Torrents/" + std::filesystem::path(info.torrent).filename().string(), "current");
    dir.write("Torrents/" + std::string(info.hashString) + "-daemon", "old");
    EXPECT_FALSE(ql_metainfoMigrateFile(torrents.c_str(), "daemon", &info));
    EXPECT_EQ(contents(info.torrent), "current");
    EXPECT_EQ(contents(oldName("daemon")), "old");
}

TEST_F(SavedCopies, NothingToMigrate) {
    EXPECT_FALSE(ql_metainfoMigrateFile(torrents.c_str(), "daemon", &info));
    EXPECT_TRUE(std::filesystem::is_directory(torrents));
    EXPECT_FALSE(exists(info.torrent));
}

TEST_F(SavedCopies, FailedMigrationKeepsTheOldCopy) {
    std::filesystem::create_directories(info.torrent);  // a folder where the copy should go
    dir.write("Torrents/" + std::string(info.hashString) + "-cli", "old");
    ql_setMessageLevel(QL_MSG_ERR);
    ql_setMessageQueuing(true);
    EXPECT_FALSE(ql_metainfoMigrateFile(torrents.c_str(), "cli", &info));
    ql_setMessageQueuing(false);
    ql_setMessageLevel(0);
    auto messages = ql_getQueuedMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Couldn't create \"" + info.torrent + "\": " + strerror(EISDIR));
    EXPECT_EQ(contents(oldName("cli")), "old");
}

TEST_F(SavedCopies, RemoveDeletesBothNames) {
    dir.write("Torrents/" + std::filesystem::path(info.torrent).filename().string(), "current");
    dir.write("Torrents/" + std::string(info.hashString) + "-daemon", "old");
    dir.write("Torrents/other.torrent", "kept");
    ql_metainfoRemoveSaved(torrents.c_str(), "daemon", &info);
    EXPECT_FALSE(exists(info.torrent));
    EXPECT_FALSE(exists(oldName("daemon")));
    EXPECT_TRUE(exists(torrents + "/other.torrent"));
    ql_metainfoRemoveSaved(torrents.c_str(), "daemon", &info);  // nothing left: no harm
}

}  // namespace
