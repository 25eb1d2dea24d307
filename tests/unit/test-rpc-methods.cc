#include "libquenlit/rpc-methods.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/json.h"
#include "libquenlit/resume.h"
#include "libquenlit/saver.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "support/torrent-maker.h"

using quenlit_test::makeMetainfo;
using quenlit_test::runOnEventThread;
using quenlit_test::testData;

namespace {

// A parsed answer; `args` is its "arguments" object.
struct Answer {
    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() { ql_bencFree(&tree); }

    std::string result() const {
        const char* text = "";
        ql_bencDictFindStr(&tree, "result", &text);
        return text;
    }
    const ql_benc* args() const { return ql_bencDictFindType(&tree, "arguments", QL_TYPE_DICT); }

    ql_benc tree{};
    std::string text;
};

// The keys of a dictionary, in the writer's order.
std::vector<std::string> keysOf(const ql_benc* dict) {
    std::vector<std::string> keys;
    if (dict == nullptr || dict->type != QL_TYPE_DICT) return keys;
    for (int i = 0; i < dict->container.count; i += 2)
        keys.emplace_back(dict->container.children[i].string.bytes);
    return keys;
}

std::string str(const ql_benc* dict, const char* key) {
    const char* text = nullptr;
    EXPECT_TRUE(ql_bencDictFindStr(dict, key, &text)) << key;
    return text != nullptr ? text : "";
}

int64_t integer(const ql_benc* dict, const char* key) {
    int64_t n = -12345;
    EXPECT_TRUE(ql_bencDictFindInt(dict, key, &n)) << key;
    return n;
}

// What one RPC callback call was told.
struct Event {
    int event;
    int32_t torrentId;  // 0 for none
};

// Every field of torrent-get and the type of its value.
const struct FieldType {
    const char* name;
    uint8_t type;
} kFieldTypes[] = {
    {"activityDate", QL_TYPE_INT},
    {"addedDate", QL_TYPE_INT},
    {"announceResponse", QL_TYPE_STR},
    {"announceURL", QL_TYPE_STR},
    {"comment", QL_TYPE_STR},
    {"corruptEver", QL_TYPE_INT},
    {"creator", QL_TYPE_STR},
    {"dateCreated", QL_TYPE_INT},
    {"desiredAvailable", QL_TYPE_INT},
    {"doneDate", QL_TYPE_INT},
    {"downloadedEver", QL_TYPE_INT},
    {"downloadLimitMode", QL_TYPE_INT},
    {"downloadLimit", QL_TYPE_INT},
    {"error", QL_TYPE_INT},
    {"errorString", QL_TYPE_STR},
    {"eta", QL_TYPE_INT},
    {"files", QL_TYPE_LIST},
    {"hashString", QL_TYPE_STR},
    {"haveUnchecked", QL_TYPE_INT},
    {"haveValid", QL_TYPE_INT},
    {"id", QL_TYPE_INT},
    {"isPrivate", QL_TYPE_INT},
    {"lastAnnounceTime", QL_TYPE_INT},
    {"lastScrapeTime", QL_TYPE_INT},
    {"leechers", QL_TYPE_INT},
    {"leftUntilDone", QL_TYPE_INT},
    {"manualAnnounceTime", QL_TYPE_INT},
    {"maxConnectedPeers", QL_TYPE_INT},
    {"metadataPercentComplete", QL_TYPE_STR},
    {"name", QL_TYPE_STR},
    {"nextAnnounceTime", QL_TYPE_INT},
    {"nextScrapeTime", QL_TYPE_INT},
    {"peers", QL_TYPE_LIST},
    {"peersConnected", QL_TYPE_INT},
    {"peersFrom", QL_TYPE_DICT},
    {"peersGettingFromUs", QL_TYPE_INT},
    {"peersKnown", QL_TYPE_INT},
    {"peersSendingToUs", QL_TYPE_INT},
    {"pieceCount", QL_TYPE_INT},
    {"pieceSize", QL_TYPE_INT},
    {"priorities", QL_TYPE_LIST},
    {"rateDownload", QL_TYPE_INT},
    {"rateUpload", QL_TYPE_INT},
    {"recheckProgress", QL_TYPE_STR},
    {"scrapeResponse", QL_TYPE_STR},
    {"scrapeURL", QL_TYPE_STR},
    {"seeders", QL_TYPE_INT},
    {"sizeWhenDone", QL_TYPE_INT},
    {"startDate", QL_TYPE_INT},
    {"status", QL_TYPE_INT},
    {"swarmSpeed", QL_TYPE_INT},
    {"timesCompleted", QL_TYPE_INT},
    {"trackers", QL_TYPE_LIST},
    {"totalSize", QL_TYPE_INT},
    {"uploadedEver", QL_TYPE_INT},
    {"uploadLimitMode", QL_TYPE_INT},
    {"uploadLimit", QL_TYPE_INT},
    {"uploadRatio", QL_TYPE_STR},
    {"wanted", QL_TYPE_LIST},
    {"webseeds", QL_TYPE_LIST},
    {"webseedsSendingToUs", QL_TYPE_INT},
};

// A torrent-get request for every field of the torrent `id`.
std::string everyFieldRequest(int32_t id) {
    std::string names;
    for (const FieldType& f : kFieldTypes)
        names += std::string(names.empty() ? "" : ",") + "\"" + f.name + "\"";
    return R"({"method":"torrent-get","arguments":{"ids":[)" + std::to_string(id) + R"(],"fields":[)" +
           names + R"(,"noSuchField",7]}})";
}

class RpcMethods : public quenlit_test::SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        ql_sessionSetRPCCallback(session, record, this);
    }

    // Runs the JSON request on the event thread, as the HTTP server does.
    void exec(const std::string& request, Answer* answer) {
        runOnEventThread(session, [&] {
            answer->text = ql_rpcExecJSON(session, request.data(), ptrdiff_t(request.size()));
        });
        parse(answer);
    }
    void execQuery(const std::string& query, Answer* answer) {
        runOnEventThread(session, [&] { answer->text = ql_rpcExecQuery(session, query.c_str(), -1); });
        parse(answer);
    }
    static void parse(Answer* answer) {
        ASSERT_EQ(ql_jsonParse(answer->text.data(), ptrdiff_t(answer->text.size()), &answer->tree), 0)
            << answer->text;
        ASSERT_EQ(answer->tree.type, QL_TYPE_DICT) << answer->text;
    }

    // A paused single-file torrent whose name and content differ with `seed`.
    ql_torrent* addPaused(uint32_t seed, std::vector<quenlit_test::TestFile> files = {}) {
        if (files.empty()) files = {{"", 40000}};
        uint64_t total = 0;
        for (const auto& f : files)
            total += f.length;
        ql_torrent* tor = addTorrent(
            makeMetainfo("torrent-" + std::to_string(seed), 16384, files, testData(total, seed)), true);
        EXPECT_NE(tor, nullptr);
        return tor;
    }

    // The names of the torrents a torrent-get with `selection` (JSON members) answers.
    std::vector<std::string> selectedNames(const std::string& selection) {
        Answer a;
        exec(R"({"method":"torrent-get","arguments":{"fields":["name"])" +
                 (selection.empty() ? "" : "," + selection) + "}}",
             &a);
        std::vector<std::string> names;
        ql_benc* list = nullptr;
        EXPECT_TRUE(ql_bencDictFindList(a.args(), "torrents", &list)) << a.text;
        for (int i = 0; i < ql_bencListSize(list); ++i)
            names.push_back(str(ql_bencListChild(list, i), "name"));
        return names;
    }

    bool isRunning(int32_t id) {
        ql_lockGuard guard(session->lock);
        for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
            if (tor->uniqueId == id) return tor->isRunning;
        ADD_FAILURE() << "no torrent " << id;
        return false;
    }
    int torrentCount() {
        ql_lockGuard guard(session->lock);
        return session->torrentCount;
    }

    static int record(ql_session*, int event, ql_torrent* tor, void* user) {
        auto* self = static_cast<RpcMethods*>(user);
        self->events.push_back({event, tor != nullptr ? tor->uniqueId : 0});
        return event == QL_RPC_TORRENT_REMOVING ? self->removingFlags : 0;
    }

    std::vector<Event> events;  // written on the event thread, read after each exec()
    int removingFlags = 0;
};

TEST_F(RpcMethods, SessionGetAnswersTheThirteenKeysAndEchoesTheTag) {
    Answer a;
    exec(R"({"method":"session-get","tag":7})", &a);
    EXPECT_EQ(a.result(), "success");
    EXPECT_EQ(integer(&a.tree, "tag"), 7);
    EXPECT_EQ(keysOf(a.args()),
              (std::vector<std::string>{
                  "dht-bootstrap", "dht-enabled", "download-dir", "encryption", "peer-limit", "pex-allowed",
                  "port", "port-forwarding-enabled", "port-forwarding-status", "speed-limit-down",
                  "speed-limit-down-enabled", "speed-limit-up", "speed-limit-up-enabled"}));
    EXPECT_EQ(str(a.args(), "dht-bootstrap"), "");
    EXPECT_EQ(integer(a.args(), "dht-enabled"), 0);
    EXPECT_EQ(str(a.args(), "download-dir"), downloadDir());
    EXPECT_EQ(str(a.args(), "encryption"), "tolerated");
    EXPECT_EQ(integer(a.args(), "peer-limit"), 200);
    EXPECT_EQ(integer(a.args(), "pex-allowed"), 0);
    EXPECT_EQ(integer(a.args(), "port"), ql_sessionGetPeerPort(session));
    EXPECT_EQ(integer(a.args(), "port-forwarding-enabled"), 0);
    EXPECT_EQ(str(a.args(), "port-forwarding-status"), "Not forwarded");
    EXPECT_EQ(integer(a.args(), "speed-limit-down-enabled"), 0);
    EXPECT_EQ(keysOf(&a.tree), (std::vector<std::string>{"arguments", "result", "tag"}));
}

TEST_F(RpcMethods, RequestsWithoutAMethodAndUnknownMethods) {
    const struct {
        std::string request;
        std::string result;
    } cases[] = {
        {"", "no method name"},
        {"this is not JSON", "no method name"},
        {"[1,2,3]", "no method name"},
        {R"({"method":7})", "no method name"},
        {R"({"arguments":{}})", "no method name"},
        {R"({"method":"Session-Get"})", "method name not recognized"},
        {R"({"method":"session-gets"})", "method name not recognized"},
    };
    for (const auto& c : cases) {
        Answer a;
        exec(c.request, &a);
        EXPECT_EQ(a.result(), c.result) << c.request;
        EXPECT_TRUE(keysOf(a.args()).empty()) << c.request;
        EXPECT_EQ(ql_bencDictFind(&a.tree, "tag"), nullptr) << c.request;
    }
    Answer stringTag;
    exec(R"({"method":"session-stats","tag":"7"})", &stringTag);
    EXPECT_EQ(ql_bencDictFind(&stringTag.tree, "tag"), nullptr);
}

TEST_F(RpcMethods, SelectionByIdsIdAndHash) {
    ql_torrent* a = addPaused(1);
    ql_torrent* b = addPaused(2);
    ql_torrent* c = addPaused(3);
    const std::string idA = std::to_string(a->uniqueId);
    const std::string idC = std::to_string(c->uniqueId);
    const std::string hashB = b->info.hashString;
    std::string upperB = hashB;
    for (char& ch : upperB)
        ch = char(toupper(ch));
    const std::vector<std::string> all = {"torrent-1", "torrent-2", "torrent-3"};

    const struct {
        std::string selection;
        std::vector<std::string> names;
    } cases[] = {
        {"", all},
        {R"("ids":[)" + idA + R"(,")" + hashB + R"("])", {"torrent-1", "torrent-2"}},
        {R"("ids":[")" + hashB + R"(",)" + idA + "]", {"torrent-2", "torrent-1"}},
        {R"("ids":)" + idC, {"torrent-3"}},
        {R"("id":)" + idC, {"torrent-3"}},
        {R"("ids":")" + hashB + R"(")", {"torrent-2"}},
        // A string that is not a hash selects nothing, never every torrent.
        {R"("ids":"all")", {}},
        {R"("ids":")" + upperB + R"(")", {}},
        {R"("ids":[])", {}},
        {R"("ids":[999, "nothing", 1.5, {}])", {}},
        {R"("ids":[)" + idA + "," + idA + R"(,")" + std::string(a->info.hashString) + R"("])", {"torrent-1"}},
        {R"("ids":{"x":1})", all},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(selectedNames(tc.selection), tc.names) << tc.selection;
}

TEST_F(RpcMethods, QueryFormSelectsRangesAndLists) {
    std::vector<int32_t> ids;
    for (uint32_t seed = 1; seed <= 4; ++seed)
        ids.push_back(addPaused(seed)->uniqueId);
    auto range = [&](size_t from, size_t to) {
        return std::to_string(ids[from]) + "-" + std::to_string(ids[to]);
    };
    const struct {
        std::string ids;
        std::vector<bool> started;
    } cases[] = {
        {range(0, 2) + "," + std::to_string(ids[3]), {true, true, true, true}},
        {range(0, 1) + ",", {true, true, false, false}},
        {std::to_string(ids[2]) + "-" + std::to_string(ids[0]) + ",", {false, false, false, false}},
        {std::to_string(ids[1]), {false, true, false, false}},
        // Without a comma it is no list but the integer it starts with.
        {std::to_string(ids[1]) + "-" + std::to_string(ids[3]), {false, true, false, false}},
        {range(1, 3) + "-,", {false, true, true, true}},
        // Ranges far past the ids that exist select what exists, without building huge lists.
        {"0-99999999999999,", {true, true, true, true}},
        {"-99999999999999-" + std::to_string(ids[0]) + ",", {true, false, false, false}},
        {"9-99999999999999,", {false, false, false, false}},
        {"", {false, false, false, false}},
    };
    for (const auto& c : cases) {
        Answer stop;
        execQuery("method=torrent-stop&ids=" + range(0, 3) + ",", &stop);
        Answer a;
        execQuery("/quenlit/rpc?method=torrent-start&tag=5&ids=" + c.ids, &a);
        EXPECT_EQ(a.result(), "success") << c.ids;
        EXPECT_EQ(integer(&a.tree, "tag"), 5);
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(isRunning(ids[i]), c.started[i]) << "ids=" << c.ids << " torrent " << i;
    }
}

TEST_F(RpcMethods, QueryValuesAreTypedByTheirCharacters) {
    ql_torrent* tor = addPaused(1, {{"a", 100}, {"b", 100}, {"c", 100}, {"d", 100}});
    const std::string id = std::to_string(tor->uniqueId);
    // "1-2,3-1" is a list of the files 1 and 2 (a falling range adds nothing); a string or a
    // plain integer is no list and does nothing.
    Answer a;
    execQuery("method=torrent-set&ids=" + id + "&files-unwanted=1-2,3-1&priority-high=3&priority-low=abc",
              &a);
    EXPECT_EQ(a.result(), "success");
    {
        ql_lockGuard guard(session->lock);
        EXPECT_FALSE(tor->info.files[0].dnd);
        EXPECT_TRUE(tor->info.files[1].dnd);
        EXPECT_TRUE(tor->info.files[2].dnd);
        EXPECT_FALSE(tor->info.files[3].dnd);
        EXPECT_EQ(tor->info.files[3].priority, QL_PRI_NORMAL);
    }
    // "12-3" is the integer 12, an empty value 0; pieces without "=" are skipped.
    Answer b;
    execQuery("method=torrent-set&ids=" + id + "&peer-limit=12-3&junk&=5", &b);
    EXPECT_EQ(b.result(), "success");
    EXPECT_EQ(tor->maxConnectedPeers, 12);
    Answer c;
    execQuery("method=torrent-set&ids=" + id + "&peer-limit=", &c);
    EXPECT_EQ(tor->maxConnectedPeers, 0);
    Answer d;
    execQuery("method=session-gets", &d);
    EXPECT_EQ(d.result(), "method name not recognized");
    Answer e;
    execQuery("tag=3", &e);
    EXPECT_EQ(e.result(), "no method name");
    EXPECT_EQ(integer(&e.tree, "tag"), 3);
}

TEST_F(RpcMethods, TorrentGetAnswersEveryFieldWithItsType) {
    ql_torrent* tor = addPaused(1, {{"a", 30000}, {"b", 20000}});
    Answer a;
    exec(everyFieldRequest(tor->uniqueId), &a);
    ASSERT_EQ(a.result(), "success");
    ql_benc* list = nullptr;
    ASSERT_TRUE(ql_bencDictFindList(a.args(), "torrents", &list));
    ASSERT_EQ(ql_bencListSize(list), 1);
    const ql_benc* obj = ql_bencListChild(list, 0);
    EXPECT_EQ(keysOf(obj).size(), std::size(kFieldTypes));
    for (const FieldType& f : kFieldTypes) {
        const ql_benc* v = ql_bencDictFind(obj, f.name);
        ASSERT_NE(v, nullptr) << f.name;
        EXPECT_EQ(v->type, f.type) << f.name;
    }
    EXPECT_EQ(integer(obj, "id"), tor->uniqueId);
    EXPECT_EQ(str(obj, "hashString"), tor->info.hashString);
    EXPECT_EQ(integer(obj, "totalSize"), 50000);
    EXPECT_EQ(integer(obj, "status"), QL_STATUS_STOPPED);
    EXPECT_EQ(str(obj, "uploadRatio"), "-1.000000");
    EXPECT_EQ(str(obj, "metadataPercentComplete"), "1.000000");
    EXPECT_EQ(keysOf(ql_bencDictFind(obj, "peersFrom")),
              (std::vector<std::string>{"fromCache", "fromDht", "fromIncoming", "fromPex", "fromTracker"}));
    const ql_benc* files = ql_bencDictFind(obj, "files");
    ASSERT_EQ(ql_bencListSize(files), 2);
    EXPECT_EQ(str(ql_bencListChild(files, 1), "name"), "torrent-1/b");
    EXPECT_EQ(integer(ql_bencListChild(files, 1), "length"), 20000);
    EXPECT_EQ(integer(ql_bencListChild(files, 1), "bytesCompleted"), 0);
    EXPECT_EQ(ql_bencListSize(ql_bencDictFind(obj, "wanted")), 2);
}

TEST_F(RpcMethods, TorrentGetWithoutAFieldList) {
    addPaused(1);
    for (const char* request :
         {R"({"method":"torrent-get","arguments":{"fields":"name"}})", R"({"method":"torrent-get"})"}) {
        Answer a;
        exec(request, &a);
        EXPECT_EQ(a.result(), "no fields specified") << request;
        const ql_benc* list = ql_bencDictFind(a.args(), "torrents");
        ASSERT_NE(list, nullptr) << request;
        EXPECT_EQ(list->type, QL_TYPE_LIST);
        EXPECT_EQ(ql_bencListSize(list), 0);
    }
}

TEST_F(RpcMethods, TorrentAddFromMetainfoAndFile) {
    const std::string metainfo = makeMetainfo("added", 16384, {{"", 50000}}, testData(50000, 9));
    const std::string base64 = ql_base64Encode(metainfo.data(), int(metainfo.size()));
    std::string escaped;
    for (char c : base64)
        if (c != '\n') escaped += c;
    const std::string folder = dir.str() + "/elsewhere";

    Answer a;
    exec(R"({"method":"torrent-add","arguments":{"metainfo":")" + escaped +
             R"(","paused":256,"download-dir":")" + folder + R"(","peer-limit":7}})",
         &a);
    ASSERT_EQ(a.result(), "success") << a.text;
    const ql_benc* added = ql_bencDictFindType(a.args(), "torrent-added", QL_TYPE_DICT);
    EXPECT_EQ(keysOf(added), (std::vector<std::string>{"hashString", "id", "name"}));
    EXPECT_EQ(str(added, "name"), "added");
    const int32_t id = int32_t(integer(added, "id"));
    {
        ql_lockGuard guard(session->lock);
        ql_torrent* tor = ql_torrentFindFromHashString(session, str(added, "hashString").c_str());
        ASSERT_NE(tor, nullptr);
        EXPECT_EQ(tor->uniqueId, id);
        // Any non-zero "paused" keeps it paused, 256 included.
        EXPECT_FALSE(tor->isRunning);
        EXPECT_EQ(tor->downloadDir, folder);
        EXPECT_EQ(tor->maxConnectedPeers, 7);
        // A copy of the metainfo is kept in the torrents folder.
        EXPECT_TRUE(std::filesystem::exists(tor->info.torrent));
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, QL_RPC_TORRENT_ADDED);
    EXPECT_EQ(events[0].torrentId, id);

    Answer again;
    exec(R"({"method":"torrent-add","arguments":{"metainfo":")" + escaped + R"("}})", &again);
    EXPECT_EQ(again.result(), "duplicate torrent");
    EXPECT_EQ(torrentCount(), 1);

    const std::string file = dir.str() + "/other.torrent";
    std::ofstream(file, std::ios::binary)
        << makeMetainfo("from-file", 16384, {{"", 1000}}, testData(1000, 4));
    Answer fromFile;
    exec(R"({"method":"torrent-add","arguments":{"filename":")" + file + R"(","metainfo":"AAAA"}})",
         &fromFile);
    EXPECT_EQ(fromFile.result(), "success") << fromFile.text;
    EXPECT_EQ(torrentCount(), 2);
}

TEST_F(RpcMethods, TorrentAddRefusals) {
    const std::string notTorrent = dir.str() + "/not.torrent";
    std::ofstream(notTorrent) << "d4:spam4:eggse";
    const struct {
        std::string arguments;
        std::string result;
    } cases[] = {
        {"{}", "no filename or metainfo specified"},
        {R"({"filename":7})", "no filename or metainfo specified"},
        {R"({"metainfo":"bm90IGEgdG9ycmVudA=="})", "invalid or corrupt torrent file"},
        {R"({"metainfo":"***"})", "invalid or corrupt torrent file"},
        {R"({"filename":")" + notTorrent + R"("})", "invalid or corrupt torrent file"},
        {R"({"filename":")" + dir.str() + R"(/missing.torrent"})", "invalid or corrupt torrent file"},
        // Something that is not a regular file is not read on the event thread at all.
        {R"({"filename":"/dev/zero"})", "invalid or corrupt torrent file"},
        {R"({"filename":")" + dir.str() + R"("})", "invalid or corrupt torrent file"},
        {R"({"filename":")" + notTorrent + R"(","peer-limit":70000})",
         "\"peer-limit\" must be between 0 and 65535"},
        // Only a request that can wait for the fetch adds by URL; this one cannot.
        {R"({"filename":"http://127.0.0.1:1/a.torrent"})",
         "a torrent at a URL can only be added by a request that can wait"},
    };
    for (const auto& c : cases) {
        Answer a;
        exec(R"({"method":"torrent-add","arguments":)" + c.arguments + "}", &a);
        EXPECT_EQ(a.result(), c.result) << c.arguments;
        EXPECT_EQ(ql_bencDictFind(a.args(), "torrent-added"), nullptr);
    }
    EXPECT_EQ(torrentCount(), 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(RpcMethods, TorrentSetFileListsAndLimits) {
    ql_torrent* tor = addPaused(1, {{"a", 20000}, {"b", 20000}, {"c", 20000}});
    const std::string ids = R"("ids":[)" + std::to_string(tor->uniqueId) + "]";
    auto wanted = [&] {
        ql_lockGuard guard(session->lock);
        std::vector<bool> w;
        for (const ql_file& f : tor->info.files)
            w.push_back(!f.dnd);
        return w;
    };
    auto set = [&](const std::string& members) {
        Answer a;
        exec(R"({"method":"torrent-set","arguments":{)" + ids + "," + members + "}}", &a);
        return a.result();
    };

    EXPECT_EQ(set(R"("files-unwanted":[])"), "success");
    EXPECT_EQ(wanted(), (std::vector<bool>{false, false, false}));
    // Invalid indices are skipped; unwanted is applied before wanted.
    EXPECT_EQ(set(R"("files-wanted":[1, 3, -1, "0"], "files-unwanted":[1])"), "success");
    EXPECT_EQ(wanted(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(set(R"("files-wanted":[])"), "success");
    EXPECT_EQ(wanted(), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(set(R"("files-unwanted":2)"), "success");
    EXPECT_EQ(wanted(), (std::vector<bool>{true, true, true}));

    EXPECT_EQ(set(R"("priority-high":[2], "priority-low":[0], "peer-limit":33)"), "success");
    EXPECT_EQ(
        set(R"("speed-limit-down":12, "speed-limit-down-enabled":5, "speed-limit-up":7, "speed-limit-up-enabled":0)"),
        "success");
    {
        ql_lockGuard guard(session->lock);
        EXPECT_EQ(tor->info.files[0].priority, QL_PRI_LOW);
        EXPECT_EQ(tor->info.files[1].priority, QL_PRI_NORMAL);
        EXPECT_EQ(tor->info.files[2].priority, QL_PRI_HIGH);
        EXPECT_EQ(tor->maxConnectedPeers, 33);
        EXPECT_EQ(tor->downloadLimit, 12);
        EXPECT_EQ(tor->downloadLimitMode, QL_SPEEDLIMIT_SINGLE);
        EXPECT_EQ(tor->uploadLimit, 7);
        EXPECT_EQ(tor->uploadLimitMode, QL_SPEEDLIMIT_GLOBAL);
    }
    EXPECT_EQ(
        set(R"("peer-limit":65536, "speed-limit-up":-1)"),
        "\"peer-limit\" must be between 0 and 65535; \"speed-limit-up\" must be between 0 and 2147483647");
    EXPECT_EQ(tor->maxConnectedPeers, 33);
    EXPECT_EQ(tor->uploadLimit, 7);
}

TEST_F(RpcMethods, SessionSetChangesTheSessionAndRefusesValuesItCannotHold) {
    Answer a;
    exec(R"({"method":"session-set","arguments":{"download-dir":"/srv/x","peer-limit":321,"pex-allowed":2,
             "port":51999,"speed-limit-down":50,"speed-limit-down-enabled":1,"speed-limit-up":60,
             "speed-limit-up-enabled":0,"encryption":"required","dht-enabled":1,
             "dht-bootstrap":"127.0.0.9:6881, node.example:6881"}})",
         &a);
    EXPECT_EQ(a.result(), "success");
    EXPECT_TRUE(ql_sessionIsDhtEnabled(session));
    EXPECT_EQ(ql_sessionGetDhtBootstrap(session), "127.0.0.9:6881, node.example:6881");
    EXPECT_EQ(ql_sessionGetDownloadDir(session), "/srv/x");
    EXPECT_EQ(ql_sessionGetPeerLimit(session), 321);
    EXPECT_TRUE(ql_sessionIsPexEnabled(session));
    EXPECT_EQ(ql_sessionGetPeerPort(session), 51999);
    EXPECT_EQ(ql_sessionGetSpeedLimit(session, QL_DOWN), 50);
    EXPECT_TRUE(ql_sessionIsSpeedLimitEnabled(session, QL_DOWN));
    EXPECT_EQ(ql_sessionGetSpeedLimit(session, QL_UP), 60);
    EXPECT_FALSE(ql_sessionIsSpeedLimitEnabled(session, QL_UP));
    EXPECT_EQ(ql_sessionGetEncryption(session), QL_ENCRYPTION_REQUIRED);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, QL_RPC_SESSION_CHANGED);
    EXPECT_EQ(events[0].torrentId, 0);

    const struct {
        std::string arguments;
        std::string result;
    } refused[] = {
        {R"({"port":0})", "\"port\" must be between 1 and 65535"},
        {R"({"port":65536})", "\"port\" must be between 1 and 65535"},
        {R"({"peer-limit":65536})", "\"peer-limit\" must be between 0 and 65535"},
        {R"({"peer-limit":-1,"port":-5})",
         "\"peer-limit\" must be between 0 and 65535; \"port\" must be between 1 and 65535"},
    };
    for (const auto& c : refused) {
        Answer r;
        exec(R"({"method":"session-set","arguments":)" + c.arguments + "}", &r);
        EXPECT_EQ(r.result(), c.result) << c.arguments;
    }
    EXPECT_EQ(ql_sessionGetPeerPort(session), 51999);
    EXPECT_EQ(ql_sessionGetPeerLimit(session), 321);

    // A bad key leaves the good ones of the same request applied.
    Answer mixed;
    exec(R"({"method":"session-set","arguments":{"port":70000,"speed-limit-up":61}})", &mixed);
    EXPECT_EQ(mixed.result(), "\"port\" must be between 1 and 65535");
    EXPECT_EQ(ql_sessionGetSpeedLimit(session, QL_UP), 61);
}

TEST_F(RpcMethods, SessionSetEncryptionWordsAreCaseSensitive) {
    const struct {
        const char* word;
        int mode;
    } cases[] = {
        {"required", QL_ENCRYPTION_REQUIRED},   {"tolerated", QL_ENCRYPTION_TOLERATED},
        {"REQUIRED", QL_ENCRYPTION_PREFERRED},  {"Tolerated", QL_ENCRYPTION_PREFERRED},
        {"preferred", QL_ENCRYPTION_PREFERRED}, {"", QL_ENCRYPTION_PREFERRED},
    };
    for (const auto& c : cases) {
        ql_sessionSetEncryption(
            session, QL_ENCRYPTION_TOLERATED == c.mode ? QL_ENCRYPTION_REQUIRED : QL_ENCRYPTION_TOLERATED);
        Answer a;
        exec(std::string(R"({"method":"session-set","arguments":{"encryption":")") + c.word + R"("}})", &a);
        EXPECT_EQ(ql_sessionGetEncryption(session), c.mode) << c.word;
        Answer get;
        exec(R"({"method":"session-get"})", &get);
        EXPECT_EQ(str(get.args(), "encryption"), c.mode == QL_ENCRYPTION_REQUIRED    ? "required"
                                                 : c.mode == QL_ENCRYPTION_TOLERATED ? "tolerated"
                                                                                     : "preferred");
    }
}

TEST_F(RpcMethods, StartStopVerifyAndStatsTellTheCallback) {
    ql_torrent* a = addPaused(1);
    ql_torrent* b = addPaused(2);
    const int32_t idA = a->uniqueId;
    const std::string ids = R"("ids":[)" + std::to_string(idA) + "]";

    Answer start;
    exec(R"({"method":"torrent-start","arguments":{)" + ids + "}}", &start);
    EXPECT_EQ(start.result(), "success");
    EXPECT_TRUE(isRunning(idA));
    EXPECT_FALSE(isRunning(b->uniqueId));

    Answer stats;
    exec(R"({"method":"session-stats"})", &stats);
    const ql_benc* s = ql_bencDictFindType(stats.args(), "session-stats", QL_TYPE_DICT);
    EXPECT_EQ(keysOf(s), (std::vector<std::string>{"activeTorrentCount", "downloadSpeed",
                                                   "pausedTorrentCount", "torrentCount", "uploadSpeed"}));
    EXPECT_EQ(integer(s, "activeTorrentCount"), 1);
    EXPECT_EQ(integer(s, "pausedTorrentCount"), 1);
    EXPECT_EQ(integer(s, "torrentCount"), 2);

    Answer verify;
    exec(R"({"method":"torrent-verify","arguments":{)" + ids + "}}", &verify);
    Answer stop;
    exec(R"({"method":"torrent-stop","arguments":{)" + ids + "}}", &stop);
    EXPECT_EQ(stop.result(), "success");
    EXPECT_FALSE(isRunning(idA));
    Answer set;
    exec(R"({"method":"torrent-set","arguments":{)" + ids + R"(,"peer-limit":5}})", &set);

    ASSERT_EQ(events.size(), 4u);
    const int expected[] = {QL_RPC_TORRENT_STARTED, QL_RPC_TORRENT_CHANGED, QL_RPC_TORRENT_STOPPED,
                            QL_RPC_TORRENT_CHANGED};
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, expected[i]) << i;
        EXPECT_EQ(events[i].torrentId, idA) << i;
    }
}

// What a request changed is on disk when it is answered, even while the saver is busy with
// many other files (as in a daemon's start), so that a daemon killed right after an answer
// keeps what the answer said.
TEST_F(RpcMethods, AnsweredChangesAreOnDisk) {
    ql_torrent* tor = addPaused(1);
    const std::string resume = ql_torrentResumeFileName(tor);
    const std::string busy = dir.str() + "/busy";
    std::filesystem::create_directories(busy);
    for (const int peerLimit : {5, 8}) {
        const std::string request = R"({"method":"torrent-set","arguments":{"ids":[)" +
                                    std::to_string(tor->uniqueId) + R"(],"peer-limit":)" +
                                    std::to_string(peerLimit) + "}}";
        SCOPED_TRACE(request);
        for (int i = 0; i < 2000; ++i)
            ql_saverPut(session->saver, busy + "/" + std::to_string(i), request + std::to_string(i));
        Answer a;
        exec(request, &a);
        ASSERT_EQ(a.result(), "success") << a.text;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(ql_loadFile(resume.c_str(), bytes));
        ql_benc state;
        ASSERT_EQ(ql_bencLoad(bytes.data(), bytes.size(), &state, nullptr), 0);
        int64_t n = -1;
        EXPECT_TRUE(ql_bencDictFindInt(&state, "max-peers", &n));
        EXPECT_EQ(n, peerLimit);
        ql_bencFree(&state);
    }
}

TEST_F(RpcMethods, RemoveActsOnEachTorrentOnceAndHonoursNoRemove) {
    ql_torrent* a = addPaused(1);
    ql_torrent* b = addPaused(2);
    const int32_t idA = a->uniqueId;
    const int32_t idB = b->uniqueId;
    const std::string hashA = a->info.hashString;

    removingFlags = QL_RPC_NOREMOVE;
    Answer kept;
    exec(R"({"method":"torrent-remove","arguments":{"ids":[)" + std::to_string(idA) + "]}}", &kept);
    EXPECT_EQ(kept.result(), "success");
    EXPECT_EQ(torrentCount(), 2);

    removingFlags = 0;
    events.clear();
    Answer removed;
    exec(R"({"method":"torrent-remove","arguments":{"ids":[)" + std::to_string(idA) + "," +
             std::to_string(idA) + R"(,")" + hashA + R"("]}})",
         &removed);
    EXPECT_EQ(removed.result(), "success");
    EXPECT_EQ(torrentCount(), 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, QL_RPC_TORRENT_REMOVING);
    EXPECT_EQ(events[0].torrentId, idA);
    EXPECT_EQ(selectedNames(""), (std::vector<std::string>{"torrent-2"}));

    // Gone means gone: asking again selects nothing.
    Answer again;
    exec(R"({"method":"torrent-remove","arguments":{"ids":[)" + std::to_string(idA) + "]}}", &again);
    EXPECT_EQ(again.result(), "success");
    EXPECT_EQ(torrentCount(), 1);
    EXPECT_EQ(selectedNames(R"("ids":)" + std::to_string(idB)), (std::vector<std::string>{"torrent-2"}));
}

TEST_F(RpcMethods, RecentlyActiveSelectsChangedTorrentsAndTellsRemovals) {
    ql_torrent* quiet = addPaused(1);
    ql_torrent* busy = addPaused(2);
    const int32_t quietId = quiet->uniqueId;
    addPaused(3);
    const std::string recent = R"("ids":"recently-active")";
    // Torrents added in the window count as changed.
    EXPECT_EQ(selectedNames(recent), (std::vector<std::string>{"torrent-1", "torrent-2", "torrent-3"}));

    // Older ones drop out until they change again.
    {
        ql_lockGuard guard(session->lock);
        for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
            tor->addedDate -= 120;
    }
    EXPECT_EQ(selectedNames(recent), (std::vector<std::string>{}));
    Answer started;
    exec(R"({"method":"torrent-start","arguments":{"ids":)" + std::to_string(busy->uniqueId) + "}}",
         &started);
    EXPECT_EQ(selectedNames(recent), (std::vector<std::string>{"torrent-2"}));

    Answer removed;
    exec(R"({"method":"torrent-remove","arguments":{"ids":)" + std::to_string(quietId) + "}}", &removed);
    Answer changes;
    exec(R"({"method":"torrent-get","arguments":{"ids":"recently-active","fields":["id"]}})", &changes);
    ql_benc* list = nullptr;
    ASSERT_TRUE(ql_bencDictFindList(changes.args(), "removed", &list)) << changes.text;
    ASSERT_EQ(ql_bencListSize(list), 1);
    EXPECT_EQ(ql_bencListChild(list, 0)->integer, quietId);
    // Only this selection tells removals.
    Answer plain;
    exec(R"({"method":"torrent-get","arguments":{"fields":["id"]}})", &plain);
    EXPECT_EQ(ql_bencDictFind(plain.args(), "removed"), nullptr);
}

// A magnet link of the hash `hex` with two trackers that nobody answers.
std::string magnetLink(const std::string& hex, const std::string& name = "") {
    return "magnet:?xt=urn:btih:" + hex + (name.empty() ? "" : "&dn=" + name) +
           "&tr=http%3A%2F%2F127.0.0.1%3A1%2Fannounce&tr=udp://127.0.0.1:1";
}

constexpr const char* kMagnetHash = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";

TEST_F(RpcMethods, TorrentAddTakesAMagnetLinkWithTheAddOptions) {
    const std::string folder = dir.str() + "/elsewhere";
    Answer a;
    exec(R"({"method":"torrent-add","arguments":{"filename":")" + magnetLink(kMagnetHash, "An+album") +
             R"(","paused":1,"download-dir":")" + folder + R"(","peer-limit":7}})",
         &a);
    ASSERT_EQ(a.result(), "success") << a.text;
    const ql_benc* added = ql_bencDictFindType(a.args(), "torrent-added", QL_TYPE_DICT);
    EXPECT_EQ(str(added, "name"), "An album");
    EXPECT_EQ(str(added, "hashString"), kMagnetHash);
    const int32_t id = int32_t(integer(added, "id"));
    {
        ql_lockGuard guard(session->lock);
        ql_torrent* tor = ql_torrentFindFromHashString(session, kMagnetHash);
        ASSERT_NE(tor, nullptr);
        EXPECT_EQ(tor->uniqueId, id);
        EXPECT_FALSE(ql_torrentHasMetainfo(tor));
        EXPECT_FALSE(tor->isRunning);
        EXPECT_EQ(tor->downloadDir, folder);
        EXPECT_EQ(tor->maxConnectedPeers, 7);
    }
    // The link is kept for a restart, as a torrent file's copy is.
    EXPECT_TRUE(std::filesystem::exists(configDir() + "/Torrents/" + kMagnetHash + ".magnet"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, QL_RPC_TORRENT_ADDED);
    EXPECT_EQ(events[0].torrentId, id);

    // The same hash again, as a link in either case or as a torrent file, is a duplicate.
    const std::string metainfo = makeMetainfo("file", 16384, {{"", 1000}}, testData(1000, 4));
    const std::string fileHash = quenlit_test::hashStringOf(metainfo);
    addTorrent(metainfo, true);
    std::string upper = fileHash;
    for (char& c : upper)
        c = char(toupper(c));
    for (const std::string& link :
         {magnetLink(kMagnetHash), "magnet:?xt=urn:btih:" + upper + "&tr=http://127.0.0.1:1/a"}) {
        Answer again;
        exec(R"({"method":"torrent-add","arguments":{"filename":")" + link + R"("}})", &again);
        EXPECT_EQ(again.result(), "duplicate torrent") << link;
    }
    EXPECT_EQ(torrentCount(), 2);

    // Without a name the hash names it.
    Answer unnamed;
    exec(R"({"method":"torrent-add","arguments":{"filename":")" + magnetLink(std::string(40, 'a')) + R"("}})",
         &unnamed);
    EXPECT_EQ(str(ql_bencDictFindType(unnamed.args(), "torrent-added", QL_TYPE_DICT), "name"),
              std::string(40, 'a'));
}

TEST_F(RpcMethods, TorrentAddRefusesABadMagnetLinkWithTheReason) {
    const std::string hex = kMagnetHash;
    const struct {
        std::string link;
        std::string result;
    } cases[] = {
        {"magnet:?dn=x&tr=http://127.0.0.1:1/announce", "invalid magnet link: no info hash"},
        {"magnet:?xt=urn:btih:" + hex.substr(1) + "&tr=http://127.0.0.1:1/announce",
         "invalid magnet link: malformed info hash"},
        {magnetLink(hex, "100%"), "invalid magnet link: malformed percent-encoding"},
        {"magnet:?xt=urn:btih:" + hex, "invalid magnet link: no usable tracker, and the DHT is off"},
        {"magnet:?xt=urn:btih:" + hex + "&tr=ftp://127.0.0.1/announce",
         "invalid magnet link: no usable tracker, and the DHT is off"},
        {"magnet:", "invalid magnet link: no info hash"},
    };
    for (const auto& c : cases) {
        Answer a;
        exec(R"({"method":"torrent-add","arguments":{"filename":")" + c.link + R"(","paused":1}})", &a);
        EXPECT_EQ(a.result(), c.result) << c.link;
        EXPECT_EQ(ql_bencDictFind(a.args(), "torrent-added"), nullptr);
    }
    EXPECT_EQ(torrentCount(), 0);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(std::filesystem::is_empty(configDir() + "/Torrents"));
}

TEST_F(RpcMethods, TorrentGetOfATorrentWithoutMetainfoAnswersEveryFieldSensibly) {
    Answer add;
    exec(R"({"method":"torrent-add","arguments":{"filename":")" + magnetLink(kMagnetHash, "An+album") +
             R"(","paused":1}})",
         &add);
    ASSERT_EQ(add.result(), "success") << add.text;
    const int32_t id = int32_t(integer(ql_bencDictFindType(add.args(), "torrent-added", QL_TYPE_DICT), "id"));

    // Stopped, then started: it announces and looks for peers, so it downloads (its
    // metainfo), and never seeds for want of anything to fetch.
    for (const int64_t status : {QL_STATUS_STOPPED, QL_STATUS_DOWNLOAD}) {
        if (status == QL_STATUS_DOWNLOAD) {
            Answer start;
            exec(R"({"method":"torrent-start","arguments":{"ids":[)" + std::to_string(id) + "]}}", &start);
            ASSERT_EQ(start.result(), "success");
        }
        Answer a;
        exec(everyFieldRequest(id), &a);
        ASSERT_EQ(a.result(), "success") << a.text;
        ql_benc* list = nullptr;
        ASSERT_TRUE(ql_bencDictFindList(a.args(), "torrents", &list));
        ASSERT_EQ(ql_bencListSize(list), 1);
        const ql_benc* obj = ql_bencListChild(list, 0);
        for (const FieldType& f : kFieldTypes) {
            const ql_benc* v = ql_bencDictFind(obj, f.name);
            ASSERT_NE(v, nullptr) << f.name;
            EXPECT_EQ(v->type, f.type) << f.name;
        }
        EXPECT_EQ(integer(obj, "status"), status);
        EXPECT_EQ(str(obj, "name"), "An album");
        EXPECT_EQ(str(obj, "hashString"), kMagnetHash);
        EXPECT_EQ(str(obj, "metadataPercentComplete"), "0.000000");
        for (const char* zero :
             {"totalSize", "sizeWhenDone", "leftUntilDone", "desiredAvailable", "haveValid", "haveUnchecked",
              "pieceCount", "pieceSize", "downloadedEver", "uploadedEver", "corruptEver", "rateDownload",
              "rateUpload", "error", "isPrivate", "dateCreated", "doneDate", "webseedsSendingToUs"})
            EXPECT_EQ(integer(obj, zero), 0) << zero;
        for (const char* empty : {"files", "priorities", "wanted", "webseeds"})
            EXPECT_EQ(ql_bencListSize(ql_bencDictFind(obj, empty)), 0) << empty;
        EXPECT_EQ(integer(obj, "eta"), QL_ETA_UNKNOWN);
        EXPECT_EQ(str(obj, "recheckProgress"), "0.000000");
        EXPECT_EQ(str(obj, "uploadRatio"), "-1.000000");
        EXPECT_EQ(str(obj, "errorString"), "");
        EXPECT_EQ(str(obj, "comment"), "");
        // The link's trackers, each a tier of its own.
        const ql_benc* trackers = ql_bencDictFind(obj, "trackers");
        ASSERT_EQ(ql_bencListSize(trackers), 2);
        EXPECT_EQ(str(ql_bencListChild(trackers, 0), "announce"), "http://127.0.0.1:1/announce");
        EXPECT_EQ(integer(ql_bencListChild(trackers, 0), "tier"), 0);
        EXPECT_EQ(str(ql_bencListChild(trackers, 1), "announce"), "udp://127.0.0.1:1");
        EXPECT_EQ(str(ql_bencListChild(trackers, 1), "scrape"), "udp://127.0.0.1:1");
        EXPECT_EQ(integer(ql_bencListChild(trackers, 1), "tier"), 1);
        // Once started, a tracker that cannot be reached hands over to the next one.
        const std::string inUse = str(obj, "announceURL");
        EXPECT_TRUE(inUse == "http://127.0.0.1:1/announce" || inUse == "udp://127.0.0.1:1") << inUse;
    }
}

TEST_F(RpcMethods, TorrentSetVerifyAndRemoveOfATorrentWithoutMetainfo) {
    ql_torrent* tor = addMagnet(magnetLink(kMagnetHash), true, nullptr, true);
    ASSERT_NE(tor, nullptr);
    const std::string ids = R"("ids":[)" + std::to_string(tor->uniqueId) + "]";
    const std::string resume = ql_torrentResumeFileName(tor);
    const std::string record = configDir() + "/Torrents/" + kMagnetHash + ".magnet";

    // File lists name no file yet: nothing to mark. The torrent's own settings are taken.
    Answer set;
    exec(R"({"method":"torrent-set","arguments":{)" + ids +
             R"(,"files-wanted":[],"files-unwanted":[0,1],"priority-high":[],"priority-low":[0],)"
             R"("peer-limit":9,"speed-limit-down":5,"speed-limit-down-enabled":1}})",
         &set);
    EXPECT_EQ(set.result(), "success");
    {
        ql_lockGuard guard(session->lock);
        EXPECT_EQ(tor->maxConnectedPeers, 9);
        EXPECT_EQ(tor->downloadLimit, 5);
        EXPECT_EQ(tor->downloadLimitMode, QL_SPEEDLIMIT_SINGLE);
        EXPECT_TRUE(tor->info.files.empty());
    }
    // They live in its resume file, named by the hash: the link's name may be any text.
    EXPECT_EQ(resume, configDir() + "/Resume/" + kMagnetHash + "." + std::string(kMagnetHash).substr(0, 16) +
                          ".resume");
    std::vector<uint8_t> saved;
    ql_saverFlush(session->saver);
    ASSERT_TRUE(ql_loadFile(resume.c_str(), saved));
    ql_benc state;
    ASSERT_EQ(ql_bencLoad(saved.data(), saved.size(), &state, nullptr), 0);
    int64_t n = 0;
    EXPECT_TRUE(ql_bencDictFindInt(&state, "max-peers", &n));
    EXPECT_EQ(n, 9);
    EXPECT_TRUE(ql_bencDictFindInt(&state, "paused", &n));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ql_bencDictFind(&state, "progress"), nullptr);
    ql_bencFree(&state);

    // Nothing to verify: it stays as it was.
    Answer verify;
    exec(R"({"method":"torrent-verify","arguments":{)" + ids + "}}", &verify);
    EXPECT_EQ(verify.result(), "success");
    EXPECT_EQ(ql_torrentStat(tor)->status, QL_STATUS_STOPPED);

    Answer removed;
    exec(R"({"method":"torrent-remove","arguments":{)" + ids + "}}", &removed);
    EXPECT_EQ(removed.result(), "success");
    runOnEventThread(session, [] {});
    EXPECT_EQ(torrentCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(std::filesystem::exists(resume));
}

}  // namespace
