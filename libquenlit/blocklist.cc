#include "libquenlit/blocklist.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "libquenlit/platform.h"
#include "libquenlit/utils.h"

namespace {

struct Range {
    uint32_t begin;
    uint32_t end;  // inclusive
};

constexpr size_t kRuleSize = 8;

uint32_t readLittleEndian(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLittleEndian(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

struct ql_blocklist {
    bool isEnabled;
    size_t ruleCount = 0;
    size_t byteCount = 0;
    std::string filename;
    const uint8_t* rules = nullptr;  // the mapped file, null when not loaded or empty
    bool loaded = false;
};

namespace {

void unload(ql_blocklist* list) {
    if (list->rules != nullptr) ql_munmap(const_cast<uint8_t*>(list->rules), list->byteCount);
    list->rules = nullptr;
    list->ruleCount = list->byteCount = 0;
    list->loaded = false;
}

void load(ql_blocklist* list) {
    unload(list);
    struct stat sb;
    if (stat(list->filename.c_str(), &sb) != 0) return;
    int fd = open(list->filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ql_err(nullptr, "Couldn't read \"%1$s\": %2$s", list->filename.c_str(), ql_strerror(errno));
        return;
    }
    size_t size = size_t(sb.st_size);
    const uint8_t* rules = nullptr;
    // An empty file is a valid list of no rules, but cannot be mapped.
    if (size >= kRuleSize) {
        rules = static_cast<const uint8_t*>(ql_mmap(fd, size));
        if (rules == nullptr) {
            ql_err(nullptr, "Couldn't read \"%1$s\": %2$s", list->filename.c_str(), ql_strerror(errno));
            close(fd);
            return;
        }
    }
    close(fd);  // the mapping outlives it
    list->rules = rules;
    list->byteCount = size;
    list->ruleCount = rules != nullptr ? size / kRuleSize : 0;
    list->loaded = true;
    ql_inf(nullptr, "Blocklist \"%s\" contains %'zu entries", ql_basename(list->filename).c_str(),
           list->ruleCount);
}

bool parseAddress(const std::string& text, uint32_t& hostOrder) {
    in_addr addr;
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    hostOrder = ntohl(addr.s_addr);
    return true;
}

// Reads one rule from a line of a text list; false when the line holds none.
// Invalid addresses are reported.
bool parseLine(const std::string& line, Range& range) {
    size_t colon = line.rfind(':');
    if (colon == std::string::npos) return false;
    size_t dash = line.find('-', colon + 1);
    if (dash == std::string::npos) return false;
    std::string first = line.substr(colon + 1, dash - colon - 1);
    std::string last = line.substr(dash + 1);
    if (!last.empty() && last.back() == '\r') last.pop_back();
    if (!parseAddress(first, range.begin)) {
        ql_err(nullptr, "blocklist skipped invalid address [%s]\n", first.c_str());
        return false;
    }
    if (!parseAddress(last, range.end)) {
        ql_err(nullptr, "blocklist skipped invalid address [%s]\n", last.c_str());
        return false;
    }
    if (range.begin > range.end) std::swap(range.begin, range.end);
    return true;
}

// Sorts the ranges and merges those that overlap or touch.
std::vector<Range> normalise(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<Range> merged;
    for (const Range& r : ranges) {
        if (!merged.empty() && (merged.back().end == UINT32_MAX || r.begin <= merged.back().end + 1))
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    return merged;
}

}  // namespace

ql_blocklist* ql_blocklistNew(const char* filename, bool isEnabled) noexcept {
    auto* list = new ql_blocklist;
    list->filename = filename;
    list->isEnabled = isEnabled;
    return list;
}

void ql_blocklistFree(ql_blocklist* list) noexcept {
    if (list == nullptr) return;
    unload(list);
    delete list;
}

bool ql_blocklistIsEnabled(const ql_blocklist* list) noexcept {
    return list->isEnabled;
}

void ql_blocklistSetEnabled(ql_blocklist* list, bool isEnabled) noexcept {
    list->isEnabled = isEnabled;
}

const char* ql_blocklistGetFilename(const ql_blocklist* list) noexcept {
    return list->filename.c_str();
}

size_t ql_blocklistGetRuleCount(ql_blocklist* list) noexcept {
    if (!list->loaded) load(list);
    return list->ruleCount;
}

bool ql_blocklistHasAddress(ql_blocklist* list, uint32_t addressNetworkOrder) noexcept {
    if (!list->loaded) load(list);
    uint32_t address = ntohl(addressNetworkOrder);
    size_t low = 0;
    size_t high = list->ruleCount;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        const uint8_t* rule = list->rules + mid * kRuleSize;
        if (address < readLittleEndian(rule))
            high = mid;
        else if (address > readLittleEndian(rule + 4))
            low = mid + 1;
        else
            return true;
    }
    return false;
}

size_t ql_blocklistSetContent(ql_blocklist* list, const char* textFilename) noexcept {
    if (textFilename == nullptr) {
        unload(list);
        unlink(list->filename.c_str());
        return 0;
    }
    std::ifstream in(textFilename, std::ios::binary);
    if (!in) {
        ql_err(nullptr, "Couldn't read \"%1$s\": %2$s", textFilename, ql_strerror(errno));
        return 0;
    }
    unload(list);
    FILE* out = fopen(list->filename.c_str(), "wbe");
    if (out == nullptr) {
        ql_err(nullptr, "Couldn't read \"%1$s\": %2$s", list->filename.c_str(), ql_strerror(errno));
        return 0;
    }
    std::vector<Range> ranges;
    std::string line;
    while (std::getline(in, line)) {
        Range range;
        if (parseLine(line, range)) ranges.push_back(range);
    }
    size_t written = 0;
    for (const Range& range : normalise(std::move(ranges))) {
        uint8_t rule[kRuleSize];
        writeLittleEndian(rule, range.begin);
        writeLittleEndian(rule + 4, range.end);
        if (fwrite(rule, kRuleSize, 1, out) != 1) {
            ql_err(nullptr, "Couldn't save file \"%1$s\": %2$s", list->filename.c_str(), ql_strerror(errno));
            break;
        }
        ++written;
    }
    if (fclose(out) != 0)
        ql_err(nullptr, "Couldn't save file \"%1$s\": %2$s", list->filename.c_str(), ql_strerror(errno));
    ql_inf(nullptr, "Blocklist \"%1$s\" updated with %2$'d entries", ql_basename(list->filename).c_str(),
           int(written));
    load(list);
    return written;
}

std::vector<ql_blocklist*> ql_blocklistLoadFolder(const char* folder, bool isEnabled) noexcept {
    std::vector<ql_blocklist*> lists;
    std::vector<std::string> names;
    if (ql_dir* dir = ql_opendir(folder); dir != nullptr) {
        while (const char* name = ql_readdir(dir))
            if (name[0] != '.') names.emplace_back(name);
        ql_closedir(dir);
    }
    std::sort(names.begin(), names.end());
    auto isBinary = [](const std::string& name) {
        return name.size() >= 4 && name.compare(name.size() - 4, 4, ".bin") == 0;
    };
    auto known = [&lists](const std::string& path) {
        return std::any_of(lists.begin(), lists.end(),
                           [&path](const ql_blocklist* b) { return b->filename == path; });
    };
    for (const std::string& name : names) {
        if (isBinary(name)) continue;
        size_t dot = name.rfind('.');
        std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        std::string binary = ql_buildPath({folder, stem + ".bin"});
        if (known(binary)) continue;
        ql_blocklist* list = ql_blocklistNew(binary.c_str(), isEnabled);
        ql_blocklistSetContent(list, ql_buildPath({folder, name}).c_str());
        lists.push_back(list);
    }
    const size_t imported = lists.size();
    if (imported > 0) ql_dbg(nullptr, "Found %d new blocklists in \"%s\"", int(imported), folder);
    for (const std::string& name : names) {
        std::string binary = ql_buildPath({folder, name});
        if (isBinary(name) && !known(binary)) lists.push_back(ql_blocklistNew(binary.c_str(), isEnabled));
    }
    if (const size_t kept = lists.size() - imported; kept > 0)
        ql_dbg(nullptr, "Found %d blocklists in \"%s\"", int(kept), folder);
    return lists;
}
