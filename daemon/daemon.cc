// quenlit-daemon: a headless BitTorrent session controlled over RPC. Reads its command line
// and settings.json, runs until SIGINT or SIGTERM, then writes its settings back.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/ctor.h"
#include "libquenlit/json.h"
#include "libquenlit/net.h"
#include "libquenlit/options.h"
#include "libquenlit/password.h"
#include "libquenlit/platform.h"
#include "libquenlit/rpc-server.h"
#include "libquenlit/session.h"
#include "libquenlit/utils.h"

namespace {

constexpr const char* kMyName = "quenlit-daemon";

constexpr const char* kUsage =
    "Quenlit 1.40+ (7132)  https://quenlit.org/\n"
    "A fast and easy BitTorrent client\n"
    "\n"
    "quenlit-daemon is a headless Quenlit session\n"
    "that can be controlled via quenlit-remote or Pellam.\n"
    "\n"
    "Usage: quenlit-daemon [options]";

constexpr ql_option kOptions[] = {
    {'a', "allowed", "Allowed IP addresses.  (Default: 127.0.0.1)", "a", true, "<list>"},
    {'b', "blocklist", "Enable peer blocklists", "b", false, nullptr},
    {'B', "no-blocklist", "Disable peer blocklists", "B", false, nullptr},
    {'f', "foreground", "Run in the foreground instead of daemonizing", "f", false, nullptr},
    {'g', "config-dir", "Where to look for configuration files", "g", true, "<path>"},
    {'p', "port", "RPC port (Default: 9091)", "p", true, "<port>"},
    {'t', "auth", "Require authentication", "t", false, nullptr},
    {'T', "no-auth", "Don't require authentication", "T", false, nullptr},
    {'u', "username", "Set username for authentication", "u", true, "<username>"},
    {'v', "password", "Set password for authentication", "v", true, "<password>"},
    {'w', "download-dir", "Where to save downloaded data", "w", true, "<path>"},
    {'z', "dht", "Enable the distributed hash table (DHT)", "z", false, nullptr},
    {'Z', "no-dht", "Disable the distributed hash table (DHT)", "Z", false, nullptr},
    {'V', "version", "Show the version and exit", "V", false, nullptr},
    {0, nullptr, nullptr, nullptr, false, nullptr},
};

// Entries of a settings object built from nothing: the written-back keys.
constexpr int kSavedEntries = 19;

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int /*signal*/) {
    stopRequested = 1;
}

// The settings the session runs with. Booleans are kept as the file's integers 0 and 1.
// An empty user name or password means none; the password is always in its stored form.
struct daemonSettings {
    bool blocklistEnabled = false;
    bool dhtEnabled = true;
    std::string dhtBootstrap;  // "host:port", comma-separated: nothing is contacted unless named
    std::string downloadDir;
    int64_t encryption = 1;  // preferred; 0 tolerated, 2 required
    bool lazyBitfieldEnabled = true;
    int64_t maxPeersGlobal = 200;
    int64_t peerPort = 51413;
    bool pexEnabled = true;
    bool portForwardingEnabled = false;
    int64_t downloadLimit = 100;  // KiB/s
    bool downloadLimitEnabled = false;
    int64_t uploadLimit = 100;  // KiB/s
    bool uploadLimitEnabled = false;
    int64_t rpcPort = 9091;
    std::string rpcWhitelist = "127.0.0.1";
    bool rpcWhitelistEnabled = true;
    bool rpcAuthenticationRequired = false;
    std::string rpcUsername;
    std::string rpcPassword;
    std::string rpcHostWhitelist;  // host names a request's Host header may name
};

// What the command line sets; each one overrides the settings file.
struct commandLine {
    std::optional<std::string> configDir;
    std::optional<bool> blocklistEnabled;
    std::optional<bool> dhtEnabled;
    std::optional<std::string> downloadDir;
    std::optional<int64_t> rpcPort;
    std::optional<std::string> rpcWhitelist;
    std::optional<bool> rpcAuthenticationRequired;
    std::optional<std::string> rpcUsername;
    std::optional<std::string> rpcPassword;
};

void installSignalHandlers() {
    struct sigaction stop = {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    // A peer or client that closes its connection must not kill the daemon.
    ql_netIgnoreSigpipe();
}

[[noreturn]] void usageError() {
    ql_getoptUsage(kMyName, kUsage, kOptions);
    exit(1);
}

// A port number, or nothing for text that is not one.
std::optional<int64_t> parsePort(const char* text) {
    char* end;
    errno = 0;
    const long port = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || port < 1 || port > 65535) return std::nullopt;
    return port;
}

// Anything but a known option, or a -p that is no port number, prints the usage and ends the
// process with status 1.
commandLine parseCommandLine(int argc, char** argv) {
    commandLine cl;
    const char* arg = nullptr;
    int c;
    while ((c = ql_getopt(kUsage, argc, argv, kOptions, &arg)) != QL_OPT_DONE) {
        switch (c) {
            case 'a':
                cl.rpcWhitelist = arg;
                break;
            case 'b':
                cl.blocklistEnabled = true;
                break;
            case 'B':
                cl.blocklistEnabled = false;
                break;
            case 'f':
                break;  // always in the foreground
            case 'g':
                cl.configDir = arg;
                break;
            case 'p':
                cl.rpcPort = parsePort(arg);
                if (!cl.rpcPort) {
                    fprintf(stderr, "%s: \"%s\" is not a port number\n", kMyName, arg);
                    usageError();
                }
                break;
            case 't':
                cl.rpcAuthenticationRequired = true;
                break;
            case 'T':
                cl.rpcAuthenticationRequired = false;
                break;
            case 'u':
                cl.rpcUsername = arg;
                break;
            case 'v':
                cl.rpcPassword = arg;
                break;
            case 'w':
                cl.downloadDir = arg;
                break;
            case 'z':
                cl.dhtEnabled = true;
                break;
            case 'Z':
                cl.dhtEnabled = false;
                break;
            case 'V':
                printf("%s %s\n", kMyName, QL_LONG_VERSION);
                exit(0);
            default:
                usageError();
        }
    }
    return cl;
}

std::string chooseConfigDir(const commandLine& cl) {
    if (cl.configDir) return *cl.configDir;
    const char* home = getenv("QUENLIT_HOME");
    if (home != nullptr && *home != '\0') return home;
    return ql_strdupPrintf("%s-daemon", ql_getDefaultConfigDir());
}

enum class settingsFile { loaded, missing, unparsable };

// Reads the settings file into `top`. A missing or empty file holds nothing to keep; a file
// that cannot be read or does not hold a JSON object is unparsable. Only `loaded` leaves
// anything in `top` for the caller to free.
settingsFile loadSettingsFile(const std::string& path, ql_benc* top) {
    *top = {};
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 || (S_ISREG(sb.st_mode) && sb.st_size == 0))
        return settingsFile::missing;
    std::vector<uint8_t> text;
    if (!ql_loadFile(path.c_str(), text)) return settingsFile::unparsable;
    if (ql_jsonParse(text.data(), ptrdiff_t(text.size()), top) != 0 || top->type != QL_TYPE_DICT) {
        ql_bencFree(top);
        return settingsFile::unparsable;
    }
    return settingsFile::loaded;
}

void readBool(const ql_benc* file, const char* key, bool* value) {
    int64_t n;
    if (ql_bencDictFindInt(file, key, &n)) *value = n != 0;
}

// An integer of the file within [low, high]; out of that range, the value in *value (the
// default) stays, with a warning that names the key.
void readInt(const ql_benc* file, const char* key, int64_t low, int64_t high, int64_t* value) {
    int64_t n;
    if (!ql_bencDictFindInt(file, key, &n)) return;
    if (n < low || n > high) {
        ql_err(kMyName, "\"%s\" must be between %" PRId64 " and %" PRId64 ", not %" PRId64 "; using %" PRId64,
               key, low, high, n, *value);
        return;
    }
    *value = n;
}

void readString(const ql_benc* file, const char* key, std::string* value) {
    const char* text;
    if (ql_bencDictFindStr(file, key, &text)) *value = text;
}

// Defaults, overridden by the settings file's values of the right type, overridden by the
// command line.
daemonSettings mergeSettings(const std::string& settingsPath, const commandLine& cl) {
    daemonSettings s;
    s.downloadDir = ql_getDefaultDownloadDir();

    ql_benc file;
    if (loadSettingsFile(settingsPath, &file) == settingsFile::loaded) {
        readBool(&file, "blocklist-enabled", &s.blocklistEnabled);
        readString(&file, "dht-bootstrap", &s.dhtBootstrap);
        readBool(&file, "dht-enabled", &s.dhtEnabled);
        readString(&file, "download-dir", &s.downloadDir);
        readInt(&file, "encryption", QL_ENCRYPTION_TOLERATED, QL_ENCRYPTION_REQUIRED, &s.encryption);
        readBool(&file, "lazy-bitfield-enabled", &s.lazyBitfieldEnabled);
        readInt(&file, "max-peers-global", 1, UINT16_MAX, &s.maxPeersGlobal);
        readInt(&file, "peer-port", 1, UINT16_MAX, &s.peerPort);
        readBool(&file, "pex-enabled", &s.pexEnabled);
        readBool(&file, "port-forwarding-enabled", &s.portForwardingEnabled);
        readInt(&file, "download-limit", 0, INT_MAX, &s.downloadLimit);
        readBool(&file, "download-limit-enabled", &s.downloadLimitEnabled);
        readInt(&file, "upload-limit", 0, INT_MAX, &s.uploadLimit);
        readBool(&file, "upload-limit-enabled", &s.uploadLimitEnabled);
        readInt(&file, "rpc-port", 1, UINT16_MAX, &s.rpcPort);
        readString(&file, "rpc-whitelist", &s.rpcWhitelist);
        readBool(&file, "rpc-whitelist-enabled", &s.rpcWhitelistEnabled);
        readBool(&file, "rpc-authentication-required", &s.rpcAuthenticationRequired);
        readString(&file, "rpc-username", &s.rpcUsername);
        readString(&file, "rpc-password", &s.rpcPassword);
        readString(&file, "rpc-host-whitelist", &s.rpcHostWhitelist);
        ql_bencFree(&file);
    }

    if (cl.blocklistEnabled) s.blocklistEnabled = *cl.blocklistEnabled;
    if (cl.dhtEnabled) s.dhtEnabled = *cl.dhtEnabled;
    if (cl.downloadDir) s.downloadDir = *cl.downloadDir;
    if (cl.rpcPort) s.rpcPort = *cl.rpcPort;
    if (cl.rpcWhitelist) s.rpcWhitelist = *cl.rpcWhitelist;
    if (cl.rpcAuthenticationRequired) s.rpcAuthenticationRequired = *cl.rpcAuthenticationRequired;
    if (cl.rpcUsername) s.rpcUsername = *cl.rpcUsername;
    if (cl.rpcPassword) s.rpcPassword = *cl.rpcPassword;

    // From here on only the digest is kept, so a password typed in clear (in the file or
    // with -v) is never written back as it was typed.
    s.rpcPassword = ql_passwordToStored(s.rpcPassword.c_str());
    return s;
}

void replaceInt(ql_benc* dict, const char* key, int64_t value) {
    ql_bencDictRemove(dict, key);
    ql_bencDictAddInt(dict, key, value);
}

void replaceString(ql_benc* dict, const char* key, const std::string& value) {
    ql_bencDictRemove(dict, key);
    ql_bencDictAddStr(dict, key, value.c_str());
}

// Writes `current` into the settings file, keeping every other key the file holds. A file
// that does not parse is moved aside first, so that what the user wrote in it is not lost.
void saveSettings(const std::string& settingsPath, const daemonSettings& current) {
    ql_benc top;
    settingsFile found = loadSettingsFile(settingsPath, &top);
    if (found == settingsFile::unparsable) {
        std::string kept = settingsPath + ".bad";
        if (rename(settingsPath.c_str(), kept.c_str()) == 0) {
            ql_err(kMyName, "Couldn't parse \"%1$s\"; kept it as \"%2$s\"", settingsPath.c_str(),
                   kept.c_str());
        } else {
            ql_err(kMyName, "Couldn't keep \"%1$s\" as \"%2$s\": %3$s", settingsPath.c_str(), kept.c_str(),
                   ql_strerror(errno));
        }
    }
    if (found != settingsFile::loaded) ql_bencInitDict(&top, kSavedEntries);

    replaceInt(&top, "blocklist-enabled", current.blocklistEnabled);
    replaceString(&top, "dht-bootstrap", current.dhtBootstrap);
    replaceInt(&top, "dht-enabled", current.dhtEnabled);
    replaceString(&top, "download-dir", current.downloadDir);
    replaceInt(&top, "max-peers-global", current.maxPeersGlobal);
    replaceInt(&top, "peer-port", current.peerPort);
    replaceInt(&top, "port-forwarding-enabled", current.portForwardingEnabled);
    replaceInt(&top, "pex-enabled", current.pexEnabled);
    replaceString(&top, "rpc-username", current.rpcUsername);
    replaceString(&top, "rpc-password", current.rpcPassword);
    replaceString(&top, "rpc-whitelist", current.rpcWhitelist);
    replaceInt(&top, "rpc-port", current.rpcPort);
    replaceInt(&top, "rpc-authentication-required", current.rpcAuthenticationRequired);
    replaceInt(&top, "download-limit", current.downloadLimit);
    replaceInt(&top, "download-limit-enabled", current.downloadLimitEnabled);
    replaceInt(&top, "upload-limit", current.uploadLimit);
    replaceInt(&top, "upload-limit-enabled", current.uploadLimitEnabled);
    replaceInt(&top, "encryption", current.encryption);
    replaceString(&top, "rpc-host-whitelist", current.rpcHostWhitelist);

    // The file writer reports its own failures.
    if (ql_bencSaveJSONFile(settingsPath.c_str(), &top) == 0)
        ql_inf(kMyName, "saved \"%s\"", settingsPath.c_str());
    ql_bencFree(&top);
}

ql_session* startSession(const std::string& configDir, const daemonSettings& s) {
    ql_sessionSettings settings{};
    settings.configDir = configDir;
    settings.tag = "daemon";
    settings.downloadDir = s.downloadDir;
    settings.isPexEnabled = s.pexEnabled;
    settings.isDhtEnabled = s.dhtEnabled;
    settings.dhtBootstrap = s.dhtBootstrap;
    settings.isPortForwardingEnabled = s.portForwardingEnabled;
    settings.peerPort = int(s.peerPort);
    settings.encryptionMode = int(s.encryption);
    settings.isLazyBitfieldEnabled = s.lazyBitfieldEnabled;
    settings.isUploadLimitEnabled = s.uploadLimitEnabled;
    settings.uploadLimit = int(s.uploadLimit);
    settings.isDownloadLimitEnabled = s.downloadLimitEnabled;
    settings.downloadLimit = int(s.downloadLimit);
    settings.globalPeerLimit = int(s.maxPeersGlobal);
    settings.messageLevel = QL_MSG_INF;
    settings.isMessageQueuingEnabled = false;
    settings.isBlocklistEnabled = s.blocklistEnabled;
    settings.peerSocketTOS = 8;
    settings.isRPCEnabled = true;
    settings.rpcPort = int(s.rpcPort);
    settings.isRPCWhitelistEnabled = s.rpcWhitelistEnabled;
    settings.rpcWhitelist = s.rpcWhitelist;
    settings.isRPCAuthRequired = s.rpcAuthenticationRequired;
    settings.rpcUsername = s.rpcUsername;
    settings.rpcPassword = s.rpcPassword;
    settings.rpcHostWhitelist = s.rpcHostWhitelist;
    return ql_sessionInit(settings);
}

// Adds every torrent saved in the session's torrents folder, each with its own resume state.
void loadSavedTorrents(ql_session* session) {
    ql_ctor* ctor = ql_ctorNew(ql_sessionGetDownloadDir(session).c_str());
    ql_sessionLoadTorrents(session, ctor);
    ql_ctorFree(ctor);
}

// The session's settings as they are now, after whatever changed them while it ran.
void takeSessionSettings(const ql_session* session, daemonSettings* s) {
    s->blocklistEnabled = ql_sessionIsBlocklistEnabled(session);
    s->dhtEnabled = ql_sessionIsDhtEnabled(session);
    s->dhtBootstrap = ql_sessionGetDhtBootstrap(session);
    s->downloadDir = ql_sessionGetDownloadDir(session);
    s->maxPeersGlobal = ql_sessionGetPeerLimit(session);
    s->peerPort = ql_sessionGetPeerPort(session);
    s->portForwardingEnabled = ql_sessionIsPortForwardingEnabled(session);
    s->pexEnabled = ql_sessionIsPexEnabled(session);
    s->downloadLimit = ql_sessionGetSpeedLimit(session, QL_DOWN);
    s->downloadLimitEnabled = ql_sessionIsSpeedLimitEnabled(session, QL_DOWN);
    s->uploadLimit = ql_sessionGetSpeedLimit(session, QL_UP);
    s->uploadLimitEnabled = ql_sessionIsSpeedLimitEnabled(session, QL_UP);
    s->encryption = ql_sessionGetEncryption(session);
    if (const ql_rpcServer* rpc = session->rpcServer) {
        s->rpcPort = ql_rpcGetPort(rpc);
        s->rpcWhitelist = ql_rpcGetWhitelist(rpc);
        s->rpcAuthenticationRequired = ql_rpcIsPasswordEnabled(rpc);
        s->rpcUsername = ql_rpcGetUsername(rpc);
        s->rpcPassword = ql_rpcGetPassword(rpc);
        s->rpcHostWhitelist = ql_rpcGetHostWhitelist(rpc);
    }
}

// The settings file and what was last written to it, shared by the RPC callback (event
// thread) and the shutdown (main thread).
struct settingsStore {
    std::mutex mutex;
    std::string path;
    daemonSettings settings;
};

// Writes the session's settings now. The session lock comes first, as in the RPC callback,
// which runs with it held.
void saveSessionSettings(const ql_session* session, settingsStore* store) {
    ql_lockGuard sessionLock(session->lock);
    std::lock_guard lock(store->mutex);
    takeSessionSettings(session, &store->settings);
    saveSettings(store->path, store->settings);
}

// A change made over RPC is written at once, so that a daemon that is killed keeps it.
int onRPCChange(ql_session* session, int event, ql_torrent* /*tor*/, void* user) {
    if (event == QL_RPC_SESSION_CHANGED) saveSessionSettings(session, static_cast<settingsStore*>(user));
    return 0;
}

// Where the RPC endpoint and the browser interface can be reached from this machine.
void logAddresses(const ql_session* session) {
    const ql_rpcServer* rpc = session->rpcServer;
    if (!ql_rpcIsListening(rpc)) return;
    const int port = ql_rpcGetPort(rpc);
    ql_inf(kMyName, "RPC at http://127.0.0.1:%d/quenlit/rpc", port);
    // Say where the page's files come from, so that a user who edits them knows which copy.
    const char* web = ql_getWebInterfaceDir();
    if (web != nullptr)
        ql_inf(kMyName, "Web interface at http://127.0.0.1:%d/quenlit/web/ (files from \"%s\")", port, web);
    else
        ql_inf(kMyName,
               "Web interface at http://127.0.0.1:%d/quenlit/web/ (no web interface files found: set "
               "QUENLIT_WEB_HOME)",
               port);
}

// The session says that it cannot listen; this says what to do about it.
void warnIfPeerPortIsHeld(int64_t port, const std::string& settingsPath) {
    int err = 0;
    if (port < 1 || port > 65535 || ql_netCanListenTCP(int(port), &err)) return;
    ql_err(kMyName,
           "Peer port %d is in use (%s), most often by another BitTorrent client: give \"peer-port\" another "
           "value in \"%s\" or over RPC",
           int(port), ql_strerror(err), settingsPath.c_str());
}

void closeSession(ql_session* session) {
    // The session logs while it closes: each text is a line of its own, so that its messages
    // come between them rather than inside one.
    printf("Closing quenlit session...\n");
    fflush(stdout);
    ql_sessionClose(session);
    printf("Quenlit session closed.\n");
    fflush(stdout);
}

void waitForStopSignal() {
    while (!stopRequested) {
        const timespec oneSecond = {1, 0};
        nanosleep(&oneSecond, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    installSignalHandlers();
    commandLine cl = parseCommandLine(argc, argv);
    ql_setMessageLevel(QL_MSG_INF);

    std::string configDir = chooseConfigDir(cl);
    std::string settingsPath = ql_buildPath({configDir, "settings.json"});
    // The settings are written there on exit even if nothing else has created it.
    ql_mkdirp(configDir.c_str());

    settingsStore store;
    store.path = settingsPath;
    store.settings = mergeSettings(settingsPath, cl);
    ql_inf(kMyName, "using settings \"%s\"", settingsPath.c_str());
    warnIfPeerPortIsHeld(store.settings.peerPort, settingsPath);
    ql_session* session = startSession(configDir, store.settings);
    if (session == nullptr) return 1;
    ql_sessionSetRPCCallback(session, onRPCChange, &store);
    if (store.settings.rpcAuthenticationRequired) ql_inf(kMyName, "requiring authentication");
    // The saved torrents come first: a client that connects once the address is shown
    // finds them all there.
    loadSavedTorrents(session);
    logAddresses(session);

    waitForStopSignal();

    saveSessionSettings(session, &store);
    closeSession(session);
    return 0;
}
