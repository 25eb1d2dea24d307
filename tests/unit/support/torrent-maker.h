// Torrents made in memory for tests, and a running session in a temporary folder to add them to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libquenlit/session.h"
#include "support/event-session.h"
#include "support/tempdir.h"

struct ql_torrent;

namespace quenlit_test {

struct TestFile {
    std::string path;  // below the torrent's folder; empty for a single-file torrent
    uint64_t length;
};

// `length` bytes of reproducible data that differ with `seed`.
std::string testData(uint64_t length, uint32_t seed);

// The bencoded metainfo of a torrent named `name` holding `files` (a single-file torrent when
// there is one file with an empty path), whose concatenated content is `data` (as long as all
// files together): the piece digests are taken from it.
std::string makeMetainfo(const std::string& name, uint32_t pieceSize, const std::vector<TestFile>& files,
                         const std::string& data);
// The info dictionary of bencoded metainfo, as its hash is taken.
std::string infoDictOf(const std::string& metainfo);
// The SHA-1 of `bytes` as 40 lower-case hex digits.
std::string sha1Hex(const std::string& bytes);
// The 40-digit hash string of bencoded metainfo.
std::string hashStringOf(const std::string& metainfo);

// A fixture with a session whose configuration and download folders (both made) are in the
// test's temporary folder, closed after the test.
class SessionTest : public TempDirTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string downloadDir() const { return dir.str() + "/Downloads"; }
    // The settings the session starts with.
    ql_sessionSettings settings() const;
    std::string configDir() const { return dir.str() + "/config"; }

    // Adds a torrent from metainfo bytes, saving a copy in the torrents folder when `save` is
    // set; null with *error set when the metainfo is refused.
    ql_torrent* addTorrent(const std::string& metainfo, bool paused, int* error = nullptr, bool save = false);
    // Adds the torrent of a magnet link, recording the link (and writing its resume file) in
    // the configuration folder when `save` is set; null with *error set when it is refused.
    ql_torrent* addMagnet(const std::string& link, bool paused, int* error = nullptr, bool save = false);

    ql_session* session = nullptr;
};

}  // namespace quenlit_test
