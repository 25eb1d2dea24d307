#include "support/child-process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/event-session.h"

extern "C" char** environ;

namespace quenlit_test {

ChildProcess::ChildProcess(const std::vector<std::string>& args) {
    // Close-on-exec, so that no other child inherits these pipes and keeps them open.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
}

ChildProcess::~ChildProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
        const bool ended =
            waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(15));
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (output_ >= 0) close(output_);
}

std::optional<std::vector<std::string>> ChildProcess::waitReady(std::chrono::milliseconds limit) {
    std::istringstream words(readLine(limit));
    std::string word;
    if (!(words >> word) || word != "ready") return std::nullopt;
    std::vector<std::string> fields;
    while (words >> word)
        fields.push_back(word);
    return fields;
}

std::string ChildProcess::readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const size_t end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{output_, POLLIN, 0};
        if (output_ < 0 || left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) return "";
        char chunk[4096];
        const ssize_t n = read(output_, chunk, sizeof chunk);
        if (n <= 0) return "";
        buffered_.append(chunk, size_t(n));
    }
}

bool ChildProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    return input_ >= 0 && write(input_, text.data(), text.size()) == ssize_t(text.size());
}

std::vector<std::string> pythonHelper(const std::string& script, const std::vector<std::string>& args) {
    const std::filesystem::path tests =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    std::vector<std::string> command = {"/usr/bin/python3", (tests / script).string()};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

}  // namespace quenlit_test
