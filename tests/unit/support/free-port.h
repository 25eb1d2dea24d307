#pragma once

namespace quenlit_test {

// A TCP port (host byte order) that nothing is bound to right now, or -1. It lies below the
// kernel's range for outgoing connections: a port from that range could be taken by another
// test's connection before the code under test listens on it.
int freePort();

}  // namespace quenlit_test
