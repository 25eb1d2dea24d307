// quenlit-remote's command line: where the daemon listens, and the queue of JSON requests that
// the options make, in command-line order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Exit statuses that scripts can rely on.
constexpr int REMOTE_EXIT_OK = 0;
constexpr int REMOTE_EXIT_FAILED = 1;        // a request was not carried out, or could not be made
constexpr int REMOTE_EXIT_COMMAND_LINE = 2;  // the command line was refused; nothing was sent

// More requests than this on one command line are refused rather than dropped.
constexpr size_t REMOTE_MAX_REQUESTS = 256;

// The environment variable that gives "user:password" when -n is not on the command line, so
// that the password need not show in the process list.
constexpr const char* REMOTE_AUTH_VARIABLE = "QUENLIT_REMOTE_AUTH";

struct RemoteRequest {
    std::string json;  // the POST body
    // For torrent-set requests that name files: the highest file number named (counted from 0),
    // and the request that reads the selected torrents' file lists to check it against.
    int64_t highestFile = -1;
    std::string fileCheckJSON;
};

struct RemoteCommandLine {
    std::string host = "localhost";
    int port = 9091;
    bool debug = false;
    std::string auth;  // "user:password", or empty
    std::vector<RemoteRequest> requests;
    // A request was left out with a warning (no -t given, no files named): the run fails even
    // when every request that was sent succeeds.
    bool droppedRequest = false;
};

// Takes the host and port from the first argument when it is not an option: "host:port", a
// bare port or a bare host; an IPv6 address in brackets ("[::1]:9091"). Returns whether it
// was taken.
bool remoteSplitHostPort(const char* arg, std::string& host, int& port);

// The daemon's "host:port" as a URL and the messages write it (an IPv6 address in brackets).
std::string remoteEndpoint(const RemoteCommandLine& line);

// Reads the whole command line (the program name first) into `line`. Returns -1 when the
// requests are to be sent, else the status to exit with (the usage or the reason already
// printed). Parses one command line per process unless ql_getoptReset is called in between.
int remoteParseCommandLine(int argc, const char* const* argv, RemoteCommandLine& line);

// The program's usage text.
void remotePrintUsage();
