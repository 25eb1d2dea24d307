// Feeds arbitrary bytes through the bencode reader and, when they parse, the metainfo
// parser: neither may crash, read out of bounds or accept a torrent that breaks the
// invariants the rest of the library relies on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "libquenlit/bencode.h"
#include "libquenlit/metainfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ql_benc meta{};
    if (ql_bencLoad(data, size, &meta, nullptr) != 0) return 0;
    const uint8_t* infoBegin = nullptr;
    const uint8_t* infoEnd = nullptr;
    std::span<const uint8_t> infoBytes;
    if (ql_bencFindRawValue(data, data + size, "info", &infoBegin, &infoEnd))
        infoBytes = {infoBegin, infoEnd};
    ql_info info;
    if (ql_metainfoParse("torrents", &info, &meta, infoBytes) == nullptr) {
        uint64_t total = 0;
        for (const ql_file& file : info.files)
            total += file.length;
        uint64_t pieces = (total + info.pieceSize - 1) / info.pieceSize;
        if (total != info.totalSize || pieces != info.pieces.size() || info.trackers.empty() ||
            info.name.empty())
            abort();
        for (const ql_file& file : info.files) {
            std::string_view rest = file.name;
            while (!rest.empty()) {
                std::string_view element = rest.substr(0, rest.find('/'));
                if (element.empty() || element == "." || element == "..") abort();
                rest.remove_prefix(std::min(rest.size(), element.size() + 1));
            }
        }
    }
    ql_metainfoFree(&info);
    ql_bencFree(&meta);
    return 0;
}
