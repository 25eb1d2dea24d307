// quenlit-cli: works on one torrent file. By default it downloads and then seeds the torrent,
// redrawing one status line until interrupted; with options it shows the torrent's details,
// scrapes its trackers, or creates a new torrent file from local data, and exits.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "libquenlit/bencode.h"
#include "libquenlit/ctor.h"
#include "libquenlit/makemeta.h"
#include "libquenlit/metainfo.h"
#include "libquenlit/net.h"
#include "libquenlit/options.h"
#include "libquenlit/platform.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"
#include "libquenlit/tracker.h"
#include "libquenlit/utils.h"
#include "libquenlit/web.h"

namespace {

constexpr const char* PROGRAM = "quenlit-cli";
constexpr const char* WEB_ADDRESS = "https://quenlit.org/";
constexpr const char* USAGE =
    "A fast and easy BitTorrent client\n"
    "\n"
    "Usage: quenlit-cli [options] <torrent-filename>";

// Values of the options whose short names are longer than one letter.
enum { OPT_ENCRYPTION_REQUIRED = 256, OPT_ENCRYPTION_PREFERRED, OPT_ENCRYPTION_TOLERATED, OPT_VERSION };

const ql_option OPTIONS[] = {
    {'a', "announce", "Set the new torrent's announce URL", "a", true, "<url>"},
    {'b', "blocklist", "Enable peer blocklists", "b", false, nullptr},
    {'B', "no-blocklist", "Disable peer blocklists", "B", false, nullptr},
    {'c', "comment", "Set the new torrent's comment", "c", true, "<comment>"},
    {'d', "downlimit", "Set max download speed in KB/s", "d", true, "<speed>"},
    {'D', "no-downlimit", "Don't limit the download speed", "D", false, nullptr},
    {OPT_ENCRYPTION_REQUIRED, "encryption-required", "Encrypt all peer connections", "er", false, nullptr},
    {OPT_ENCRYPTION_PREFERRED, "encryption-preferred", "Prefer encrypted peer connections", "ep", false,
     nullptr},
    {OPT_ENCRYPTION_TOLERATED, "encryption-tolerated", "Prefer unencrypted peer connections", "et", false,
     nullptr},
    {'f', "finish", "Run a script when the torrent finishes", "f", true, "<script>"},
    {'g', "config-dir", "Where to find configuration files", "g", true, "<path>"},
    {'i', "info", "Show torrent details and exit", "i", false, nullptr},
    {'m', "portmap", "Enable portmapping via NAT-PMP or UPnP", "m", false, nullptr},
    {'M', "no-portmap", "Disable portmapping", "M", false, nullptr},
    {'n', "new", "Create a new torrent", "n", true, "<source>"},
    {'p', "port", "Port for incoming peers (Default: 51413)", "p", true, "<port>"},
    {'r', "private", "Set the new torrent's 'private' flag", "r", false, nullptr},
    {'s', "scrape", "Scrape the torrent and exit", "s", false, nullptr},
    {'t', "tos", "Peer socket TOS (0 to 255, default=8)", "t", true, "<tos>"},
    {'u', "uplimit", "Set max upload speed in KB/s", "u", true, "<speed>"},
    {'U', "no-uplimit", "Don't limit the upload speed", "U", false, nullptr},
    {'v', "verify", "Verify the specified torrent", "v", false, nullptr},
    {'w', "download-dir", "Where to save downloaded data", "w", true, "<path>"},
    {OPT_VERSION, "version", "Show the version and exit", "V", false, nullptr},
    {0, nullptr, nullptr, nullptr, false, nullptr},
};

constexpr int STATUS_LINE_WIDTH = 80;
constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(200);
constexpr auto SCRAPE_POLL_INTERVAL = std::chrono::milliseconds(250);
constexpr auto SCRAPE_TIMEOUT = std::chrono::seconds(20);

struct Settings {
    std::string torrentPath;
    bool showInfo = false;
    bool showScrape = false;
    bool verify = false;
    bool isPrivate = false;
    std::string sourceFile;
    std::string announce;
    std::string comment;
    std::string finishScript;
    std::string configDir = ql_getDefaultConfigDir();
    std::string downloadDir = ql_getDefaultDownloadDir();
    int peerPort = 51413;
    int peerSocketTOS = 8;
    int uploadLimit = 20;
    int downloadLimit = -1;
    bool blocklistEnabled = false;
    bool portForwardingEnabled = false;
    int encryptionMode = QL_ENCRYPTION_PREFERRED;
    // The RPC server's credentials. The server is never enabled here; the password has no
    // built-in value, so that no known password ships with the program.
    std::string rpcUsername = "quenlit";
    std::string rpcPassword;
};

// Set by the signal handlers, read by the status loop.
volatile sig_atomic_t gotSigInt = 0;

void onInterrupt(int) {
    gotSigInt = 1;
}

void printUsage() {
    ql_getoptUsage(PROGRAM, USAGE, OPTIONS);
}

// A whole decimal number that fits an int, or nothing.
bool parseNumber(const char* text, int* value) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    long long n = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return false;
    *value = int(n);
    return true;
}

// Reads the command line into `settings`. Returns 0 to go on, or the exit status when the
// line is unusable (its message already printed).
int parseCommandLine(int argc, const char* const* argv, Settings& settings) {
    const char* optarg = nullptr;
    int c;
    while ((c = ql_getopt(USAGE, argc, argv, OPTIONS, &optarg)) != QL_OPT_DONE) {
        int* number = nullptr;
        switch (c) {
            case 'a':
                settings.announce = optarg;
                break;
            case 'b':
                settings.blocklistEnabled = true;
                break;
            case 'B':
                settings.blocklistEnabled = false;
                break;
            case 'c':
                settings.comment = optarg;
                break;
            case 'd':
                number = &settings.downloadLimit;
                break;
            case 'D':
                settings.downloadLimit = -1;
                break;
            case OPT_ENCRYPTION_REQUIRED:
                settings.encryptionMode = QL_ENCRYPTION_REQUIRED;
                break;
            case OPT_ENCRYPTION_PREFERRED:
                settings.encryptionMode = QL_ENCRYPTION_PREFERRED;
                break;
            case OPT_ENCRYPTION_TOLERATED:
                settings.encryptionMode = QL_ENCRYPTION_TOLERATED;
                break;
            case 'f':
                settings.finishScript = optarg;
                break;
            case 'g':
                settings.configDir = optarg;
                break;
            case 'i':
                settings.showInfo = true;
                break;
            case 'm':
                settings.portForwardingEnabled = true;
                break;
            case 'M':
                settings.portForwardingEnabled = false;
                break;
            case 'n':
                settings.sourceFile = optarg;
                break;
            case 'p':
                number = &settings.peerPort;
                break;
            case 'r':
                settings.isPrivate = true;
                break;
            case 's':
                settings.showScrape = true;
                break;
            case 't':
                number = &settings.peerSocketTOS;
                break;
            case 'u':
                number = &settings.uploadLimit;
                break;
            case 'U':
                settings.uploadLimit = -1;
                break;
            case 'v':
                settings.verify = true;
                break;
            case 'w':
                settings.downloadDir = optarg;
                break;
            case OPT_VERSION:
                // The banner already said it.
                exit(0);
            case QL_OPT_UNK:
                if (optarg[0] == '-' && optarg[1] != '\0') {
                    fprintf(stderr, "Unknown option \"%s\"\n", optarg);
                    printUsage();
                    return 1;
                }
                if (!settings.torrentPath.empty()) {
                    fprintf(stderr, "One torrent file at a time: got \"%s\" and \"%s\"\n",
                            settings.torrentPath.c_str(), optarg);
                    printUsage();
                    return 1;
                }
                settings.torrentPath = optarg;
                break;
            default:
                fprintf(stderr, "An option is missing its value or has one it does not take\n");
                printUsage();
                return 1;
        }
        if (number != nullptr && !parseNumber(optarg, number)) {
            fprintf(stderr, "Not a number: \"%s\"\n", optarg);
            printUsage();
            return 1;
        }
    }
    return 0;
}

// Says why a torrent could not be created.
void reportMakemetaFailure(const ql_makemeta& builder, const Settings& settings) {
    switch (builder.result) {
        case QL_MAKEMETA_URL:
            fprintf(stderr, "\nInvalid announce URL \"%s\"\n", settings.announce.c_str());
            break;
        case QL_MAKEMETA_IO_READ:
            fprintf(stderr, "\nCouldn't read \"%s\": %s\n", builder.errfile.c_str(),
                    ql_strerror(builder.myErrno));
            break;
        case QL_MAKEMETA_IO_WRITE:
            fprintf(stderr, "\nCouldn't write \"%s\": %s\n", builder.errfile.c_str(),
                    ql_strerror(builder.myErrno));
            break;
        default:
            break;
    }
}

// Builds a torrent of settings.sourceFile into settings.torrentPath; returns the builder's result.
int createTorrent(const Settings& settings) {
    std::unique_ptr<ql_makemeta, decltype(&ql_makemetaFree)> builder(
        ql_makemetaNew(settings.sourceFile.c_str()), ql_makemetaFree);
    // Without a single file to list the metainfo would describe nothing at all.
    if (builder->files.empty()) {
        fprintf(stderr, "No files to add in \"%s\"\n", settings.sourceFile.c_str());
        return QL_MAKEMETA_IO_READ;
    }
    const ql_trackerInfoTier tracker{0, settings.announce};
    ql_makemetaStart(builder.get(), settings.torrentPath.c_str(), &tracker, 1, settings.comment.c_str(),
                     settings.isPrivate);
    // A dot a second for a long job; the program ends as soon as the torrent is written.
    while (!ql_makemetaWait(builder.get(), 1000)) {
        putchar('.');
        fflush(stdout);
    }
    reportMakemetaFailure(*builder, settings);
    return builder->result;
}

// The session settings of every mode. Only a download listens for peers.
ql_sessionSettings sessionSettings(const Settings& settings) {
    const bool listens = !settings.showInfo && !settings.showScrape && settings.sourceFile.empty();
    ql_sessionSettings s{};
    s.configDir = settings.configDir;
    s.tag = "cli";
    s.downloadDir = settings.downloadDir;
    s.isPexEnabled = true;
    s.isPortForwardingEnabled = settings.portForwardingEnabled;
    s.peerPort = listens ? settings.peerPort : -1;
    s.encryptionMode = settings.encryptionMode;
    s.isLazyBitfieldEnabled = true;
    s.isUploadLimitEnabled = settings.uploadLimit >= 0;
    s.uploadLimit = settings.uploadLimit;
    s.isDownloadLimitEnabled = settings.downloadLimit >= 0;
    s.downloadLimit = settings.downloadLimit;
    s.globalPeerLimit = 200;
    s.messageLevel = QL_MSG_ERR;
    s.isMessageQueuingEnabled = false;
    s.isBlocklistEnabled = settings.blocklistEnabled;
    s.peerSocketTOS = settings.peerSocketTOS;
    s.isRPCEnabled = false;
    s.rpcPort = 9091;
    s.isRPCWhitelistEnabled = false;
    s.rpcWhitelist = "127.0.0.1";
    s.isRPCAuthRequired = false;
    s.rpcUsername = settings.rpcUsername;
    s.rpcPassword = settings.rpcPassword;
    return s;
}

void printFailedOpening(const Settings& settings, const char* reason) {
    if (reason == nullptr)
        fprintf(stderr, "Failed opening torrent file `%s'\n", settings.torrentPath.c_str());
    else
        fprintf(stderr, "Failed opening torrent file `%s': %s\n", settings.torrentPath.c_str(), reason);
}

// Reads and checks the torrent file into `ctor` and `info` (which the caller frees either way).
// Returns false after saying what is wrong with the file.
bool readTorrentFile(ql_session* session, const Settings& settings, ql_ctor* ctor, ql_info* info) {
    const char* path = settings.torrentPath.c_str();
    struct stat sb;
    if (stat(path, &sb) != 0) {
        printFailedOpening(settings, ql_strerror(errno));
        return false;
    }
    if (S_ISREG(sb.st_mode) && sb.st_size == 0) {
        printFailedOpening(settings, "not a valid torrent: the file is empty");
        return false;
    }
    const int err = ql_ctorSetMetainfoFromFile(ctor, path);
    const ql_benc* metainfo = nullptr;
    if (!ql_ctorGetMetainfo(ctor, &metainfo)) {
        // A file that could not be read was reported, with the reason, by the reader.
        if (err != 1) printFailedOpening(settings, "not a valid torrent: not bencoded data");
        return false;
    }
    std::span<const uint8_t> infoBytes;
    ql_ctorGetInfoBytes(ctor, &infoBytes);
    if (const char* badKey = ql_metainfoParse(ql_getTorrentDir(session), info, metainfo, infoBytes);
        badKey != nullptr) {
        const std::string reason = ql_strdupPrintf("not a valid torrent: bad or missing \"%s\"", badKey);
        printFailedOpening(settings, reason.c_str());
        return false;
    }
    return true;
}

void printInfo(const ql_info& info) {
    printf("hash:\t%s\n", info.hashString);
    printf("name:\t%s\n", info.name.c_str());
    int previousTier = -1;
    for (const auto& tracker : info.trackers) {
        if (tracker.tier != previousTier) {
            printf("\ntracker tier #%d:\n", tracker.tier + 1);
            previousTier = tracker.tier;
        }
        printf("\tannounce:\t%s\n", tracker.announce.c_str());
    }
    printf("size:\t%llu (%llu * %d + %llu)\n", (unsigned long long)info.totalSize,
           (unsigned long long)(info.totalSize / info.pieceSize), int(info.pieceSize),
           (unsigned long long)(info.totalSize % info.pieceSize));
    if (!info.comment.empty()) printf("comment:\t%s\n", info.comment.c_str());
    if (!info.creator.empty()) printf("creator:\t%s\n", info.creator.c_str());
    if (info.isPrivate) printf("private flag set\n");
    printf("file(s):\n");
    for (const auto& file : info.files)
        printf("\t%s (%llu)\n", file.name.c_str(), (unsigned long long)file.length);
}

// ---------------------------------------------------------------------------------------------
// Scrape

// Scrapes still waiting for their answer, and whether the program still waits for them: an
// answer that comes later is not reported.
std::atomic<int> openScrapes{0};
std::atomic<bool> isScrapeWaitOver{false};

// The host of an http or https URL: from after "://" up to the first ":" or "/".
std::string urlHost(const std::string& url) {
    const size_t start = url.find("://");
    if (start == std::string::npos) return "";
    const size_t from = start + 3;
    return url.substr(from, url.find_first_of(":/", from) - from);
}

// Event thread: reports one tracker's counts. `user` is the host (owned here).
void onScrapeDone(ql_session*, long responseCode, const void* body, size_t bodyLen, void* user) {
    std::unique_ptr<std::string> host(static_cast<std::string*>(user));
    if (!isScrapeWaitOver) {
        ql_benc top{};
        ql_benc* files = nullptr;
        const bool parsed = ql_bencLoad(body, bodyLen, &top, nullptr) == 0 &&
                            ql_bencDictFindDict(&top, "files", &files) && files->container.count >= 2;
        if (parsed) {
            const ql_benc* counts = &files->container.children[1];
            int64_t complete = -1, incomplete = -1, downloaded = -1;
            ql_bencDictFindInt(counts, "complete", &complete);
            ql_bencDictFindInt(counts, "incomplete", &incomplete);
            ql_bencDictFindInt(counts, "downloaded", &downloaded);
            printf("%4d seeders, %4d leechers, %5d downloads at %s\n", int(complete), int(incomplete),
                   int(downloaded), host->c_str());
            fflush(stdout);
        } else {
            fprintf(stderr, "Unable to parse response (http code %lu) at %s", (unsigned long)responseCode,
                    host->c_str());
        }
        ql_bencFree(&top);
    }
    --openScrapes;
}

// Asks every tracker with a scrape URL for the torrent's counts and waits (bounded) for the
// answers.
void scrape(ql_session* session, const ql_info& info) {
    int started = 0;
    for (const auto& tracker : info.trackers) {
        if (tracker.scrape.empty()) continue;
        const std::string url = ql_trackerScrapeURL(tracker.scrape.c_str(), info.hash);
        auto* host = new std::string(urlHost(url));
        ++openScrapes;
        if (ql_webRun(session, url.c_str(), nullptr, onScrapeDone, host) != 0) {
            --openScrapes;
            delete host;
            continue;
        }
        ++started;
    }
    fprintf(stderr, "scraping %d trackers:\n", started);
    const auto deadline = std::chrono::steady_clock::now() + SCRAPE_TIMEOUT;
    while (openScrapes > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(SCRAPE_POLL_INTERVAL);
    isScrapeWaitOver = true;
}

// ---------------------------------------------------------------------------------------------
// Download

std::string ratioText(double ratio) {
    if (ratio == QL_RATIO_NA) return "None";
    if (ratio == QL_RATIO_INF) return "Inf";
    if (ratio < 10) return ql_strdupPrintf("%.2f", ratio);
    if (ratio < 100) return ql_strdupPrintf("%.1f", ratio);
    return ql_strdupPrintf("%.0f", ratio);
}

std::string statusLine(const ql_stat& st) {
    switch (st.status) {
        case QL_STATUS_CHECK_WAIT:
            return "Waiting to verify local files";
        case QL_STATUS_CHECK:
            return ql_strdupPrintf("Verifying local files (%.2f%%, %.2f%% valid)", 100.0 * st.recheckProgress,
                                   100.0 * st.percentDone);
        case QL_STATUS_DOWNLOAD:
            return ql_strdupPrintf(
                "Progress: %.1f%%, dl from %d of %d peers (%.0f KB/s), ul to %d (%.0f KB/s) [%s]",
                100.0 * st.percentDone, st.peersSendingToUs, st.peersConnected, st.rateDownload,
                st.peersGettingFromUs, st.rateUpload, ratioText(st.ratio).c_str());
        case QL_STATUS_SEED:
            return ql_strdupPrintf("Seeding, uploading to %d of %d peer(s), %.0f KB/s [%s]",
                                   st.peersGettingFromUs, st.peersConnected, st.rateUpload,
                                   ratioText(st.ratio).c_str());
        default:
            return "";
    }
}

// Runs on a thread of its own. `command` is the finish script, which outlives the program's
// torrent.
void runFinishScript(void* command) {
    if (system(static_cast<const std::string*>(command)->c_str()) == -1)
        fprintf(stderr, "\nCouldn't run the finish script: %s\n", ql_strerror(errno));
}

// The event thread calls it with the session lock held: a slow script must not hold up the
// transfers, so it runs on a thread of its own.
void onCompletenessChange(ql_torrent*, int, void* script) {
    ql_threadNew(runFinishScript, script);
}

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Downloads and seeds until an interrupt stops the torrent; returns the exit status: 0, or 1
// when the torrent stopped by itself on an error.
int download(ql_torrent* tor, Settings& settings) {
    installInterruptHandlers();
    if (!settings.finishScript.empty())
        ql_torrentSetStatusCallback(tor, onCompletenessChange, &settings.finishScript);
    ql_torrentStart(tor, false);
    if (settings.verify) ql_torrentVerify(tor);

    bool isStopping = false;
    std::string shownError;
    for (;;) {
        if (gotSigInt) {
            gotSigInt = 0;
            isStopping = true;
            printf("\nStopping torrent...\n");
            ql_torrentStop(tor);
        }
        const ql_stat* st = ql_torrentStat(tor);
        const bool isStopped = st->status == QL_STATUS_STOPPED;
        if (!isStopped) {
            printf("\r%-*s", STATUS_LINE_WIDTH, statusLine(*st).substr(0, STATUS_LINE_WIDTH - 1).c_str());
            fflush(stdout);
        }
        // An error stays in the status until it is cleared: say it once, not at every redraw.
        // An error that stopped the torrent is said too.
        const std::string error = st->error != 0 ? st->errorString : "";
        if (!error.empty() && error != shownError) fprintf(stderr, "\n%s\n", error.c_str());
        shownError = error;
        if (isStopped) break;
        std::this_thread::sleep_for(STATUS_INTERVAL);
    }
    printf("\n");
    return isStopping || shownError.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes its connection must not end the program.
    ql_netIgnoreSigpipe();

    printf("%s %s - %s\n", QL_NAME, QL_LONG_VERSION, WEB_ADDRESS);
    if (argc < 2) {
        printUsage();
        return 1;
    }

    Settings settings;
    if (int status = parseCommandLine(argc, argv, settings); status != 0) return status;
    if (settings.torrentPath.empty()) {
        fprintf(stderr, "No torrent specified!\n");
        return 1;
    }
    if (settings.peerPort < 1 || settings.peerPort > 65535) {
        fprintf(stderr, "Error: Port must between 1 and 65535; got %d\n", settings.peerPort);
        return 1;
    }
    if (settings.peerSocketTOS < 0 || settings.peerSocketTOS > 255) {
        fprintf(stderr, "Error: value must between 0 and 255; got %d\n", settings.peerSocketTOS);
        return 1;
    }

    ql_session* session = ql_sessionInit(sessionSettings(settings));
    if (session == nullptr) return 1;

    if (!settings.sourceFile.empty()) {
        const int result = createTorrent(settings);
        ql_sessionClose(session);
        return result;
    }

    std::unique_ptr<ql_ctor, decltype(&ql_ctorFree)> ctor(ql_ctorNew(settings.downloadDir.c_str()),
                                                          ql_ctorFree);
    ql_info info;
    const bool isReadable = readTorrentFile(session, settings, ctor.get(), &info);
    ql_ctorSetPaused(ctor.get(), QL_FORCE, settings.showScrape);
    ql_ctorSetDownloadDir(ctor.get(), QL_FORCE, settings.downloadDir.c_str());

    int status = 0;
    std::string folderProblem;
    if (!isReadable) {
        status = 1;
    } else if (settings.showScrape) {
        scrape(session, info);
    } else if (settings.showInfo) {
        printInfo(info);
    } else if (ql_prepareFolder(settings.downloadDir.c_str(), &folderProblem) != 0) {
        // Said before the torrent starts, so that no peer is asked for data that has nowhere to go.
        fprintf(stderr, "%s\n", folderProblem.c_str());
        status = 1;
    } else if (ql_torrent* tor = ql_torrentNew(session, ctor.get(), nullptr); tor != nullptr) {
        status = download(tor, settings);
    } else {
        printFailedOpening(settings, nullptr);
        status = 1;
    }
    ql_metainfoFree(&info);

    printf("\n");
    ql_sessionClose(session);
    return status;
}
