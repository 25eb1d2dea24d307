#include "libquenlit/utils.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libquenlit/platform.h"

namespace {

std::recursive_mutex& messageLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Written under the message lock; read without it by the early filter of ql_msgPositional.
std::atomic<int> messageLevel{0};
bool messageQueuing = false;
std::vector<ql_msgEntry> messageQueue;

std::string vformat(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string out(size_t(n), '\0');
    vsnprintf(out.data(), out.size() + 1, fmt, args);
    return out;
}

void vmsg(const char* file, int line, int level, const char* name, const char* fmt, va_list args) {
    std::lock_guard guard(messageLock());
    if (messageLevel == 0) {
        const char* env = getenv("QL_DEBUG");
        int fromEnv = env != nullptr ? atoi(env) + 1 : 1;
        messageLevel = fromEnv < 1 ? 1 : fromEnv;
    }
    if (messageLevel < level) return;
    std::string text = vformat(fmt, args);
    if (text.empty()) return;
    if (messageQueuing) {
        messageQueue.push_back(
            {uint8_t(level), int64_t(time(nullptr)), name != nullptr ? name : "", text, file, line});
        return;
    }
    FILE* out = ql_getLog() != nullptr ? ql_getLog() : stderr;
    // Names and texts come from torrents, trackers and peers.
    text = ql_strForStream(out, text);
    if (name != nullptr)
        fprintf(out, "%s: %s\n", ql_strForStream(out, name).c_str(), text.c_str());
    else
        fprintf(out, "%s\n", text.c_str());
    fflush(out);
}

}  // namespace

void ql_msg(const char* file, int line, int level, const char* name, const char* fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    vmsg(file, line, level, name, fmt, args);
    va_end(args);
}

void ql_msgPositional(const char* file, int line, int level, const char* name, const char* fmt,
                      ...) noexcept {
    // Messages below the level are the common case on busy paths: skip the copy for them.
    const int current = messageLevel.load(std::memory_order_relaxed);
    if (current != 0 && current < level) return;
    // Copy the stripped format: the message itself may strip other formats.
    std::string stripped = ql_stripPositionalArgs(fmt);
    va_list args;
    va_start(args, fmt);
    vmsg(file, line, level, name, stripped.c_str(), args);
    va_end(args);
}

bool ql_traceIsActive() noexcept {
    return ql_getLog() != nullptr || ql_isDebuggerAttached();
}

void ql_trace(const char* file, int line, const char* name, const char* fmt, ...) noexcept {
    FILE* log = ql_getLog();
    if (log == nullptr && !ql_isDebuggerAttached()) return;
    char timeStr[64];
    std::string out = "[";
    out += ql_getLogTimeStr(timeStr, sizeof timeStr);
    out += "] ";
    if (name != nullptr) {
        out += name;
        out += ' ';
    }
    va_list args;
    va_start(args, fmt);
    out += vformat(fmt, args);
    va_end(args);
    out += ql_strdupPrintf(" (%s:%d)\n", ql_basename(file).c_str(), line);
    if (log != nullptr) fwrite(out.data(), 1, out.size(), log);
}

void ql_setMessageLevel(int level) noexcept {
    std::lock_guard guard(messageLock());
    messageLevel = level < 0 ? 0 : level;
}

int ql_getMessageLevel() noexcept {
    std::lock_guard guard(messageLock());
    return messageLevel;
}

void ql_setMessageQueuing(bool enabled) noexcept {
    std::lock_guard guard(messageLock());
    messageQueuing = enabled;
}

std::vector<ql_msgEntry> ql_getQueuedMessages() noexcept {
    std::lock_guard guard(messageLock());
    std::vector<ql_msgEntry> taken;
    taken.swap(messageQueue);
    return taken;
}

FILE* ql_getLog() noexcept {
    static FILE* const stream = [] {
        const char* env = getenv("QL_DEBUG_FD");
        if (env == nullptr) return static_cast<FILE*>(nullptr);
        if (strcmp(env, "1") == 0) return stdout;
        if (strcmp(env, "2") == 0) return stderr;
        return static_cast<FILE*>(nullptr);
    }();
    return stream;
}

char* ql_getLogTimeStr(char* buf, size_t size) noexcept {
    timeval tv;
    ql_gettimeofday(&tv);
    time_t seconds = tv.tv_sec;
    tm local;
    localtime_r(&seconds, &local);
    char hms[32];
    strftime(hms, sizeof hms, "%H:%M:%S", &local);
    ql_snprintf(buf, size, "%s.%03d", hms, int(tv.tv_usec / 1000));
    return buf;
}

const char* ql_stripPositionalArgs(const char* fmt) noexcept {
    thread_local std::string buffer;
    buffer.clear();
    for (const char* in = fmt; *in != '\0'; ++in) {
        buffer += *in;
        if (*in != '%') continue;
        const char* digits = in + 1;
        const char* end = digits;
        while (*end >= '0' && *end <= '9')
            ++end;
        if (end != digits && *end == '$') in = end;
    }
    return buffer.c_str();
}

std::string ql_strdupPrintf(const char* fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    std::string out = vformat(fmt, args);
    va_end(args);
    return out;
}

int ql_snprintf(char* buf, size_t size, const char* fmt, ...) noexcept {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

size_t ql_strlcpy(char* dst, const char* src, size_t size) noexcept {
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

char* ql_strstrip(char* s) noexcept {
    if (s == nullptr) return nullptr;
    size_t len = strlen(s);
    while (len > 0 && isspace(static_cast<unsigned char>(s[len - 1])))
        --len;
    size_t skip = 0;
    while (skip < len && isspace(static_cast<unsigned char>(s[skip])))
        ++skip;
    memmove(s, s + skip, len - skip);
    s[len - skip] = '\0';
    return s;
}

std::string ql_strndup(const char* s, int len) noexcept {
    if (s == nullptr) return {};
    return len < 0 ? std::string(s) : std::string(s, strnlen(s, size_t(len)));
}

const char* ql_strerror(int errnum) noexcept {
    // strerror's text for an unknown value is "Unknown error N"; keep the system's wording otherwise.
    const char* text = strerrordesc_np(errnum);
    return text != nullptr ? text : "Unknown Error";
}

bool ql_loadFile(const char* filename, std::vector<uint8_t>& contents) noexcept {
    static constexpr const char* kCantRead = "Couldn't read \"%1$s\": %2$s";
    contents.clear();
    struct stat sb;
    if (stat(filename, &sb) != 0) {
        int err = errno;
        ql_dbg(nullptr, kCantRead, filename, ql_strerror(err));
        errno = err;
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        ql_err(nullptr, kCantRead, filename, "Not a regular file");
        errno = EISDIR;
        return false;
    }
    FILE* in = fopen(filename, "rbe");
    if (in == nullptr) {
        int err = errno;
        ql_err(nullptr, kCantRead, filename, ql_strerror(err));
        errno = err;
        return false;
    }
    contents.resize(size_t(sb.st_size));
    if (sb.st_size == 0 || fread(contents.data(), contents.size(), 1, in) != 1) {
        int err = ferror(in) ? errno : EIO;
        ql_err(nullptr, kCantRead, filename, ql_strerror(err));
        fclose(in);
        contents.clear();
        errno = err;
        return false;
    }
    fclose(in);
    return true;
}

namespace {

// Creates `path` and every missing parent folder. Returns 0, or the errno value with the
// reason, naming the folder, in `problem`.
int makeFolders(const char* path, std::string* problem) {
    std::string whole = path;
    size_t pos = whole.find_first_not_of('/');
    while (pos != std::string::npos) {
        size_t slash = whole.find('/', pos);
        std::string prefix = whole.substr(0, slash);
        pos = slash == std::string::npos ? slash : whole.find_first_not_of('/', slash);
        struct stat sb;
        if (stat(prefix.c_str(), &sb) != 0) {
            if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                const int err = errno;
                *problem = ql_strdupPrintf(ql_stripPositionalArgs("Couldn't create \"%1$s\": %2$s"),
                                           prefix.c_str(), ql_strerror(err));
                return err;
            }
        } else if (!S_ISDIR(sb.st_mode)) {
            std::string inTheWay = ql_strdupPrintf("File \"%s\" is in the way", prefix.c_str());
            *problem = ql_strdupPrintf(ql_stripPositionalArgs("Couldn't create \"%1$s\": %2$s"), path,
                                       inTheWay.c_str());
            return ENOTDIR;
        }
    }
    return 0;
}

}  // namespace

int ql_mkdirp(const char* path) noexcept {
    std::string problem;
    if (const int err = makeFolders(path, &problem); err != 0) {
        ql_err(nullptr, "%s", problem.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

int ql_prepareFolder(const char* path, std::string* problem) noexcept {
    if (const int err = makeFolders(path, problem); err != 0) return err;
    // Permission bits do not tell the whole story (a read-only mount, or root, who passes
    // every permission check): only creating a file shows that files can be created.
    std::string probe = ql_buildPath({path, ".quenlit-write-test-XXXXXX"});
    const int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        *problem = ql_strdupPrintf(ql_stripPositionalArgs("Couldn't write in \"%1$s\": %2$s"), path,
                                   ql_strerror(err));
        return err;
    }
    close(fd);
    unlink(probe.c_str());
    return 0;
}

std::vector<std::string> ql_splitList(std::string_view text, bool trim) noexcept {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string_view item =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (trim) {
            while (!item.empty() && item.front() == ' ')
                item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ')
                item.remove_suffix(1);
        }
        items.emplace_back(item);
        if (comma == std::string_view::npos) return items;
        start = comma + 1;
    }
}

std::string ql_buildPath(std::initializer_list<std::string_view> components) noexcept {
    std::string out;
    bool first = true;
    for (auto component : components) {
        if (!first) out += '/';
        first = false;
        out += component;
    }
    return out;
}

std::string ql_basename(std::string_view path) noexcept {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty()) return ".";
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ql_dirname(std::string_view path) noexcept {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    while (slash > 0 && path[slash - 1] == '/')
        --slash;
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

uint64_t ql_date() noexcept {
    timeval tv;
    ql_gettimeofday(&tv);
    return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

double ql_getRatio(double numerator, double denominator) noexcept {
    if (denominator != 0) return numerator / denominator;
    return numerator == 0 ? QL_RATIO_NA : QL_RATIO_INF;
}

void ql_sha1ToHex(char* out, const uint8_t* sha1) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 20; ++i) {
        out[2 * i] = hex[sha1[i] >> 4];
        out[2 * i + 1] = hex[sha1[i] & 15];
    }
    out[40] = '\0';
}

std::string ql_strTerminalSafe(std::string_view text) noexcept {
    const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = byteAt(i);
        if (c < 0x80) {
            const bool isControl = (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
            out += isControl ? '?' : char(c);
            ++i;
            continue;
        }
        const size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                           : c >= 0xE0 && c <= 0xEF ? 3
                           : c >= 0xF0 && c <= 0xF4 ? 4
                                                    : 0;
        bool isSequence = len > 0 && i + len <= text.size();
        for (size_t k = 1; isSequence && k < len; ++k)
            isSequence = byteAt(i + k) >= 0x80 && byteAt(i + k) <= 0xBF;
        if (!isSequence) {
            // A byte outside any sequence: from 0x80 to 0x9F, an 8-bit terminal's C1 control.
            out += c <= 0x9F ? '?' : char(c);
            ++i;
        } else if (c == 0xC2 && byteAt(i + 1) <= 0x9F) {
            out += '?';
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string ql_strForStream(FILE* stream, std::string_view text) noexcept {
    // isatty sets errno on a stream that is no terminal, and callers log between a failure
    // and their look at errno.
    const int savedErrno = errno;
    const bool isTerminal = isatty(fileno(stream)) != 0;
    errno = savedErrno;
    return isTerminal ? ql_strTerminalSafe(text) : std::string(text);
}

std::string ql_urlEscape(std::string_view bytes, const char* alsoKept) noexcept {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        const bool kept = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c != 0 && std::strchr(alsoKept, c) != nullptr);
        if (kept) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
    }
    return out;
}

std::string ql_base64Encode(const void* bytes, int len) noexcept {
    if (len < 1) len = bytes != nullptr ? int(strlen(static_cast<const char*>(bytes))) : 0;
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(size_t(len) * 4 / 3 + size_t(len) / 48 + 8);
    // EVP_EncodeBlock writes one line; break it every 64 characters (48 input bytes).
    unsigned char line[65];
    for (int pos = 0; pos < len; pos += 48) {
        int n = EVP_EncodeBlock(line, in + pos, len - pos < 48 ? len - pos : 48);
        out.append(reinterpret_cast<char*>(line), size_t(n));
        out += '\n';
    }
    return out;
}

namespace {

std::vector<uint8_t> base64DecodeWith(const char* text, int len, bool lines) {
    std::vector<uint8_t> out(size_t(len) + 1, 0);
    BIO* mem = BIO_new_mem_buf(text, len);
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!lines) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO_push(b64, mem);
    int n = BIO_read(b64, out.data(), len);
    BIO_free_all(b64);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

}  // namespace

std::vector<uint8_t> ql_base64Decode(const char* text, int len) noexcept {
    if (text == nullptr) return {};
    if (len < 1) len = int(strlen(text));
    if (len < 1) return {};
    auto out = base64DecodeWith(text, len, true);
    if (out.empty()) out = base64DecodeWith(text, len, false);
    return out;
}

bool ql_httpIsValidURL(const char* url) noexcept {
    if (url == nullptr) return false;
    const char* sep = strstr(url, "://");
    if (sep == nullptr) return false;
    std::string_view scheme(url, size_t(sep - url));
    if (scheme != "http" && scheme != "https") return false;
    const char* host = sep + 3;
    size_t hostLen = strcspn(host, ":/");
    return hostLen > 0;
}

bool ql_parseWholeNumber(const char* text, int* value) noexcept {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const long long n = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return false;
    *value = int(n);
    return true;
}
