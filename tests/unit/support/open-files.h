// What this process holds open, for tests of code that must close what it opens.
#pragma once

#include <string>

namespace quenlit_test {

// How many of this process's descriptors are open on the file at `path`.
int openCount(const std::string& path);

}  // namespace quenlit_test
