#include "support/local-data.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "libquenlit/bencode.h"
#include "libquenlit/completion.h"
#include "libquenlit/resume.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "libquenlit/verify.h"

namespace quenlit_test {

int64_t mtimeOf(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? int64_t(sb.st_mtime) : 0;
}

bool logged(const std::vector<ql_msgEntry>& messages, const std::string& text) {
    for (const ql_msgEntry& m : messages)
        if (m.text.find(text) != std::string::npos) return true;
    return false;
}

namespace {
const std::filesystem::path DATA_DIR =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "data";
}

std::string readDataFile(const std::string& name) {
    std::ifstream in(DATA_DIR / name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read tests/data/" + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fixturePayload(uint64_t length, uint32_t seed) {
    std::string out(length, '\0');
    uint32_t x = seed;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return out;
}

const std::vector<FixtureFile>& threeFiles() {
    static const std::vector<FixtureFile> files = {{"three/a.bin", 20000, 1},
                                                   {"three/b.empty", 0, 2},
                                                   {"three/c.bin", 30000, 3},
                                                   {"three/d.bin", 10000, 4}};
    return files;
}

void LocalDataTest::writeThreeContent() const {
    for (int i = 0; i < int(threeFiles().size()); ++i) {
        const std::filesystem::path path = contentPath(i);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << fixturePayload(threeFiles()[i].length, threeFiles()[i].seed);
    }
}

std::string LocalDataTest::contentPath(int file) const {
    return downloadDir() + "/" + threeFiles()[file].name;
}

void LocalDataTest::waitVerified(ql_torrent* tor) {
    ASSERT_TRUE(waitFor([tor] { return !ql_verifyInProgress(tor); }));
    drainEventThread();
}

std::vector<bool> LocalDataTest::heldPieces(ql_torrent* tor) {
    ql_sessionLock(session);
    std::vector<bool> held;
    for (uint32_t piece = 0; piece < tor->info.pieces.size(); ++piece)
        held.push_back(ql_completionPieceIsComplete(tor->completion, piece));
    ql_sessionUnlock(session);
    return held;
}

uint32_t LocalDataTest::uncheckedPieces(ql_torrent* tor) {
    ql_sessionLock(session);
    const uint32_t n = ql_torrentCountUncheckedPieces(tor);
    ql_sessionUnlock(session);
    return n;
}

void LocalDataTest::restart() {
    TearDown();
    SetUp();
}

bool LocalDataTest::readResume(const ql_torrent* tor, ql_benc* dict) const {
    ql_saverFlush(session->saver);
    std::vector<uint8_t> bytes;
    if (!ql_loadFile(ql_torrentResumeFileName(tor).c_str(), bytes)) return false;
    return ql_bencLoad(bytes.data(), bytes.size(), dict, nullptr) == 0;
}

}  // namespace quenlit_test
