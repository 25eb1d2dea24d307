#include "remote/requests.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>

#include "libquenlit/bencode.h"
#include "libquenlit/magnet.h"
#include "libquenlit/options.h"
#include "libquenlit/utils.h"
#include "remote/views.h"

namespace {

constexpr const char* PROGRAM = "quenlit-remote";
constexpr const char* USAGE =
    "Quenlit 1.40+ (7132)  https://quenlit.org/\n"
    "A fast and easy BitTorrent client\n"
    "\n"
    "Usage: quenlit-remote [host] [options]\n"
    "       quenlit-remote [port] [options]\n"
    "       quenlit-remote [host:port] [options]\n"
    "\n"
    "See the man page for detailed explanations and many examples.\n"
    "\n"
    "Credentials come from -n, else from the environment variable QUENLIT_REMOTE_AUTH\n"
    "(\"user:password\"). Exit status: 0 when every request succeeded, 1 when a request\n"
    "failed or could not be made (daemon unreachable, HTTP error, bad answer, a result other\n"
    "than \"success\"), 2 when the command line was refused and nothing was sent.";

// Values of the options whose short names have two letters.
enum {
    OPT_ENCRYPTION_REQUIRED = 256,
    OPT_ENCRYPTION_PREFERRED,
    OPT_ENCRYPTION_TOLERATED,
    OPT_PRIORITY_HIGH,
    OPT_PRIORITY_NORMAL,
    OPT_PRIORITY_LOW,
};

const ql_option OPTIONS[] = {
    {'a', "add", "Add torrent files", "a", false, nullptr},
    {'b', "debug", "Print debugging information", "b", false, nullptr},
    {'d', "downlimit", "Set the maximum global download speed in KB/s", "d", true, "<speed>"},
    {'D', "no-downlimit", "Don't limit the global download speed", "D", false, nullptr},
    {OPT_ENCRYPTION_REQUIRED, "encryption-required", "Encrypt all peer connections", "er", false, nullptr},
    {OPT_ENCRYPTION_PREFERRED, "encryption-preferred", "Prefer encrypted peer connections", "ep", false,
     nullptr},
    {OPT_ENCRYPTION_TOLERATED, "encryption-tolerated", "Prefer unencrypted peer connections", "et", false,
     nullptr},
    {'f', "files", "List the current torrent's files", "f", false, nullptr},
    {'g', "get", "Mark files for download", "g", true, "<files>"},
    {'G', "no-get", "Mark files for not downloading", "G", true, "<files>"},
    {'i', "info", "Show details of the current torrent(s)", "i", false, nullptr},
    {'l', "list", "List all torrents", "l", false, nullptr},
    {'m', "portmap", "Enable portmapping via NAT-PMP or UPnP", "m", false, nullptr},
    {'M', "no-portmap", "Disable portmapping", "M", false, nullptr},
    {'n', "auth", "Set authentication info", "n", true, "<username:password>"},
    {'o', "dht", "Enable the distributed hash table (DHT)", "o", false, nullptr},
    {'O', "no-dht", "Disable the distributed hash table (DHT)", "O", false, nullptr},
    {'p', "port", "Port for incoming peers (Default: 51413)", "p", true, "<port>"},
    {OPT_PRIORITY_HIGH, "priority-high", "Set the files' priorities as high", "ph", true, "<files>"},
    {OPT_PRIORITY_NORMAL, "priority-normal", "Set the files' priorities as normal", "pn", true, "<files>"},
    {OPT_PRIORITY_LOW, "priority-low", "Set the files' priorities as low", "pl", true, "<files>"},
    {'r', "remove", "Remove the current torrent(s)", "r", false, nullptr},
    {'s', "start", "Start the current torrent(s)", "s", false, nullptr},
    {'S', "stop", "Stop the current torrent(s)", "S", false, nullptr},
    {'t', "torrent", "Set the current torrent(s)", "t", true, "<torrent>"},
    {'u', "uplimit", "Set the maximum global upload speed in KB/s", "u", true, "<speed>"},
    {'U', "no-uplimit", "Don't limit the global upload speed", "U", false, nullptr},
    {'v', "verify", "Verify the current torrent(s)", "v", false, nullptr},
    {'w', "download-dir", "Set the default download folder", "w", true, "<path>"},
    {'x', "pex", "Enable peer exchange (PEX)", "x", false, nullptr},
    {'X', "no-pex", "Disable peer exchange (PEX)", "X", false, nullptr},
    {'z', "peers", "List the current torrent's peers", "z", false, nullptr},
    {0, nullptr, nullptr, nullptr, false, nullptr},
};

constexpr const char* LIST_FIELDS[] = {"downloadedEver",
                                       "eta",
                                       "id",
                                       "leftUntilDone",
                                       "metadataPercentComplete",
                                       "name",
                                       "peersGettingFromUs",
                                       "peersSendingToUs",
                                       "rateDownload",
                                       "rateUpload",
                                       "sizeWhenDone",
                                       "status",
                                       "uploadedEver"};
constexpr const char* DETAILS_FIELDS[] = {"activityDate",
                                          "addedDate",
                                          "announceResponse",
                                          "announceURL",
                                          "comment",
                                          "corruptEver",
                                          "creator",
                                          "dateCreated",
                                          "doneDate",
                                          "downloadedEver",
                                          "errorString",
                                          "eta",
                                          "hashString",
                                          "haveUnchecked",
                                          "haveValid",
                                          "id",
                                          "isPrivate",
                                          "lastAnnounceTime",
                                          "lastScrapeTime",
                                          "leechers",
                                          "leftUntilDone",
                                          "metadataPercentComplete",
                                          "name",
                                          "nextAnnounceTime",
                                          "nextScrapeTime",
                                          "peersConnected",
                                          "peersGettingFromUs",
                                          "peersSendingToUs",
                                          "pieceCount",
                                          "pieceSize",
                                          "rateDownload",
                                          "rateUpload",
                                          "recheckProgress",
                                          "scrapeResponse",
                                          "seeders",
                                          "sizeWhenDone",
                                          "startDate",
                                          "status",
                                          "timesCompleted",
                                          "totalSize",
                                          "uploadedEver",
                                          "webseeds",
                                          "webseedsSendingToUs"};
constexpr const char* FILES_FIELDS[] = {"files", "name", "priorities", "wanted"};
constexpr const char* PEERS_FIELDS[] = {"peers"};
constexpr const char* FILE_CHECK_FIELDS[] = {"files", "id", "name"};

// The -t text is kept to this many bytes.
constexpr size_t MAX_TORRENTS_TEXT = 4095;
// A number list longer than this is refused rather than built.
constexpr size_t MAX_LIST_NUMBERS = 1000000;

// One request under construction: {"method": ..., "arguments": {...}}.
struct Request {
    ql_benc top{};
    ql_benc* arguments;

    explicit Request(const char* method) {
        ql_bencInitDict(&top, 3);
        ql_bencDictAddStr(&top, "method", method);
        arguments = ql_bencDictAddDict(&top, "arguments", 0);
    }
    ~Request() { ql_bencFree(&top); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    void setTag(RemoteView view) { ql_bencDictAddInt(&top, "tag", view); }

    void setFields(std::span<const char* const> fields) {
        ql_benc* list = ql_bencDictAddList(arguments, "fields", int(fields.size()));
        for (const char* field : fields)
            ql_bencListAddStr(list, field);
    }

    std::string json() const { return ql_bencToJSON(&top); }
};

// Reads "3", "1,3,5" or "1-3,7" (ranges inclusive) into `numbers`. Returns false, with
// `numbers` in any state, when the text is anything else or names too many numbers.
bool parseNumberList(const std::string& text, std::vector<int64_t>& numbers) {
    numbers.clear();
    const char* p = text.c_str();
    while (true) {
        char* end;
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        errno = 0;
        const int64_t first = strtoll(p, &end, 10);
        int64_t last = first;
        if (*end == '-') {
            if (!isdigit(static_cast<unsigned char>(end[1]))) return false;
            last = strtoll(end + 1, &end, 10);
        }
        if (errno != 0 || last < first || uint64_t(last - first) >= MAX_LIST_NUMBERS - numbers.size())
            return false;
        for (int64_t n = first; n <= last; ++n)
            numbers.push_back(n);
        if (*end == '\0') return true;
        if (*end != ',') return false;
        p = end + 1;
    }
}

// Adds the "ids" member that selects the -t torrents: none for "all", a number, a list, or
// else the text itself (a hash). Returns false, with the warning printed, when no -t was given.
bool addIds(ql_benc* arguments, const std::string& torrents) {
    if (torrents.empty()) {
        fprintf(stderr, "No torrent specified!  Please use the -t option first.\n");
        return false;
    }
    if (torrents == "all") return true;
    std::vector<int64_t> ids;
    if (!parseNumberList(torrents, ids)) {
        ql_bencDictAddStr(arguments, "ids", torrents.c_str());
    } else if (ids.size() == 1 && torrents.find('-') == std::string::npos) {
        ql_bencDictAddInt(arguments, "ids", ids[0]);
    } else {
        ql_benc* list = ql_bencDictAddList(arguments, "ids", int(ids.size()));
        for (int64_t id : ids)
            ql_bencListAddInt(list, id);
    }
    return true;
}

struct Parser {
    RemoteCommandLine& line;
    std::string torrents;
    bool addMode = false;

    // Returns false when the queue is full (the reason printed).
    bool push(RemoteRequest request) {
        if (line.requests.size() == REMOTE_MAX_REQUESTS) {
            fprintf(stderr, "Too many requests: at most %zu on one command line\n", REMOTE_MAX_REQUESTS);
            return false;
        }
        line.requests.push_back(std::move(request));
        return true;
    }

    bool push(const Request& request) { return push(RemoteRequest{request.json(), -1, std::string()}); }

    // A request of a torrent method on the -t torrents; a missing -t drops it with a warning.
    bool pushTorrentMethod(const char* method) {
        Request request(method);
        if (!addIds(request.arguments, torrents)) {
            line.droppedRequest = true;
            return true;
        }
        return push(request);
    }

    bool pushView(RemoteView view, std::span<const char* const> fields, bool allTorrents) {
        Request request("torrent-get");
        request.setTag(view);
        if (!allTorrents && !addIds(request.arguments, torrents)) {
            line.droppedRequest = true;
            return true;
        }
        request.setFields(fields);
        return push(request);
    }

    // "torrent-set" with the file list `files` (counted from 1 on the command line) under
    // `key`. Returns false when the list is unreadable or the queue is full.
    bool pushFiles(const char* key, const char* files) {
        std::vector<int64_t> numbers;
        if (*files == '\0') {
            fprintf(stderr, "No files specified!\n");
            line.droppedRequest = true;
            return true;
        }
        if (strcmp(files, "all") != 0 && (!parseNumberList(files, numbers) ||
                                          std::find(numbers.begin(), numbers.end(), 0) != numbers.end())) {
            fprintf(stderr, "Not a list of file numbers (counted from 1): \"%s\"\n", files);
            return false;
        }
        Request request("torrent-set");
        Request check("torrent-get");
        if (!addIds(request.arguments, torrents)) {
            line.droppedRequest = true;
            return true;
        }
        addIds(check.arguments, torrents);
        check.setFields(FILE_CHECK_FIELDS);
        ql_benc* list = ql_bencDictAddList(request.arguments, key, int(numbers.size()));
        for (int64_t n : numbers)
            ql_bencListAddInt(list, n - 1);
        const int64_t highest = numbers.empty() ? -1 : *std::max_element(numbers.begin(), numbers.end()) - 1;
        return push(RemoteRequest{request.json(), highest, highest >= 0 ? check.json() : std::string()});
    }

    bool pushSessionSet(std::initializer_list<std::pair<const char*, int64_t>> values) {
        Request request("session-set");
        for (const auto& [key, value] : values)
            ql_bencDictAddInt(request.arguments, key, value);
        return push(request);
    }

    bool pushSessionText(const char* key, const char* value) {
        Request request("session-set");
        ql_bencDictAddStr(request.arguments, key, value);
        return push(request);
    }

    bool pushAdd(const char* filename) {
        // The daemon fetches a magnet link's metainfo from peers: the link is all it needs.
        if (ql_magnetIsLink(filename)) {
            Request request("torrent-add");
            ql_bencDictAddStr(request.arguments, "filename", filename);
            return push(request);
        }
        std::vector<uint8_t> contents;
        if (!ql_loadFile(filename, contents)) {
            fprintf(stderr, "Couldn't add file: %s\n", filename);
            line.droppedRequest = true;
            return true;
        }
        Request request("torrent-add");
        ql_bencDictAddStr(request.arguments, "metainfo",
                          ql_base64Encode(contents.data(), int(contents.size())).c_str());
        return push(request);
    }

    bool pushDownloadDir(const char* path) {
        if (path[0] == '/') return pushSessionText("download-dir", path);
        char cwd[2048];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            fprintf(stderr, "Couldn't read the current folder for \"%s\": %s\n", path, ql_strerror(errno));
            return false;
        }
        return pushSessionText("download-dir", ql_buildPath({cwd, path}).c_str());
    }
};

}  // namespace

void remotePrintUsage() {
    ql_getoptUsage(PROGRAM, USAGE, OPTIONS);
}

bool remoteSplitHostPort(const char* arg, std::string& host, int& port) {
    if (arg[0] == '-') return false;
    // An IPv6 address is written in brackets, as in a URL, since its colons are not the port's.
    if (const char* close = arg[0] == '[' ? strchr(arg, ']') : nullptr; close != nullptr) {
        host.assign(arg + 1, close);
        if (close[1] == ':') port = atoi(close + 2);
    } else if (const char* colon = strchr(arg, ':'); colon != nullptr) {
        host.assign(arg, colon);
        port = atoi(colon + 1);
    } else if (arg[0] != '\0' && strspn(arg, "0123456789") == strlen(arg)) {
        port = atoi(arg);
    } else {
        host = arg;
    }
    return true;
}

std::string remoteEndpoint(const RemoteCommandLine& line) {
    const bool isIPv6 = line.host.find(':') != std::string::npos;
    return (isIPv6 ? "[" + line.host + "]" : line.host) + ":" + std::to_string(line.port);
}

int remoteParseCommandLine(int argc, const char* const* argv, RemoteCommandLine& line) {
    if (argc <= 1) {
        remotePrintUsage();
        return REMOTE_EXIT_OK;
    }
    // The host argument is taken off the line before the options are read.
    std::vector<const char*> args(argv, argv + argc);
    if (remoteSplitHostPort(args[1], line.host, line.port)) args.erase(args.begin() + 1);

    Parser parser{line, std::string(), false};
    const char* optarg = nullptr;
    int c;
    while ((c = ql_getopt(USAGE, int(args.size()), args.data(), OPTIONS, &optarg)) != QL_OPT_DONE) {
        int number = 0;
        if ((c == 'd' || c == 'u' || c == 'p') && !ql_parseWholeNumber(optarg, &number)) {
            fprintf(stderr, "Not a number: \"%s\"\n", optarg);
            remotePrintUsage();
            return REMOTE_EXIT_COMMAND_LINE;
        }
        bool ok = true;
        switch (c) {
            case 'a':
                parser.addMode = true;
                break;
            case 'b':
                line.debug = true;
                break;
            case 'd':
                ok = parser.pushSessionSet({{"speed-limit-down", number}, {"speed-limit-down-enabled", 1}});
                break;
            case 'D':
                ok = parser.pushSessionSet({{"speed-limit-down-enabled", 0}});
                break;
            case OPT_ENCRYPTION_REQUIRED:
                ok = parser.pushSessionText("encryption", "required");
                break;
            case OPT_ENCRYPTION_PREFERRED:
                ok = parser.pushSessionText("encryption", "preferred");
                break;
            case OPT_ENCRYPTION_TOLERATED:
                ok = parser.pushSessionText("encryption", "tolerated");
                break;
            case 'f':
                ok = parser.pushView(VIEW_FILES, FILES_FIELDS, false);
                break;
            case 'g':
                ok = parser.pushFiles("files-wanted", optarg);
                break;
            case 'G':
                ok = parser.pushFiles("files-unwanted", optarg);
                break;
            case 'i':
                ok = parser.pushView(VIEW_DETAILS, DETAILS_FIELDS, false);
                break;
            case 'l':
                ok = parser.pushView(VIEW_LIST, LIST_FIELDS, true);
                break;
            case 'm':
                ok = parser.pushSessionSet({{"port-forwarding-enabled", 1}});
                break;
            case 'M':
                ok = parser.pushSessionSet({{"port-forwarding-enabled", 0}});
                break;
            case 'n':
                line.auth = optarg;
                break;
            case 'p':
                ok = parser.pushSessionSet({{"port", number}});
                break;
            case OPT_PRIORITY_HIGH:
                ok = parser.pushFiles("priority-high", optarg);
                break;
            case OPT_PRIORITY_NORMAL:
                ok = parser.pushFiles("priority-normal", optarg);
                break;
            case OPT_PRIORITY_LOW:
                ok = parser.pushFiles("priority-low", optarg);
                break;
            case 'r':
                ok = parser.pushTorrentMethod("torrent-remove");
                break;
            case 's':
                ok = parser.pushTorrentMethod("torrent-start");
                break;
            case 'S':
                ok = parser.pushTorrentMethod("torrent-stop");
                break;
            case 't':
                parser.torrents.assign(optarg, strnlen(optarg, MAX_TORRENTS_TEXT));
                break;
            case 'u':
                ok = parser.pushSessionSet({{"speed-limit-up", number}, {"speed-limit-up-enabled", 1}});
                break;
            case 'U':
                ok = parser.pushSessionSet({{"speed-limit-up-enabled", 0}});
                break;
            case 'v':
                ok = parser.pushTorrentMethod("torrent-verify");
                break;
            case 'w':
                ok = parser.pushDownloadDir(optarg);
                break;
            case 'o':
                ok = parser.pushSessionSet({{"dht-enabled", 1}});
                break;
            case 'O':
                ok = parser.pushSessionSet({{"dht-enabled", 0}});
                break;
            case 'x':
                ok = parser.pushSessionSet({{"pex-allowed", 1}});
                break;
            case 'X':
                ok = parser.pushSessionSet({{"pex-allowed", 0}});
                break;
            case 'z':
                ok = parser.pushView(VIEW_PEERS, PEERS_FIELDS, false);
                break;
            case QL_OPT_UNK:
                if (parser.addMode) {
                    ok = parser.pushAdd(optarg);
                } else {
                    fprintf(stderr, "Unknown option: %s\n", optarg);
                    ok = false;
                }
                break;
            default:
                fprintf(stderr, "invalid option\n");
                remotePrintUsage();
                return REMOTE_EXIT_COMMAND_LINE;
        }
        if (!ok) return REMOTE_EXIT_COMMAND_LINE;
    }

    if (line.auth.empty()) {
        if (const char* auth = getenv(REMOTE_AUTH_VARIABLE); auth != nullptr) line.auth = auth;
    }
    if (line.requests.empty()) {
        if (line.droppedRequest) return REMOTE_EXIT_FAILED;
        remotePrintUsage();
        return REMOTE_EXIT_OK;
    }
    return -1;
}
