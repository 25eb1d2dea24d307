#include "libquenlit/bencode.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "libquenlit/saver.h"
#include "libquenlit/utils.h"

namespace {

// Containers grow in steps of this many slots.
constexpr int kRoomStep = 8;

int roundUpRoom(int64_t slots) {
    if (slots <= 0) return 0;
    int64_t rounded = (slots + kRoomStep - 1) / kRoomStep * kRoomStep;
    if (rounded > INT_MAX / int64_t(sizeof(ql_benc))) abort();  // memory exhaustion is fatal
    return int(rounded);
}

void setRoom(ql_benc* c, int room) {
    void* grown = realloc(c->container.children, size_t(room) * sizeof(ql_benc));
    if (grown == nullptr) abort();
    c->container.children = static_cast<ql_benc*>(grown);
    c->container.room = room;
}

ql_benc* initContainer(ql_benc* v, uint8_t type, int slots) {
    v->type = type;
    v->container = {0, 0, nullptr};
    int room = roundUpRoom(slots);
    if (room > 0) setRoom(v, room);
    return v;
}

// Appends `n` children of type 0 to a list or dictionary and returns the first of them.
ql_benc* appendChildren(ql_benc* c, int n) {
    ql_bencContainer& box = c->container;
    if (box.room - box.count < n) setRoom(c, roundUpRoom(int64_t(box.count) + n));
    ql_benc* first = box.children + box.count;
    for (int i = 0; i < n; ++i)
        first[i].type = 0;
    box.count += n;
    return first;
}

bool isDict(const ql_benc* v) {
    return v != nullptr && v->type == QL_TYPE_DICT;
}
bool isList(const ql_benc* v) {
    return v != nullptr && v->type == QL_TYPE_LIST;
}

bool keyEquals(const ql_benc* key, const char* text, size_t len) {
    return key->type == QL_TYPE_STR && size_t(key->string.len) == len &&
           (len == 0 || memcmp(key->string.bytes, text, len) == 0);
}

// The index of the key of the first complete entry named `key`, or -1.
int findKeyIndex(const ql_benc* dict, const char* key) {
    if (!isDict(dict) || key == nullptr) return -1;
    size_t len = strlen(key);
    const ql_bencContainer& box = dict->container;
    for (int i = 0; i + 1 < box.count; i += 2)
        if (keyEquals(&box.children[i], key, len)) return i;
    return -1;
}

const char* keyText(const ql_benc* key) {
    return key->type == QL_TYPE_STR && key->string.bytes != nullptr ? key->string.bytes : "";
}

}  // namespace

ql_benc* ql_bencInitInt(ql_benc* v, int64_t n) noexcept {
    v->type = QL_TYPE_INT;
    v->integer = n;
    return v;
}

ql_benc* ql_bencInitStr(ql_benc* v, const void* bytes, int len) noexcept {
    v->type = QL_TYPE_STR;
    v->string = {0, nullptr};
    if (bytes == nullptr) return v;
    size_t n = len < 0 ? strlen(static_cast<const char*>(bytes)) : size_t(len);
    if (n > size_t(INT_MAX)) abort();
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) abort();
    if (n > 0) memcpy(copy, bytes, n);
    copy[n] = '\0';
    v->string = {int(n), copy};
    return v;
}

ql_benc* ql_bencInitList(ql_benc* v, int room) noexcept {
    return initContainer(v, QL_TYPE_LIST, room);
}

ql_benc* ql_bencInitDict(ql_benc* v, int entries) noexcept {
    return initContainer(v, QL_TYPE_DICT, int64_t(entries) * 2 > INT_MAX ? INT_MAX : entries * 2);
}

ql_benc* ql_bencListAdd(ql_benc* list) noexcept {
    if (!isList(list)) return nullptr;
    return ql_bencInitInt(appendChildren(list, 1), 0);
}

ql_benc* ql_bencListAddInt(ql_benc* list, int64_t n) noexcept {
    ql_benc* child = ql_bencListAdd(list);
    return child != nullptr ? ql_bencInitInt(child, n) : nullptr;
}

ql_benc* ql_bencListAddStr(ql_benc* list, const char* text) noexcept {
    ql_benc* child = ql_bencListAdd(list);
    return child != nullptr ? ql_bencInitStr(child, text, -1) : nullptr;
}

ql_benc* ql_bencListAddList(ql_benc* list, int room) noexcept {
    ql_benc* child = ql_bencListAdd(list);
    return child != nullptr ? ql_bencInitList(child, room) : nullptr;
}

ql_benc* ql_bencListAddDict(ql_benc* list, int entries) noexcept {
    ql_benc* child = ql_bencListAdd(list);
    return child != nullptr ? ql_bencInitDict(child, entries) : nullptr;
}

ql_benc* ql_bencDictAddKey(ql_benc* dict, const void* key, size_t len) noexcept {
    if (!isDict(dict) || len > size_t(INT_MAX)) return nullptr;
    ql_benc* pair = appendChildren(dict, 2);
    ql_bencInitStr(&pair[0], key != nullptr ? key : "", int(len));
    return ql_bencInitInt(&pair[1], 0);
}

ql_benc* ql_bencDictAdd(ql_benc* dict, const char* key) noexcept {
    return ql_bencDictAddKey(dict, key, key != nullptr ? strlen(key) : 0);
}

ql_benc* ql_bencDictAddInt(ql_benc* dict, const char* key, int64_t n) noexcept {
    ql_benc* value = ql_bencDictAdd(dict, key);
    return value != nullptr ? ql_bencInitInt(value, n) : nullptr;
}

ql_benc* ql_bencDictAddStr(ql_benc* dict, const char* key, const char* text) noexcept {
    ql_benc* value = ql_bencDictAdd(dict, key);
    return value != nullptr ? ql_bencInitStr(value, text, -1) : nullptr;
}

ql_benc* ql_bencDictAddDouble(ql_benc* dict, const char* key, double x) noexcept {
    char text[128];
    ql_snprintf(text, sizeof text, "%f", x);
    return ql_bencDictAddStr(dict, key, text);
}

ql_benc* ql_bencDictAddList(ql_benc* dict, const char* key, int room) noexcept {
    ql_benc* value = ql_bencDictAdd(dict, key);
    return value != nullptr ? ql_bencInitList(value, room) : nullptr;
}

ql_benc* ql_bencDictAddDict(ql_benc* dict, const char* key, int entries) noexcept {
    ql_benc* value = ql_bencDictAdd(dict, key);
    return value != nullptr ? ql_bencInitDict(value, entries) : nullptr;
}

bool ql_bencDictRemove(ql_benc* dict, const char* key) noexcept {
    int i = findKeyIndex(dict, key);
    if (i < 0) return false;
    ql_bencContainer& box = dict->container;
    ql_benc* children = box.children;
    ql_bencFree(&children[i]);
    ql_bencFree(&children[i + 1]);
    int lastPair = (box.count / 2 - 1) * 2;
    if (i != lastPair) {
        children[i] = children[lastPair];
        children[i + 1] = children[lastPair + 1];
    }
    if (box.count % 2 != 0) children[lastPair] = children[box.count - 1];  // a trailing key stays last
    box.count -= 2;
    return true;
}

ql_benc* ql_bencDictFind(const ql_benc* dict, const char* key) noexcept {
    int i = findKeyIndex(dict, key);
    return i < 0 ? nullptr : &dict->container.children[i + 1];
}

ql_benc* ql_bencDictFindType(const ql_benc* dict, const char* key, uint8_t type) noexcept {
    ql_benc* value = ql_bencDictFind(dict, key);
    return value != nullptr && value->type == type ? value : nullptr;
}

bool ql_bencDictFindInt(const ql_benc* dict, const char* key, int64_t* n) noexcept {
    ql_benc* value = ql_bencDictFindType(dict, key, QL_TYPE_INT);
    if (value == nullptr) return false;
    *n = value->integer;
    return true;
}

bool ql_bencDictFindStr(const ql_benc* dict, const char* key, const char** text) noexcept {
    ql_benc* value = ql_bencDictFindType(dict, key, QL_TYPE_STR);
    if (value == nullptr) return false;
    *text = value->string.bytes != nullptr ? value->string.bytes : "";
    return true;
}

bool ql_bencDictFindRaw(const ql_benc* dict, const char* key, const uint8_t** bytes, size_t* len) noexcept {
    ql_benc* value = ql_bencDictFindType(dict, key, QL_TYPE_STR);
    if (value == nullptr) return false;
    *bytes = reinterpret_cast<const uint8_t*>(value->string.bytes != nullptr ? value->string.bytes : "");
    *len = size_t(value->string.len);
    return true;
}

bool ql_bencDictFindList(const ql_benc* dict, const char* key, ql_benc** list) noexcept {
    ql_benc* value = ql_bencDictFindType(dict, key, QL_TYPE_LIST);
    if (value == nullptr) return false;
    *list = value;
    return true;
}

bool ql_bencDictFindDict(const ql_benc* dict, const char* key, ql_benc** dict2) noexcept {
    ql_benc* value = ql_bencDictFindType(dict, key, QL_TYPE_DICT);
    if (value == nullptr) return false;
    *dict2 = value;
    return true;
}

int ql_bencListSize(const ql_benc* list) noexcept {
    return isList(list) ? list->container.count : 0;
}

ql_benc* ql_bencListChild(const ql_benc* list, int i) noexcept {
    if (!isList(list) || i < 0 || i >= list->container.count) return nullptr;
    return &list->container.children[i];
}

// ---- Bencode parser ----

namespace {

bool isSpace(uint8_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool isDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// Converts [begin, end) like strtoll: leading white space, an optional sign, then decimal
// digits. Succeeds only when the conversion stops exactly at `end` without overflow.
bool parseInteger(const uint8_t* begin, const uint8_t* end, int64_t* value) {
    const uint8_t* p = begin;
    while (p < end && isSpace(*p))
        ++p;
    bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    if (p == end || !isDigit(*p)) {  // nothing converted: the conversion stops at `begin`
        *value = 0;
        return begin == end;
    }
    uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t magnitude = 0;
    for (; p < end && isDigit(*p); ++p) {
        unsigned digit = *p - '0';
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    if (p != end) return false;
    *value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

// Where the next value goes: the top-level node, or a new child of the innermost open
// container. Null when a dictionary expects a key and the value is not a string.
ql_benc* nextSlot(ql_benc* top, const std::vector<ql_benc*>& open, bool isString) {
    if (open.empty()) return top;
    ql_benc* parent = open.back();
    if (parent->type == QL_TYPE_DICT && parent->container.count % 2 == 0 && !isString) return nullptr;
    return appendChildren(parent, 1);
}

}  // namespace

int ql_bencParse(const uint8_t* begin, const uint8_t* end, ql_benc* top, const uint8_t** stop) noexcept {
    top->type = 0;
    std::vector<ql_benc*> open;  // containers not closed yet, innermost last
    const uint8_t* pos = begin;
    int err = 0;
    while (pos < end && err == 0) {
        uint8_t c = *pos;
        if (c == 'i') {
            const uint8_t* digits = pos + 1;
            auto* e = static_cast<const uint8_t*>(memchr(digits, 'e', size_t(end - digits)));
            int64_t n = 0;
            ql_benc* slot = nullptr;
            if (e == nullptr || !parseInteger(digits, e, &n) || (*digits == '0' && n != 0) ||
                (slot = nextSlot(top, open, false)) == nullptr) {
                err = EILSEQ;
                break;
            }
            ql_bencInitInt(slot, n);
            pos = e + 1;
            if (open.empty()) break;
        } else if (c == 'l' || c == 'd') {
            ql_benc* slot = open.size() < size_t(QL_BENC_MAX_DEPTH) ? nextSlot(top, open, false) : nullptr;
            if (slot == nullptr) {
                err = EILSEQ;
                break;
            }
            initContainer(slot, c == 'l' ? QL_TYPE_LIST : QL_TYPE_DICT, 0);
            open.push_back(slot);
            ++pos;
        } else if (c == 'e') {
            if (open.empty()) {
                err = EILSEQ;
                break;
            }
            ql_benc* closed = open.back();
            open.pop_back();
            ++pos;
            ql_bencContainer& box = closed->container;
            if (closed->type == QL_TYPE_DICT && box.count % 2 != 0) {
                ql_bencFree(&box.children[--box.count]);
                err = EILSEQ;
            } else if (open.empty()) {
                break;
            }
        } else if (isDigit(c)) {
            uint64_t len = 0;
            const uint8_t* p = pos;
            for (; p < end && isDigit(*p) && len <= UINT32_MAX; ++p)
                len = len * 10 + unsigned(*p - '0');
            const uint8_t* bytes = p + 1;
            ql_benc* slot = nullptr;
            if (p == end || *p != ':' || len > uint64_t(INT_MAX) || len > uint64_t(end - bytes) ||
                (slot = nextSlot(top, open, true)) == nullptr) {
                err = EILSEQ;
                break;
            }
            ql_bencInitStr(slot, bytes, int(len));
            pos = bytes + len;
            if (open.empty()) break;
        } else if (open.empty()) {
            ++pos;  // bytes before the value
        } else {
            err = EILSEQ;  // inside a container, every byte belongs to a value
            break;
        }
    }
    if (stop != nullptr) *stop = pos;
    if (err != 0) return err;
    return top->type != 0 && open.empty() ? 0 : 1;
}

bool ql_bencFindRawValue(const uint8_t* begin, const uint8_t* end, const char* key,
                         const uint8_t** valueBegin, const uint8_t** valueEnd) noexcept {
    const uint8_t* pos = begin;
    while (pos < end && *pos != 'd') {
        // Only bytes that the parser skips may come before the dictionary.
        if (*pos == 'i' || *pos == 'l' || *pos == 'e' || isDigit(*pos)) return false;
        ++pos;
    }
    if (pos == end) return false;
    ++pos;
    const size_t keyLen = strlen(key);
    while (pos < end && *pos != 'e') {
        ql_benc entryKey{};
        const uint8_t* afterKey = nullptr;
        if (ql_bencLoad(pos, size_t(end - pos), &entryKey, &afterKey) != 0) return false;
        const bool isMatch = entryKey.type == QL_TYPE_STR && size_t(entryKey.string.len) == keyLen &&
                             memcmp(entryKey.string.bytes, key, keyLen) == 0;
        const bool isString = entryKey.type == QL_TYPE_STR;
        ql_bencFree(&entryKey);
        if (!isString) return false;
        ql_benc value{};
        const uint8_t* afterValue = nullptr;
        if (ql_bencLoad(afterKey, size_t(end - afterKey), &value, &afterValue) != 0) return false;
        ql_bencFree(&value);
        if (isMatch) {
            *valueBegin = afterKey;
            *valueEnd = afterValue;
            return true;
        }
        pos = afterValue;
    }
    return false;
}

int ql_bencLoad(const void* bytes, size_t len, ql_benc* v, const uint8_t** stop) noexcept {
    const auto* begin = static_cast<const uint8_t*>(bytes);
    int err = ql_bencParse(begin, begin + len, v, stop);
    if (err != 0) ql_bencFree(v);
    return err;
}

// ---- Walker ----

namespace {

struct WalkFrame {
    const ql_benc* node;
    int next;          // how many children have been visited
    int total;         // how many children will be visited
    size_t orderBase;  // a dictionary's sorted key positions start here in the shared order pool
};

// Sorts key positions by the keys' text. Keys that are equal as text (duplicates, or keys
// that differ only after a zero byte) keep their storage order, so that writing is repeatable.
void sortByKey(const ql_benc* children, std::vector<int>::iterator begin, std::vector<int>::iterator end) {
    std::sort(begin, end, [children](int a, int b) {
        int byText = strcmp(keyText(&children[a]), keyText(&children[b]));
        return byText != 0 ? byText < 0 : a < b;
    });
}

// The shared walk. With sortKeys a dictionary's complete entries are visited in key order;
// without it every child is visited in storage order (enough for freeing).
void walk(const ql_benc* top, const ql_bencWalkFuncs& funcs, void* user, bool sortKeys) {
    std::vector<WalkFrame> stack;
    std::vector<int> order;  // key positions of the open dictionaries, in visiting order
    auto visit = [&](const ql_benc* v) {
        switch (v->type) {
            case QL_TYPE_INT:
                if (funcs.intFunc != nullptr) funcs.intFunc(v, user);
                break;
            case QL_TYPE_STR:
                if (funcs.stringFunc != nullptr) funcs.stringFunc(v, user);
                break;
            case QL_TYPE_LIST:
                if (funcs.listBeginFunc != nullptr) funcs.listBeginFunc(v, user);
                stack.push_back({v, 0, v->container.count, order.size()});
                break;
            case QL_TYPE_DICT: {
                if (funcs.dictBeginFunc != nullptr) funcs.dictBeginFunc(v, user);
                WalkFrame frame{v, 0, v->container.count, order.size()};
                if (sortKeys) {
                    int pairs = v->container.count / 2;
                    frame.total = pairs * 2;
                    for (int i = 0; i < pairs; ++i)
                        order.push_back(i * 2);
                    sortByKey(v->container.children, order.begin() + ptrdiff_t(frame.orderBase), order.end());
                }
                stack.push_back(frame);
                break;
            }
            default:
                ql_err(nullptr, "Invalid metadata");
                break;
        }
    };
    visit(top);
    while (!stack.empty()) {
        WalkFrame& frame = stack.back();
        if (frame.next < frame.total) {
            int i = frame.next++;
            if (sortKeys && frame.node->type == QL_TYPE_DICT)
                i = order[frame.orderBase + size_t(i / 2)] + i % 2;
            visit(&frame.node->container.children[i]);  // may push, so `frame` is not used after this
        } else {
            const ql_benc* done = frame.node;
            order.resize(frame.orderBase);
            stack.pop_back();
            if (funcs.containerEndFunc != nullptr) funcs.containerEndFunc(done, user);
        }
    }
}

void freeString(const ql_benc* v, void*) {
    free(v->string.bytes);
}
// Called after the container's last child, so nothing reads the array afterwards.
void freeChildren(const ql_benc* v, void*) {
    free(v->container.children);
}

}  // namespace

void ql_bencWalk(const ql_benc* v, const ql_bencWalkFuncs* funcs, void* user) noexcept {
    walk(v, *funcs, user, true);
}

void ql_bencFree(ql_benc* v) noexcept {
    if (v == nullptr || v->type == 0) return;
    static constexpr ql_bencWalkFuncs kFreeFuncs = {nullptr, freeString, nullptr, nullptr, freeChildren};
    walk(v, kFreeFuncs, nullptr, false);
    v->type = 0;
}

// ---- Bencode writer ----

namespace {

void appendNumber(std::string& out, int64_t n) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, result.ptr);
}

void bencInt(const ql_benc* v, void* user) {
    auto& out = *static_cast<std::string*>(user);
    out += 'i';
    appendNumber(out, v->integer);
    out += 'e';
}

void bencString(const ql_benc* v, void* user) {
    auto& out = *static_cast<std::string*>(user);
    appendNumber(out, v->string.len);
    out += ':';
    out.append(v->string.bytes != nullptr ? v->string.bytes : "", size_t(v->string.len));
}

void bencDictBegin(const ql_benc*, void* user) {
    *static_cast<std::string*>(user) += 'd';
}
void bencListBegin(const ql_benc*, void* user) {
    *static_cast<std::string*>(user) += 'l';
}
void bencContainerEnd(const ql_benc*, void* user) {
    *static_cast<std::string*>(user) += 'e';
}

}  // namespace

std::string ql_bencSave(const ql_benc* v) noexcept {
    static constexpr ql_bencWalkFuncs kFuncs = {bencInt, bencString, bencDictBegin, bencListBegin,
                                                bencContainerEnd};
    std::string out;
    walk(v, kFuncs, &out, true);
    return out;
}

// ---- JSON writer ----

namespace {

struct JsonFrame {
    bool isObject;
    int written;  // children written so far (keys count as children)
};

struct JsonWriter {
    std::string out;
    std::vector<JsonFrame> stack;

    // A tree nested deeper than the readers accept is written flush at that depth, so that the
    // text stays in proportion to the tree.
    void newLine() {
        out += '\n';
        out.append(std::min(stack.size(), size_t(QL_BENC_MAX_DEPTH)) * 4, ' ');
    }

    // Separates what follows from the value just written.
    void afterValue() {
        if (stack.empty()) return;
        JsonFrame& frame = stack.back();
        bool wasKey = frame.isObject && frame.written % 2 == 0;
        ++frame.written;
        if (wasKey) {
            out += ": ";
        } else {
            out += ", ";
            newLine();
        }
    }
};

void appendUnicodeEscape(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    char escape[6] = {
        '\\', 'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15], kHex[unit & 15]};
    out.append(escape, sizeof escape);
}

// Decodes one strict UTF-8 sequence (no overlong forms, no surrogates, nothing above
// U+10FFFF) at s[0] (a byte from 0x80 up). Returns its length, or 0 when it is invalid.
size_t decodeUtf8(const uint8_t* s, size_t avail, unsigned* codePoint) {
    uint8_t lead = s[0];
    size_t len;
    uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    unsigned cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (avail < len || s[1] < low || s[1] > high) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    *codePoint = cp;
    return len;
}

void appendJsonString(std::string& out, const uint8_t* s, size_t len) {
    out += '"';
    size_t i = 0;
    while (i < len) {
        size_t run = i;
        while (run < len && s[run] >= 32 && s[run] < 128 && s[run] != '"' && s[run] != '/' && s[run] != '\\')
            ++run;
        out.append(reinterpret_cast<const char*>(s + i), run - i);
        if (run == len) break;
        i = run;
        uint8_t c = s[i];
        switch (c) {
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
            case '/':
            case '\\':
                out += '\\';
                out += char(c);
                break;
            default:
                if (c < 32) {
                    appendUnicodeEscape(out, c);
                } else {
                    unsigned cp = 0;
                    size_t n = decodeUtf8(s + i, len - i, &cp);
                    if (n == 0) break;  // an invalid sequence loses its first byte
                    if (cp <= 0xFFFF) {
                        appendUnicodeEscape(out, cp);
                    } else {
                        cp -= 0x10000;
                        appendUnicodeEscape(out, 0xD800 + (cp >> 10));
                        appendUnicodeEscape(out, 0xDC00 + (cp & 0x3FF));
                    }
                    i += n;
                    continue;
                }
        }
        ++i;
    }
    out += '"';
}

void jsonInt(const ql_benc* v, void* user) {
    auto* w = static_cast<JsonWriter*>(user);
    appendNumber(w->out, v->integer);
    w->afterValue();
}

void jsonString(const ql_benc* v, void* user) {
    auto* w = static_cast<JsonWriter*>(user);
    appendJsonString(w->out, reinterpret_cast<const uint8_t*>(v->string.bytes), size_t(v->string.len));
    w->afterValue();
}

void jsonContainerBegin(JsonWriter* w, bool isObject, bool hasChildren) {
    w->stack.push_back({isObject, 0});
    w->out += isObject ? '{' : '[';
    if (hasChildren) w->newLine();
}

void jsonDictBegin(const ql_benc* v, void* user) {
    jsonContainerBegin(static_cast<JsonWriter*>(user), true, v->container.count >= 2);
}

void jsonListBegin(const ql_benc* v, void* user) {
    jsonContainerBegin(static_cast<JsonWriter*>(user), false, v->container.count > 0);
}

void jsonContainerEnd(const ql_benc*, void* user) {
    auto* w = static_cast<JsonWriter*>(user);
    std::string& out = w->out;
    // Drop the separator after the last member. The first character is never looked at, so
    // that a top-level empty container still gets its own closing line.
    size_t end = out.size();
    while (end > 1 && (out[end - 1] == ' ' || out[end - 1] == '\n'))
        --end;
    bool empty = false;
    if (end > 1) {
        char last = out[end - 1];
        if (last == ',') out.resize(end - 1);
        empty = last == '{' || last == '[';
    }
    bool isObject = w->stack.back().isObject;
    w->stack.pop_back();
    if (!empty) w->newLine();
    out += isObject ? '}' : ']';
    w->afterValue();
}

}  // namespace

std::string ql_bencToJSON(const ql_benc* v) noexcept {
    static constexpr ql_bencWalkFuncs kFuncs = {jsonInt, jsonString, jsonDictBegin, jsonListBegin,
                                                jsonContainerEnd};
    JsonWriter writer;
    walk(v, kFuncs, &writer, true);
    if (!writer.out.empty()) writer.out += '\n';
    return std::move(writer.out);
}

// ---- File writers ----

int ql_bencSaveFile(const char* filename, const ql_benc* v) noexcept {
    return ql_saveFile(filename, ql_bencSave(v));
}

int ql_bencSaveJSONFile(const char* filename, const ql_benc* v) noexcept {
    return ql_saveFile(filename, ql_bencToJSON(v));
}
