#include "remote/views.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "libquenlit/bencode.h"
#include "libquenlit/utils.h"

namespace {

constexpr int64_t KILOBYTE = 1024;
constexpr int64_t MEGABYTE = 1048576;
constexpr int64_t GIGABYTE = 1073741824;

// The torrent status values of the answers.
constexpr int64_t STATUS_CHECK_WAIT = 1;
constexpr int64_t STATUS_CHECK = 2;
constexpr int64_t STATUS_DOWNLOAD = 4;
constexpr int64_t STATUS_SEED = 8;
constexpr int64_t STATUS_STOPPED = 16;

// The longest ETA and status texts of the torrent list.
constexpr size_t LIST_ETA_WIDTH = 15;
constexpr size_t LIST_STATUS_WIDTH = 63;

// An integer member, or 0 when it is missing.
int64_t intOf(const ql_benc* dict, const char* key) {
    int64_t n = 0;
    ql_bencDictFindInt(dict, key, &n);
    return n;
}

bool hasInts(const ql_benc* dict, std::initializer_list<const char*> keys) {
    int64_t n;
    for (const char* key : keys)
        if (!ql_bencDictFindInt(dict, key, &n)) return false;
    return true;
}

// A date in the fixed 24-character form with its line break, as ctime writes it.
std::string dateText(int64_t when) {
    const time_t t = time_t(when);
    struct tm parts;
    char buf[64];
    if (localtime_r(&t, &parts) == nullptr) return "\n";
    strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y\n", &parts);
    return buf;
}

// Appends `format` with the integer member `key` when it is there.
void addIntLine(std::string& out, const ql_benc* t, const char* format, const char* key) {
    int64_t n;
    if (ql_bencDictFindInt(t, key, &n)) out += ql_strdupPrintf(format, static_cast<long long>(n));
}

// Appends `format` with the text member `key` when it is there (and, if `skipEmpty`, not empty).
void addTextLine(std::string& out, const ql_benc* t, const char* format, const char* key, bool skipEmpty) {
    const char* text;
    if (ql_bencDictFindStr(t, key, &text) && !(skipEmpty && *text == '\0'))
        out += ql_strdupPrintf(format, remotePrintableText(text).c_str());
}

// Appends `label` and the date member `key` when it is there and not zero.
void addDateLine(std::string& out, const ql_benc* t, const char* label, const char* key) {
    int64_t when;
    if (ql_bencDictFindInt(t, key, &when) && when != 0) out += label + dateText(when);
}

// The share of its metainfo that a torrent from a magnet link has fetched (0 to 1), or none
// when it has its metainfo or the answer does not tell.
std::optional<double> metadataFetched(const ql_benc* t) {
    const char* text;
    if (!ql_bencDictFindStr(t, "metadataPercentComplete", &text)) return std::nullopt;
    const double share = strtod(text, nullptr);
    if (!(share < 1.0)) return std::nullopt;
    return std::max(share, 0.0);
}

// The percentage of the wanted bytes that we have, with no division by zero: a torrent that
// wants nothing has nothing left to do, unless it does not know its files yet.
double donePercent(const ql_benc* t) {
    const int64_t sizeWhenDone = intOf(t, "sizeWhenDone");
    if (metadataFetched(t)) return 0.0;
    if (sizeWhenDone <= 0) return 100.0;
    return double(sizeWhenDone - intOf(t, "leftUntilDone")) * 100.0 / double(sizeWhenDone);
}

std::string listText(const ql_benc* arguments) {
    std::string out = ql_strdupPrintf("%-4s  %-4s  %-8s  %-6s  %-6s  %-5s  %-11s  %s\n", "ID", "Done", "ETA",
                                      "Up", "Down", "Ratio", "Status", "Name");
    ql_benc* torrents = nullptr;
    if (!ql_bencDictFindList(arguments, "torrents", &torrents)) return out;
    for (int i = 0; i < ql_bencListSize(torrents); ++i) {
        const ql_benc* t = ql_bencListChild(torrents, i);
        const char* name;
        if (!hasInts(
                t, {"downloadedEver", "eta", "id", "leftUntilDone", "peersGettingFromUs", "peersSendingToUs",
                    "rateDownload", "rateUpload", "sizeWhenDone", "status", "uploadedEver"}) ||
            !ql_bencDictFindStr(t, "name", &name))
            continue;
        const int64_t left = intOf(t, "leftUntilDone");
        const int64_t downloaded = intOf(t, "downloadedEver");
        // Until the metainfo has come nothing is known to be left, and nothing is done.
        const std::string eta = left != 0 || metadataFetched(t)
                                    ? remoteTimeSpanText(intOf(t, "eta")).substr(0, LIST_ETA_WIDTH)
                                    : std::string("Done");
        const double ratio = downloaded != 0 ? double(intOf(t, "uploadedEver")) / double(downloaded) : 0.0;
        out += ql_strdupPrintf("%4d  %3d%%  %-8s  %6.1f  %6.1f  %5.1f  %-11s  %s\n", int(intOf(t, "id")),
                               int(donePercent(t)), eta.c_str(), double(intOf(t, "rateUpload")) / KILOBYTE,
                               double(intOf(t, "rateDownload")) / KILOBYTE, ratio,
                               remoteStatusText(t).substr(0, LIST_STATUS_WIDTH).c_str(),
                               remotePrintableText(name).c_str());
    }
    return out;
}

void addDetails(std::string& out, const ql_benc* t) {
    out += "NAME\n";
    addIntLine(out, t, "  Id: %lld\n", "id");
    addTextLine(out, t, "  Name: %s\n", "name", false);
    addTextLine(out, t, "  Hash: %s\n", "hashString", false);
    out += "\n";

    out += "TRANSFER\n";
    if (hasInts(t, {"status"})) out += "  State: " + remoteStatusText(t) + "\n";
    const std::optional<double> metadata = metadataFetched(t);
    if (metadata) out += ql_strdupPrintf("  Metadata: %.0f%%\n", std::floor(*metadata * 100.0));
    if (hasInts(t, {"sizeWhenDone", "leftUntilDone"})) {
        // A torrent that wants nothing is done, as in the list, rather than "None%".
        const int64_t wanted = intOf(t, "sizeWhenDone");
        const std::string percent =
            metadata     ? std::string("0")
            : wanted > 0 ? remoteRatioText(double(wanted - intOf(t, "leftUntilDone")) * 100.0, double(wanted))
                         : std::string("100");
        out += "  Percent Done: " + percent + "%\n";
    }
    if (hasInts(t, {"eta"})) out += "  ETA: " + remoteTimeSpanText(intOf(t, "eta")) + "\n";
    if (hasInts(t, {"rateDownload"}))
        out += ql_strdupPrintf("  Download Speed: %.1f KB/s\n", double(intOf(t, "rateDownload")) / KILOBYTE);
    if (hasInts(t, {"rateUpload"}))
        out += ql_strdupPrintf("  Upload Speed: %.1f KB/s\n", double(intOf(t, "rateUpload")) / KILOBYTE);
    if (hasInts(t, {"haveUnchecked", "haveValid"})) {
        const int64_t valid = intOf(t, "haveValid");
        out += "  Have: " + remoteSizeText(intOf(t, "haveUnchecked") + valid) + " (" + remoteSizeText(valid) +
               " verified)\n";
    }
    if (hasInts(t, {"totalSize", "sizeWhenDone"}))
        out += "  Total size: " + remoteSizeText(intOf(t, "totalSize")) + " (" +
               remoteSizeText(intOf(t, "sizeWhenDone")) + " wanted)\n";
    if (hasInts(t, {"downloadedEver"}))
        out += "  Downloaded: " + remoteSizeText(intOf(t, "downloadedEver")) + "\n";
    if (hasInts(t, {"uploadedEver"})) out += "  Uploaded: " + remoteSizeText(intOf(t, "uploadedEver")) + "\n";
    if (hasInts(t, {"uploadedEver", "downloadedEver"}))
        out += "  Ratio: " +
               remoteRatioText(double(intOf(t, "uploadedEver")), double(intOf(t, "downloadedEver"))) + "\n";
    if (hasInts(t, {"corruptEver"})) out += "  Corrupt DL: " + remoteSizeText(intOf(t, "corruptEver")) + "\n";
    addTextLine(out, t, "  Error: %s\n", "errorString", true);
    if (hasInts(t, {"peersConnected", "peersGettingFromUs", "peersSendingToUs"}))
        out += ql_strdupPrintf("  Peers: connected to %lld, uploading to %lld, downloading from %lld\n",
                               static_cast<long long>(intOf(t, "peersConnected")),
                               static_cast<long long>(intOf(t, "peersGettingFromUs")),
                               static_cast<long long>(intOf(t, "peersSendingToUs")));
    ql_benc* webseeds = nullptr;
    if (ql_bencDictFindList(t, "webseeds", &webseeds) && ql_bencListSize(webseeds) > 0 &&
        hasInts(t, {"webseedsSendingToUs"}))
        out += ql_strdupPrintf("  Web Seeds: downloading from %lld of %lld web seeds\n",
                               static_cast<long long>(intOf(t, "webseedsSendingToUs")),
                               static_cast<long long>(ql_bencListSize(webseeds)));
    out += "\n";

    out += "HISTORY\n";
    addDateLine(out, t, "  Date added:      ", "addedDate");
    addDateLine(out, t, "  Date finished:   ", "doneDate");
    addDateLine(out, t, "  Date started:    ", "startDate");
    addDateLine(out, t, "  Latest activity: ", "activityDate");
    out += "\n";

    out += "TRACKER\n";
    addDateLine(out, t, "  Latest announce: ", "lastAnnounceTime");
    addTextLine(out, t, "  Announce URL: %s\n", "announceURL", false);
    addTextLine(out, t, "  Announce response: %s\n", "announceResponse", true);
    addDateLine(out, t, "  Next announce:   ", "nextAnnounceTime");
    addDateLine(out, t, "  Latest scrape:   ", "lastScrapeTime");
    addTextLine(out, t, "  Scrape response: %s\n", "scrapeResponse", false);
    addDateLine(out, t, "  Next scrape:     ", "nextScrapeTime");
    if (hasInts(t, {"seeders", "leechers"}))
        out += ql_strdupPrintf("  Tracker knows of %lld seeders and %lld leechers\n",
                               static_cast<long long>(intOf(t, "seeders")),
                               static_cast<long long>(intOf(t, "leechers")));
    addIntLine(out, t, "  Tracker has seen %lld clients complete this torrent\n", "timesCompleted");
    out += "\n";

    out += "ORIGINS\n";
    addDateLine(out, t, "  Date created: ", "dateCreated");
    if (hasInts(t, {"isPrivate"}))
        out += ql_strdupPrintf("  Public torrent: %s\n", intOf(t, "isPrivate") == 0 ? "Yes" : "No");
    addTextLine(out, t, "  Comment: %s\n", "comment", true);
    addTextLine(out, t, "  Creator: %s\n", "creator", true);
    addIntLine(out, t, "  Piece Count: %lld\n", "pieceCount");
    addIntLine(out, t, "  Piece Size: %lld\n", "pieceSize");
}

const char* priorityName(int64_t priority) {
    if (priority == -1) return "Low";
    if (priority == 1) return "High";
    return "Normal";
}

void addFiles(std::string& out, const ql_benc* t) {
    const char* name;
    ql_benc* files = nullptr;
    ql_benc* priorities = nullptr;
    ql_benc* wanted = nullptr;
    if (!ql_bencDictFindStr(t, "name", &name) || !ql_bencDictFindList(t, "files", &files) ||
        !ql_bencDictFindList(t, "priorities", &priorities) || !ql_bencDictFindList(t, "wanted", &wanted))
        return;
    out += ql_strdupPrintf("%s (%d files):\n", remotePrintableText(name).c_str(), ql_bencListSize(files));
    out += ql_strdupPrintf("%3s  %4s %8s %3s %9s  %s\n", "#", "Done", "Priority", "Get", "Size", "Name");
    for (int i = 0; i < ql_bencListSize(files); ++i) {
        const ql_benc* file = ql_bencListChild(files, i);
        const ql_benc* priority = ql_bencListChild(priorities, i);
        const ql_benc* get = ql_bencListChild(wanted, i);
        const char* fileName;
        if (!hasInts(file, {"length", "bytesCompleted"}) || !ql_bencDictFindStr(file, "name", &fileName) ||
            priority == nullptr || priority->type != QL_TYPE_INT || get == nullptr ||
            get->type != QL_TYPE_INT)
            continue;
        const int64_t length = intOf(file, "length");
        const double done =
            length > 0 ? double(intOf(file, "bytesCompleted")) * 100.0 / double(length) : 100.0;
        out += ql_strdupPrintf("%3d: %3.0f%% %-8s %-3s %9s  %s\n", i + 1, done,
                               priorityName(priority->integer), get->integer != 0 ? "Yes" : "No",
                               remoteSizeText(length).c_str(), remotePrintableText(fileName).c_str());
    }
}

void addPeers(std::string& out, const ql_benc* t) {
    ql_benc* peers = nullptr;
    if (!ql_bencDictFindList(t, "peers", &peers)) return;
    out += ql_strdupPrintf("%-20s  %-12s  %-6s  %-6s  %s\n", "Address", "Flags", "Down", "Up", "Client");
    for (int i = 0; i < ql_bencListSize(peers); ++i) {
        const ql_benc* peer = ql_bencListChild(peers, i);
        const char* address;
        const char* client;
        const char* flags;
        if (!ql_bencDictFindStr(peer, "address", &address) ||
            !ql_bencDictFindStr(peer, "clientName", &client) ||
            !ql_bencDictFindStr(peer, "flagStr", &flags) || !hasInts(peer, {"rateToClient", "rateToPeer"}))
            continue;
        out += ql_strdupPrintf(
            "%-20s  %-12s  %6.1f  %6.1f  %s\n", remotePrintableText(address).c_str(),
            remotePrintableText(flags).c_str(), double(intOf(peer, "rateToClient")) / KILOBYTE,
            double(intOf(peer, "rateToPeer")) / KILOBYTE, remotePrintableText(client).c_str());
    }
}

}  // namespace

std::string remotePrintableText(const char* text) {
    std::string out = ql_strTerminalSafe(text);
    std::replace(out.begin(), out.end(), '\n', '?');  // one value, one line
    return out;
}

std::string remoteSizeText(int64_t bytes) {
    if (bytes == 0) return "None";
    if (bytes < KILOBYTE) return ql_strdupPrintf("%'lld bytes", static_cast<long long>(bytes));
    if (bytes < MEGABYTE) return ql_strdupPrintf("%'.1f KB", double(bytes) / KILOBYTE);
    if (bytes < GIGABYTE) return ql_strdupPrintf("%'.1f MB", double(bytes) / MEGABYTE);
    return ql_strdupPrintf("%'.1f GB", double(bytes) / GIGABYTE);
}

std::string remoteRatioText(double a, double b) {
    if (b == 0) return a != 0 ? "Infinity" : "None";
    const double r = a / b;
    if (r < 10) return ql_strdupPrintf("%'.2f", r);
    if (r < 100) return ql_strdupPrintf("%'.1f", r);
    return ql_strdupPrintf("%'.0f", r);
}

std::string remoteTimeSpanText(int64_t seconds) {
    const long long s = seconds;
    if (s < 0) return "Unknown";
    if (s < 60) return ql_strdupPrintf("%lldsec", s);
    if (s < 3600) return ql_strdupPrintf("%lld min", s / 60);
    if (s < 86400) return ql_strdupPrintf("%lld hrs", s / 3600);
    return ql_strdupPrintf("%lld days", s / 86400);
}

std::string remoteStatusText(const ql_benc* torrent) {
    int64_t status;
    if (!ql_bencDictFindInt(torrent, "status", &status)) return "";
    switch (status) {
        case STATUS_CHECK_WAIT:
        case STATUS_CHECK: {
            const std::string name = status == STATUS_CHECK_WAIT ? "Will Verify" : "Verifying";
            const char* progress;
            if (!ql_bencDictFindStr(torrent, "recheckProgress", &progress)) return name;
            return ql_strdupPrintf("%s (%.0f%%)", name.c_str(), strtod(progress, nullptr) * 100.0);
        }
        case STATUS_DOWNLOAD:
        case STATUS_SEED:
            if (const std::optional<double> metadata = metadataFetched(torrent))
                return ql_strdupPrintf("Metadata (%.0f%%)", std::floor(*metadata * 100.0));
            if (intOf(torrent, "peersGettingFromUs") != 0) {
                if (intOf(torrent, "peersSendingToUs") != 0) return "Up & Down";
                return intOf(torrent, "leftUntilDone") <= 0 ? "Seeding" : "Uploading";
            }
            return intOf(torrent, "peersSendingToUs") != 0 ? "Downloading" : "Idle";
        case STATUS_STOPPED:
            return "Stopped";
        default:
            return "";
    }
}

std::string remoteViewText(RemoteView view, const ql_benc* arguments) {
    if (view == VIEW_LIST) return listText(arguments);
    std::string out;
    ql_benc* torrents = nullptr;
    if (!ql_bencDictFindList(arguments, "torrents", &torrents)) return out;
    for (int i = 0; i < ql_bencListSize(torrents); ++i) {
        const ql_benc* t = ql_bencListChild(torrents, i);
        if (view == VIEW_DETAILS) {
            addDetails(out, t);
        } else if (view == VIEW_FILES) {
            addFiles(out, t);
        } else {
            if (i > 0) out += "\n";
            addPeers(out, t);
        }
    }
    return out;
}
