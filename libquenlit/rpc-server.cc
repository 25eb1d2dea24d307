#include "libquenlit/rpc-server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/json.h"
#include "libquenlit/password.h"
#include "libquenlit/platform.h"
#include "libquenlit/qlevent.h"
#include "libquenlit/rpc-methods.h"
#include "libquenlit/session.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/utils.h"
#include "libquenlit/web.h"

namespace {

constexpr const char* kDefaultWhitelist = "127.0.0.1";
constexpr const char* kWebPrefix = "/quenlit/web/";
// What the browser interface's files may load and run: their own scripts, styles, images and
// RPC requests, no inline script, no plugins, and no framing by other sites.
constexpr const char* kWebFilePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'";
// RPC answers are data, never a page.
constexpr const char* kAnswerPolicy = "default-src 'none'; frame-ancestors 'none'";
constexpr const char* kRpcPrefix = "/quenlit/rpc";
constexpr const char* kUploadPrefix = "/quenlit/upload";
constexpr const char* kWebFilesMissing =
    "<p>Couldn't find Quenlit's web interface files!</p>"
    "<p>Users: to tell Quenlit where to look, set the QUENLIT_WEB_HOME environmental variable to the "
    "folder where the web interface's index.html is located.</p>"
    "<p>Package Builders: install the web interface's files (the web folder of the source tree) into "
    "share/quenlit/web below a folder of XDG_DATA_DIRS, as cmake --install does, or next to the "
    "programs in a folder named web.</p>";

// Each failed login from an address after the first is answered this much later than the
// one before, up to kMaxLoginDelayMsec; other clients are served meanwhile.
constexpr int kLoginDelayStepMsec = 250;
constexpr int kMaxLoginDelayMsec = 5000;
// Addresses whose failures are remembered; past that the record starts over.
constexpr size_t kMaxRememberedAddresses = 4096;

constexpr int kListenBacklog = 128;

}  // namespace

// A keyed SHA-256 digest of a user name and password.
using CredentialsMac = std::array<uint8_t, 32>;

// A reply held back on a timer (a failed login answered late).
struct DelayedReply {
    ql_rpcServer* server;
    evhttp_request* req;
    ql_timer* timer;
    int code;
    std::string body;
};

struct ql_rpcServer {
    ql_session* session;
    bool isAuthRequired;
    bool isWhitelistEnabled;
    int port;
    std::string whitelist;
    std::vector<std::string> whitelistEntries;
    std::string username;
    std::string password;  // stored form
    // The credentials that last passed the (deliberately slow) password check, as a digest
    // keyed with a random key that lives only here: a browser or a script sends the same
    // ones with every request, and they need not be checked the slow way again. Nothing is
    // remembered when no random key could be made.
    bool canRememberCredentials;
    std::array<uint8_t, 32> credentialsKey;
    std::optional<CredentialsMac> verifiedCredentials;
    std::string hostWhitelist;
    std::vector<std::string> hosts;  // lower case

    // Handed to evhttp once serving starts; -1 when there is none. Read by other threads.
    std::atomic<int> listenSocket{-1};
    evhttp* http = nullptr;
    std::map<std::string, int> loginFailures;  // by client address
    std::list<std::unique_ptr<DelayedReply>> delayed;
    // RPC requests whose answer is still to come (a torrent being fetched), by number.
    std::map<uintptr_t, evhttp_request*> unanswered;
    uintptr_t lastRequestNumber = 0;
};

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return tolower(x) == tolower(y); });
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        c = char(tolower(c));
    return lower;
}

// The listening socket on every IPv4 address, or -1 with the reason logged.
int listenOn(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        ql_err(nullptr, "Couldn't open the RPC port %d: %s", port, ql_strerror(errno));
        return -1;
    }
    const int reuse = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || listen(s, kListenBacklog) != 0) {
        ql_err(nullptr, "Couldn't open the RPC port %d: %s", port, ql_strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Replies

const char* findHeader(evhttp_request* req, const char* name) {
    return evhttp_find_header(evhttp_request_get_input_headers(req), name);
}

void addHeader(evhttp_request* req, const char* name, const char* value) {
    evhttp_add_header(evhttp_request_get_output_headers(req), name, value);
}

// Whether the Accept-Encoding header value lists `coding` with a non-zero weight.
bool acceptsCoding(const char* acceptEncoding, std::string_view coding) {
    if (acceptEncoding == nullptr) return false;
    for (const std::string& item : ql_splitList(acceptEncoding, true)) {
        const size_t semicolon = item.find(';');
        std::string_view name = std::string_view(item).substr(0, semicolon);
        while (!name.empty() && name.back() == ' ')
            name.remove_suffix(1);
        if (!equalsIgnoringCase(name, coding)) continue;
        if (semicolon == std::string::npos) return true;
        std::string params = item.substr(semicolon + 1);
        params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
        return !(startsWith(params, "q=0") && params.find_first_not_of("0.", 2) == std::string::npos);
    }
    return false;
}

// `body` compressed at level 9 in gzip form or in zlib form (what "deflate" means in HTTP),
// or "" when the compressed form would not be smaller.
std::string compress(std::string_view body, bool gzip) {
    if (body.empty()) return {};
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(body.size(), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = uInt(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    const int status = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return status == Z_STREAM_END ? out : std::string();
}

void sendReply(evhttp_request* req, int code, std::string_view body) {
    evbuffer* buf = evbuffer_new();
    evbuffer_add(buf, body.data(), body.size());
    evhttp_send_reply(req, code, ql_webResponseText(code), buf);
    evbuffer_free(buf);
}

// Sends `body`, compressed when the client accepts gzip or deflate and that makes it smaller.
void sendCompressible(evhttp_request* req, int code, std::string_view body) {
    const char* accepted = findHeader(req, "Accept-Encoding");
    addHeader(req, "Vary", "Accept-Encoding");
    for (const char* coding : {"gzip", "deflate"}) {
        if (!acceptsCoding(accepted, coding)) continue;
        const std::string packed = compress(body, strcmp(coding, "gzip") == 0);
        if (packed.empty()) break;
        addHeader(req, "Content-Encoding", coding);
        sendReply(req, code, packed);
        return;
    }
    sendReply(req, code, body);
}

// "<h1>code: reason</h1>" and the explanation.
std::string standardBody(int code, std::string_view explanation = {}) {
    return ql_strdupPrintf("<h1>%d: %s</h1>", code, ql_webResponseText(code)) + std::string(explanation);
}

void sendStandard(evhttp_request* req, int code, std::string_view explanation = {}) {
    sendReply(req, code, standardBody(code, explanation));
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Admission

bool isAddressAllowed(const ql_rpcServer* server, const std::string& address) {
    if (!server->isWhitelistEnabled) return true;
    return std::any_of(
        server->whitelistEntries.begin(), server->whitelistEntries.end(),
        [&](const std::string& entry) { return entry == "*" || ql_wildmat(address.c_str(), entry.c_str()); });
}

// The host of a Host header value, without its port.
std::string_view hostOf(std::string_view host) {
    if (startsWith(host, "[")) {
        const size_t close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    const size_t colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool isIPLiteral(std::string_view host) {
    in_addr v4;
    in6_addr v6;
    const std::string text(host);
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
    return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
           inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &v6) == 1;
}

// A name that the browser resolved to this machine only matters when it is one the user
// chose: anything else may be a site that rebinds its own name to 127.0.0.1.
bool isHostAllowed(const ql_rpcServer* server, const char* hostHeader) {
    if (hostHeader == nullptr) return true;  // no browser leaves it out
    const std::string host = lowerCase(hostOf(hostHeader));
    return isIPLiteral(host) || host == "localhost" ||
           std::find(server->hosts.begin(), server->hosts.end(), host) != server->hosts.end();
}

// Whether a browser says that the request comes from a page of another site: a simple
// cross-site POST or an <img> GET needs no preflight, so this is what keeps web pages from
// driving the daemon.
bool isCrossSite(evhttp_request* req) {
    if (const char* site = findHeader(req, "Sec-Fetch-Site");
        site != nullptr && (strcasecmp(site, "cross-site") == 0 || strcasecmp(site, "same-site") == 0))
        return true;
    const char* origin = findHeader(req, "Origin");
    if (origin == nullptr) return false;
    const char* host = findHeader(req, "Host");
    return host == nullptr || !equalsIgnoringCase(origin, std::string("http://") + host);
}

struct Credentials {
    bool offered = false;
    std::string username;
    std::string password;
};

Credentials credentialsOf(evhttp_request* req) {
    Credentials c;
    const char* header = findHeader(req, "Authorization");
    if (header == nullptr || strncasecmp(header, "basic ", 6) != 0) return c;
    const std::vector<uint8_t> decoded = ql_base64Decode(header + 6, int(strlen(header + 6)));
    const std::string text(decoded.begin(), decoded.end());
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return c;
    c.offered = true;
    c.username = text.substr(0, colon);
    c.password = text.substr(colon + 1);
    return c;
}

CredentialsMac credentialsMac(const ql_rpcServer* server, const Credentials& c) {
    const std::string text = c.username + ":" + c.password;
    CredentialsMac mac{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), server->credentialsKey.data(), int(server->credentialsKey.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), &len);
    return mac;
}

bool isAuthorized(ql_rpcServer* server, const Credentials& c) {
    if (!server->isAuthRequired) return true;
    if (!c.offered || server->username.empty() || server->password.empty()) return false;
    std::optional<CredentialsMac> mac;
    if (server->canRememberCredentials) mac = credentialsMac(server, c);
    if (mac && server->verifiedCredentials &&
        CRYPTO_memcmp(mac->data(), server->verifiedCredentials->data(), mac->size()) == 0)
        return true;
    if (c.username != server->username || !ql_passwordVerify(server->password.c_str(), c.password.c_str()))
        return false;
    server->verifiedCredentials = mac;
    return true;
}

int sendDelayed(void* user) {
    auto* d = static_cast<DelayedReply*>(user);
    ql_rpcServer* server = d->server;
    sendStandard(d->req, d->code, d->body);
    server->delayed.remove_if([d](const std::unique_ptr<DelayedReply>& p) { return p.get() == d; });
    return 0;
}

// Answers a request whose credentials were wrong: at once the first time, then later and
// later for each further failure from the same address.
void refuseLogin(ql_rpcServer* server, evhttp_request* req, const std::string& address) {
    if (server->loginFailures.size() >= kMaxRememberedAddresses) server->loginFailures.clear();
    const int failures = ++server->loginFailures[address];
    ql_inf(nullptr, "Refused an RPC login from %s", address.c_str());
    const int delayMsec = std::min((failures - 1) * kLoginDelayStepMsec, kMaxLoginDelayMsec);
    if (delayMsec > 0) {
        auto d = std::make_unique<DelayedReply>(DelayedReply{server, req, nullptr, 401, "Unauthorized User"});
        d->timer = ql_timerNew(server->session, sendDelayed, d.get(), delayMsec);
        if (d->timer != nullptr) {
            server->delayed.push_back(std::move(d));
            return;
        }
    }
    sendStandard(req, 401, "Unauthorized User");
}

// ---------------------------------------------------------------------------------------------
// Endpoints

const char* mimeType(std::string_view path) {
    static constexpr struct {
        const char* extension;
        const char* type;
    } types[] = {
        {"css", "text/css"},
        {"gif", "image/gif"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "application/javascript"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
    };
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string_view extension = path.substr(dot + 1);
    for (const auto& t : types)
        if (extension == t.extension) return t.type;
    return "application/octet-stream";
}

bool isSafeRelativePath(std::string_view path) {
    if (startsWith(path, "/")) return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) ==
            "..")
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

void serveWebFile(evhttp_request* req, std::string_view uri) {
    const char* folder = ql_getWebInterfaceDir();
    if (folder == nullptr) {
        sendStandard(req, 404, kWebFilesMissing);
        return;
    }
    std::string_view path = uri.substr(strlen(kWebPrefix));
    path = path.substr(0, path.find('?'));
    if (path.empty()) path = "index.html";
    if (!isSafeRelativePath(path)) {
        sendStandard(req, 404);
        return;
    }
    if (evhttp_request_get_command(req) != EVHTTP_REQ_GET) {
        addHeader(req, "Allow", "GET");
        sendStandard(req, 405);
        return;
    }
    std::vector<uint8_t> contents;
    if (!ql_loadFile(ql_buildPath({folder, path}).c_str(), contents)) {
        sendStandard(req, 404);
        return;
    }
    const std::string_view body(reinterpret_cast<const char*>(contents.data()), contents.size());
    // Browsers may keep the files but ask each time whether they changed, so that an upgrade
    // of the interface shows at once.
    const std::string etag = ql_strdupPrintf("\"%016zx\"", std::hash<std::string_view>{}(body));
    addHeader(req, "Cache-Control", "no-cache");
    addHeader(req, "ETag", etag.c_str());
    // The interface runs only its own scripts and styles, and no other site may frame it.
    addHeader(req, "Content-Security-Policy", kWebFilePolicy);
    addHeader(req, "X-Frame-Options", "SAMEORIGIN");
    const char* known = findHeader(req, "If-None-Match");
    if (known != nullptr && etag == known) {
        sendReply(req, 304, {});
        return;
    }
    addHeader(req, "Content-Type", mimeType(path));
    sendCompressible(req, 200, body);
}

std::string_view bodyOf(evhttp_request* req) {
    evbuffer* in = evhttp_request_get_input_buffer(req);
    const size_t len = evbuffer_get_length(in);
    if (len == 0) return {};
    return {reinterpret_cast<const char*>(evbuffer_pullup(in, -1)), len};
}

void sendRpcAnswer(evhttp_request* req, std::string_view response) {
    addHeader(req, "Content-Type", "application/json; charset=UTF-8");
    addHeader(req, "Cache-Control", "no-store");
    addHeader(req, "Content-Security-Policy", kAnswerPolicy);
    sendCompressible(req, 200, response);
}

// The answer of the request numbered `user`, now or later. After the close the request is
// gone with the server.
void onRpcAnswer(ql_session* session, const std::string& response, void* user) {
    QL_ASSERT_EVENT_THREAD(session);
    ql_rpcServer* server = session->rpcServer;
    if (server == nullptr) return;
    const auto it = server->unanswered.find(reinterpret_cast<uintptr_t>(user));
    if (it == server->unanswered.end()) return;
    evhttp_request* req = it->second;
    server->unanswered.erase(it);
    sendRpcAnswer(req, response);
}

void serveRpc(ql_rpcServer* server, evhttp_request* req, std::string_view uri) {
    const evhttp_cmd_type command = evhttp_request_get_command(req);
    const size_t mark = uri.find('?');
    if (command != EVHTTP_REQ_POST && (command != EVHTTP_REQ_GET || mark == std::string_view::npos)) {
        sendRpcAnswer(req, "");
        return;
    }
    const uintptr_t number = ++server->lastRequestNumber;
    server->unanswered[number] = req;
    void* user = reinterpret_cast<void*>(number);
    if (command == EVHTTP_REQ_POST) {
        const std::string_view body = bodyOf(req);
        ql_rpcExecJSONAsync(server->session, body.data(), ptrdiff_t(body.size()), onRpcAnswer, user);
    } else {
        const std::string query(uri.substr(mark + 1));
        ql_rpcExecQueryAsync(server->session, query.c_str(), ptrdiff_t(query.size()), onRpcAnswer, user);
    }
}

// Whether the query of `uri` has the pair paused=true.
bool asksPaused(std::string_view uri) {
    const size_t mark = uri.find('?');
    if (mark == std::string_view::npos) return false;
    const std::vector<std::string> pairs = [&] {
        std::string query(uri.substr(mark + 1));
        std::replace(query.begin(), query.end(), '&', ',');
        return ql_splitList(query, false);
    }();
    return std::find(pairs.begin(), pairs.end(), "paused=true") != pairs.end();
}

// Adds every uploaded torrent file through "torrent-add". The reply is 200 when every file
// was added; otherwise 400, with one line per refused file naming it and the method's result.
void serveUpload(ql_rpcServer* server, evhttp_request* req, std::string_view uri) {
    if (evhttp_request_get_command(req) != EVHTTP_REQ_POST) {
        sendStandard(req, 405);
        return;
    }
    const bool paused = asksPaused(uri);
    const char* contentType = findHeader(req, "Content-Type");
    std::string boundary = contentType != nullptr ? ql_rpcMultipartBoundary(contentType) : "";
    if (boundary.empty()) boundary = "arglebargle";

    std::string refusals;
    for (const ql_rpcUploadedFile& file : ql_rpcParseMultipart(bodyOf(req), boundary)) {
        ql_benc request;
        ql_bencInitDict(&request, 2);
        ql_bencDictAddStr(&request, "method", "torrent-add");
        ql_benc* args = ql_bencDictAddDict(&request, "arguments", 2);
        ql_bencDictAddStr(args, "metainfo",
                          ql_base64Encode(file.contents.data(), int(file.contents.size())).c_str());
        ql_bencDictAddInt(args, "paused", paused ? 1 : 0);
        const std::string json = ql_bencToJSON(&request);
        ql_bencFree(&request);

        const std::string answer = ql_rpcExecJSON(server->session, json.data(), ptrdiff_t(json.size()));
        ql_benc response;
        const char* result = nullptr;
        if (ql_jsonParse(answer.data(), ptrdiff_t(answer.size()), &response) == 0 &&
            ql_bencDictFindStr(&response, "result", &result) && strcmp(result, "success") != 0)
            refusals += "<p>" + htmlEscape(file.name) + ": " + htmlEscape(result) + "</p>";
        ql_bencFree(&response);
    }
    addHeader(req, "Content-Type", "text/xml; charset=UTF-8");
    if (refusals.empty())
        sendStandard(req, 200);
    else
        sendStandard(req, 400, refusals);
}

bool isRedirected(std::string_view uri) {
    return uri == "/" || uri == "/quenlit/web" || uri == "/quenlit/pellam";
}

void handleRequest(evhttp_request* req, void* user) {
    auto* server = static_cast<ql_rpcServer*>(user);
    QL_ASSERT_EVENT_THREAD(server->session);
    evhttp_connection* connection = evhttp_request_get_connection(req);
    if (connection == nullptr) return;
    addHeader(req, "Server", "Quenlit");
    addHeader(req, "X-Content-Type-Options", "nosniff");

    char* peer = nullptr;
    ev_uint16_t peerPort = 0;
    evhttp_connection_get_peer(connection, &peer, &peerPort);
    const std::string address = peer != nullptr ? peer : "";
    const std::string_view uri = evhttp_request_get_uri(req);
    const bool isRpc = startsWith(uri, kRpcPrefix);
    const bool isUpload = startsWith(uri, kUploadPrefix);

    if (!isAddressAllowed(server, address)) {
        sendStandard(req, 401, "Unauthorized IP Address");
        return;
    }
    if (!isHostAllowed(server, findHeader(req, "Host"))) {
        sendStandard(req, 403, "Unknown host name: list it in rpc-host-whitelist to use it");
        return;
    }
    if ((isRpc || isUpload) && isCrossSite(req)) {
        sendStandard(req, 403, "Requests from the pages of other web sites are refused");
        return;
    }
    const Credentials credentials = credentialsOf(req);
    if (!isAuthorized(server, credentials)) {
        addHeader(req, "WWW-Authenticate", "Basic realm=\"Quenlit\"");
        if (credentials.offered)
            refuseLogin(server, req, address);
        else
            sendStandard(req, 401, "Unauthorized User");
        return;
    }
    if (server->isAuthRequired) server->loginFailures.erase(address);

    if (isRedirected(uri)) {
        addHeader(req, "Location", kWebPrefix);
        sendStandard(req, 301);
    } else if (startsWith(uri, kWebPrefix)) {
        serveWebFile(req, uri);
    } else if (isRpc) {
        serveRpc(server, req, uri);
    } else if (isUpload) {
        serveUpload(server, req, uri);
    } else {
        sendStandard(req, 404);
    }
}

void startOnEventThread(void* user) {
    auto* server = static_cast<ql_rpcServer*>(user);
    QL_ASSERT_EVENT_THREAD(server->session);
    if (server->http != nullptr || server->listenSocket < 0) return;
    const ql_eventHandle* events = server->session->events;
    server->http = evhttp_new(events->base);
    if (server->http == nullptr) {
        ql_err(nullptr, "Couldn't start the RPC server on port %d", server->port);
        close(server->listenSocket);
        server->listenSocket = -1;
        return;
    }
    evhttp_set_max_body_size(server->http, ev_ssize_t(QL_RPC_MAX_BODY));
    evhttp_set_max_headers_size(server->http, ev_ssize_t(QL_RPC_MAX_HEADERS));
    evhttp_set_gencb(server->http, handleRequest, server);
    if (evhttp_accept_socket_with_handle(server->http, server->listenSocket) == nullptr) {
        ql_err(nullptr, "Couldn't start the RPC server on port %d", server->port);
        close(server->listenSocket);
        server->listenSocket = -1;
    }
}

}  // namespace

ql_rpcServer* ql_rpcInit(ql_session* session, bool isEnabled, int port, bool isWhitelistEnabled,
                         const char* whitelist, bool isAuthRequired, const char* username,
                         const char* password, const char* hostWhitelist) noexcept {
    auto* server = new ql_rpcServer{};
    server->session = session;
    server->port = port;
    server->isWhitelistEnabled = isWhitelistEnabled;
    server->whitelist = whitelist != nullptr && *whitelist != '\0' ? whitelist : kDefaultWhitelist;
    server->whitelistEntries = ql_splitList(server->whitelist, false);
    server->isAuthRequired = isAuthRequired;
    server->username = username != nullptr ? username : "";
    server->password = ql_passwordToStored(password);
    server->canRememberCredentials =
        RAND_bytes(server->credentialsKey.data(), int(server->credentialsKey.size())) == 1;
    server->hostWhitelist = hostWhitelist != nullptr ? hostWhitelist : "";
    for (const std::string& host : ql_splitList(server->hostWhitelist, true))
        if (!host.empty()) server->hosts.push_back(lowerCase(host));

    if (!isEnabled) return server;
    if (port < 1 || port > 65535) {
        ql_err(nullptr, "Couldn't open the RPC port %d: %s", port, "not a port number");
        return server;
    }
    server->listenSocket = listenOn(port);
    if (server->listenSocket >= 0 && ql_runInEventThread(session, startOnEventThread, server) != 0) {
        close(server->listenSocket);
        server->listenSocket = -1;
    }
    return server;
}

void ql_rpcClose(ql_rpcServer** serverSlot) noexcept {
    ql_rpcServer* server = *serverSlot;
    if (server == nullptr) return;
    QL_ASSERT_EVENT_THREAD(server->session);
    *serverSlot = nullptr;
    for (const auto& d : server->delayed) {
        ql_timerFree(&d->timer);
        // A request whose client has gone is ours to free; evhttp_free frees the others.
        if (evhttp_request_get_connection(d->req) == nullptr) sendStandard(d->req, d->code);
    }
    server->delayed.clear();
    for (const auto& [number, req] : server->unanswered)
        if (evhttp_request_get_connection(req) == nullptr) sendStandard(req, 503);
    server->unanswered.clear();
    if (server->http != nullptr)
        evhttp_free(server->http);  // closes the listening socket too
    else if (server->listenSocket >= 0)
        close(server->listenSocket);
    delete server;
}

bool ql_rpcIsListening(const ql_rpcServer* server) noexcept {
    return server != nullptr && server->listenSocket >= 0;
}

int ql_rpcGetPort(const ql_rpcServer* server) noexcept {
    return server->port;
}

bool ql_rpcIsWhitelistEnabled(const ql_rpcServer* server) noexcept {
    return server->isWhitelistEnabled;
}

std::string ql_rpcGetWhitelist(const ql_rpcServer* server) noexcept {
    return server->whitelist;
}

bool ql_rpcIsPasswordEnabled(const ql_rpcServer* server) noexcept {
    return server->isAuthRequired;
}

std::string ql_rpcGetUsername(const ql_rpcServer* server) noexcept {
    return server->username;
}

std::string ql_rpcGetPassword(const ql_rpcServer* server) noexcept {
    return server->password;
}

std::string ql_rpcGetHostWhitelist(const ql_rpcServer* server) noexcept {
    return server->hostWhitelist;
}

// ---------------------------------------------------------------------------------------------
// Matching and parsing

namespace {

// Matches one "[...]" set at *pattern (just past the "[") against c and moves *pattern past
// the closing "]". Returns -1 for a set that never closes.
int matchSet(const char** pattern, char c) {
    const char* p = *pattern;
    const bool negate = *p == '^';
    if (negate) ++p;
    bool matched = false;
    bool first = true;
    while (*p != '\0' && (first || *p != ']')) {
        first = false;
        char low = *p;
        if (low == '\\' && p[1] != '\0') low = *++p;
        if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
            char high = p[2];
            p += 2;
            if (high == '\\' && p[1] != '\0') high = *++p;
            if (c >= low && c <= high) matched = true;
        } else if (c == low) {
            matched = true;
        }
        ++p;
    }
    if (*p != ']') return -1;
    *pattern = p + 1;
    return matched != negate ? 1 : 0;
}

bool wildmat(const char* text, const char* p) {
    while (*p != '\0') {
        if (*p == '*') {
            while (*p == '*')
                ++p;
            if (*p == '\0') return true;
            for (; *text != '\0'; ++text)
                if (wildmat(text, p)) return true;
            return false;
        }
        if (*text == '\0') return false;
        if (*p == '?') {
            ++p;
        } else if (*p == '[') {
            ++p;
            if (matchSet(&p, *text) != 1) return false;
        } else {
            if (*p == '\\' && *++p == '\0') return false;
            if (*p++ != *text) return false;
        }
        ++text;
    }
    return *text == '\0';
}

}  // namespace

bool ql_wildmat(const char* text, const char* pattern) noexcept {
    return text != nullptr && pattern != nullptr && wildmat(text, pattern);
}

std::string ql_rpcMultipartBoundary(std::string_view contentType) noexcept {
    size_t at = contentType.find(';');
    while (at != std::string_view::npos && at < contentType.size()) {
        ++at;
        while (at < contentType.size() && (contentType[at] == ' ' || contentType[at] == '\t'))
            ++at;
        const size_t eq = contentType.find('=', at);
        if (eq == std::string_view::npos) return {};
        const bool isBoundary = equalsIgnoringCase(contentType.substr(at, eq - at), "boundary");
        std::string_view value;
        if (eq + 1 < contentType.size() && contentType[eq + 1] == '"') {
            const size_t close = contentType.find('"', eq + 2);
            if (close == std::string_view::npos) return {};
            value = contentType.substr(eq + 2, close - eq - 2);
            at = contentType.find(';', close);
        } else {
            const size_t semicolon = contentType.find(';', eq);
            value = contentType.substr(
                eq + 1, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - eq - 1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            at = semicolon;
        }
        if (isBoundary) return std::string(value);
    }
    return {};
}

std::vector<ql_rpcUploadedFile> ql_rpcParseMultipart(std::string_view body,
                                                     std::string_view boundary) noexcept {
    std::vector<ql_rpcUploadedFile> files;
    const std::string delimiter = "--" + std::string(boundary);
    size_t at = body.find(delimiter);
    while (at != std::string_view::npos) {
        const size_t begin = at + delimiter.size();
        const size_t next = body.find(delimiter, begin);
        const std::string_view part =
            body.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
        at = next;

        const size_t blank = part.find("\r\n\r\n");
        if (blank == std::string_view::npos) continue;
        const std::string_view headers = part.substr(0, blank);
        const size_t filename = headers.find("filename=\"");
        if (filename == std::string_view::npos) continue;
        std::string_view name = headers.substr(filename + 10);
        name = name.substr(0, name.find('"'));
        std::string_view contents = part.substr(blank + 4);
        if (contents.size() > 1 && contents.substr(contents.size() - 2) == "\r\n") contents.remove_suffix(2);
        files.push_back({name, contents});
    }
    return files;
}
