#include "libquenlit/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The next argument to examine; argv[0] is the program name.
int nextIndex = 1;

const ql_option HELP_OPTION = {'h', "help", "Display this help page and exit", "h", false, nullptr};

struct Match {
    const ql_option* option = nullptr;
    const char* inlineValue = nullptr;  // the value written into the same argument, if any
};

// The longest option name that `arg` spells (the earlier row among equally long ones).
// A long option can carry "=value" even when it takes no argument, so that its caller can
// report the misuse instead of calling the option unknown.
Match findOption(const ql_option* options, const char* arg) {
    Match best;
    size_t bestLength = 0;
    for (const ql_option* o = options; o->val != 0; ++o) {
        if (o->longName != nullptr && arg[0] == '-' && arg[1] == '-') {
            const size_t n = strlen(o->longName);
            if (n > bestLength && strncmp(arg + 2, o->longName, n) == 0) {
                const char* rest = arg + 2 + n;
                if (*rest == '\0' || *rest == '=') {
                    bestLength = n;
                    best = {o, *rest == '=' ? rest + 1 : nullptr};
                }
            }
        }
        if (o->shortName != nullptr && arg[0] == '-') {
            const size_t n = strlen(o->shortName);
            if (n > bestLength && strncmp(arg + 1, o->shortName, n) == 0) {
                const char* rest = arg + 1 + n;
                if (*rest == '\0' || o->hasArg) {
                    bestLength = n;
                    best = {o, *rest == '\0' ? nullptr : *rest == '=' ? rest + 1 : rest};
                }
            }
        }
    }
    return best;
}

const char* argText(const ql_option& o) {
    if (o.argName != nullptr) return o.argName;
    return o.hasArg ? "<args>" : "";
}

int textWidth(const char* s) {
    return s != nullptr ? int(strlen(s)) : 0;
}

void printRow(const ql_option& o, int shortWidth, int longWidth, int argWidth) {
    printf("  -%-*s --%-*s %-*s  %s\n", shortWidth, o.shortName != nullptr ? o.shortName : "", longWidth,
           o.longName != nullptr ? o.longName : "", argWidth, argText(o), o.description);
}

// The description with each "%s" replaced by the program name and "%%" by "%"; any other "%"
// stays as it is, so a description never acts as a format of its own.
std::string expandDescription(const char* description, const char* progName) {
    std::string out;
    for (const char* p = description; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += progName != nullptr ? progName : "";
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

void ql_getoptUsage(const char* progName, const char* description, const ql_option* options) noexcept {
    int shortWidth = textWidth(HELP_OPTION.shortName);
    int longWidth = textWidth(HELP_OPTION.longName);
    int argWidth = textWidth(argText(HELP_OPTION));
    for (const ql_option* o = options; o->val != 0; ++o) {
        shortWidth = std::max(shortWidth, textWidth(o->shortName));
        longWidth = std::max(longWidth, textWidth(o->longName));
        argWidth = std::max(argWidth, textWidth(argText(*o)));
    }

    fputs(expandDescription(description != nullptr ? description : "Usage: %s [options]", progName).c_str(),
          stdout);
    fputs("\n\nOptions:\n", stdout);
    printRow(HELP_OPTION, shortWidth, longWidth, argWidth);
    for (const ql_option* o = options; o->val != 0; ++o)
        printRow(*o, shortWidth, longWidth, argWidth);
}

void ql_getoptReset() noexcept {
    nextIndex = 1;
}

int ql_getopt(const char* description, int argc, const char* const* argv, const ql_option* options,
              const char** optarg) noexcept {
    *optarg = nullptr;

    // Help wins wherever it stands, even after arguments that would fail first.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            ql_getoptUsage(argv[0], description, options);
            exit(0);
        }
    }

    if (argc == 1 || nextIndex >= argc) return QL_OPT_DONE;

    const char* arg = argv[nextIndex];
    const Match match = findOption(options, arg);
    if (match.option == nullptr) {
        *optarg = arg;
        ++nextIndex;
        return QL_OPT_UNK;
    }

    if (match.option->hasArg) {
        ++nextIndex;
        if (match.inlineValue != nullptr) {
            *optarg = match.inlineValue;
            return match.option->val;
        }
        if (nextIndex < argc && findOption(options, argv[nextIndex]).option == nullptr) {
            *optarg = argv[nextIndex];
            ++nextIndex;
            return match.option->val;
        }
        return QL_OPT_ERR;
    }

    // An option without argument given a value: the index stays, so every later call says so too.
    if (match.inlineValue != nullptr) return QL_OPT_ERR;
    ++nextIndex;
    return match.option->val;
}
