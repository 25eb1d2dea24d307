// A fresh temporary folder per test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace quenlit_test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes `content` to `relative` under the folder, creating parent folders.
    std::string write(const std::string& relative, const std::string& content) const;

  private:
    std::filesystem::path path_;
};

// A test fixture that gives each test its own TempDir.
class TempDirTest : public testing::Test {
  protected:
    TempDir dir;
};

}  // namespace quenlit_test
