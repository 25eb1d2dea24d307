// The unit tests' main: ignores SIGPIPE as the programs do, so that a test
// that closes one end of a socket never kills the runner.
#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
