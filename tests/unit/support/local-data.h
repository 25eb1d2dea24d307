// Torrents with data on disk for the verification and resume tests: the fixture torrents of
// tests/data that describe local data, that data (written again with the generator that
// tests/data/make-verify-torrents.py used), and a session fixture to add them to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libquenlit/saver.h"
#include "libquenlit/session.h"
#include "support/event-session.h"
#include "support/torrent-maker.h"

struct ql_benc;
struct ql_msgEntry;
struct ql_torrent;

namespace quenlit_test {

// A file's modification time in seconds, 0 when it cannot be read.
int64_t mtimeOf(const std::string& path);

// Whether one of the queued messages contains `text`.
bool logged(const std::vector<ql_msgEntry>& messages, const std::string& text);

// The bytes of tests/data/<name>.
std::string readDataFile(const std::string& name);

// The bytes of a fixture file: the high bytes of a 32-bit linear congruential sequence.
std::string fixturePayload(uint64_t length, uint32_t seed);

struct FixtureFile {
    std::string name;  // below the download folder
    uint64_t length;
    uint32_t seed;
};

// three.torrent: piece size 16384, one block per piece, pieces 0-3. a.bin holds pieces 0-1,
// b.empty is empty (at piece 1), c.bin holds pieces 1-3, d.bin piece 3.
constexpr const char* THREE_TORRENT = "three.torrent";
const std::vector<FixtureFile>& threeFiles();

class LocalDataTest : public SessionTest {
  protected:
    // Writes every file of three.torrent below the download folder.
    void writeThreeContent() const;
    std::string contentPath(int file) const;

    ql_torrent* addThree(bool paused = false) { return addTorrent(readDataFile(THREE_TORRENT), paused); }

    // Waits until the torrent's verification has finished and what it posted to the event
    // thread has run.
    void waitVerified(ql_torrent* tor);

    // Which pieces the torrent holds, and how many it has not checked.
    std::vector<bool> heldPieces(ql_torrent* tor);
    uint32_t uncheckedPieces(ql_torrent* tor);

    // Runs everything posted to the event thread so far, then waits until the resume files
    // saved or removed meanwhile are written.
    void drainEventThread() {
        runOnEventThread(session, [] {});
        ql_saverFlush(session->saver);
    }

    // Closes the session, saving its torrents' resume files, and opens it again.
    void restart();

    // Parses the torrent's resume file, once written, into `dict` (freed by the caller with
    // ql_bencFree).
    bool readResume(const ql_torrent* tor, ql_benc* dict) const;
};

}  // namespace quenlit_test
