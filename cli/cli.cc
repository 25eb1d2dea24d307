// quenlit-cli: works on one torrent file. By default it downloads and then seeds the torrent,
// redrawing one status line until interrupted; with options it shows the torrent's details,
// scrapes its trackers, or creates a new torrent file from local data, and exits.

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/ctor.h"
#include "libquenlit/magnet.h"
#include "libquenlit/makemeta.h"
#include "libquenlit/metainfo.h"
#include "libquenlit/net.h"
#include "libquenlit/options.h"
#include "libquenlit/peer-mgr.h"
#include "libquenlit/platform.h"
#include "libquenlit/port-forwarding.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"
#include "libquenlit/tracker.h"
#include "libquenlit/udp-tracker.h"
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
enum {
    OPT_ENCRYPTION_REQUIRED = 256,
    OPT_ENCRYPTION_PREFERRED,
    OPT_ENCRYPTION_TOLERATED,
    OPT_VERSION,
    OPT_EXIT_WHEN_DONE,
    OPT_SEED_RATIO,
    OPT_SEED_TIME,
    OPT_DHT_BOOTSTRAP,
};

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
    {OPT_EXIT_WHEN_DONE, "exit-when-done", "Exit when the download is complete", "x", false, nullptr},
    {OPT_SEED_RATIO, "seed-ratio", "Seed until this upload ratio, then exit", "sr", true, "<ratio>"},
    {OPT_SEED_TIME, "seed-time", "Seed for this many minutes, then exit", "st", true, "<minutes>"},
    {'o', "overwrite", "Let -n replace an existing torrent file", "o", false, nullptr},
    {'z', "dht", "Enable the distributed hash table (DHT)", "z", false, nullptr},
    {'Z', "no-dht", "Disable the distributed hash table (DHT)", "Z", false, nullptr},
    {OPT_DHT_BOOTSTRAP, "dht-bootstrap", "DHT nodes to start from (host:port, comma-separated)", "zb", true,
     "<nodes>"},
    {OPT_VERSION, "version", "Show the version and exit", "V", false, nullptr},
    {0, nullptr, nullptr, nullptr, false, nullptr},
};

constexpr int STATUS_LINE_WIDTH = 80;
constexpr auto STATUS_INTERVAL = std::chrono::milliseconds(200);
// Longest gap between two status lines when standard output is not a terminal.
constexpr auto QUIET_STATUS_INTERVAL = std::chrono::seconds(5);
constexpr auto SCRAPE_POLL_INTERVAL = std::chrono::milliseconds(250);
constexpr auto SCRAPE_TIMEOUT = std::chrono::seconds(20);

struct Settings {
    std::string torrentPath;
    bool showInfo = false;
    bool showScrape = false;
    bool verify = false;
    bool isPrivate = false;
    bool overwrite = false;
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
    bool dhtEnabled = true;
    std::string dhtBootstrap;
    bool portForwardingEnabled = false;
    int encryptionMode = QL_ENCRYPTION_PREFERRED;
    // The RPC server's credentials. The server is never enabled here; the password has no
    // built-in value, so that no known password ships with the program.
    std::string rpcUsername = "quenlit";
    std::string rpcPassword;
    // When a complete torrent stops and the program exits; negative for never.
    bool exitWhenDone = false;
    double seedRatio = -1;
    double seedMinutes = -1;
};

// Set by the signal handlers, read by the status loop.
volatile sig_atomic_t gotSigInt = 0;

// Only sets a flag, since very little else may be done inside a signal handler. The printing and
// the stopping are left to the loop in download().
void onInterrupt(int) {
    gotSigInt = 1;
}

void printUsage() {
    ql_getoptUsage(PROGRAM, USAGE, OPTIONS);
}

// A decimal number of 0 or more, or nothing.
bool parseAmount(const char* text, double* value) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const double n = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(n >= 0) || n > 1e9) return false;
    *value = n;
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
            case 'o':
                settings.overwrite = true;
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
            case 'z':
                settings.dhtEnabled = true;
                break;
            case 'Z':
                settings.dhtEnabled = false;
                break;
            case OPT_DHT_BOOTSTRAP:
                settings.dhtBootstrap = optarg;
                break;
            case OPT_EXIT_WHEN_DONE:
                settings.exitWhenDone = true;
                break;
            case OPT_SEED_RATIO:
            case OPT_SEED_TIME:
                if (!parseAmount(optarg, c == OPT_SEED_RATIO ? &settings.seedRatio : &settings.seedMinutes)) {
                    fprintf(stderr, "Not a number of 0 or more: \"%s\"\n", optarg);
                    printUsage();
                    return 1;
                }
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
        if (number != nullptr && !ql_parseWholeNumber(optarg, number)) {
            fprintf(stderr, "Not a number: \"%s\"\n", optarg);
            printUsage();
            return 1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Numbers as people read them

std::string ratioText(double ratio) {
    // The two special values are tested before the ranges, or they would be printed as ordinary
    // numbers. The ranges keep about three digits: 1.234 gives "1.23", 12.34 gives "12.3" and
    // 123.4 gives "123".
    if (ratio == QL_RATIO_NA) return "None";
    if (ratio == QL_RATIO_INF) return "Inf";
    if (ratio < 10) return ql_strdupPrintf("%.2f", ratio);
    if (ratio < 100) return ql_strdupPrintf("%.1f", ratio);
    return ql_strdupPrintf("%.0f", ratio);
}

// Bytes in binary units with three significant digits: "512 B", "1.50 KiB", "23.4 MiB".
std::string sizeText(double bytes) {
    static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    while (bytes >= 999.5 && unit + 1 < std::size(UNITS)) {
        bytes /= 1024;
        ++unit;
    }
    if (unit == 0) return ql_strdupPrintf("%.0f B", bytes);
    const char* format = bytes < 9.995 ? "%.2f %s" : bytes < 99.95 ? "%.1f %s" : "%.0f %s";
    return ql_strdupPrintf(format, bytes, UNITS[unit]);
}

// "1 file", "3 files".
std::string countText(size_t count, const char* noun) {
    return ql_strdupPrintf("%zu %s%s", count, noun, count == 1 ? "" : "s");
}

// "12.4 of 25.0 MiB", or "512 KiB of 25.0 MiB" when the units differ.
std::string partText(uint64_t done, uint64_t total) {
    const std::string doneText = sizeText(double(done));
    const std::string totalText = sizeText(double(total));
    const size_t unit = doneText.rfind(' ');
    if (doneText.compare(unit, std::string::npos, totalText, totalText.rfind(' ')) == 0)
        return doneText.substr(0, unit) + " of " + totalText;
    return doneText + " of " + totalText;
}

std::string rateText(double kibPerSecond) {
    return sizeText(kibPerSecond * 1024) + "/s";
}

// "45s", "12m 05s", "3h 20m", "2d 04h"; "unknown" when the peers cannot supply the rest or
// the rate is too low to tell.
std::string etaText(int seconds) {
    if (seconds < 0) return "unknown";
    if (seconds < 60) return ql_strdupPrintf("%ds", seconds);
    if (seconds < 3600) return ql_strdupPrintf("%dm %02ds", seconds / 60, seconds % 60);
    if (seconds < 86400) return ql_strdupPrintf("%dh %02dm", seconds / 3600, seconds / 60 % 60);
    return ql_strdupPrintf("%dd %02dh", seconds / 86400, seconds / 3600 % 24);
}

// ---------------------------------------------------------------------------------------------
// Torrent files

// Says why a torrent could not be created.
void reportMakemetaFailure(const ql_makemeta& builder, const Settings& settings) {
    switch (builder.result) {
        case QL_MAKEMETA_URL:
            fprintf(stderr, "Invalid announce URL \"%s\"\n", settings.announce.c_str());
            break;
        case QL_MAKEMETA_IO_READ:
            fprintf(stderr, "Couldn't read \"%s\": %s\n", builder.errfile.c_str(),
                    ql_strerror(builder.myErrno));
            break;
        case QL_MAKEMETA_IO_WRITE:
            fprintf(stderr, "Couldn't write \"%s\": %s\n", builder.errfile.c_str(),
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
    // Hashing a large folder takes a while: a terminal shows how far it got. The program ends
    // as soon as the torrent is written.
    const bool showsProgress = isatty(STDOUT_FILENO);
    while (!ql_makemetaWait(builder.get(), int(STATUS_INTERVAL.count()))) {
        if (showsProgress) {
            printf("\rHashing piece %u of %u", builder->pieceIndex.load(), builder->pieceCount);
            fflush(stdout);
        }
    }
    if (showsProgress) printf("\r%-*s\r", STATUS_LINE_WIDTH - 1, "");
    reportMakemetaFailure(*builder, settings);
    return builder->result;
}

// Whether the program downloads (and seeds), which is the mode without -i, -s and -n.
bool isDownload(const Settings& settings) {
    return !settings.showInfo && !settings.showScrape && settings.sourceFile.empty();
}

// The session settings of every mode. Only a download listens for peers.
ql_sessionSettings sessionSettings(const Settings& settings) {
    const bool listens = isDownload(settings);
    ql_sessionSettings s{};
    s.configDir = settings.configDir;
    s.tag = "cli";
    s.downloadDir = settings.downloadDir;
    s.isPexEnabled = true;
    // Only a download has peers to look for.
    s.isDhtEnabled = listens && settings.dhtEnabled;
    s.dhtBootstrap = settings.dhtBootstrap;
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
    // A download redraws its status line: the library's messages are written between
    // redraws, each on a line of its own, instead of into the middle of it.
    s.isMessageQueuingEnabled = listens;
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

// Reads and checks the torrent file into `ctor` and `info`, naming its saved copy inside
// `torrentsDir`. Returns false after saying what is wrong with the file.
bool readTorrentFile(const char* torrentsDir, const Settings& settings, ql_ctor* ctor, ql_info* info) {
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
    if (const char* badKey = ql_metainfoParse(torrentsDir, info, metainfo, infoBytes); badKey != nullptr) {
        const std::string reason = ql_strdupPrintf("not a valid torrent: bad or missing \"%s\"", badKey);
        printFailedOpening(settings, reason.c_str());
        return false;
    }
    return true;
}

// Text of the torrent's as it may go to standard output.
std::string shown(const std::string& text) {
    return ql_strForStream(stdout, text);
}

void printInfo(const ql_info& info) {
    printf("hash:\t%s\n", info.hashString);
    printf("name:\t%s\n", shown(info.name).c_str());
    int previousTier = -1;
    for (const auto& tracker : info.trackers) {
        if (tracker.tier != previousTier) {
            printf("\ntracker tier #%d:\n", tracker.tier + 1);
            previousTier = tracker.tier;
        }
        printf("\tannounce:\t%s\n", shown(tracker.announce).c_str());
    }
    printf("size:\t%llu (%llu * %d + %llu)\n", (unsigned long long)info.totalSize,
           (unsigned long long)(info.totalSize / info.pieceSize), int(info.pieceSize),
           (unsigned long long)(info.totalSize % info.pieceSize));
    if (!info.comment.empty()) printf("comment:\t%s\n", shown(info.comment).c_str());
    if (!info.creator.empty()) printf("creator:\t%s\n", shown(info.creator).c_str());
    if (info.isPrivate) printf("private flag set\n");
    printf("file(s):\n");
    for (const auto& file : info.files)
        printf("\t%s (%llu)\n", shown(file.name).c_str(), (unsigned long long)file.length);
}

// What a magnet link says, in the form of printInfo: the metainfo's size and files are not in
// it, and peers send them only once the download has started.
void printMagnetInfo(const ql_magnet& magnet) {
    printf("hash:\t%s\n", magnet.hashString);
    if (!magnet.name.empty()) printf("name:\t%s\n", shown(magnet.name).c_str());
    // A link's trackers are each a tier of their own, tried in the link's order.
    for (size_t i = 0; i < magnet.trackers.size(); ++i)
        printf("\ntracker tier #%zu:\n\tannounce:\t%s\n", i + 1, shown(magnet.trackers[i]).c_str());
    printf("metainfo:\tnot in the link: peers send it once the download starts\n");
}

// Whether a new torrent may be made as asked; returns 0, or the exit status after saying why not.
int checkNewTorrent(const Settings& settings) {
    if (settings.announce.empty()) {
        fprintf(stderr, "-a is required: a new torrent needs the announce URL of its tracker\n");
        return 1;
    }
    struct stat sb;
    if (!settings.overwrite && lstat(settings.torrentPath.c_str(), &sb) == 0) {
        fprintf(stderr, "\"%s\" already exists; add -o to replace it\n", settings.torrentPath.c_str());
        return 1;
    }
    return 0;
}

// Says what a new torrent file holds, as read back from it.
void printCreated(ql_session* session, const Settings& settings) {
    std::unique_ptr<ql_ctor, decltype(&ql_ctorFree)> ctor(ql_ctorNew(settings.downloadDir.c_str()),
                                                          ql_ctorFree);
    ql_info info;
    if (readTorrentFile(ql_getTorrentDir(session), settings, ctor.get(), &info)) {
        printf("Wrote \"%s\": %s in %s, %s of %s, info hash %s\n", settings.torrentPath.c_str(),
               sizeText(double(info.totalSize)).c_str(), countText(info.files.size(), "file").c_str(),
               countText(info.pieces.size(), "piece").c_str(), sizeText(double(info.pieceSize)).c_str(),
               info.hashString);
    }
}

// ---------------------------------------------------------------------------------------------
// Scrape

// Scrapes still waiting for their answer, and whether the program still waits for them: an
// answer that comes later is not reported.
std::atomic<int> openScrapes{0};
std::atomic<int> answeredScrapes{0};
std::atomic<bool> isScrapeWaitOver{false};

// The host of a tracker URL: from after "://" up to the first ":" or "/".
std::string urlHost(const std::string& url) {
    const size_t start = url.find("://");
    // Without a scheme there is no host to find; the empty string only leaves the name out of the
    // messages.
    if (start == std::string::npos) return "";
    const size_t from = start + 3;
    // With "://" at index 4, `from` is 7; if the next colon or slash is at 11, four characters are
    // taken. When neither follows, find_first_of returns npos, the count becomes huge, and substr
    // stops at the end of the string.
    return url.substr(from, url.find_first_of(":/", from) - from);
}

void printCounts(int64_t complete, int64_t incomplete, int64_t downloaded, const std::string& host) {
    printf("%4d seeders, %4d leechers, %5d downloads at %s\n", int(complete), int(incomplete),
           int(downloaded), host.c_str());
    fflush(stdout);
}

// Event thread: reports one HTTP tracker's counts. `user` is the host (owned here).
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
            printCounts(complete, incomplete, downloaded, *host);
            ++answeredScrapes;
        } else if (responseCode == 0) {
            fprintf(stderr, "No response from the tracker at %s\n", host->c_str());
        } else {
            fprintf(stderr, "Unable to parse response (http code %lu) at %s\n", (unsigned long)responseCode,
                    host->c_str());
        }
        ql_bencFree(&top);
    }
    --openScrapes;
}

// Event thread: reports one UDP tracker's counts, its error, or that it never answered.
void onUdpScrapeDone(ql_session*, const ql_udpAnswer* answer, void* user) {
    std::unique_ptr<std::string> host(static_cast<std::string*>(user));
    if (!isScrapeWaitOver) {
        if (answer == nullptr) {
            fprintf(stderr, "No response from the tracker at %s\n", host->c_str());
        } else if (answer->action == QL_UDP_ERROR) {
            fprintf(stderr, "Tracker error at %s: %s\n", host->c_str(), answer->message.c_str());
        } else {
            printCounts(answer->seeders, answer->leechers, answer->completed, *host);
            ++answeredScrapes;
        }
    }
    --openScrapes;
}

struct UdpScrape {
    ql_session* session;
    std::string url;
    uint8_t hash[20];
};

void startUdpScrape(void* user) {
    std::unique_ptr<UdpScrape> scrape(static_cast<UdpScrape*>(user));
    auto host = std::make_unique<std::string>(urlHost(scrape->url));
    if (ql_udpScrape(scrape->session, scrape->url.c_str(), scrape->hash, onUdpScrapeDone, host.get()) == 0)
        host.release();
    else
        --openScrapes;
}

// Starts the scrape of one tracker; false when it could not be started.
bool startScrape(ql_session* session, const std::string& scrapeURL, const uint8_t* hash) {
    if (ql_udpIsValidURL(scrapeURL.c_str())) {
        auto scrape = std::make_unique<UdpScrape>(UdpScrape{session, scrapeURL, {}});
        std::copy(hash, hash + 20, scrape->hash);
        if (ql_runInEventThread(session, startUdpScrape, scrape.get()) != 0) return false;
        scrape.release();
        return true;
    }
    const std::string url = ql_trackerScrapeURL(scrapeURL.c_str(), hash);
    auto host = std::make_unique<std::string>(urlHost(url));
    if (ql_webRun(session, url.c_str(), nullptr, onScrapeDone, host.get()) != 0) return false;
    host.release();
    return true;
}

// Asks every tracker with a scrape URL for the torrent's counts and waits (bounded) for the
// answers. Returns the exit status: 0 when every tracker answered with counts, else 1.
int scrape(ql_session* session, const ql_info& info) {
    const int asked = int(std::count_if(info.trackers.begin(), info.trackers.end(),
                                        [](const auto& tracker) { return !tracker.scrape.empty(); }));
    // Said before the first request goes out: a quick answer must not print ahead of it.
    fprintf(stderr, "scraping %d trackers:\n", asked);
    for (const auto& tracker : info.trackers) {
        if (tracker.scrape.empty()) continue;
        ++openScrapes;
        if (!startScrape(session, tracker.scrape, info.hash)) {
            --openScrapes;
            fprintf(stderr, "Couldn't ask the tracker at %s\n", urlHost(tracker.scrape).c_str());
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + SCRAPE_TIMEOUT;
    while (openScrapes > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(SCRAPE_POLL_INTERVAL);
    isScrapeWaitOver = true;
    if (openScrapes > 0)
        fprintf(stderr, "%d of %d trackers did not answer within %d seconds\n", openScrapes.load(), asked,
                int(SCRAPE_TIMEOUT.count()));
    return asked > 0 && answeredScrapes == asked ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Download

// What is wrong with the torrent's tracker, or "": its warning or error, or the answer of
// its last announce when that was no success (a tracker that cannot be reached has none).
std::string trackerProblem(const ql_stat& st) {
    if (st.error < 0) return st.errorString;
    const char* code = strrchr(st.announceResponse, '(');
    if (code == nullptr) return "";  // nothing announced yet
    const long status = strtol(code + 1, nullptr, 10);
    if (status >= 200 && status <= 299) return "";
    // A tracker that could not be reached gave no HTTP status to show.
    return status == 0 ? std::string(st.announceResponse, code - 1) : st.announceResponse;
}

// What follows a count of connected peers: how many of them the DHT found, when any did (the
// only source a user of a magnet link without trackers has to go by).
std::string dhtPeersText(const ql_stat& st) {
    const int fromDht = st.peersFrom[QL_PEER_FROM_DHT];
    return fromDht > 0 ? ql_strdupPrintf(" (%d from DHT)", fromDht) : "";
}

std::string statusLine(const ql_stat& st) {
    const std::string problem = trackerProblem(st);
    const std::string dht = dhtPeersText(st);
    const std::string tracker = problem.empty() ? "" : ", tracker: " + problem;
    switch (st.status) {
        case QL_STATUS_CHECK_WAIT:
            return "Waiting to verify local files";
        case QL_STATUS_CHECK:
            return ql_strdupPrintf("Verifying local files (%.2f%%, %.2f%% valid)", 100.0 * st.recheckProgress,
                                   100.0 * st.percentDone);
        case QL_STATUS_DOWNLOAD:
            if (st.metadataPercentComplete < 1.0f)
                return ql_strdupPrintf("Fetching the metainfo: %.1f%%, from %d peers%s",
                                       100.0 * st.metadataPercentComplete, st.peersConnected, dht.c_str());
            // The most wanted first: a narrow terminal cuts the end of the line.
            return ql_strdupPrintf(
                "Progress: %.1f%%, %s%s, ETA %s, dl %s from %d of %d peers%s, ul %s to %d, ratio %s",
                100.0 * st.percentDone, partText(st.sizeWhenDone - st.leftUntilDone, st.sizeWhenDone).c_str(),
                tracker.c_str(), etaText(st.eta).c_str(), rateText(st.rateDownload).c_str(),
                st.peersSendingToUs, st.peersConnected, dht.c_str(), rateText(st.rateUpload).c_str(),
                st.peersGettingFromUs, ratioText(st.ratio).c_str());
        case QL_STATUS_SEED:
            return ql_strdupPrintf("Seeding %s%s, uploading to %d of %d peers%s at %s, ratio %s",
                                   sizeText(double(st.sizeWhenDone)).c_str(), tracker.c_str(),
                                   st.peersGettingFromUs, st.peersConnected, dht.c_str(),
                                   rateText(st.rateUpload).c_str(), ratioText(st.ratio).c_str());
        default:
            return "";
    }
}

// The width of the terminal on standard output, or 0 when it is no terminal.
int terminalWidth() {
    if (!isatty(STDOUT_FILENO)) return 0;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return STATUS_LINE_WIDTH;
    return size.ws_col;
}

// Writes the library's messages, each on a line of its own below the status line, which
// `isLineOpen` says is being redrawn (it is ended first).
void printQueuedMessages(bool* isLineOpen) {
    std::vector<ql_msgEntry> messages = ql_getQueuedMessages();
    if (messages.empty()) return;
    if (*isLineOpen) {
        printf("\n");
        fflush(stdout);
        *isLineOpen = false;
    }
    // Names and texts come from torrents, trackers and peers.
    for (const ql_msgEntry& m : messages) {
        const std::string text = ql_strForStream(stderr, m.text);
        if (m.name.empty())
            fprintf(stderr, "%s\n", text.c_str());
        else
            fprintf(stderr, "%s: %s\n", ql_strForStream(stderr, m.name).c_str(), text.c_str());
    }
}

// Shows the status: redrawn in place on a terminal; elsewhere (a log file, a pipe) one line
// at each change of state and otherwise every few seconds.
class StatusPrinter {
  public:
    StatusPrinter() : width_(terminalWidth()) {}

    void show(const ql_stat& st) {
        // The line may hold a tracker's warning or error.
        const std::string line = ql_strForStream(stdout, statusLine(st));
        if (width_ > 0) {
            printf("\r%-*s", width_ - 1, line.substr(0, size_t(width_ - 1)).c_str());
            isLineOpen_ = true;
        } else {
            const auto now = std::chrono::steady_clock::now();
            const std::string state = ql_strdupPrintf("%d %s", int(st.status), trackerProblem(st).c_str());
            if (state == shownState_ && now - shownAt_ < QUIET_STATUS_INTERVAL) return;
            printf("%s\n", line.c_str());
            shownState_ = state;
            shownAt_ = now;
        }
        fflush(stdout);
    }

    // Ends the line being redrawn, if any, so that what comes next starts a line of its own.
    void endLine() {
        if (!isLineOpen_) return;
        printf("\n");
        fflush(stdout);
        isLineOpen_ = false;
    }

    void printMessages() { printQueuedMessages(&isLineOpen_); }

  private:
    int width_;
    bool isLineOpen_ = false;
    std::string shownState_;
    std::chrono::steady_clock::time_point shownAt_;
};

// Finish scripts started and not yet ended: the program waits for them before it exits.
std::atomic<int> runningScripts{0};

// Runs on a thread of its own. `command` is the finish script, which outlives the program's
// torrent.
void runFinishScript(void* command) {
    if (system(static_cast<const std::string*>(command)->c_str()) == -1)
        fprintf(stderr, "\nCouldn't run the finish script: %s\n", ql_strerror(errno));
    --runningScripts;
}

// The event thread calls it with the session lock held: a slow script must not hold up the
// transfers, so it runs on a thread of its own.
void onCompletenessChange(ql_torrent*, int, void* script) {
    ++runningScripts;
    ql_threadNew(runFinishScript, script);
}

void installInterruptHandlers() {
    // Zeroed flags leave the handler in place after it has run, so a second Ctrl-C is another
    // request to stop and does not kill the program. Only download() installs these handlers;
    // showing details, scraping and creating a torrent leave the signals as they were.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Why a seeding torrent has done what was asked of it (the line said before it stops), or ""
// while it should go on.
std::string finishedBecause(const Settings& settings, const ql_stat& st, std::chrono::seconds seeded) {
    if (settings.exitWhenDone) return "Download complete";
    // A torrent that has downloaded nothing counts its uploads against the data it holds.
    if (settings.seedRatio >= 0 && st.ratio != QL_RATIO_NA && st.ratio >= settings.seedRatio)
        return ql_strdupPrintf("Reached ratio %s", ratioText(st.ratio).c_str());
    if (settings.seedMinutes >= 0 && double(seeded.count()) >= settings.seedMinutes * 60)
        return ql_strdupPrintf("Seeded for %s", etaText(int(seeded.count())).c_str());
    return "";
}

// Downloads and seeds until an interrupt stops the torrent or it has done what the finishing
// options ask; returns the exit status: 0, or 1 when the torrent stopped by itself on an error.
int download(ql_torrent* tor, Settings& settings) {
    installInterruptHandlers();
    if (!settings.finishScript.empty())
        ql_torrentSetStatusCallback(tor, onCompletenessChange, &settings.finishScript);
    ql_torrentStart(tor, false);
    if (settings.verify) ql_torrentVerify(tor);

    const bool hasGoal = settings.exitWhenDone || settings.seedRatio >= 0 || settings.seedMinutes >= 0;
    std::optional<std::chrono::steady_clock::time_point> seedingSince;
    StatusPrinter printer;
    bool isStopping = false;
    bool stoppedByError = false;
    int shownPortStatus = QL_PORT_UNMAPPED;
    for (;;) {
        printer.printMessages();
        if (gotSigInt) {
            gotSigInt = 0;
            isStopping = true;
            printer.endLine();
            printf("Stopping torrent...\n");
            ql_torrentStop(tor);
        }
        const ql_stat* st = ql_torrentStat(tor);
        const bool isStopped = st->status == QL_STATUS_STOPPED;
        if (!isStopping && hasGoal && st->status == QL_STATUS_SEED) {
            const auto now = std::chrono::steady_clock::now();
            if (!seedingSince) seedingSince = now;
            const auto seeded = std::chrono::duration_cast<std::chrono::seconds>(now - *seedingSince);
            if (const std::string reason = finishedBecause(settings, *st, seeded); !reason.empty()) {
                printer.show(*st);
                printer.endLine();
                printf("%s; stopping torrent...\n", reason.c_str());
                isStopping = true;
                ql_torrentStop(tor);
            }
        }
        // With -m, each change of the port's mapping on the router gets a line of its own.
        if (settings.portForwardingEnabled) {
            const int portStatus = ql_sessionGetPortForwardingStatus(tor->session);
            if (portStatus != shownPortStatus) {
                printer.endLine();
                printf("Port forwarding: %s\n", ql_portForwardingStatusName(portStatus));
                fflush(stdout);
            }
            shownPortStatus = portStatus;
        }
        if (!isStopping) printer.show(*st);
        // A failed read or write stops the torrent; the library says which file and why.
        if (st->error > 0) stoppedByError = true;
        if (isStopped) break;
        std::this_thread::sleep_for(STATUS_INTERVAL);
    }
    printer.endLine();
    // A finish script that was started gets to end, unless a second interrupt says otherwise.
    while (runningScripts > 0 && !gotSigInt)
        std::this_thread::sleep_for(STATUS_INTERVAL);
    printer.printMessages();
    return isStopping || !stoppedByError ? 0 : 1;
}

// Reads the magnet link given in place of a torrent file into `magnet`, and into `info` what
// a scrape of its trackers needs. Returns false, with the reason said, for a link that is
// refused: one without a tracker is refused while the DHT is off, unless only shown (-i).
bool readMagnetLink(const Settings& settings, ql_magnet* magnet, ql_info* info) {
    const char* reason = ql_magnetParse(settings.torrentPath.c_str(), magnet);
    // Without trackers, only the DHT can find its peers; -i shows the link all the same.
    if (reason == nullptr && magnet->trackers.empty() && !settings.dhtEnabled && !settings.showInfo)
        reason = QL_MAGNET_NO_PEER_SOURCE;
    if (reason != nullptr) {
        fprintf(stderr, "Invalid magnet link: %s\n", reason);
        return false;
    }
    std::copy(std::begin(magnet->hash), std::end(magnet->hash), info->hash);
    for (const std::string& url : magnet->trackers)
        info->trackers.push_back({0, url, ql_metainfoScrapeURL(url)});
    return true;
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

    std::unique_ptr<ql_ctor, decltype(&ql_ctorFree)> ctor(ql_ctorNew(settings.downloadDir.c_str()),
                                                          ql_ctorFree);
    ql_info info;  // a value: nothing to free
    // The torrent file is read before anything starts, so that a file that is no torrent is
    // what the user hears of first.
    ql_magnet magnet;
    const bool isMagnet = ql_magnetIsLink(settings.torrentPath.c_str());
    if (settings.sourceFile.empty() &&
        !(isMagnet ? readMagnetLink(settings, &magnet, &info)
                   : readTorrentFile(ql_setConfigDir(settings.configDir.c_str()).torrents.c_str(), settings,
                                     ctor.get(), &info)))
        return 1;
    ql_ctorSetPaused(ctor.get(), QL_FORCE, settings.showScrape);
    ql_ctorSetDownloadDir(ctor.get(), QL_FORCE, settings.downloadDir.c_str());

    if (int err = 0; isDownload(settings) && !ql_netCanListenTCP(settings.peerPort, &err)) {
        // Most often another BitTorrent client, or a second quenlit-cli, holds the port.
        fprintf(stderr, "Couldn't listen for peers on port %d: %s; choose another port with -p <port>\n",
                settings.peerPort, ql_strerror(err));
        return 1;
    }

    ql_session* session = ql_sessionInit(sessionSettings(settings));
    if (session == nullptr) return 1;

    if (!settings.sourceFile.empty()) {
        int result = checkNewTorrent(settings);
        if (result == 0) result = createTorrent(settings);
        if (result == 0) printCreated(session, settings);
        ql_sessionClose(session);
        return result;
    }

    int status = 0;
    std::string folderProblem;
    if (settings.showScrape) {
        status = scrape(session, info);
    } else if (settings.showInfo && isMagnet) {
        printMagnetInfo(magnet);
    } else if (settings.showInfo) {
        printInfo(info);
    } else if (ql_prepareFolder(settings.downloadDir.c_str(), &folderProblem) != 0) {
        // Said before the torrent starts, so that no peer is asked for data that has nowhere to go.
        fprintf(stderr, "%s\n", folderProblem.c_str());
        status = 1;
    } else if (ql_torrent* tor = isMagnet ? ql_torrentNewMagnet(session, ctor.get(), &magnet, nullptr)
                                          : ql_torrentNew(session, ctor.get(), nullptr);
               tor != nullptr) {
        status = download(tor, settings);
    } else {
        printFailedOpening(settings, nullptr);
        status = 1;
    }

    printf("\n");
    ql_sessionClose(session);
    bool isLineOpen = false;
    printQueuedMessages(&isLineOpen);
    return status;
}
