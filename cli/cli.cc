// quenlit-cli: works on one torrent file. It shows the torrent's details or creates a new
// torrent file from local data.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libquenlit/ctor.h"
#include "libquenlit/makemeta.h"
#include "libquenlit/metainfo.h"
#include "libquenlit/options.h"
#include "libquenlit/platform.h"
#include "libquenlit/utils.h"

namespace {

constexpr const char* PROGRAM = "quenlit-cli";
constexpr const char* LONG_VERSION = "1.40+ (7132)";
constexpr const char* WEB_ADDRESS = "https://quenlit.org/";
constexpr const char* USAGE =
    "A fast and easy BitTorrent client\n"
    "\n"
    "Usage: quenlit-cli [options] <torrent-filename>";

// Values of the options whose short names are longer than one letter.
enum { OPT_ENCRYPTION_REQUIRED = 256, OPT_ENCRYPTION_PREFERRED, OPT_ENCRYPTION_TOLERATED };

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
    {0, nullptr, nullptr, nullptr, false, nullptr},
};

// Encryption modes as the session knows them.
constexpr int ENCRYPTION_TOLERATED = 0;
constexpr int ENCRYPTION_PREFERRED = 1;
constexpr int ENCRYPTION_REQUIRED = 2;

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
    // The option names and the modes they set are crossed on purpose: -ep tolerates
    // plaintext, -et prefers encryption.
    int encryptionMode = ENCRYPTION_PREFERRED;
};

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
                settings.encryptionMode = ENCRYPTION_REQUIRED;
                break;
            case OPT_ENCRYPTION_PREFERRED:
                settings.encryptionMode = ENCRYPTION_TOLERATED;
                break;
            case OPT_ENCRYPTION_TOLERATED:
                settings.encryptionMode = ENCRYPTION_PREFERRED;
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
            case QL_OPT_UNK:
                settings.torrentPath = optarg;
                break;
            default:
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
    while (!builder->isDone) {
        sleep(1);
        putchar('.');
        fflush(stdout);
    }
    reportMakemetaFailure(*builder, settings);
    return builder->result;
}

void printFailedOpening(const Settings& settings) {
    fprintf(stderr, "Failed opening torrent file `%s'\n", settings.torrentPath.c_str());
}

void printInfo(const ql_info& info) {
    printf("hash:\t");
    for (uint8_t byte : info.hash)
        printf("%02x", byte);
    printf("\n");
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

// Shows the torrent's details; returns the exit status.
int showInfo(const Settings& settings) {
    const ql_configFolders folders = ql_setConfigDir(settings.configDir.c_str());
    std::unique_ptr<ql_ctor, decltype(&ql_ctorFree)> ctor(ql_ctorNew(settings.downloadDir.c_str()),
                                                          ql_ctorFree);
    ql_ctorSetMetainfoFromFile(ctor.get(), settings.torrentPath.c_str());
    const ql_benc* metainfo = nullptr;
    ql_info info;
    const bool parsed = ql_ctorGetMetainfo(ctor.get(), &metainfo) &&
                        ql_metainfoParse(folders.torrents.c_str(), &info, metainfo) == nullptr;
    if (parsed) printInfo(info);
    ql_metainfoFree(&info);
    if (!parsed) {
        printFailedOpening(settings);
        return 1;
    }
    printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes its connection must not end the program.
    signal(SIGPIPE, SIG_IGN);

    printf("Quenlit %s - %s\n", LONG_VERSION, WEB_ADDRESS);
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
    ql_setMessageLevel(QL_MSG_ERR);

    if (!settings.sourceFile.empty()) return createTorrent(settings);
    if (settings.showInfo) return showInfo(settings);

    fprintf(stderr, "%s cannot download or scrape yet\n", PROGRAM);
    return 1;
}
