// The unit tests' main: ignores SIGPIPE as the programs do, so that a test that closes
// one end of a socket never kills the runner, and points HOME at a fresh folder, so that
// sessions started by tests never migrate or create files in the user's own folders.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string home = (std::filesystem::temp_directory_path() / "quenlit-home-XXXXXX").string();
    if (mkdtemp(home.data()) != nullptr) {
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("QUENLIT_HOME");
    }
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}
