#include "support/tempdir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quenlit_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenlit-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    auto target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out << content;
    return target.string();
}

}  // namespace quenlit_test
