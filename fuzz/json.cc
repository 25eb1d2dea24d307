// Reads the input as JSON; whatever is read must write text that reads back. Writing drops
// invalid UTF-8 bytes, which can move a key in the sorted order, so stability is checked
// from the first written text on: reading and writing it again must give it unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libquenlit/bencode.h"
#include "libquenlit/json.h"

namespace {

// Reads `text` and writes it back; aborts when written text does not read.
std::string rewrite(const std::string& text) {
    ql_benc v;
    if (ql_jsonParse(text.data(), ptrdiff_t(text.size()), &v) != 0) abort();
    std::string out = ql_bencToJSON(&v);
    ql_bencFree(&v);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ql_benc v;
    if (ql_jsonParse(data, ptrdiff_t(size), &v) == 0 && v.type != 0) {
        std::string once = rewrite(ql_bencToJSON(&v));
        if (rewrite(once) != once) abort();
    }
    ql_bencFree(&v);
    return 0;
}
