// Reads the input's first line as the Content-Type of an upload and the rest as its body:
// the boundary and the files found must lie inside what was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libquenlit/rpc-server.h"

namespace {

bool isInside(std::string_view part, std::string_view whole) {
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string_view contentType = input.substr(0, newline);
    const std::string_view body =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    std::string boundary = ql_rpcMultipartBoundary(contentType);
    if (boundary.size() > contentType.size()) abort();
    if (boundary.empty()) boundary = "arglebargle";
    for (const ql_rpcUploadedFile& file : ql_rpcParseMultipart(body, boundary))
        if (!isInside(file.name, body) || !isInside(file.contents, body)) abort();
    return 0;
}
