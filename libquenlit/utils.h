// Leveled messages, debug traces and the small helpers every module uses:
// strings, files and folders, paths, time, ratios, hex and Base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// Message levels: a message is shown when the current level is at least its own.
constexpr int QL_MSG_ERR = 1;
constexpr int QL_MSG_INF = 2;
constexpr int QL_MSG_DBG = 3;

// Logs one message. `name` (may be null) prefixes the text; `fmt` is a printf format
// that should already have gone through ql_stripPositionalArgs (the macros below do
// that). Any thread may call it.
void ql_msg(const char* file, int line, int level, const char* name, const char* fmt, ...) noexcept
    __attribute__((format(printf, 5, 6)));

#define ql_err(name, ...) ql_msgPositional(__FILE__, __LINE__, QL_MSG_ERR, name, __VA_ARGS__)
#define ql_inf(name, ...) ql_msgPositional(__FILE__, __LINE__, QL_MSG_INF, name, __VA_ARGS__)
#define ql_dbg(name, ...) ql_msgPositional(__FILE__, __LINE__, QL_MSG_DBG, name, __VA_ARGS__)

// ql_msg with `fmt` passed through ql_stripPositionalArgs first, so that
// formats such as "Couldn't read \"%1$s\": %2$s" work. Any thread.
void ql_msgPositional(const char* file, int line, int level, const char* name, const char* fmt, ...) noexcept;

// Writes a developer trace line when a debugger is attached or QL_DEBUG_FD names a
// stream; callers test ql_traceIsActive() before building costly arguments. Any thread.
void ql_trace(const char* file, int line, const char* name, const char* fmt, ...) noexcept
    __attribute__((format(printf, 4, 5)));
bool ql_traceIsActive() noexcept;
#define ql_dbgTrace(name, ...)                                                   \
    do {                                                                         \
        if (ql_traceIsActive()) ql_trace(__FILE__, __LINE__, name, __VA_ARGS__); \
    } while (0)

// Negative levels become 0, which means "choose from QL_DEBUG at the next message".
void ql_setMessageLevel(int level) noexcept;
int ql_getMessageLevel() noexcept;

// With queuing on, messages are kept in a queue instead of being written out.
void ql_setMessageQueuing(bool enabled) noexcept;

struct ql_msgEntry {
    uint8_t level;
    int64_t when;  // seconds since the epoch
    std::string name;
    std::string text;
    const char* file;  // the caller's constant text
    int line;
};
// Takes every queued message, oldest first, leaving the queue empty.
std::vector<ql_msgEntry> ql_getQueuedMessages() noexcept;

// The debug stream chosen by QL_DEBUG_FD ("1" standard output, "2" standard error), or null.
FILE* ql_getLog() noexcept;

// Writes the local time of day as "HH:MM:SS.mmm" into buf (bounded by size); returns buf.
char* ql_getLogTimeStr(char* buf, size_t size) noexcept;

// Returns `fmt` with every "N$" that directly follows a "%" removed. The result lives in
// a buffer of the calling thread, valid until that thread's next call.
const char* ql_stripPositionalArgs(const char* fmt) noexcept;

// Strings. Null-tolerant where the argument is a pointer.
std::string ql_strdupPrintf(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));
// Bounded formatting, always terminated; returns what snprintf returns.
int ql_snprintf(char* buf, size_t size, const char* fmt, ...) noexcept __attribute__((format(printf, 3, 4)));
// Whether `text` is all one decimal number that fits an int; sets *value when it is. Any thread.
bool ql_parseWholeNumber(const char* text, int* value) noexcept;
// Copies at most size-1 bytes and terminates; returns strlen(src).
size_t ql_strlcpy(char* dst, const char* src, size_t size) noexcept;
// Removes leading and trailing white space in place; returns s (null for null).
char* ql_strstrip(char* s) noexcept;
// Copy of the first `len` bytes (len < 0: the whole string).
std::string ql_strndup(const char* s, int len) noexcept;
// The system's text for an errno value, or "Unknown Error".
const char* ql_strerror(int errnum) noexcept;

// Reads a whole regular file. Returns false with errno set and a logged message on failure
// (a missing file is only a debug message; an empty file is a failure).
bool ql_loadFile(const char* filename, std::vector<uint8_t>& contents) noexcept;

// Creates `path` and every missing parent folder. Returns 0, or -1 with errno set
// (ENOTDIR when a file is in the way) and an error logged.
int ql_mkdirp(const char* path) noexcept;

// Makes `path` a folder that files can be created in: creates it and its missing parents, then
// creates and removes a probe file in it. Returns 0, or the errno value with the reason in
// `problem` ("Couldn't create \"<folder>\": <reason>" or "Couldn't write in \"<folder>\":
// <reason>"). Logs nothing. Any thread.
int ql_prepareFolder(const char* path, std::string* problem) noexcept;

// The items of a comma-separated list, empty ones included; with `trim`, each without the
// spaces around it. Any thread.
std::vector<std::string> ql_splitList(std::string_view text, bool trim) noexcept;

// Joins the components with "/" between them, copied as they are.
std::string ql_buildPath(std::initializer_list<std::string_view> components) noexcept;

// POSIX-style base and folder names; an empty path gives ".".
std::string ql_basename(std::string_view path) noexcept;
std::string ql_dirname(std::string_view path) noexcept;

// Milliseconds since the epoch.
uint64_t ql_date() noexcept;

constexpr double QL_RATIO_NA = -1;
constexpr double QL_RATIO_INF = -2;
// numerator / denominator, or QL_RATIO_NA (both 0) / QL_RATIO_INF (only the denominator 0).
double ql_getRatio(double numerator, double denominator) noexcept;

// Writes the 20 bytes as 40 lower-case hex digits and a terminating zero into out (41 bytes).
void ql_sha1ToHex(char* out, const uint8_t* sha1) noexcept;

// `text` with each control character that a terminal would act on replaced by '?': the C0
// controls but tab and line feed, DEL, and the C1 controls (U+0080 to U+009F in UTF-8, or
// alone as bytes 0x80 to 0x9F outside a UTF-8 sequence). For text from torrents, trackers and
// peers on its way to a terminal. Any thread.
std::string ql_strTerminalSafe(std::string_view text) noexcept;
// ql_strTerminalSafe(text) when `stream` is a terminal, else `text` as it is. Keeps errno.
std::string ql_strForStream(FILE* stream, std::string_view text) noexcept;

// Percent-escapes for a URL: ASCII letters and digits and the bytes in alsoKept stay, every
// other byte becomes %XX in upper-case hex.
std::string ql_urlEscape(std::string_view bytes, const char* alsoKept) noexcept;

// Standard Base64 with "=" padding and a line break after every 64 characters and after the
// last line. A len below 1 means strlen(bytes).
std::string ql_base64Encode(const void* bytes, int len) noexcept;
// Decodes wrapped or unwrapped Base64 (len < 1: strlen(text)); invalid input gives no bytes.
std::vector<uint8_t> ql_base64Decode(const char* text, int len) noexcept;

// True when the text is "http://" or "https://" followed by a non-empty host.
bool ql_httpIsValidURL(const char* url) noexcept;
