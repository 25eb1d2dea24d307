#include "support/open-files.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace quenlit_test {

int openCount(const std::string& path) {
    const fs::path wanted = fs::canonical(path);
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == wanted) ++count;
    }
    return count;
}

}  // namespace quenlit_test
