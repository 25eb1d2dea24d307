// IPv4 blocklists: sorted address ranges in a binary file, imported from text lists and
// searched in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ql_blocklist;

// A blocklist over the binary file `filename`, not loaded until the first lookup.
// Free it with ql_blocklistFree. Call from the thread that owns the session's state.
ql_blocklist* ql_blocklistNew(const char* filename, bool isEnabled) noexcept;
void ql_blocklistFree(ql_blocklist* list) noexcept;

bool ql_blocklistIsEnabled(const ql_blocklist* list) noexcept;
void ql_blocklistSetEnabled(ql_blocklist* list, bool isEnabled) noexcept;
const char* ql_blocklistGetFilename(const ql_blocklist* list) noexcept;
// The number of rules of the loaded file (it is loaded first if needed); 0 when it cannot be.
size_t ql_blocklistGetRuleCount(ql_blocklist* list) noexcept;

// Whether the IPv4 address (network byte order) lies in one of the ranges. Loads the
// binary file first if needed; false when it cannot be loaded. Does not look at isEnabled.
bool ql_blocklistHasAddress(ql_blocklist* list, uint32_t addressNetworkOrder) noexcept;

// Imports a text list ("description:first-last" per line) into the binary file and
// reloads it; returns the number of rules written. Ranges are written sorted, with
// overlapping and adjacent ones merged, so that the binary search is correct whatever the
// order of the text. With a null path the binary file is deleted and nothing is blocked.
// A text file that cannot be read leaves the blocklist as it was and returns 0.
size_t ql_blocklistSetContent(ql_blocklist* list, const char* textFilename) noexcept;

// Builds the blocklists of `folder`: every file not ending in ".bin" is imported into the
// ".bin" file of the same stem, and every ".bin" file becomes one blocklist. The caller
// frees each with ql_blocklistFree. Call at session start-up.
std::vector<ql_blocklist*> ql_blocklistLoadFolder(const char* folder, bool isEnabled) noexcept;
