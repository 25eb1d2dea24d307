// quenlit-remote: drives a running quenlit-daemon from a shell. The command line becomes a queue
// of JSON requests, posted one after another to the daemon's RPC address; each answer is printed
// as a torrent list, details, file lists, peer lists or the daemon's one-word result.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "libquenlit/bencode.h"
#include "libquenlit/json.h"
#include "libquenlit/utils.h"
#include "libquenlit/web.h"
#include "remote/requests.h"
#include "remote/views.h"

namespace {

constexpr const char* USER_AGENT = "quenlit-remote/1.40+ (7132)";
// Every method answers within a moment; a daemon silent for this long is not going to.
constexpr int CONNECT_TIMEOUT_SECONDS = 10;
constexpr int SILENCE_TIMEOUT_SECONDS = 30;

struct Tree {
    ql_benc v{};
    ~Tree() { ql_bencFree(&v); }
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// The daemon's word for a status other than 200: the reason phrase, and what to check, or the
// explanation that follows the heading of its standard page.
std::string httpStatusText(long status, bool askedForCredentials, const std::string& body) {
    std::string text = ql_strdupPrintf("%ld %s", status, ql_webResponseText(status));
    if (status == 401 && askedForCredentials) return text + ": check -n or " + REMOTE_AUTH_VARIABLE;
    const size_t heading = body.find("</h1>");
    if (heading == std::string::npos) return text;
    std::string explanation = body.substr(heading + 5, 200);
    std::replace_if(
        explanation.begin(), explanation.end(), [](char c) { return iscntrl(static_cast<unsigned char>(c)); },
        ' ');
    return explanation.empty() ? text : text + ": " + explanation;
}

// One libcurl handle for every request of the run.
class Daemon {
  public:
    explicit Daemon(const RemoteCommandLine& line) : line_(line), curl_(curl_easy_init(), curl_easy_cleanup) {
        url_ = "http://" + remoteEndpoint(line) + "/quenlit/rpc";
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        CURL* curl = curl_.get();
        curl_easy_setopt(curl, CURLOPT_VERBOSE, line.debug ? 1L : 0L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body_);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
        // A daemon that takes the connection and then says nothing must not hang a script.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(CONNECT_TIMEOUT_SECONDS));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(SILENCE_TIMEOUT_SECONDS));
        if (!line.auth.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERPWD, line.auth.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
        }
    }
    ~Daemon() { curl_slist_free_all(headers_); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Posts `json` and parses the answer into `answer`. Returns false, with the reason printed,
    // when the daemon could not be reached or did not answer with JSON.
    bool post(const std::string& json, ql_benc* answer) {
        body_.clear();
        error_[0] = '\0';
        if (line_.debug) fprintf(stderr, "posting [%s]\n", json.c_str());
        CURL* curl = curl_.get();
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(json.size()));
        if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
            ql_err(nullptr, "(%s) %s", remoteEndpoint(line_).c_str(),
                   error_[0] != '\0' ? error_ : curl_easy_strerror(code));
            return false;
        }
        if (line_.debug) fprintf(stderr, "got response: [%s]\n", body_.c_str());
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            curl_header* challenge = nullptr;
            const bool askedForCredentials =
                curl_easy_header(curl, "WWW-Authenticate", 0, CURLH_HEADER, -1, &challenge) == CURLHE_OK;
            ql_err(nullptr, "(%s) %s", remoteEndpoint(line_).c_str(),
                   httpStatusText(status, askedForCredentials, body_).c_str());
            return false;
        }
        if (ql_jsonParse(body_.data(), ptrdiff_t(body_.size()), answer) != 0 ||
            answer->type != QL_TYPE_DICT) {
            ql_err(nullptr, "Unable to parse response \"%s\"", remotePrintableText(body_.c_str()).c_str());
            return false;
        }
        return true;
    }

  private:
    const RemoteCommandLine& line_;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
    curl_slist* headers_;
    std::string url_;
    std::string body_;
    char error_[CURL_ERROR_SIZE];
};

// Checks that every torrent that `request` selects has its highest file. Returns false, with
// the reason printed, when one has fewer files or the check itself failed.
bool filesExist(Daemon& daemon, const RemoteRequest& request) {
    Tree answer;
    if (!daemon.post(request.fileCheckJSON, &answer.v)) return false;
    ql_benc* arguments = nullptr;
    ql_benc* torrents = nullptr;
    if (!ql_bencDictFindDict(&answer.v, "arguments", &arguments) ||
        !ql_bencDictFindList(arguments, "torrents", &torrents))
        return false;
    bool exist = true;
    for (int i = 0; i < ql_bencListSize(torrents); ++i) {
        const ql_benc* torrent = ql_bencListChild(torrents, i);
        ql_benc* files = nullptr;
        int64_t id = 0;
        const char* name = "";
        ql_bencDictFindInt(torrent, "id", &id);
        ql_bencDictFindStr(torrent, "name", &name);
        ql_bencDictFindList(torrent, "files", &files);
        const int count = ql_bencListSize(files);
        if (request.highestFile >= count) {
            fprintf(stderr, "Torrent %lld (%s) has no file %lld: its files are 1 to %d\n",
                    static_cast<long long>(id), remotePrintableText(name).c_str(),
                    static_cast<long long>(request.highestFile + 1), count);
            exist = false;
        }
    }
    return exist;
}

// Posts one request and prints its answer. Returns whether the daemon carried it out.
bool send(Daemon& daemon, const RemoteCommandLine& line, const RemoteRequest& request) {
    if (!request.fileCheckJSON.empty() && !filesExist(daemon, request)) return false;
    Tree answer;
    if (!daemon.post(request.json, &answer.v)) return false;
    const char* result = nullptr;
    ql_bencDictFindStr(&answer.v, "result", &result);
    int64_t tag = -1;
    ql_bencDictFindInt(&answer.v, "tag", &tag);
    ql_benc* arguments = nullptr;
    const bool isView = tag >= VIEW_LIST && tag <= VIEW_PEERS;
    if (isView && ql_bencDictFindDict(&answer.v, "arguments", &arguments))
        fputs(remoteViewText(RemoteView(tag), arguments).c_str(), stdout);
    const bool succeeded = result != nullptr && strcmp(result, "success") == 0;
    if (result != nullptr && (!isView || !succeeded))
        printf("%s responded: \"%s\"\n", remoteEndpoint(line).c_str(),
               remotePrintableText(result).c_str());
    return succeeded;
}

}  // namespace

int main(int argc, char** argv) {
    RemoteCommandLine line;
    if (const int status = remoteParseCommandLine(argc, argv, line); status >= 0) return status;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = line.droppedRequest ? REMOTE_EXIT_FAILED : REMOTE_EXIT_OK;
    {
        Daemon daemon(line);
        for (const RemoteRequest& request : line.requests) {
            if (!send(daemon, line, request)) status = REMOTE_EXIT_FAILED;
            fflush(stdout);
        }
    }
    curl_global_cleanup();
    return status;
}
