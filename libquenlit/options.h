// Command-line option parsing for the programs, and the usage text built from their option tables.
#pragma once

// One row of an option table; a row with val 0 ends the table.
struct ql_option {
    int val;                  // returned when the option is found (the programs use the short letter)
    const char* longName;     // matched after "--", or null
    const char* description;  // help text of the usage
    const char* shortName;    // matched after "-" (may be longer than one character), or null
    bool hasArg;              // whether the option takes an argument
    const char* argName;      // placeholder shown in the usage, such as "<path>", or null
};

constexpr int QL_OPT_DONE = 0;  // no more arguments
constexpr int QL_OPT_ERR = -1;  // a known option used wrongly (missing or unexpected argument)
constexpr int QL_OPT_UNK = -2;  // an argument that is no known option; handed back in *optarg

// Returns the next option of the command line: its val with *optarg set to its argument (or null),
// QL_OPT_UNK with *optarg set to the argument, QL_OPT_ERR, or QL_OPT_DONE. Options are
// --name, --name=value, --name value, -x, -xvalue, -x=value and -x value. When "-h" or "--help"
// is anywhere on the line, prints the usage (see ql_getoptUsage, with argv[0] as program name)
// and exits the process with status 0. The position on the line is process-wide and moves
// forward only, so a command line is parsed once: call from one thread, the main one.
int ql_getopt(const char* description, int argc, const char* const* argv, const ql_option* options,
              const char** optarg) noexcept;

// Starts the next ql_getopt call at the first argument again (for parsing a second command line).
void ql_getoptReset() noexcept;

// Prints the usage text to standard output: the description (every "%s" in it replaced by
// progName; "Usage: <progName> [options]" when description is null), then the help row and
// every option of the table in aligned columns.
void ql_getoptUsage(const char* progName, const char* description, const ql_option* options) noexcept;
