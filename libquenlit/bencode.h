// The tree value that holds metainfo, resume files, settings, tracker answers and RPC
// messages, with its construction, lookups, the bencode codec and the JSON writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The deepest nesting of lists and dictionaries that the bencode and JSON readers accept: more
// than any torrent, resume file, settings file, tracker answer or RPC message needs.
constexpr int QL_BENC_MAX_DEPTH = 64;

// Node types. A node of type 0 holds no value yet.
constexpr uint8_t QL_TYPE_INT = 1;
constexpr uint8_t QL_TYPE_STR = 2;
constexpr uint8_t QL_TYPE_LIST = 4;
constexpr uint8_t QL_TYPE_DICT = 8;

struct ql_benc;

// A string's bytes: `len` bytes plus a terminating zero byte in an owned buffer (null
// only for a string initialised from a null source). The bytes may hold zeros.
struct ql_bencString {
    int len;
    char* bytes;
};

// A list's children, or a dictionary's as key, value, key, value. The nodes are stored
// by value in one owned array of `room` slots, `count` of them in use.
struct ql_bencContainer {
    int room;
    int count;
    ql_benc* children;
};

// One node of a tree. Reals are strings of "%f" text; booleans are the integers 0 and 1.
// The node's owner releases what it holds with ql_bencFree.
struct ql_benc {
    uint8_t type;
    union {
        int64_t integer;             // QL_TYPE_INT
        ql_bencString string;        // QL_TYPE_STR
        ql_bencContainer container;  // QL_TYPE_LIST, QL_TYPE_DICT
    };
};

// Construction. The Init functions overwrite `v`, which must hold nothing that still needs
// freeing, and return it. The Add functions return the new child, or null when the
// container is not of the right type. Text is copied. Any thread, one tree at a time.

ql_benc* ql_bencInitInt(ql_benc* v, int64_t n) noexcept;
// len < 0: strlen(bytes). A null `bytes` gives a string of length 0 without a buffer.
ql_benc* ql_bencInitStr(ql_benc* v, const void* bytes, int len) noexcept;
// Room for `room` children, rounded up to a multiple of 8.
ql_benc* ql_bencInitList(ql_benc* v, int room) noexcept;
// Room for `entries` key-value pairs.
ql_benc* ql_bencInitDict(ql_benc* v, int entries) noexcept;

// Appends a child initialised as the integer 0.
ql_benc* ql_bencListAdd(ql_benc* list) noexcept;
ql_benc* ql_bencListAddInt(ql_benc* list, int64_t n) noexcept;
ql_benc* ql_bencListAddStr(ql_benc* list, const char* text) noexcept;
ql_benc* ql_bencListAddList(ql_benc* list, int room) noexcept;
ql_benc* ql_bencListAddDict(ql_benc* list, int entries) noexcept;

// Appends a copy of `key` and a value initialised as the integer 0, and returns the value.
// None of the DictAdd functions looks for an existing entry of the same key: to replace
// one, remove it first.
ql_benc* ql_bencDictAdd(ql_benc* dict, const char* key) noexcept;
// The same with a key of `len` bytes, which may hold zero bytes.
ql_benc* ql_bencDictAddKey(ql_benc* dict, const void* key, size_t len) noexcept;
ql_benc* ql_bencDictAddInt(ql_benc* dict, const char* key, int64_t n) noexcept;
ql_benc* ql_bencDictAddStr(ql_benc* dict, const char* key, const char* text) noexcept;
// Adds x as the string "%f" formats it (for example "0.500000").
ql_benc* ql_bencDictAddDouble(ql_benc* dict, const char* key, double x) noexcept;
ql_benc* ql_bencDictAddList(ql_benc* dict, const char* key, int room) noexcept;
ql_benc* ql_bencDictAddDict(ql_benc* dict, const char* key, int entries) noexcept;

// Frees the first entry whose key is `key` and moves the last entry into its place (the
// order of entries is not kept). Returns false when there is no such entry.
bool ql_bencDictRemove(ql_benc* dict, const char* key) noexcept;

// Lookups. A null or wrongly typed container finds nothing; so does a missing key or, for
// the typed finders, a value of another type (the out-parameter is then left alone). The
// nodes found belong to the tree. Any thread that may read the tree.

// The value of the first complete entry whose key has the bytes of `key`, or null.
ql_benc* ql_bencDictFind(const ql_benc* dict, const char* key) noexcept;
ql_benc* ql_bencDictFindType(const ql_benc* dict, const char* key, uint8_t type) noexcept;
bool ql_bencDictFindInt(const ql_benc* dict, const char* key, int64_t* n) noexcept;
// `text` points at the zero-terminated bytes ("" for a string without a buffer).
bool ql_bencDictFindStr(const ql_benc* dict, const char* key, const char** text) noexcept;
bool ql_bencDictFindRaw(const ql_benc* dict, const char* key, const uint8_t** bytes, size_t* len) noexcept;
bool ql_bencDictFindList(const ql_benc* dict, const char* key, ql_benc** list) noexcept;
bool ql_bencDictFindDict(const ql_benc* dict, const char* key, ql_benc** dict2) noexcept;

// The number of children of a list, 0 for anything else.
int ql_bencListSize(const ql_benc* list) noexcept;
// Child i of a list, or null when i is out of range or `list` is not a list.
ql_benc* ql_bencListChild(const ql_benc* list, int i) noexcept;

// Bencode reading.

// Parses one value from [begin, end) into `v`, which is reset first. Returns 0, EILSEQ when
// the text is malformed or nests deeper than QL_BENC_MAX_DEPTH, or 1 when it ends before one complete value.
// On success `stop` (may be null) points just past the value. On failure `v` may hold a partial tree that the
// caller frees with ql_bencFree. Never reads outside [begin, end).
int ql_bencParse(const uint8_t* begin, const uint8_t* end, ql_benc* v, const uint8_t** stop) noexcept;
// ql_bencParse over `len` bytes that frees the partial tree itself on failure.
int ql_bencLoad(const void* bytes, size_t len, ql_benc* v, const uint8_t** stop) noexcept;
// Finds the value of the first entry with the key `key` in the dictionary that the bencode
// text [begin, end) holds, as ql_bencDictFind would find it after parsing: [*valueBegin,
// *valueEnd) are its bytes as they are in the text. False when the text is no dictionary, is
// malformed up to that entry or has no such key. Any thread.
bool ql_bencFindRawValue(const uint8_t* begin, const uint8_t* end, const char* key,
                         const uint8_t** valueBegin, const uint8_t** valueEnd) noexcept;

// Walking. The callbacks, each given the node and `user`, come in this order; a null entry
// is skipped. Dictionary entries are visited in the order of their keys (compared as
// zero-terminated strings), key then value; list children in storage order. Every list and
// dictionary, empty or not, ends with containerEnd. Nodes of no known type are skipped with
// an error message.
struct ql_bencWalkFuncs {
    void (*intFunc)(const ql_benc* v, void* user);
    void (*stringFunc)(const ql_benc* v, void* user);
    void (*dictBeginFunc)(const ql_benc* v, void* user);
    void (*listBeginFunc)(const ql_benc* v, void* user);
    void (*containerEndFunc)(const ql_benc* v, void* user);
};
// Visits the tree in order without recursion; the callbacks must not change the tree.
void ql_bencWalk(const ql_benc* v, const ql_bencWalkFuncs* funcs, void* user) noexcept;

// Releases every string and child array below `v` (not `v` itself) and leaves `v` of type 0.
// A node of type 0 is left alone.
void ql_bencFree(ql_benc* v) noexcept;

// Writing. Both writers cannot fail; dictionary keys come out sorted.

// The bencode text of the tree.
std::string ql_bencSave(const ql_benc* v) noexcept;
// The tree as indented JSON text ending in a line break (empty for a node of type 0). Lines
// are indented by four spaces a level, up to QL_BENC_MAX_DEPTH levels.
std::string ql_bencToJSON(const ql_benc* v) noexcept;

// Write the bencode or JSON text to `filename`. The file is replaced only once the new text
// is safely on disk, so a failed save leaves the old file as it was. Return 0, or the errno
// value of the failure (logged as an error). Any thread.
int ql_bencSaveFile(const char* filename, const ql_benc* v) noexcept;
int ql_bencSaveJSONFile(const char* filename, const ql_benc* v) noexcept;
