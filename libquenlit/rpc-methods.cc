#include "libquenlit/rpc-methods.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/ctor.h"
#include "libquenlit/json.h"
#include "libquenlit/magnet.h"
#include "libquenlit/peer-mgr.h"
#include "libquenlit/platform.h"
#include "libquenlit/port-forwarding.h"
#include "libquenlit/resume.h"
#include "libquenlit/saver.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "libquenlit/web.h"

namespace {

// The largest torrent file "torrent-add" reads from a local path: the methods run on the
// event thread, which must not stall on a huge file or on something that is not a file.
constexpr off_t kMaxTorrentFileSize = 32 << 20;

// Where the answer of a request goes when it comes after the call has returned.
struct Responder {
    ql_rpcResponseFunc done;  // null: the caller takes the answer at once, nothing may wait
    void* user;
};

// What every method gets: the session (locked), the request's arguments (null when there
// are none), the answer's "arguments" object to fill, the request's tag and where a late
// answer goes. A method returns "" for success, else the result text; a method that answers
// later through the responder sets isDeferred instead.
struct Call {
    ql_session* session;
    const ql_benc* args;
    ql_benc* out;
    std::optional<int64_t> tag;
    Responder responder;
    bool isDeferred = false;
};

// Completes an answer whose "arguments" are filled: adds the result and the tag, writes the
// text and frees `response`.
std::string finishAnswer(ql_benc* response, const std::string& result, std::optional<int64_t> tag) {
    ql_bencDictAddStr(response, "result", result.empty() ? "success" : result.c_str());
    if (tag) ql_bencDictAddInt(response, "tag", *tag);
    std::string text = ql_bencToJSON(response);
    ql_bencFree(response);
    return text;
}

// A new answer and its empty "arguments" object.
ql_benc* startAnswer(ql_benc* response) {
    ql_bencInitDict(response, 3);
    return ql_bencDictAddDict(response, "arguments", 0);
}

using Method = std::string (*)(Call& call);

void notify(ql_session* session, int event, ql_torrent* tor, int* flags = nullptr) {
    if (session->rpcCallback == nullptr) return;
    const int result = session->rpcCallback(session, event, tor, session->rpcCallbackUser);
    if (flags != nullptr) *flags = result;
}

ql_torrent* findById(ql_session* session, int64_t id) {
    for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        if (tor->uniqueId == id) return tor;
    return nullptr;
}

bool isHashString(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The "ids" text that selects the torrents whose list state changed in the last
// kRecentSeconds (and makes torrent-get tell the torrents removed in that time), so that a
// browser refreshes a long list by its changes alone. It is no hash, so it keeps every other
// string's meaning.
constexpr std::string_view kRecentlyActive = "recently-active";
constexpr time_t kRecentSeconds = 60;

bool isRecentlyActiveSelection(const ql_benc* args) {
    const char* text;
    return ql_bencDictFindStr(args, "ids", &text) && text == kRecentlyActive;
}

// What a torrent list shows of a torrent, as one number that changes when any of it does.
uint64_t listStateHash(const ql_stat* st) {
    const uint64_t parts[] = {uint64_t(st->status),
                              uint64_t(st->error),
                              st->leftUntilDone,
                              st->haveValid + st->haveUnchecked,
                              st->uploadedEver,
                              st->downloadedEver,
                              uint64_t(st->rateDownload * 1024),
                              uint64_t(st->rateUpload * 1024),
                              uint64_t(st->eta),
                              uint64_t(st->peersSendingToUs),
                              uint64_t(st->peersGettingFromUs),
                              uint64_t(st->recheckProgress * 1000),
                              uint64_t(st->metadataPercentComplete * 1000),
                              std::hash<std::string_view>{}(st->errorString)};
    uint64_t hash = 14695981039346656037ULL;
    for (uint64_t part : parts)
        hash = (hash ^ part) * 1099511628211ULL;
    return hash;
}

// Adds the torrents added or changed lately, noting the changes seen now. A torrent seen for
// the first time has not changed: a page that asks for changes has read it whole before.
void addRecentlyActive(ql_session* session, time_t now, const std::function<void(ql_torrent*)>& add) {
    for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next) {
        const ql_stat* st = ql_torrentStat(tor);
        const uint64_t hash = listStateHash(st);
        if (tor->listStateChangedAt == 0) {
            tor->listStateHash = hash;
            tor->listStateChangedAt = 1;
        } else if (hash != tor->listStateHash) {
            tor->listStateHash = hash;
            tor->listStateChangedAt = now;
        }
        if (tor->listStateChangedAt >= now - kRecentSeconds || st->addedDate >= now - kRecentSeconds)
            add(tor);
    }
}

// Forgets the removals older than the "recently-active" window.
void pruneRemovedIds(ql_session* session, time_t now) {
    auto& removed = session->rpcRemovedIds;
    removed.erase(std::remove_if(removed.begin(), removed.end(),
                                 [now](const auto& entry) { return entry.second < now - kRecentSeconds; }),
                  removed.end());
}

std::string_view textOf(const ql_benc* v) {
    return {v->string.bytes != nullptr ? v->string.bytes : "", size_t(v->string.len)};
}

// The selected torrents, each once, in the order the request names them. They are valid until
// something closes a torrent.
std::vector<ql_torrent*> selectTorrents(ql_session* session, const ql_benc* args) {
    std::vector<ql_torrent*> selected;
    std::unordered_set<int32_t> seen;
    auto add = [&](ql_torrent* tor) {
        if (tor != nullptr && seen.insert(tor->uniqueId).second) selected.push_back(tor);
    };
    // A hash selects its torrent or nothing: a text that is not a hash must not widen the
    // selection to every torrent.
    auto addByHash = [&](const ql_benc* v) {
        if (isHashString(textOf(v)))
            add(ql_torrentFindFromHashString(session, std::string(textOf(v)).c_str()));
    };

    const ql_benc* v = ql_bencDictFind(args, "ids");
    if (v != nullptr && v->type == QL_TYPE_LIST) {
        // A long list is looked up in tables, not by walking the torrents once per item.
        std::unordered_map<int64_t, ql_torrent*> byId;
        std::unordered_map<std::string_view, ql_torrent*> byHash;
        for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next) {
            byId.emplace(tor->uniqueId, tor);
            byHash.emplace(tor->info.hashString, tor);
        }
        for (int i = 0; i < ql_bencListSize(v); ++i) {
            const ql_benc* item = ql_bencListChild(v, i);
            const auto id = item->type == QL_TYPE_INT ? byId.find(item->integer) : byId.end();
            const auto hash = item->type == QL_TYPE_STR ? byHash.find(textOf(item)) : byHash.end();
            if (id != byId.end()) add(id->second);
            if (hash != byHash.end()) add(hash->second);
        }
        return selected;
    }
    if (v != nullptr && v->type == QL_TYPE_INT) {
        add(findById(session, v->integer));
        return selected;
    }
    if (isRecentlyActiveSelection(args)) {
        addRecentlyActive(session, time(nullptr), add);
        return selected;
    }
    if (v != nullptr && v->type == QL_TYPE_STR) {
        addByHash(v);
        return selected;
    }
    int64_t id;
    if (ql_bencDictFindInt(args, "id", &id)) {
        add(findById(session, id));
        return selected;
    }
    for (ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        add(tor);
    return selected;
}

// Runs act(tor) on each selected torrent that still exists when its turn comes: each one is
// looked up again by its id, so that a step that closes a torrent (a removal, or the
// callback) can never leave a freed torrent in the selection.
template <typename Act>
void forEachSelected(Call& call, Act act) {
    std::vector<int32_t> ids;
    for (const ql_torrent* tor : selectTorrents(call.session, call.args))
        ids.push_back(tor->uniqueId);
    for (int32_t id : ids)
        if (ql_torrent* tor = findById(call.session, id)) act(tor);
}

// An integer argument that must lie in [low, high]. Returns false (with `errors` told why)
// when it is present and out of range; `present` says whether it was there at all.
bool findIntInRange(const ql_benc* args, const char* key, int64_t low, int64_t high, int64_t* value,
                    bool* present, std::string* errors) {
    *present = ql_bencDictFindInt(args, key, value);
    if (!*present || (*value >= low && *value <= high)) return true;
    if (!errors->empty()) *errors += "; ";
    *errors += ql_strdupPrintf("\"%s\" must be between %lld and %lld", key, static_cast<long long>(low),
                               static_cast<long long>(high));
    *present = false;
    return false;
}

// ---------------------------------------------------------------------------------------------
// torrent-get fields

// Everything a field reads: the torrent and its status snapshot, taken once per torrent.
using FieldFunc = void (*)(ql_benc* obj, const char* key, ql_torrent* tor, const ql_stat* st);

struct Field {
    const char* name;
    FieldFunc add;
};

void addRate(ql_benc* obj, const char* key, double KiBps) {
    ql_bencDictAddInt(obj, key, int64_t(KiBps * 1024));
}

void addFiles(ql_benc* obj, const char* key, ql_torrent* tor, const ql_stat*) {
    const std::vector<ql_fileStat> progress = ql_torrentFiles(tor);
    ql_benc* list = ql_bencDictAddList(obj, key, int(tor->info.files.size()));
    for (size_t i = 0; i < tor->info.files.size(); ++i) {
        ql_benc* file = ql_bencListAddDict(list, 3);
        ql_bencDictAddInt(file, "bytesCompleted",
                          int64_t(i < progress.size() ? progress[i].bytesCompleted : 0));
        ql_bencDictAddInt(file, "length", int64_t(tor->info.files[i].length));
        ql_bencDictAddStr(file, "name", tor->info.files[i].name.c_str());
    }
}

void addPeers(ql_benc* obj, const char* key, ql_torrent* tor, const ql_stat*) {
    const std::vector<ql_peerStat> peers = ql_peerMgrPeerStats(tor->session->peerMgr, tor->info.hash);
    ql_benc* list = ql_bencDictAddList(obj, key, int(peers.size()));
    for (const ql_peerStat& p : peers) {
        ql_benc* peer = ql_bencListAddDict(list, 14);
        ql_bencDictAddStr(peer, "address", p.addr);
        ql_bencDictAddStr(peer, "clientName", p.client);
        ql_bencDictAddInt(peer, "clientIsChoked", p.clientIsChoked);
        ql_bencDictAddInt(peer, "clientIsInterested", p.clientIsInterested);
        ql_bencDictAddInt(peer, "isDownloadingFrom", p.isDownloadingFrom);
        ql_bencDictAddInt(peer, "isEncrypted", p.isEncrypted);
        ql_bencDictAddInt(peer, "isIncoming", p.isIncoming);
        ql_bencDictAddInt(peer, "isUploadingTo", p.isUploadingTo);
        ql_bencDictAddInt(peer, "peerIsChoked", p.peerIsChoked);
        ql_bencDictAddInt(peer, "peerIsInterested", p.peerIsInterested);
        ql_bencDictAddStr(peer, "flagStr", p.flagStr);
        ql_bencDictAddDouble(peer, "progress", p.progress);
        addRate(peer, "rateToClient", p.rateToClient);
        addRate(peer, "rateToPeer", p.rateToPeer);
    }
}

void addPeersFrom(ql_benc* obj, const char* key, ql_torrent*, const ql_stat* st) {
    ql_benc* from = ql_bencDictAddDict(obj, key, 5);
    ql_bencDictAddInt(from, "fromCache", st->peersFrom[QL_PEER_FROM_CACHE]);
    ql_bencDictAddInt(from, "fromDht", st->peersFrom[QL_PEER_FROM_DHT]);
    ql_bencDictAddInt(from, "fromIncoming", st->peersFrom[QL_PEER_FROM_INCOMING]);
    ql_bencDictAddInt(from, "fromPex", st->peersFrom[QL_PEER_FROM_PEX]);
    ql_bencDictAddInt(from, "fromTracker", st->peersFrom[QL_PEER_FROM_TRACKER]);
}

void addPriorities(ql_benc* obj, const char* key, ql_torrent* tor, const ql_stat*) {
    ql_benc* list = ql_bencDictAddList(obj, key, int(tor->info.files.size()));
    for (const ql_file& file : tor->info.files)
        ql_bencListAddInt(list, file.priority);
}

void addWanted(ql_benc* obj, const char* key, ql_torrent* tor, const ql_stat*) {
    ql_benc* list = ql_bencDictAddList(obj, key, int(tor->info.files.size()));
    for (const ql_file& file : tor->info.files)
        ql_bencListAddInt(list, file.dnd ? 0 : 1);
}

void addTrackers(ql_benc* obj, const char* key, ql_torrent* tor, const ql_stat*) {
    ql_benc* list = ql_bencDictAddList(obj, key, int(tor->info.trackers.size()));
    for (const ql_trackerInfo& t : tor->info.trackers) {
        ql_benc* tracker = ql_bencListAddDict(list, 3);
        ql_bencDictAddStr(tracker, "announce", t.announce.c_str());
        ql_bencDictAddStr(tracker, "scrape", t.scrape.c_str());
        ql_bencDictAddInt(tracker, "tier", t.tier);
    }
}

void addWebseeds(ql_benc* obj, const char* key, ql_torrent* tor, const ql_stat*) {
    ql_benc* list = ql_bencDictAddList(obj, key, int(tor->info.webseeds.size()));
    for (const std::string& url : tor->info.webseeds)
        ql_bencListAddStr(list, url.c_str());
}

// Fields taken straight from the snapshot, the metainfo or the torrent.
#define QL_STAT_INT(name, member)                                            \
    {                                                                        \
        name, [](ql_benc* o, const char* k, ql_torrent*, const ql_stat* s) { \
            ql_bencDictAddInt(o, k, int64_t(s->member));                     \
        }                                                                    \
    }
#define QL_STAT_STR(name, member)                                            \
    {                                                                        \
        name, [](ql_benc* o, const char* k, ql_torrent*, const ql_stat* s) { \
            ql_bencDictAddStr(o, k, s->member);                              \
        }                                                                    \
    }
#define QL_STAT_RATE(name, member)                                                                       \
    {                                                                                                    \
        name, [](ql_benc* o, const char* k, ql_torrent*, const ql_stat* s) { addRate(o, k, s->member); } \
    }
#define QL_TOR_INT(name, expr)                                                 \
    {                                                                          \
        name, [](ql_benc* o, const char* k, ql_torrent* tor, const ql_stat*) { \
            ql_bencDictAddInt(o, k, int64_t(expr));                            \
        }                                                                      \
    }
#define QL_TOR_STR(name, expr)                                                 \
    {                                                                          \
        name, [](ql_benc* o, const char* k, ql_torrent* tor, const ql_stat*) { \
            ql_bencDictAddStr(o, k, expr);                                     \
        }                                                                      \
    }

// Sorted by name, for the binary search of fieldNamed().
constexpr Field kFields[] = {
    QL_STAT_INT("activityDate", activityDate),
    QL_STAT_INT("addedDate", addedDate),
    QL_STAT_STR("announceResponse", announceResponse),
    {"announceURL",
     [](ql_benc* o, const char* k, ql_torrent*, const ql_stat* s) {
         ql_bencDictAddStr(o, k, s->announceURL != nullptr ? s->announceURL : "");
     }},
    QL_TOR_STR("comment", tor->info.comment.c_str()),
    QL_STAT_INT("corruptEver", corruptEver),
    QL_TOR_STR("creator", tor->info.creator.c_str()),
    QL_TOR_INT("dateCreated", tor->info.dateCreated),
    QL_STAT_INT("desiredAvailable", desiredAvailable),
    QL_STAT_INT("doneDate", doneDate),
    QL_TOR_INT("downloadLimit", tor->downloadLimit),
    QL_TOR_INT("downloadLimitMode", tor->downloadLimitMode),
    QL_STAT_INT("downloadedEver", downloadedEver),
    QL_STAT_INT("error", error),
    QL_STAT_STR("errorString", errorString),
    QL_STAT_INT("eta", eta),
    {"files", addFiles},
    QL_TOR_STR("hashString", tor->info.hashString),
    QL_STAT_INT("haveUnchecked", haveUnchecked),
    QL_STAT_INT("haveValid", haveValid),
    QL_TOR_INT("id", tor->uniqueId),
    QL_TOR_INT("isPrivate", tor->info.isPrivate ? 1 : 0),
    QL_STAT_INT("lastAnnounceTime", lastAnnounceTime),
    QL_STAT_INT("lastScrapeTime", lastScrapeTime),
    QL_STAT_INT("leechers", leechers),
    QL_STAT_INT("leftUntilDone", leftUntilDone),
    QL_STAT_INT("manualAnnounceTime", manualAnnounceTime),
    QL_TOR_INT("maxConnectedPeers", tor->maxConnectedPeers),
    {"metadataPercentComplete",
     [](ql_benc* o, const char* k, ql_torrent*, const ql_stat* s) {
         ql_bencDictAddDouble(o, k, s->metadataPercentComplete);
     }},
    QL_TOR_STR("name", tor->info.name.c_str()),
    QL_STAT_INT("nextAnnounceTime", nextAnnounceTime),
    QL_STAT_INT("nextScrapeTime", nextScrapeTime),
    {"peers", addPeers},
    QL_STAT_INT("peersConnected", peersConnected),
    {"peersFrom", addPeersFrom},
    QL_STAT_INT("peersGettingFromUs", peersGettingFromUs),
    QL_STAT_INT("peersKnown", peersKnown),
    QL_STAT_INT("peersSendingToUs", peersSendingToUs),
    QL_TOR_INT("pieceCount", tor->info.pieces.size()),
    QL_TOR_INT("pieceSize", tor->info.pieceSize),
    {"priorities", addPriorities},
    QL_STAT_RATE("rateDownload", rateDownload),
    QL_STAT_RATE("rateUpload", rateUpload),
    {"recheckProgress", [](ql_benc* o, const char* k, ql_torrent*,
                           const ql_stat* s) { ql_bencDictAddDouble(o, k, s->recheckProgress); }},
    QL_STAT_STR("scrapeResponse", scrapeResponse),
    {"scrapeURL",
     [](ql_benc* o, const char* k, ql_torrent*, const ql_stat* s) {
         ql_bencDictAddStr(o, k, s->scrapeURL != nullptr ? s->scrapeURL : "");
     }},
    QL_STAT_INT("seeders", seeders),
    QL_STAT_INT("sizeWhenDone", sizeWhenDone),
    QL_STAT_INT("startDate", startDate),
    QL_STAT_INT("status", status),
    QL_STAT_RATE("swarmSpeed", swarmSpeed),
    QL_STAT_INT("timesCompleted", timesCompleted),
    QL_TOR_INT("totalSize", tor->info.totalSize),
    {"trackers", addTrackers},
    QL_TOR_INT("uploadLimit", tor->uploadLimit),
    QL_TOR_INT("uploadLimitMode", tor->uploadLimitMode),
    {"uploadRatio",
     [](ql_benc* o, const char* k, ql_torrent*, const ql_stat* s) {
         ql_bencDictAddDouble(o, k, ql_getRatio(double(s->uploadedEver), double(s->downloadedEver)));
     }},
    QL_STAT_INT("uploadedEver", uploadedEver),
    {"wanted", addWanted},
    {"webseeds", addWebseeds},
    QL_STAT_INT("webseedsSendingToUs", webseedsSendingToUs),
};

#undef QL_STAT_INT
#undef QL_STAT_STR
#undef QL_STAT_RATE
#undef QL_TOR_INT
#undef QL_TOR_STR

const Field* fieldNamed(std::string_view name) {
    const Field* end = std::end(kFields);
    const Field* it = std::lower_bound(std::begin(kFields), end, name,
                                       [](const Field& f, std::string_view n) { return f.name < n; });
    return it != end && it->name == name ? it : nullptr;
}

std::string torrentGet(Call& call) {
    ql_benc* list = ql_bencDictAddList(call.out, "torrents", 0);
    ql_benc* fields;
    if (!ql_bencDictFindList(call.args, "fields", &fields)) return "no fields specified";

    // The names are looked up once, not once per torrent.
    std::vector<const Field*> wanted;
    for (int i = 0; i < ql_bencListSize(fields); ++i) {
        const ql_benc* name = ql_bencListChild(fields, i);
        if (name->type != QL_TYPE_STR) continue;
        if (const Field* field = fieldNamed(std::string_view(name->string.bytes, size_t(name->string.len))))
            wanted.push_back(field);
    }
    // Nothing here closes a torrent: the selection stays valid throughout.
    for (ql_torrent* tor : selectTorrents(call.session, call.args)) {
        const ql_stat* st = ql_torrentStat(tor);
        ql_benc* obj = ql_bencListAddDict(list, int(wanted.size()));
        for (const Field* field : wanted)
            field->add(obj, field->name, tor, st);
    }
    if (isRecentlyActiveSelection(call.args)) {
        pruneRemovedIds(call.session, time(nullptr));
        ql_benc* removed = ql_bencDictAddList(call.out, "removed", int(call.session->rpcRemovedIds.size()));
        for (const auto& [id, when] : call.session->rpcRemovedIds)
            ql_bencListAddInt(removed, id);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Torrent actions

std::string torrentStart(Call& call) {
    forEachSelected(call, [&](ql_torrent* tor) {
        ql_torrentStart(tor, true);
        notify(call.session, QL_RPC_TORRENT_STARTED, tor);
    });
    return {};
}

std::string torrentStop(Call& call) {
    forEachSelected(call, [&](ql_torrent* tor) {
        ql_torrentStop(tor);
        notify(call.session, QL_RPC_TORRENT_STOPPED, tor);
    });
    return {};
}

std::string torrentRemove(Call& call) {
    forEachSelected(call, [&](ql_torrent* tor) {
        const int32_t id = tor->uniqueId;
        int flags = 0;
        notify(call.session, QL_RPC_TORRENT_REMOVING, tor, &flags);
        if ((flags & QL_RPC_NOREMOVE) != 0) return;
        // The callback may have closed it itself.
        if (ql_torrent* still = findById(call.session, id)) {
            ql_torrentRemove(still);
            const time_t now = time(nullptr);
            pruneRemovedIds(call.session, now);
            call.session->rpcRemovedIds.emplace_back(id, now);
        }
    });
    return {};
}

std::string torrentVerify(Call& call) {
    forEachSelected(call, [&](ql_torrent* tor) {
        ql_torrentVerify(tor);
        notify(call.session, QL_RPC_TORRENT_CHANGED, tor);
    });
    return {};
}

// The valid file indices of a list argument; an empty list means every file. Null when the
// key is absent or not a list.
std::unique_ptr<std::vector<int>> fileList(const ql_benc* args, const char* key, const ql_torrent* tor) {
    ql_benc* list;
    if (!ql_bencDictFindList(args, key, &list)) return nullptr;
    auto files = std::make_unique<std::vector<int>>();
    const int64_t count = int64_t(tor->info.files.size());
    if (ql_bencListSize(list) == 0) {
        for (int i = 0; i < count; ++i)
            files->push_back(i);
        return files;
    }
    for (int i = 0; i < ql_bencListSize(list); ++i) {
        const ql_benc* item = ql_bencListChild(list, i);
        if (item->type == QL_TYPE_INT && item->integer >= 0 && item->integer < count)
            files->push_back(int(item->integer));
    }
    return files;
}

void setSpeedLimit(const ql_benc* args, const char* limitKey, const char* enabledKey, int32_t* limit,
                   int32_t* mode, std::string* errors) {
    int64_t value;
    bool present;
    if (findIntInRange(args, limitKey, 0, INT32_MAX, &value, &present, errors) && present)
        *limit = int32_t(value);
    if (ql_bencDictFindInt(args, enabledKey, &value))
        *mode = value != 0 ? QL_SPEEDLIMIT_SINGLE : QL_SPEEDLIMIT_GLOBAL;
}

std::string torrentSet(Call& call) {
    std::string errors;
    forEachSelected(call, [&](ql_torrent* tor) {
        std::string torrentErrors;
        const auto unwanted = fileList(call.args, "files-unwanted", tor);
        const auto wanted = fileList(call.args, "files-wanted", tor);
        if (unwanted) ql_torrentSetFilesWanted(tor, unwanted->data(), int(unwanted->size()), false);
        if (wanted) ql_torrentSetFilesWanted(tor, wanted->data(), int(wanted->size()), true);

        int64_t peerLimit;
        bool present;
        if (findIntInRange(call.args, "peer-limit", 0, UINT16_MAX, &peerLimit, &present, &torrentErrors) &&
            present)
            tor->maxConnectedPeers = uint16_t(peerLimit);

        static constexpr struct {
            const char* key;
            int8_t priority;
        } priorities[] = {
            {"priority-high", QL_PRI_HIGH}, {"priority-low", QL_PRI_LOW}, {"priority-normal", QL_PRI_NORMAL}};
        for (const auto& p : priorities)
            if (const auto files = fileList(call.args, p.key, tor))
                ql_torrentSetFilePriorities(tor, files->data(), int(files->size()), p.priority);

        setSpeedLimit(call.args, "speed-limit-down", "speed-limit-down-enabled", &tor->downloadLimit,
                      &tor->downloadLimitMode, &torrentErrors);
        setSpeedLimit(call.args, "speed-limit-up", "speed-limit-up-enabled", &tor->uploadLimit,
                      &tor->uploadLimitMode, &torrentErrors);
        // Everything set here lives in the resume file: a crash must not lose it.
        ql_torrentSaveResume(tor);
        notify(call.session, QL_RPC_TORRENT_CHANGED, tor);
        if (errors.empty()) errors = torrentErrors;
    });
    return errors;
}

// Whether a local torrent file is small enough, and a regular file, to be read on the event
// thread.
bool isReadableTorrentFile(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size <= kMaxTorrentFileSize;
}

// The options of "torrent-add" besides its source.
struct AddOptions {
    std::optional<std::string> downloadDir;
    std::optional<bool> paused;
    std::optional<uint16_t> peerLimit;
};

// Reads the options; returns the result text of one it cannot use, or "".
std::string readAddOptions(const ql_benc* args, AddOptions* options) {
    std::string errors;
    int64_t n;
    bool present;
    if (!findIntInRange(args, "peer-limit", 0, UINT16_MAX, &n, &present, &errors)) return errors;
    if (present) options->peerLimit = uint16_t(n);
    const char* folder;
    if (ql_bencDictFindStr(args, "download-dir", &folder)) options->downloadDir = folder;
    if (ql_bencDictFindInt(args, "paused", &n)) options->paused = n != 0;
    return {};
}

using CtorPtr = std::unique_ptr<ql_ctor, void (*)(ql_ctor*)>;

// Before the parser's reason, or QL_MAGNET_NO_PEER_SOURCE.
constexpr const char* kInvalidMagnet = "invalid magnet link: ";

CtorPtr newCtor(ql_session* session) {
    return CtorPtr(ql_ctorNew(ql_sessionGetDownloadDir(session).c_str()), ql_ctorFree);
}

// Adds the torrent of the magnet link `magnet`, when not null, else of the constructor's
// metainfo (which may be missing), with the options, and fills "torrent-added". Returns the
// result text. Holds the session lock.
std::string addTorrent(ql_session* session, ql_ctor* ctor, const AddOptions& options, ql_benc* out,
                       const ql_magnet* magnet = nullptr) {
    QL_ASSERT_SESSION_LOCKED(session);
    if (options.downloadDir) ql_ctorSetDownloadDir(ctor, QL_FORCE, options.downloadDir->c_str());
    if (options.paused) ql_ctorSetPaused(ctor, QL_FORCE, *options.paused);
    if (options.peerLimit) ql_ctorSetPeerLimit(ctor, QL_FORCE, *options.peerLimit);

    int err = 0;
    ql_torrent* tor = magnet != nullptr ? ql_torrentNewMagnet(session, ctor, magnet, &err)
                                        : ql_torrentNew(session, ctor, &err);
    if (tor == nullptr && err == QL_EDUPLICATE) return "duplicate torrent";
    // A link the parser took is refused only when nothing could find its peers.
    if (tor == nullptr && magnet != nullptr) return std::string(kInvalidMagnet) + QL_MAGNET_NO_PEER_SOURCE;
    if (tor == nullptr) return "invalid or corrupt torrent file";

    ql_benc* added = ql_bencDictAddDict(out, "torrent-added", 3);
    ql_bencDictAddInt(added, "id", tor->uniqueId);
    ql_bencDictAddStr(added, "name", tor->info.name.c_str());
    ql_bencDictAddStr(added, "hashString", tor->info.hashString);
    notify(session, QL_RPC_TORRENT_ADDED, tor);
    return {};
}

// Waits until the resume files that a request changed are on disk, before it is answered: a
// daemon killed right after an answer keeps what the answer says. Without the session lock:
// the disk may take a while.
void keepChanges(ql_session* session) {
    ql_saverFlush(session->saver);
}

// A "torrent-add" waiting for its torrent file from the web.
struct UrlAdd {
    std::string url;
    AddOptions options;
    std::optional<int64_t> tag;
    Responder responder;
};

void onTorrentFetched(ql_session* session, long code, const void* body, size_t len, void* user) {
    QL_ASSERT_EVENT_THREAD(session);
    std::unique_ptr<UrlAdd> add(static_cast<UrlAdd*>(user));
    ql_benc response;
    ql_benc* out = startAnswer(&response);
    std::string result;
    if (session->peerMgr == nullptr) {
        // The session's close has closed its torrents already: nothing may be added now.
        result = "the session is closing";
    } else if (code != 200) {
        result = ql_strdupPrintf("couldn't fetch \"%s\": %ld %s", add->url.c_str(), code,
                                 ql_webResponseText(code));
    } else {
        CtorPtr ctor = newCtor(session);
        ql_ctorSetMetainfo(ctor.get(), body, len);
        {
            ql_lockGuard guard(session->lock);
            result = addTorrent(session, ctor.get(), add->options, out);
        }
        keepChanges(session);
    }
    add->responder.done(session, finishAnswer(&response, result, add->tag), add->responder.user);
}

bool isWebURL(const char* text) {
    return (strncmp(text, "http://", 7) == 0 || strncmp(text, "https://", 8) == 0) && ql_httpIsValidURL(text);
}

// Fetches the torrent file at `url` with the session's web client and answers once it is in.
std::string torrentAddFromURL(Call& call, const char* url, const AddOptions& options) {
    if (call.responder.done == nullptr)
        return "a torrent at a URL can only be added by a request that can wait";
    auto add = std::make_unique<UrlAdd>(UrlAdd{url, options, call.tag, call.responder});
    if (int err = ql_webRun(call.session, url, nullptr, onTorrentFetched, add.get()); err != 0)
        return ql_strdupPrintf("couldn't fetch \"%s\": %s", url, ql_strerror(err));
    add.release();
    call.isDeferred = true;
    return {};
}

// A magnet link in "filename": its torrent starts without metainfo, which peers send.
std::string torrentAddMagnet(Call& call, const char* link, const AddOptions& options) {
    ql_magnet magnet;
    if (const char* reason = ql_magnetParse(link, &magnet)) return std::string(kInvalidMagnet) + reason;
    CtorPtr ctor = newCtor(call.session);
    return addTorrent(call.session, ctor.get(), options, call.out, &magnet);
}

std::string torrentAdd(Call& call) {
    const char* filename = nullptr;
    const char* metainfo = nullptr;
    if (!ql_bencDictFindStr(call.args, "filename", &filename) &&
        !ql_bencDictFindStr(call.args, "metainfo", &metainfo))
        return "no filename or metainfo specified";
    AddOptions options;
    if (std::string error = readAddOptions(call.args, &options); !error.empty()) return error;
    if (filename != nullptr && isWebURL(filename)) return torrentAddFromURL(call, filename, options);
    if (filename != nullptr && ql_magnetIsLink(filename)) return torrentAddMagnet(call, filename, options);

    CtorPtr ctor = newCtor(call.session);
    if (filename != nullptr) {
        if (isReadableTorrentFile(filename)) ql_ctorSetMetainfoFromFile(ctor.get(), filename);
    } else {
        const std::vector<uint8_t> bytes = ql_base64Decode(metainfo, int(strlen(metainfo)));
        if (!bytes.empty()) ql_ctorSetMetainfo(ctor.get(), bytes.data(), bytes.size());
    }
    return addTorrent(call.session, ctor.get(), options, call.out);
}

// ---------------------------------------------------------------------------------------------
// Session methods

const char* encryptionName(int mode) {
    switch (mode) {
        case QL_ENCRYPTION_TOLERATED:
            return "tolerated";
        case QL_ENCRYPTION_REQUIRED:
            return "required";
        default:
            return "preferred";
    }
}

std::string sessionGet(Call& call) {
    ql_session* s = call.session;
    ql_benc* d = call.out;
    ql_bencDictAddStr(d, "dht-bootstrap", ql_sessionGetDhtBootstrap(s).c_str());
    ql_bencDictAddInt(d, "dht-enabled", ql_sessionIsDhtEnabled(s));
    ql_bencDictAddStr(d, "download-dir", ql_sessionGetDownloadDir(s).c_str());
    ql_bencDictAddInt(d, "peer-limit", ql_sessionGetPeerLimit(s));
    ql_bencDictAddInt(d, "pex-allowed", ql_sessionIsPexEnabled(s));
    ql_bencDictAddInt(d, "port", ql_sessionGetPeerPort(s));
    ql_bencDictAddInt(d, "port-forwarding-enabled", ql_sessionIsPortForwardingEnabled(s));
    ql_bencDictAddStr(d, "port-forwarding-status",
                      ql_portForwardingStatusName(ql_sessionGetPortForwardingStatus(s)));
    ql_bencDictAddInt(d, "speed-limit-up", ql_sessionGetSpeedLimit(s, QL_UP));
    ql_bencDictAddInt(d, "speed-limit-up-enabled", ql_sessionIsSpeedLimitEnabled(s, QL_UP));
    ql_bencDictAddInt(d, "speed-limit-down", ql_sessionGetSpeedLimit(s, QL_DOWN));
    ql_bencDictAddInt(d, "speed-limit-down-enabled", ql_sessionIsSpeedLimitEnabled(s, QL_DOWN));
    ql_bencDictAddStr(d, "encryption", encryptionName(ql_sessionGetEncryption(s)));
    return {};
}

std::string sessionSet(Call& call) {
    ql_session* s = call.session;
    const ql_benc* args = call.args;
    std::string errors;
    int64_t n;
    bool present;
    const char* text;

    if (ql_bencDictFindStr(args, "dht-bootstrap", &text)) ql_sessionSetDhtBootstrap(s, text);
    if (ql_bencDictFindInt(args, "dht-enabled", &n)) ql_sessionSetDhtEnabled(s, n != 0);
    if (ql_bencDictFindStr(args, "download-dir", &text)) ql_sessionSetDownloadDir(s, text);
    if (findIntInRange(args, "peer-limit", 0, UINT16_MAX, &n, &present, &errors) && present)
        ql_sessionSetPeerLimit(s, uint16_t(n));
    if (ql_bencDictFindInt(args, "pex-allowed", &n)) ql_sessionSetPexEnabled(s, n != 0);
    if (findIntInRange(args, "port", 1, UINT16_MAX, &n, &present, &errors) && present)
        ql_sessionSetPeerPort(s, int(n));
    if (ql_bencDictFindInt(args, "port-forwarding-enabled", &n))
        ql_sessionSetPortForwardingEnabled(s, (n & 1) != 0);
    for (int dir : {QL_DOWN, QL_UP}) {
        const bool isDown = dir == QL_DOWN;
        if (findIntInRange(args, isDown ? "speed-limit-down" : "speed-limit-up", 0, INT32_MAX, &n, &present,
                           &errors) &&
            present)
            ql_sessionSetSpeedLimit(s, dir, int(n));
        if (ql_bencDictFindInt(args, isDown ? "speed-limit-down-enabled" : "speed-limit-up-enabled", &n))
            ql_sessionSetSpeedLimitEnabled(s, dir, n != 0);
    }
    if (ql_bencDictFindStr(args, "encryption", &text)) {
        const std::string_view word = text;
        ql_sessionSetEncryption(s, word == "required"    ? QL_ENCRYPTION_REQUIRED
                                   : word == "tolerated" ? QL_ENCRYPTION_TOLERATED
                                                         : QL_ENCRYPTION_PREFERRED);
    }
    notify(s, QL_RPC_SESSION_CHANGED, nullptr);
    return errors;
}

std::string sessionStats(Call& call) {
    int running = 0;
    for (const ql_torrent* tor = call.session->torrentList; tor != nullptr; tor = tor->next)
        running += tor->isRunning ? 1 : 0;
    ql_benc* d = ql_bencDictAddDict(call.out, "session-stats", 5);
    ql_bencDictAddInt(d, "activeTorrentCount", running);
    ql_bencDictAddInt(d, "pausedTorrentCount", call.session->torrentCount - running);
    ql_bencDictAddInt(d, "torrentCount", call.session->torrentCount);
    addRate(d, "downloadSpeed", ql_sessionGetPieceSpeed(call.session, QL_DOWN));
    addRate(d, "uploadSpeed", ql_sessionGetPieceSpeed(call.session, QL_UP));
    return {};
}

struct MethodEntry {
    const char* name;
    Method method;
    bool changesTorrents;
};

constexpr MethodEntry kMethods[] = {
    {"session-get", sessionGet, false},     {"session-set", sessionSet, false},
    {"session-stats", sessionStats, false}, {"torrent-add", torrentAdd, true},
    {"torrent-get", torrentGet, false},     {"torrent-remove", torrentRemove, true},
    {"torrent-set", torrentSet, true},      {"torrent-start", torrentStart, true},
    {"torrent-stop", torrentStop, true},    {"torrent-verify", torrentVerify, true},
};

// Executes `request` (a dictionary, or a node of type 0 for an empty or unreadable request)
// and frees it. Returns the answer, or sets *isDeferred when it goes to the responder later.
std::string execute(ql_session* session, ql_benc* request, const Responder& responder, bool* isDeferred) {
    ql_benc response;
    ql_benc* out = startAnswer(&response);
    std::optional<int64_t> tag;
    if (int64_t n; ql_bencDictFindInt(request, "tag", &n)) tag = n;

    std::string result;
    const char* name;
    if (request->type != QL_TYPE_DICT || !ql_bencDictFindStr(request, "method", &name)) {
        result = "no method name";
    } else {
        const MethodEntry* entry =
            std::find_if(std::begin(kMethods), std::end(kMethods),
                         [name](const MethodEntry& m) { return strcmp(m.name, name) == 0; });
        if (entry == std::end(kMethods)) {
            result = "method name not recognized";
        } else {
            Call call{session, ql_bencDictFindType(request, "arguments", QL_TYPE_DICT), out, tag, responder};
            {
                ql_lockGuard guard(session->lock);
                result = entry->method(call);
                *isDeferred = call.isDeferred;
            }
            if (entry->changesTorrents && !*isDeferred) keepChanges(session);
        }
    }
    ql_bencFree(request);
    if (*isDeferred) {
        ql_bencFree(&response);
        return {};
    }
    return finishAnswer(&response, result, tag);
}

// ---------------------------------------------------------------------------------------------
// The query form

bool isAllOf(std::string_view text, std::string_view chars) {
    return text.find_first_not_of(chars) == std::string_view::npos;
}

int64_t leadingInteger(std::string_view text) {
    return strtoll(std::string(text).c_str(), nullptr, 10);
}

// The largest value a range of a query may add for `key`: torrent ids for "ids", else file
// indices. A range reaching past it stops there, so that "1-99999999999" builds no list of
// billions.
int64_t rangeCeiling(ql_session* session, std::string_view key) {
    int64_t ceiling = -1;
    for (const ql_torrent* tor = session->torrentList; tor != nullptr; tor = tor->next)
        ceiling =
            std::max<int64_t>(ceiling, key == "ids" ? tor->uniqueId : int64_t(tor->info.files.size()) - 1);
    return ceiling;
}

void addIntegerList(ql_benc* list, std::string_view value, int64_t ceiling) {
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const std::string item(
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        char* end;
        const long long first = strtoll(item.c_str(), &end, 10);
        if (*end == '-') {
            const long long last = strtoll(end + 1, nullptr, 10);
            // Neither ids nor file indices go below 0.
            const long long to = std::min<long long>(last, ceiling);
            for (long long n = std::max(first, 0LL); n <= to && first < last; ++n)
                ql_bencListAddInt(list, n);
        } else {
            ql_bencListAddInt(list, first);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

void addQueryValue(ql_session* session, ql_benc* dict, std::string_view key, std::string_view value) {
    ql_benc* v = ql_bencDictAddKey(dict, key.data(), key.size());
    if (value.empty()) {
        ql_bencInitInt(v, 0);
    } else if (isAllOf(value, "0123456789-")) {
        ql_bencInitInt(v, leadingInteger(value));
    } else if (isAllOf(value, "0123456789-,")) {
        ql_bencInitList(v, 0);
        addIntegerList(v, value, rangeCeiling(session, key));
    } else {
        ql_bencInitStr(v, value.data(), int(value.size()));
    }
}

// The request of a query string.
void parseQuery(ql_session* session, const char* query, ptrdiff_t len, ql_benc* request) {
    std::string_view text(query, len < 0 ? strlen(query) : size_t(len));
    if (const size_t mark = text.find('?'); mark != std::string_view::npos) text.remove_prefix(mark + 1);

    ql_bencInitDict(request, 3);
    ql_bencDictAddDict(request, "arguments", 0);
    ql_lockGuard guard(session->lock);
    size_t start = 0;
    while (start <= text.size()) {
        const size_t amp = text.find('&', start);
        const std::string_view piece =
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view key = piece.substr(0, eq);
            const bool ofRequest = key == "method" || key == "tag";
            // A "method" or "tag" given again and again grows the request, which moves its
            // entries: the arguments are looked up anew each time.
            ql_benc* into = ofRequest ? request : ql_bencDictFind(request, "arguments");
            addQueryValue(session, into, key, piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
}

void parseJSON(const void* text, ptrdiff_t len, ql_benc* request) {
    if (ql_jsonParse(text, len, request) != 0) ql_bencFree(request);
}

void executeAsync(ql_session* session, ql_benc* request, ql_rpcResponseFunc done, void* user) {
    bool isDeferred = false;
    const std::string answer = execute(session, request, Responder{done, user}, &isDeferred);
    if (!isDeferred) done(session, answer, user);
}

}  // namespace

std::string ql_rpcExecJSON(ql_session* session, const void* text, ptrdiff_t len) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    ql_benc request;
    parseJSON(text, len, &request);
    bool isDeferred = false;
    return execute(session, &request, Responder{nullptr, nullptr}, &isDeferred);
}

std::string ql_rpcExecQuery(ql_session* session, const char* query, ptrdiff_t len) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    ql_benc request;
    parseQuery(session, query, len, &request);
    bool isDeferred = false;
    return execute(session, &request, Responder{nullptr, nullptr}, &isDeferred);
}

void ql_rpcExecJSONAsync(ql_session* session, const void* text, ptrdiff_t len, ql_rpcResponseFunc done,
                         void* user) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    ql_benc request;
    parseJSON(text, len, &request);
    executeAsync(session, &request, done, user);
}

void ql_rpcExecQueryAsync(ql_session* session, const char* query, ptrdiff_t len, ql_rpcResponseFunc done,
                          void* user) noexcept {
    QL_ASSERT_EVENT_THREAD(session);
    ql_benc request;
    parseQuery(session, query, len, &request);
    executeAsync(session, &request, done, user);
}
