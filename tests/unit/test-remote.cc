#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/json.h"
#include "libquenlit/options.h"
#include "libquenlit/utils.h"
#include "remote/requests.h"
#include "remote/views.h"
#include "support/tempdir.h"

namespace {

struct Tree {
    ql_benc v{};
    explicit Tree(const std::string& json) {
        EXPECT_EQ(ql_jsonParse(json.data(), ptrdiff_t(json.size()), &v), 0) << json;
    }
    ~Tree() { ql_bencFree(&v); }
};

// JSON text in one canonical form (sorted keys, the writer's spacing), for comparing trees.
std::string canonical(const std::string& json) {
    Tree tree(json);
    return ql_bencToJSON(&tree.v);
}

struct Parsed {
    int status;
    RemoteCommandLine line;
    std::string err;
};

Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quenlit-remote");
    ql_getoptReset();
    Parsed parsed;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parsed.status = remoteParseCommandLine(int(args.size()), args.data(), parsed.line);
    parsed.err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return parsed;
}

std::vector<std::string> requestTexts(const Parsed& parsed) {
    std::vector<std::string> texts;
    for (const RemoteRequest& request : parsed.line.requests)
        texts.push_back(canonical(request.json));
    return texts;
}

TEST(RemoteText, Sizes) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "None"},      {1, "1 bytes"},      {1023, "1023 bytes"},
        {1536, "1.5 KB"}, {2097152, "2.0 MB"}, {3221225472LL, "3.0 GB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(remoteSizeText(bytes), text) << bytes;
}

TEST(RemoteText, Ratios) {
    const struct {
        double a, b;
        const char* text;
    } cases[] = {{0, 0, "None"}, {5, 0, "Infinity"}, {1, 3, "0.33"}, {50, 2, "25.0"}, {250, 2, "125"}};
    for (const auto& c : cases)
        EXPECT_EQ(remoteRatioText(c.a, c.b), c.text) << c.a << "/" << c.b;
}

TEST(RemoteText, TimeSpans) {
    const std::pair<int64_t, const char*> cases[] = {
        {-1, "Unknown"},  {0, "0sec"},     {59, "59sec"},     {60, "1 min"},
        {3599, "59 min"}, {3600, "1 hrs"}, {86399, "23 hrs"}, {172800, "2 days"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(remoteTimeSpanText(seconds), text) << seconds;
}

TEST(RemoteText, Statuses) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"status": 1})", "Will Verify"},
        {R"({"status": 2, "recheckProgress": "0.254000"})", "Verifying (25%)"},
        {R"({"status": 4, "peersGettingFromUs": 1, "peersSendingToUs": 2})", "Up & Down"},
        {R"({"status": 8, "peersGettingFromUs": 1, "peersSendingToUs": 0, "leftUntilDone": 0})", "Seeding"},
        {R"({"status": 4, "peersGettingFromUs": 1, "peersSendingToUs": 0, "leftUntilDone": 5})", "Uploading"},
        {R"({"status": 4, "peersGettingFromUs": 0, "peersSendingToUs": 3})", "Downloading"},
        {R"({"status": 4, "peersGettingFromUs": 0, "peersSendingToUs": 0})", "Idle"},
        // A magnet link's torrent tells how much of its metainfo it has until it has it all.
        {R"({"status": 4, "metadataPercentComplete": "0.406000", "peersSendingToUs": 1})", "Metadata (40%)"},
        {R"({"status": 4, "metadataPercentComplete": "1.000000", "peersSendingToUs": 1})", "Downloading"},
        {R"({"status": 16, "metadataPercentComplete": "0.000000"})", "Stopped"},
        {R"({"status": 16})", "Stopped"},
        {R"({"status": 3})", ""},
        {R"({})", ""},
    };
    for (const auto& [json, text] : cases) {
        Tree torrent(json);
        EXPECT_EQ(remoteStatusText(&torrent.v), text) << json;
    }
}

TEST(RemoteCommandLine, HostAndPort) {
    const struct {
        const char* arg;
        bool taken;
        const char* host;
        int port;
    } cases[] = {
        {"9092", true, "localhost", 9092}, {"127.0.0.2:8080", true, "127.0.0.2", 8080},
        {"box", true, "box", 9091},        {"box:", true, "box", 0},
        {"box:12ab", true, "box", 12},     {"-l", false, "localhost", 9091},
        {"[::1]:9092", true, "::1", 9092}, {"[::1]", true, "::1", 9091},
    };
    for (const auto& c : cases) {
        std::string host = "localhost";
        int port = 9091;
        EXPECT_EQ(remoteSplitHostPort(c.arg, host, port), c.taken) << c.arg;
        EXPECT_EQ(host, c.host) << c.arg;
        EXPECT_EQ(port, c.port) << c.arg;
    }
}

TEST(RemoteCommandLine, RequestsInCommandLineOrder) {
    char cwd[2048];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    const struct {
        std::vector<const char*> args;
        std::vector<std::string> requests;
    } cases[] = {
        {{"-t", "3", "-s", "-t", "all", "-S"},
         {R"({"method": "torrent-start", "arguments": {"ids": 3}})",
          R"({"method": "torrent-stop", "arguments": {}})"}},
        {{"-t", "1", "-g", "1,3,5"},
         {R"({"method": "torrent-set", "arguments": {"ids": 1, "files-wanted": [0, 2, 4]}})"}},
        {{"-t", "1", "-g", "all"},
         {R"({"method": "torrent-set", "arguments": {"ids": 1, "files-wanted": []}})"}},
        {{"-t", "2", "-G", "1-3", "-pl", "2"},
         {R"({"method": "torrent-set", "arguments": {"ids": 2, "files-unwanted": [0, 1, 2]}})",
          R"({"method": "torrent-set", "arguments": {"ids": 2, "priority-low": [1]}})"}},
        {{"-t", "1,3-5", "-v", "-t", "2-3", "-r"},
         {R"({"method": "torrent-verify", "arguments": {"ids": [1, 3, 4, 5]}})",
          R"({"method": "torrent-remove", "arguments": {"ids": [2, 3]}})"}},
        {{"-t", hash.c_str(), "-z"},
         {R"({"method": "torrent-get", "tag": 3, "arguments": {"ids": ")" + hash +
          R"(", "fields": ["peers"]}})"}},
        {{"-o", "--no-dht"},
         {R"({"method": "session-set", "arguments": {"dht-enabled": 1}})",
          R"({"method": "session-set", "arguments": {"dht-enabled": 0}})"}},
        {{"-d", "50", "-U", "-er", "-X", "-M", "-p", "51414"},
         {R"({"method": "session-set", "arguments": {"speed-limit-down": 50, "speed-limit-down-enabled": 1}})",
          R"({"method": "session-set", "arguments": {"speed-limit-up-enabled": 0}})",
          R"({"method": "session-set", "arguments": {"encryption": "required"}})",
          R"({"method": "session-set", "arguments": {"pex-allowed": 0}})",
          R"({"method": "session-set", "arguments": {"port-forwarding-enabled": 0}})",
          R"({"method": "session-set", "arguments": {"port": 51414}})"}},
        {{"-w", "sub/dir", "-w", "/abs"},
         {R"({"method": "session-set", "arguments": {"download-dir": ")" + std::string(cwd) +
              R"(/sub/dir"}})",
          R"({"method": "session-set", "arguments": {"download-dir": "/abs"}})"}},
        {{"-l"},
         {R"({"method": "torrent-get", "tag": 0, "arguments": {"fields": ["downloadedEver", "eta", "id",
             "leftUntilDone", "metadataPercentComplete", "name", "peersGettingFromUs", "peersSendingToUs", "rateDownload", "rateUpload",
             "sizeWhenDone", "status", "uploadedEver"]}})"}},
        {{"-t", "4", "-f"},
         {R"({"method": "torrent-get", "tag": 2, "arguments": {"ids": 4, "fields": ["files", "name",
             "priorities", "wanted"]}})"}},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.status, -1) << c.args[0] << " " << parsed.err;
        std::vector<std::string> expected;
        for (const std::string& json : c.requests)
            expected.push_back(canonical(json));
        EXPECT_EQ(requestTexts(parsed), expected) << c.args[0];
    }
}

TEST(RemoteCommandLine, DetailsAskForEveryField) {
    const Parsed parsed = parse({"-t", "1", "-i"});
    ASSERT_EQ(parsed.line.requests.size(), 1u);
    Tree request(parsed.line.requests[0].json);
    ql_benc* arguments = nullptr;
    ql_benc* fields = nullptr;
    ASSERT_TRUE(ql_bencDictFindDict(&request.v, "arguments", &arguments));
    ASSERT_TRUE(ql_bencDictFindList(arguments, "fields", &fields));
    EXPECT_EQ(ql_bencListSize(fields), 43);
}

TEST(RemoteCommandLine, FileRequestsCarryTheirCheck) {
    const Parsed parsed = parse({"-t", "7", "-g", "2,9", "-g", "all"});
    ASSERT_EQ(parsed.line.requests.size(), 2u);
    EXPECT_EQ(parsed.line.requests[0].highestFile, 8);
    EXPECT_EQ(
        canonical(parsed.line.requests[0].fileCheckJSON),
        canonical(
            R"({"method": "torrent-get", "arguments": {"ids": 7, "fields": ["files", "id", "name"]}})"));
    EXPECT_TRUE(parsed.line.requests[1].fileCheckJSON.empty());
}

using RemoteAdd = quenlit_test::TempDirTest;

TEST_F(RemoteAdd, TorrentFilesInOrder) {
    const std::string a = dir.write("a.torrent", "d4:infod6:lengthi1eee");
    const std::string b = dir.write("b.torrent", std::string("\x00\xff", 2));
    const Parsed parsed = parse({"-a", a.c_str(), b.c_str(), "-l"});
    ASSERT_EQ(parsed.status, -1) << parsed.err;
    ASSERT_EQ(parsed.line.requests.size(), 3u);
    const std::string contents[] = {"d4:infod6:lengthi1eee", std::string("\x00\xff", 2)};
    for (int i = 0; i < 2; ++i) {
        Tree request(parsed.line.requests[i].json);
        const char* method = nullptr;
        const char* metainfo = nullptr;
        ql_benc* arguments = nullptr;
        ASSERT_TRUE(ql_bencDictFindStr(&request.v, "method", &method));
        EXPECT_STREQ(method, "torrent-add");
        ASSERT_TRUE(ql_bencDictFindDict(&request.v, "arguments", &arguments));
        ASSERT_TRUE(ql_bencDictFindStr(arguments, "metainfo", &metainfo));
        const std::vector<uint8_t> decoded = ql_base64Decode(metainfo, -1);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), contents[i]);
    }
    EXPECT_NE(parsed.line.requests[2].json.find("\"tag\": 0"), std::string::npos);

    // A magnet link is sent as it is, for the daemon to fetch its metainfo from peers.
    const char* link = "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=x&tr=udp://t:1";
    const Parsed magnet = parse({"-a", link, a.c_str()});
    ASSERT_EQ(magnet.status, -1) << magnet.err;
    ASSERT_EQ(magnet.line.requests.size(), 2u);
    EXPECT_EQ(
        canonical(magnet.line.requests[0].json),
        canonical(std::string(R"({"method": "torrent-add", "arguments": {"filename": ")") + link + "\"}}"));

    const std::string missing = dir.str() + "/missing.torrent";
    const Parsed unreadable = parse({"-a", missing.c_str()});
    EXPECT_EQ(unreadable.status, REMOTE_EXIT_FAILED);
    EXPECT_EQ(unreadable.err, "Couldn't add file: " + missing + "\n");
}

TEST(RemoteCommandLine, RefusedAndDroppedRequests) {
    std::vector<const char*> tooMany;
    for (size_t i = 0; i <= REMOTE_MAX_REQUESTS; ++i)
        tooMany.push_back("-x");
    const struct {
        std::vector<const char*> args;
        int status;
        const char* message;
        size_t requests;
    } cases[] = {
        {{"-d", "5x"}, REMOTE_EXIT_COMMAND_LINE, "Not a number: \"5x\"\n", 0},
        {{"-p", ""}, REMOTE_EXIT_COMMAND_LINE, "Not a number: \"\"\n", 0},
        {{"-l", "bogus"}, REMOTE_EXIT_COMMAND_LINE, "Unknown option: bogus\n", 1},
        {{"-d"}, REMOTE_EXIT_COMMAND_LINE, "invalid option\n", 0},
        {{"-t", "1", "-g", "1,x"},
         REMOTE_EXIT_COMMAND_LINE,
         "Not a list of file numbers (counted from 1): \"1,x\"\n",
         0},
        {{"-t", "1", "-g", "0"},
         REMOTE_EXIT_COMMAND_LINE,
         "Not a list of file numbers (counted from 1): \"0\"\n",
         0},
        {{"-t", "1", "-g", "3-1"},
         REMOTE_EXIT_COMMAND_LINE,
         "Not a list of file numbers (counted from 1): \"3-1\"\n",
         0},
        {{"-t", "1", "-G", ""}, REMOTE_EXIT_FAILED, "No files specified!\n", 0},
        {{"-s"}, REMOTE_EXIT_FAILED, "No torrent specified!  Please use the -t option first.\n", 0},
        {{"-s", "-l"}, -1, "No torrent specified!  Please use the -t option first.\n", 1},
        {tooMany, REMOTE_EXIT_COMMAND_LINE, "Too many requests: at most 256 on one command line\n", 256},
        {{"-b"}, REMOTE_EXIT_OK, "", 0},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.status, c.status) << c.args[0] << " " << c.args.size();
        EXPECT_EQ(parsed.err, c.message) << c.args[0];
        EXPECT_EQ(parsed.line.requests.size(), c.requests) << c.args[0];
    }
}

TEST(RemoteCommandLine, CredentialsFromTheEnvironmentUnlessGiven) {
    setenv(REMOTE_AUTH_VARIABLE, "env:secret", 1);
    EXPECT_EQ(parse({"-l"}).line.auth, "env:secret");
    EXPECT_EQ(parse({"-n", "me:pw", "-l"}).line.auth, "me:pw");
    unsetenv(REMOTE_AUTH_VARIABLE);
    EXPECT_EQ(parse({"-l"}).line.auth, "");
}

TEST(RemoteViews, TorrentList) {
    Tree arguments(R"({"torrents": [
        {"id": 1, "name": "done.iso", "downloadedEver": 1000, "uploadedEver": 2500, "eta": -1,
         "leftUntilDone": 0, "sizeWhenDone": 1000, "peersGettingFromUs": 1, "peersSendingToUs": 0,
         "rateDownload": 0, "rateUpload": 2048, "status": 8},
        {"id": 12, "name": "half.iso", "downloadedEver": 0, "uploadedEver": 0, "eta": 125,
         "leftUntilDone": 500, "sizeWhenDone": 1000, "peersGettingFromUs": 0, "peersSendingToUs": 2,
         "rateDownload": 10240, "rateUpload": 0, "status": 4},
        {"id": 3, "name": "nothing-wanted", "downloadedEver": 0, "uploadedEver": 0, "eta": -1,
         "leftUntilDone": 0, "sizeWhenDone": 0, "peersGettingFromUs": 0, "peersSendingToUs": 0,
         "rateDownload": 0, "rateUpload": 0, "status": 16},
        {"id": 5, "name": "from a link", "downloadedEver": 0, "uploadedEver": 0, "eta": -2,
         "leftUntilDone": 0, "sizeWhenDone": 0, "peersGettingFromUs": 0, "peersSendingToUs": 0,
         "rateDownload": 0, "rateUpload": 0, "status": 4, "metadataPercentComplete": "0.500000"},
        {"id": 4, "name": "missing fields"}]})");
    EXPECT_EQ(remoteViewText(VIEW_LIST, &arguments.v),
              "ID    Done  ETA       Up      Down    Ratio  Status       Name\n"
              "   1  100%  Done         2.0     0.0    2.5  Seeding      done.iso\n"
              "  12   50%  2 min        0.0    10.0    0.0  Downloading  half.iso\n"
              "   3  100%  Done         0.0     0.0    0.0  Stopped      nothing-wanted\n"
              "   5    0%  Unknown      0.0     0.0    0.0  Metadata (50%)  from a link\n");
}

TEST(RemoteViews, DetailsFilesAndPeers) {
    setenv("TZ", "UTC", 1);
    tzset();
    Tree details(R"({"torrents": [{"id": 5, "name": "x", "hashString": "ab", "status": 4,
        "sizeWhenDone": 2048, "leftUntilDone": 1024, "eta": 30, "rateDownload": 1024, "rateUpload": 0,
        "haveUnchecked": 0, "haveValid": 1024, "totalSize": 4096, "downloadedEver": 1024,
        "uploadedEver": 0, "corruptEver": 0, "errorString": "", "peersConnected": 1,
        "peersGettingFromUs": 0, "peersSendingToUs": 1, "webseeds": [], "webseedsSendingToUs": 0,
        "addedDate": 1700000000, "doneDate": 0, "startDate": 1700000000, "activityDate": 1700000000,
        "lastAnnounceTime": 1700000000, "announceURL": "http://127.0.0.1:1/announce",
        "announceResponse": "", "nextAnnounceTime": 0, "lastScrapeTime": 0, "scrapeResponse": "",
        "nextScrapeTime": 0, "seeders": 1, "leechers": 0, "timesCompleted": 2, "dateCreated": 0,
        "isPrivate": 1, "comment": "", "creator": "me", "pieceCount": 1, "pieceSize": 32768}]})");
    EXPECT_EQ(remoteViewText(VIEW_DETAILS, &details.v),
              "NAME\n  Id: 5\n  Name: x\n  Hash: ab\n\n"
              "TRANSFER\n  State: Downloading\n  Percent Done: 50.0%\n  ETA: 30sec\n"
              "  Download Speed: 1.0 KB/s\n  Upload Speed: 0.0 KB/s\n  Have: 1.0 KB (1.0 KB verified)\n"
              "  Total size: 4.0 KB (2.0 KB wanted)\n  Downloaded: 1.0 KB\n  Uploaded: None\n"
              "  Ratio: 0.00\n  Corrupt DL: None\n"
              "  Peers: connected to 1, uploading to 0, downloading from 1\n\n"
              "HISTORY\n  Date added:      Tue Nov 14 22:13:20 2023\n"
              "  Date started:    Tue Nov 14 22:13:20 2023\n  Latest activity: Tue Nov 14 22:13:20 2023\n\n"
              "TRACKER\n  Latest announce: Tue Nov 14 22:13:20 2023\n"
              "  Announce URL: http://127.0.0.1:1/announce\n  Scrape response: \n"
              "  Tracker knows of 1 seeders and 0 leechers\n"
              "  Tracker has seen 2 clients complete this torrent\n\n"
              "ORIGINS\n  Public torrent: No\n  Creator: me\n  Piece Count: 1\n  Piece Size: 32768\n");

    Tree files(R"({"torrents": [{"name": "folder", "priorities": [-1, 0, 1], "wanted": [1, 0, 1],
        "files": [{"name": "folder/a", "length": 2048, "bytesCompleted": 1024},
                  {"name": "folder/b", "length": 0, "bytesCompleted": 0},
                  {"name": "folder/c", "length": 5, "bytesCompleted": 5}]}]})");
    EXPECT_EQ(remoteViewText(VIEW_FILES, &files.v),
              "folder (3 files):\n"
              "  #  Done Priority Get      Size  Name\n"
              "  1:  50% Low      Yes    2.0 KB  folder/a\n"
              "  2: 100% Normal   No       None  folder/b\n"
              "  3: 100% High     Yes   5 bytes  folder/c\n");

    Tree peers(R"({"torrents": [
        {"peers": [{"address": "127.0.0.2", "clientName": "libtorrent (Rasterbar) 2.0.8", "flagStr": "DE",
                    "rateToClient": 2048, "rateToPeer": 0}]},
        {"peers": []}]})");
    EXPECT_EQ(remoteViewText(VIEW_PEERS, &peers.v),
              "Address               Flags         Down    Up      Client\n"
              "127.0.0.2             DE               2.0     0.0  libtorrent (Rasterbar) 2.0.8\n"
              "\n"
              "Address               Flags         Down    Up      Client\n");
}

// Names, messages and client names come from strangers: none of their control characters
// reaches the terminal, whichever view prints them.
TEST(RemoteViews, ControlCharactersFromStrangersAreShownAsQuestionMarks) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain name.iso", "plain name.iso"},
        {"\x1b]0;owned\x07title", "?]0;owned?title"},
        {"two\nlines\r", "two?lines?"},
        {"csi \xc2\x9b"
         "2J",
         "csi ?2J"},
        {"del\x7f", "del?"},
        {"caf\xc3\xa9 \xe2\x80\x94", "caf\xc3\xa9 \xe2\x80\x94"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(remotePrintableText(text), shown) << text;

    Tree list(R"({"torrents": [{"id": 1, "name": "evil\u001b[2J\nfake line", "downloadedEver": 0,
        "uploadedEver": 0, "eta": -1, "leftUntilDone": 0, "sizeWhenDone": 0, "peersGettingFromUs": 0,
        "peersSendingToUs": 0, "rateDownload": 0, "rateUpload": 0, "status": 16}]})");
    EXPECT_EQ(remoteViewText(VIEW_LIST, &list.v).find_first_of("\x1b\r"), std::string::npos);
    EXPECT_NE(remoteViewText(VIEW_LIST, &list.v).find("evil?[2J?fake line\n"), std::string::npos);

    Tree details(R"({"torrents": [{"name": "n\u001b[31m", "comment": "c\u0007", "errorString": "e\r",
        "announceResponse": "a\u009b1m", "creator": "x\ny"}]})");
    const std::string detailsText = remoteViewText(VIEW_DETAILS, &details.v);
    EXPECT_EQ(detailsText.find_first_of("\x1b\x07\r"), std::string::npos) << detailsText;
    EXPECT_EQ(detailsText.find("\xc2\x9b"), std::string::npos) << detailsText;
    EXPECT_NE(detailsText.find("  Creator: x?y\n"), std::string::npos) << detailsText;

    Tree files(R"({"torrents": [{"name": "t\u001b", "priorities": [0], "wanted": [1],
        "files": [{"name": "f\u001b[1A", "length": 1, "bytesCompleted": 1}]}]})");
    EXPECT_EQ(remoteViewText(VIEW_FILES, &files.v).find('\x1b'), std::string::npos);

    Tree peers(R"({"torrents": [{"peers": [{"address": "127.0.0.2", "clientName": "c\u001b[8m",
        "flagStr": "D\u001b", "rateToClient": 0, "rateToPeer": 0}]}]})");
    EXPECT_EQ(remoteViewText(VIEW_PEERS, &peers.v).find('\x1b'), std::string::npos);
}

// A torrent with nothing wanted is done in the details as in the list.
TEST(RemoteViews, DetailsOfATorrentThatWantsNothing) {
    Tree details(
        R"({"torrents": [{"sizeWhenDone": 0, "leftUntilDone": 0, "metadataPercentComplete": "1.000000"}]})");
    const std::string text = remoteViewText(VIEW_DETAILS, &details.v);
    EXPECT_NE(text.find("  Percent Done: 100%\n"), std::string::npos);
    EXPECT_EQ(text.find("Metadata"), std::string::npos);
}

TEST(RemoteViews, DetailsOfATorrentStillFetchingItsMetainfo) {
    Tree details(R"({"torrents": [{"status": 16, "sizeWhenDone": 0, "leftUntilDone": 0,
        "metadataPercentComplete": "0.406000"}]})");
    const std::string text = remoteViewText(VIEW_DETAILS, &details.v);
    EXPECT_NE(text.find("  State: Stopped\n  Metadata: 40%\n  Percent Done: 0%\n"), std::string::npos)
        << text;
}

}  // namespace
