// Parses the input as bencode; whatever parses must write back to text that parses to the
// same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libquenlit/bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ql_benc v;
    if (ql_bencParse(data, data + size, &v, nullptr) == 0) {
        std::string text = ql_bencSave(&v);
        ql_benc again;
        if (ql_bencLoad(text.data(), text.size(), &again, nullptr) != 0 || ql_bencSave(&again) != text)
            abort();
        ql_bencFree(&again);
    }
    ql_bencFree(&v);
    return 0;
}
