// The torrent constructor: the metainfo and the options a torrent is added with, gathered
// before the torrent exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct ql_benc;

// QL_FORCE options override what the torrent's resume file says; QL_FALLBACK options are used
// only where the resume file says nothing.
enum ql_ctorMode { QL_FALLBACK = 0, QL_FORCE = 1 };

struct ql_ctor;

// A new constructor: save flag on, no metainfo, nothing set for QL_FORCE, and for QL_FALLBACK
// paused false, a peer limit of 50 and `downloadDir` (the session's download folder; null
// when it has none: then no fallback folder is set). The caller frees it with ql_ctorFree.
// Any thread.
ql_ctor* ql_ctorNew(const char* downloadDir) noexcept;
// Frees the constructor and everything it holds (null is ignored).
void ql_ctorFree(ql_ctor* ctor) noexcept;

// Replaces the metainfo with the parse of `len` bytes and forgets the source file name.
// Returns 0, or the bencode parse error (EILSEQ, or 1 for truncated input), in which case no
// metainfo is set.
int ql_ctorSetMetainfo(ql_ctor* ctor, const void* bytes, size_t len) noexcept;
// The same with the bytes of `filename`, which becomes the source file name whatever the
// outcome. Returns 1 when the file cannot be read or is empty (no metainfo is then set). When
// the info dictionary has no non-empty name, the file's base name is added as "name".
int ql_ctorSetMetainfoFromFile(ql_ctor* ctor, const char* filename) noexcept;
// Whether metainfo is set; if so `*metainfo` points at it (owned by the constructor, valid
// until the metainfo is next set or the constructor is freed).
bool ql_ctorGetMetainfo(const ql_ctor* ctor, const ql_benc** metainfo) noexcept;
// Whether the info dictionary's bytes as they were read are known (they are unless it was
// changed since, as when a name was added); if so `*bytes` points at them (owned as above).
bool ql_ctorGetInfoBytes(const ql_ctor* ctor, std::span<const uint8_t>* bytes) noexcept;
// The file the metainfo was last set from, or null.
const char* ql_ctorGetSourceFile(const ql_ctor* ctor) noexcept;

// Whether the torrent's metainfo is written to the torrents folder when it is created.
void ql_ctorSetSave(ql_ctor* ctor, bool save) noexcept;
bool ql_ctorGetSave(const ql_ctor* ctor) noexcept;

// The options of one mode. Each getter returns whether the option is set and, if so, fills
// its out-parameter. A null folder clears the download-folder option; the constructor keeps
// its own copy of the text, valid until that option is next set.
void ql_ctorSetPaused(ql_ctor* ctor, ql_ctorMode mode, bool isPaused) noexcept;
bool ql_ctorGetPaused(const ql_ctor* ctor, ql_ctorMode mode, bool* isPaused) noexcept;
void ql_ctorSetPeerLimit(ql_ctor* ctor, ql_ctorMode mode, uint16_t peerLimit) noexcept;
bool ql_ctorGetPeerLimit(const ql_ctor* ctor, ql_ctorMode mode, uint16_t* peerLimit) noexcept;
void ql_ctorSetDownloadDir(ql_ctor* ctor, ql_ctorMode mode, const char* folder) noexcept;
bool ql_ctorGetDownloadDir(const ql_ctor* ctor, ql_ctorMode mode, const char** folder) noexcept;
