// Runs arbitrary bytes as an RPC request, as JSON and as a query string, against a session
// that holds two paused torrents: nothing may crash, and every answer must be a JSON object
// with a "result" text and an "arguments" object. Requests that could reach outside the
// machine are left out: adding or starting a torrent (its trackers may be anywhere) and
// switching port mapping on (it talks to the router).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fixture.h"
#include "libquenlit/json.h"
#include "libquenlit/rpc-methods.h"

namespace {

using quenlit_fuzz::fail;

constexpr const char* kOutward[] = {"torrent-add", "torrent-start", "port-forwarding-enabled"};

bool namesOutwardWork(std::string_view text) {
    for (const char* word : kOutward)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

// The JSON form may spell the names with escapes: look at what the reader makes of them.
bool isOutwardJSON(const uint8_t* data, size_t size) {
    ql_benc request;
    bool outward = false;
    if (ql_jsonParse(data, ptrdiff_t(size), &request) == 0 && request.type == QL_TYPE_DICT) {
        const char* method = "";
        ql_bencDictFindStr(&request, "method", &method);
        const ql_benc* args = ql_bencDictFindType(&request, "arguments", QL_TYPE_DICT);
        outward = namesOutwardWork(method) || ql_bencDictFind(args, "port-forwarding-enabled") != nullptr;
    }
    ql_bencFree(&request);
    return outward;
}

void checkAnswer(const std::string& answer) {
    ql_benc v;
    const char* result;
    if (ql_jsonParse(answer.data(), ptrdiff_t(answer.size()), &v) != 0 || v.type != QL_TYPE_DICT ||
        !ql_bencDictFindStr(&v, "result", &result) ||
        ql_bencDictFindType(&v, "arguments", QL_TYPE_DICT) == nullptr)
        fail("an answer that is not a JSON object with a result and arguments");
    ql_bencFree(&v);
}

// Two paused torrents for the requests to select; added again when a request removed them.
void ensureTorrents(ql_session* session) {
    static const std::string data[] = {std::string(40000, 'a'), std::string(70000, 'b')};
    for (int i = 0; i < 2; ++i) {
        const std::string name = "torrent-" + std::to_string(i);
        bool present = false;
        {
            ql_lockGuard guard(session->lock);
            for (const ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
                present = present || tor->info.name == name;
        }
        if (!present) quenlit_fuzz::addPausedTorrent(name, 16384, data[i], {"http://127.0.0.1:1/announce"});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (namesOutwardWork(text) || isOutwardJSON(data, size)) return 0;
    ql_session* session = quenlit_fuzz::fuzzSession();
    ensureTorrents(session);
    const std::string query(text);
    quenlit_fuzz::runOnEventThread(session, [&] {
        checkAnswer(ql_rpcExecJSON(session, data, ptrdiff_t(size)));
        checkAnswer(ql_rpcExecQuery(session, query.c_str(), ptrdiff_t(query.size())));
    });
    quenlit_fuzz::dropMessages();
    return 0;
}
