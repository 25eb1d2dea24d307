// Feeds arbitrary bytes to the ut_metadata message reader, and the data messages it accepts
// to a fetch of a small dictionary: nothing may crash, read out of bounds or keep a piece
// that does not fit the dictionary.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libquenlit/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ql_metadataMessage m{};
    if (!ql_metadataParseMessage(data, size, &m)) return 0;
    if (m.type < QL_METADATA_MSG_REQUEST || m.type > QL_METADATA_MSG_REJECT) abort();
    if (m.type != QL_METADATA_MSG_DATA) return 0;
    if (m.data < data || m.data + m.dataLen != data + size) abort();

    static const uint8_t hash[20] = {};
    ql_metadataFetch* fetch = ql_metadataFetchNew(hash);
    const int64_t dictionarySize = m.totalSize > 0 && m.totalSize <= 65536 ? m.totalSize : 20000;
    if (ql_metadataFetchSetSize(fetch, dictionarySize)) {
        while (ql_metadataFetchNextPiece(fetch, 1) >= 0) {
        }
        std::vector<uint8_t> whole;
        std::vector<in_addr> culprits;
        const int result =
            ql_metadataFetchAddPiece(fetch, m.piece, m.data, m.dataLen, in_addr{}, &whole, &culprits);
        if (result == QL_METADATA_PIECE_KEPT && m.piece >= ql_metadataPieceCount(dictionarySize)) abort();
        if (result == QL_METADATA_COMPLETE && whole.size() != size_t(dictionarySize)) abort();
    }
    ql_metadataFetchFree(fetch);
    return 0;
}
