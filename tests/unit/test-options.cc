/*
 * Drives the command line parser ql_getopt and the help text of ql_getoptUsage, mostly with one
 * shared option table. A line goes through parse(), which resets the parser, calls it again and
 * again and turns every call into a Result, so that a whole command line is compared as one list.
 * The parser keeps its position between calls, which is why each new line has to begin with
 * ql_getoptReset(). Help ends the process, so those cases run in a child as death tests.
 */
#include "libquenlit/options.h"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The first field is the code that ql_getopt returns and need not equal the short name: "-er"
// gives 'r' and "-ph" gives 'P'. No count is passed to the parser, so the row of zeros has to stay
// last.
const ql_option OPTIONS[] = {
    {'a', "allowed", "Allowed IP addresses", "a", true, "<list>"},
    {'b', "blocklist", "Enable peer blocklists", "b", false, nullptr},
    {'p', "port", "RPC port", "p", true, "<port>"},
    {'w', "download-dir", "Where to save downloaded data", "w", true, "<path>"},
    {'r', "encryption-required", "Encrypt all peer connections", "er", false, nullptr},
    {'P', "priority-high", "Set the files' priorities as high", "ph", true, "<files>"},
    {0, nullptr, nullptr, nullptr, false, nullptr},
};

// A null argument and an empty one are different results: "--blocklist" gives no arg, while
// "--port=" gives an arg of length zero.
struct Result {
    int code;
    std::optional<std::string> arg;
    bool operator==(const Result&) const = default;
};

// GoogleTest finds this by the namespace of Result and uses it in failure messages, so a mismatch
// reads {112, "9091"} for 'p' instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "{" << r.code << ", " << (r.arg ? "\"" + *r.arg + "\"" : "none") << "}";
}

// Parses the whole line from the start, stopping after QL_OPT_DONE or `limit` results.
std::vector<Result> parse(std::vector<const char*> args, size_t limit = 10) {
    // The parser takes a full argv, in which the program's name comes first. args is a copy, so
    // the caller's list stays as it was.
    args.insert(args.begin(), "prog");
    ql_getoptReset();
    std::vector<Result> results;
    // The limit is needed for lines on which the parser stays put: there QL_OPT_DONE would never
    // come.
    while (results.size() < limit) {
        // Preset to a text that no case expects, so a call that forgets to set or clear optarg
        // shows up as "stale" in the result.
        const char* optarg = "stale";
        const int code = ql_getopt(nullptr, int(args.size()), args.data(), OPTIONS, &optarg);
        results.push_back({code, optarg != nullptr ? std::optional<std::string>(optarg) : std::nullopt});
        if (code == QL_OPT_DONE) break;
    }
    return results;
}

const Result DONE = {QL_OPT_DONE, std::nullopt};
const Result ERR = {QL_OPT_ERR, std::nullopt};
// An argument that is not understood comes back whole: "-bx" is reported as "-bx", not as the
// option b followed by an x.
Result unknown(const char* arg) {
    return {QL_OPT_UNK, arg};
}
Result opt(int val, const char* arg = nullptr) {
    return {val, arg != nullptr ? std::optional<std::string>(arg) : std::nullopt};
}

}  // namespace

// The lists must match in full, so a surplus result fails as well as a missing one. An option
// without its argument gives QL_OPT_ERR but does not use up what follows: "--port -b" gives the
// error and then 'b'.
TEST(Options, Matching) {
    struct Case {
        std::vector<const char*> args;
        std::vector<Result> expected;
    } cases[] = {
        {{}, {DONE}},
        // Every way of giving an argument.
        {{"--port=9091"}, {opt('p', "9091"), DONE}},
        {{"--port", "9091"}, {opt('p', "9091"), DONE}},
        {{"-p9091"}, {opt('p', "9091"), DONE}},
        {{"-p=9091"}, {opt('p', "9091"), DONE}},
        {{"-p", "9091"}, {opt('p', "9091"), DONE}},
        {{"--port="}, {opt('p', ""), DONE}},
        {{"-p", "-5"}, {opt('p', "-5"), DONE}},  // no option spells "-5"
        // A missing argument: at the end, or another option in its place.
        {{"--port"}, {ERR, DONE}},
        {{"--port", "-b"}, {ERR, opt('b'), DONE}},
        {{"-p", "--blocklist"}, {ERR, opt('b'), DONE}},
        // Options without argument.
        {{"-b", "--blocklist"}, {opt('b'), opt('b'), DONE}},
        {{"-bx"}, {unknown("-bx"), DONE}},
        {{"-b=yes"}, {unknown("-b=yes"), DONE}},
        // Longest name wins; names of several letters.
        {{"-er"}, {opt('r'), DONE}},
        {{"-erx"}, {unknown("-erx"), DONE}},
        {{"-ph", "all"}, {opt('P', "all"), DONE}},
        {{"-phall"}, {opt('P', "all"), DONE}},
        {{"-p", "h"}, {opt('p', "h"), DONE}},
        // Prefixes and near misses are not options.
        {{"--down"}, {unknown("--down"), DONE}},
        {{"--download-dirs"}, {unknown("--download-dirs"), DONE}},
        {{"-"}, {unknown("-"), DONE}},
        {{"--"}, {unknown("--"), DONE}},
        {{"-w"}, {ERR, DONE}},
        // Positional arguments are handed back in order.
        {{"a.torrent", "-b", "b.torrent", "--allowed=127.0.0.1,10.*"},
         {unknown("a.torrent"), opt('b'), unknown("b.torrent"), opt('a', "127.0.0.1,10.*"), DONE}},
        {{"--download-dir", "/srv/data", "-w/tmp"}, {opt('w', "/srv/data"), opt('w', "/tmp"), DONE}},
    };
    for (const auto& c : cases) {
        // Needed only for the failure message, which names the line that went wrong, such as "prog
        // --port -b".
        std::string line;
        for (const char* a : c.args)
            line += std::string(" ") + a;
        EXPECT_EQ(parse(c.args), c.expected) << "prog" << line;
    }
}

TEST(Options, ValueGivenToOptionWithoutArgumentKeepsFailing) {
    // The index does not move past the faulty argument.
    EXPECT_EQ(parse({"--blocklist=yes", "-b"}, 3), (std::vector<Result>{ERR, ERR, ERR}));
    // An empty value after the equals sign still counts as a value, so it fails like "yes" does.
    EXPECT_EQ(parse({"--blocklist="}, 2), (std::vector<Result>{ERR, ERR}));
}

// The first call takes "-b" and leaves nothing, and each call after that must answer QL_OPT_DONE
// again rather than read beyond argc or start over.
TEST(Options, IndexOnlyMovesForward) {
    std::vector<const char*> args = {"prog", "-b"};
    ql_getoptReset();
    const char* optarg = nullptr;
    EXPECT_EQ(ql_getopt(nullptr, 2, args.data(), OPTIONS, &optarg), 'b');
    EXPECT_EQ(ql_getopt(nullptr, 2, args.data(), OPTIONS, &optarg), QL_OPT_DONE);
    EXPECT_EQ(ql_getopt(nullptr, 2, args.data(), OPTIONS, &optarg), QL_OPT_DONE);
}

namespace {

// Runs one ql_getopt call in a child process with its standard output sent to standard error,
// where the death-test machinery can match it.
void getoptWithOutputOnStderr(std::vector<const char*> args) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    ql_getoptReset();
    const char* optarg = nullptr;
    // The help text is expected to end the process inside this call. If it returns instead, the
    // child has not exited with code 0 and EXPECT_EXIT fails.
    ql_getopt("Usage: %s FILE", int(args.size()), args.data(), OPTIONS, &optarg);
}

}  // namespace

TEST(OptionsDeathTest, HelpPrintsUsageAndExitsWherever) {
    const std::vector<std::vector<const char*>> lines = {
        {"prog", "-h"},
        {"prog", "--help"},
        {"prog", "foo", "-h"},               // after a positional argument
        {"prog", "--nope", "-b", "--help"},  // after an unknown option
        {"prog", "--port", "-h"},            // where an argument is missing
    };
    // Two spaces follow "-h" in the pattern because the column is as wide as the longest short
    // names, "er" and "ph".
    for (const auto& line : lines)
        EXPECT_EXIT(getoptWithOutputOnStderr(line), testing::ExitedWithCode(0),
                    "Usage: prog FILE\n\nOptions:\n  -h  --help ")
            << line.back();
}

// Had either argument been taken for help, the process would have ended here instead of returning
// a list.
TEST(Options, HelpTextsInsideArgumentsAreNotHelp) {
    EXPECT_EQ(parse({"-h=1", "--helpme"}), (std::vector<Result>{unknown("-h=1"), unknown("--helpme"), DONE}));
}

TEST(Options, UsageText) {
    const ql_option options[] = {
        {'a', "allowed", "Allowed IP addresses", "a", true, "<list>"},
        {'b', "blocklist", "Enable peer blocklists", "b", false, nullptr},
        {'e', "encryption-required", "Encrypt all peer connections", "er", false, nullptr},
        {'t', "tag", "Set a tag", "t", true, nullptr},
        {'L', "long-only", "Only a long name", nullptr, false, nullptr},
        {0, nullptr, nullptr, nullptr, false, nullptr},
    };
    // The name column is as wide as "encryption-required", 19 letters. An option that takes an
    // argument but has no name for it shows "<args>", and one without a short name keeps a bare
    // dash, so the columns still line up.
    const std::string rows =
        "\n\nOptions:\n"
        "  -h  --help                        Display this help page and exit\n"
        "  -a  --allowed             <list>  Allowed IP addresses\n"
        "  -b  --blocklist                   Enable peer blocklists\n"
        "  -er --encryption-required         Encrypt all peer connections\n"
        "  -t  --tag                 <args>  Set a tag\n"
        "  -   --long-only                   Only a long name\n";

    // The description is a template of its own: %s becomes the program's name, %% one percent
    // sign, and a lone % stays. Handed straight to printf, "50% off" would contain the conversion
    // "% o" and read an argument that nobody passed.
    struct Case {
        const char* description;
        std::string head;
    } cases[] = {
        {"Quenlit test\n\nUsage: %s [options] <file>",
         "Quenlit test\n\nUsage: quenlit-test [options] <file>"},
        {nullptr, "Usage: quenlit-test [options]"},
        {"50% off, 100%% sure", "50% off, 100% sure"},
    };
    for (const auto& c : cases) {
        // Reading the captured text also ends the capture, so each round has to begin a new one.
        testing::internal::CaptureStdout();
        ql_getoptUsage("quenlit-test", c.description, options);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.head + rows);
    }
}

// "help" is longer than "x" and sets the width of the name column to four. No option takes an
// argument, so that column shrinks to nothing and only the spaces around it remain.
TEST(Options, UsageWidthsIncludeTheHelpRow) {
    const ql_option options[] = {
        {'x', "x", "Short", "x", false, nullptr},
        {0, nullptr, nullptr, nullptr, false, nullptr},
    };
    testing::internal::CaptureStdout();
    ql_getoptUsage("p", "D", options);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "D\n\nOptions:\n"
              "  -h --help   Display this help page and exit\n"
              "  -x --x      Short\n");
}
