// Feeds arbitrary text to the magnet-link reader: it must not crash or read out of bounds,
// and what it accepts must hold a whole info hash and only usable, distinct tracker URLs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libquenlit/magnet.h"
#include "libquenlit/metainfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string link(reinterpret_cast<const char*>(data), size);
    ql_magnet magnet;
    if (ql_magnetParse(link.c_str(), &magnet) != nullptr) return 0;
    if (std::strlen(magnet.hashString) != 40) abort();
    for (size_t i = 0; i < magnet.trackers.size(); ++i) {
        if (!ql_metainfoIsUsableAnnounceURL(magnet.trackers[i])) abort();
        for (size_t j = 0; j < i; ++j)
            if (magnet.trackers[i] == magnet.trackers[j]) abort();
    }
    return 0;
}
