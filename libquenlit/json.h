// Reads JSON text (settings.json, the statistics file, RPC requests and answers) into a
// ql_benc tree; the writer is ql_bencToJSON in bencode.h.
#pragma once

#include <cstddef>

#include "libquenlit/bencode.h"

// Parses `len` bytes of `text` (len < 0: up to its terminating zero) into `v`, which is reset
// to type 0 first. Objects become dictionaries (keys in document order), arrays lists,
// integers integers, numbers with a fraction or exponent "%f" strings, true and false the
// integers 1 and 0, null the empty string. Only an object or an array may be the whole text.
// Returns 0, or EILSEQ at the first rejected byte (a container nested deeper than
// QL_BENC_MAX_DEPTH is one). An empty text gives 0 with `v` still of
// type 0; a text that ends inside a container gives 0 with the tree read so far. On failure `v`
// may hold a partial tree. Either way the caller frees `v` with ql_bencFree. Never reads past
// the end and never recurses, whatever the nesting. Any thread.
int ql_jsonParse(const void* text, ptrdiff_t len, ql_benc* v) noexcept;
