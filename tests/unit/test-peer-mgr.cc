// The peer manager: peer records, the allowed-fast set, known addresses, the refill's order on
// a synthetic swarm, and a whole download from a libtorrent seeder.
#include "libquenlit/peer-mgr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "libquenlit/bencode.h"
#include "libquenlit/completion.h"
#include "libquenlit/crypto.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/net.h"
#include "libquenlit/peer-msgs.h"
#include "libquenlit/platform.h"
#include "libquenlit/resume.h"
#include "libquenlit/saver.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "support/child-process.h"
#include "support/free-port.h"
#include "support/torrent-maker.h"

namespace {

using namespace quenlit_test;

// The result is in network byte order, so s_addr is fit for testing equality but not for sorting.
in_addr address(const char* dotted) {
    in_addr addr{};
    inet_pton(AF_INET, dotted, &addr);
    return addr;
}

TEST(PeerMgr, ParseCompactTakesWholeRecordsAndFlagsOnlyWhenTheyMatch) {
    // Two records of six bytes, four for the address and two for the port in network order, then a
    // stray byte. 0x1ae1 is 6881 and 0x0050 is 80.
    const uint8_t compact[13] = {127, 0, 0, 2, 0x1a, 0xe1, 10, 0, 0, 1, 0x00, 0x50, 99};
    const uint8_t flags[2] = {QL_PEX_F_SEED, QL_PEX_F_ENCRYPTION};

    std::vector<ql_pex> pex = ql_peerMgrParseCompact(compact, sizeof compact, flags, 2);
    ASSERT_EQ(pex.size(), 2u);
    EXPECT_EQ(pex[0].addr.s_addr, address("127.0.0.2").s_addr);
    EXPECT_EQ(pex[0].port, htons(6881));
    EXPECT_EQ(pex[0].flags, QL_PEX_F_SEED);
    EXPECT_EQ(pex[1].addr.s_addr, address("10.0.0.1").s_addr);
    EXPECT_EQ(pex[1].port, htons(80));
    EXPECT_EQ(pex[1].flags, QL_PEX_F_ENCRYPTION);

    // One flag byte for two records cannot be matched up, so even the first record gets no flags.
    for (const ql_pex& p : ql_peerMgrParseCompact(compact, sizeof compact, flags, 1))
        EXPECT_EQ(p.flags, 0);
    EXPECT_TRUE(ql_peerMgrParseCompact(compact, 5, nullptr, 0).empty());
}

TEST(PeerMgr, CompareOrdersByAddressBytesThenPort) {
    // On a little-endian host these addresses read as integers are 0x0200000a and 0x0101000a, the
    // wrong way round, so the comparison has to go byte by byte. The higher port on the smaller
    // address shows that the port counts only between equal addresses.
    ql_pex a{address("10.0.0.2"), htons(9000), 0, 0};
    ql_pex b{address("10.0.1.1"), htons(80), 0, 0};
    ql_pex c{address("10.0.1.1"), htons(81), 0, 0};
    EXPECT_LT(ql_peerMgrCompare(&a, &b), 0);
    EXPECT_LT(ql_peerMgrCompare(&b, &c), 0);
    EXPECT_GT(ql_peerMgrCompare(&c, &a), 0);
    EXPECT_EQ(ql_peerMgrCompare(&b, &b), 0);
}

TEST(PeerMgr, AllowedFastSetMatchesTheFastExtensionsExample) {
    // The published example: 1313 pieces, 80.4.4.200, an info hash of 0xaa bytes. Its first
    // nine pieces are listed there; the set holds ten.
    uint8_t hash[20];
    std::fill(std::begin(hash), std::end(hash), 0xaa);
    const in_addr addr = address("80.4.4.200");
    // The returned bitfield belongs to the caller, which has to free it.
    ql_bitfield* set = ql_peerMgrAllowedFastSet(1313, hash, &addr);
    EXPECT_EQ(ql_bitfieldCount(set), 10u);
    for (size_t piece : {1059, 431, 808, 1217, 287, 376, 1188, 353, 508})
        EXPECT_TRUE(ql_bitfieldHas(set, piece)) << piece;
    ql_bitfieldFree(set);

    // The last byte of the address does not matter.
    const in_addr neighbour = address("80.4.4.1");
    ql_bitfield* same = ql_peerMgrAllowedFastSet(1313, hash, &neighbour);
    ql_bitfield* again = ql_peerMgrAllowedFastSet(1313, hash, &addr);
    EXPECT_EQ(memcmp(same->bits, again->bits, same->byteCount), 0);
    ql_bitfieldFree(same);
    ql_bitfieldFree(again);

    // Fewer pieces than the usual ten: the set holds all seven, and the search must stop there
    // instead of looking for three more.
    ql_bitfield* small = ql_peerMgrAllowedFastSet(7, hash, &addr);
    EXPECT_EQ(ql_bitfieldCount(small), 7u);
    ql_bitfieldFree(small);
}

// Connected at 1000, judged at 1000 + `after`.
struct IdleCase {
    const char* what;
    int64_t lastPieceData;  // 0 = never
    bool peerIsInterested;
    int peerCount;
    bool candidatesWait;
    int after;
    bool isIdleTooLong;
};

TEST(PeerMgr, IdleRuleCountsAPeerThatNeverMovedDataFromItsConnection) {
    const int limit = 50;
    const IdleCase cases[] = {
        {"never moved data, few peers, past 3 minutes", 0, true, 1, false, 200, true},
        {"never moved data, few peers, within 3 minutes", 0, true, 1, false, 179, false},
        {"never moved data, full, past 10 minutes", 0, true, limit, false, 601, true},
        {"moved data lately, full", 1500, true, limit, true, 700, false},
        {"moved data 10 minutes ago, full", 1100, true, limit, false, 701, true},
        // Slots full and addresses waiting: a peer that gave nothing and wants nothing goes soon.
        {"useless, full, others wait", 0, false, limit, true, QL_USELESS_PEER_SECS + 1, true},
        {"useless, full, others wait, just connected", 0, false, limit, true, QL_USELESS_PEER_SECS - 1,
         false},
        {"useless, full, nobody waits", 0, false, limit, false, QL_USELESS_PEER_SECS + 1, false},
        {"useless, others wait, not full", 0, false, limit - 10, true, QL_USELESS_PEER_SECS + 1, false},
        {"interested in ours, full, others wait", 0, true, limit, true, QL_USELESS_PEER_SECS + 1, false},
    };
    for (const IdleCase& c : cases) {
        ql_peerIdleFacts facts{};
        facts.lastPieceData = c.lastPieceData;
        facts.connectedAt = 1000;
        facts.peerIsInterested = c.peerIsInterested;
        facts.peerCount = c.peerCount;
        facts.peerLimit = limit;
        facts.isFull = c.peerCount >= limit;
        facts.candidatesWait = c.candidatesWait;
        EXPECT_EQ(ql_peerMgrIsIdleTooLong(&facts, 1000 + c.after), c.isIdleTooLong) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// A torrent in a session, without connections.

constexpr uint32_t PIECE_SIZE = 32768;
// Two blocks make a piece, so piece p begins at block 2 * p.
constexpr uint32_t BLOCK = 16384;
// Twelve blocks in all and 181224 bytes: five whole pieces of 32768, then 16384 + 1000.
constexpr uint32_t PIECES = 6;
// The last piece holds one whole block and a short one.
constexpr uint64_t TOTAL_SIZE = uint64_t(PIECES - 1) * PIECE_SIZE + BLOCK + 1000;

// Peers here are bare structs without a connection. refill() calls the manager's distribution of
// blocks directly, and offerFunc answers in place of the peers' message code. What was asked is
// kept in offers, and what was accepted in placed.
class PeerMgrTorrentTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        tor = addTorrent(makeMetainfo("swarm.bin", PIECE_SIZE, {{"", TOTAL_SIZE}}, testData(TOTAL_SIZE, 3)),
                         true);
        ASSERT_NE(tor, nullptr);
        ASSERT_EQ(tor->info.pieces.size(), PIECES);
    }
    void TearDown() override {
        // The fixture allocated the peers and their bitfields, and the manager is only lent them
        // for a refill.
        for (ql_peer* peer : peers) {
            ql_bitfieldFree(peer->have);
            delete peer;
        }
        SessionTest::TearDown();
    }

    // A peer that has `pieces` and may send to us.
    ql_peer* addPeer(std::initializer_list<uint32_t> pieces) {
        auto* peer = new ql_peer{};
        peer->have = ql_bitfieldNew(PIECES);
        for (uint32_t piece : pieces)
            ql_bitfieldAdd(peer->have, piece);
        peer->clientIsInterested = true;
        peer->peerIsInterested = true;
        peers.push_back(peer);
        return peer;
    }

    struct Offer {
        ql_peer* peer;
        uint32_t piece, offset, length;
    };

    // A refill in which each peer takes at most `room[peer]` blocks (then answers full) of the
    // pieces it has.
    int refill(std::map<ql_peer*, int> room) {
        // Only offers starts afresh. placed and pending carry over, and pending goes into the
        // refill as the number of requests already open for each piece.
        offers.clear();
        room_ = std::move(room);
        // The session's event thread works with the same torrent.
        ql_lockGuard guard(session->lock);
        return ql_peerMgrRefillBlocks(tor, peers, peers, {}, pending, offerFunc, this);
    }

    static int offerFunc(ql_peer* peer, uint32_t piece, uint32_t offset, uint32_t length, void* user) {
        auto* self = static_cast<PeerMgrTorrentTest*>(user);
        // Recorded before the answer is known, so refused offers are in the list too.
        self->offers.push_back({peer, piece, offset, length});
        // Tested before the room, so a piece the peer lacks does not use up any of it. A peer that
        // is not named in the map gets 0 from operator[] and counts as full.
        if (!ql_bitfieldHas(peer->have, piece)) return QL_REQUEST_MISSING;
        if (self->room_[peer] <= 0) return QL_REQUEST_FULL;
        --self->room_[peer];
        self->placed.push_back({peer, piece, offset, length});
        return QL_REQUEST_OK;
    }

    ql_torrent* tor = nullptr;
    std::vector<ql_peer*> peers;
    // Indexed by piece. It may start out empty: a refill that hands out blocks brings it to the
    // needed size.
    std::vector<int32_t> pending;
    std::vector<Offer> offers;
    std::vector<Offer> placed;
    std::map<ql_peer*, int> room_;
};

TEST_F(PeerMgrTorrentTest, TrackerListingAnAddressTwiceGivesOneAtomWithTheFirstPort) {
    ql_pex first{address("127.0.0.2"), htons(6881), 0, 0};
    ql_pex second{address("127.0.0.2"), htons(6882), QL_PEX_F_SEED, 0};
    ql_peerMgrAddPex(session->peerMgr, tor->info.hash, QL_PEER_FROM_TRACKER, &first);
    ql_peerMgrAddPex(session->peerMgr, tor->info.hash, QL_PEER_FROM_TRACKER, &second);
    EXPECT_EQ(ql_peerMgrTorrentStats(session->peerMgr, tor->info.hash).peersKnown, 1);
    // The flags stay those first learned.
    ql_lockGuard guard(session->lock);
    EXPECT_FALSE(ql_peerMgrPeerIsSeed(session->peerMgr, tor->info.hash, &second.addr));

    ql_pex seed{address("127.0.0.3"), htons(6881), QL_PEX_F_SEED, 0};
    ql_peerMgrAddPex(session->peerMgr, tor->info.hash, QL_PEER_FROM_PEX, &seed);
    EXPECT_EQ(ql_peerMgrTorrentStats(session->peerMgr, tor->info.hash).peersKnown, 2);
    EXPECT_TRUE(ql_peerMgrPeerIsSeed(session->peerMgr, tor->info.hash, &seed.addr));
    EXPECT_TRUE(ql_peerMgrGetPeers(session->peerMgr, tor->info.hash).empty());
}

TEST_F(PeerMgrTorrentTest, RefillHandsOutNothingWhenEveryPieceIsUnwanted) {
    addPeer({0, 1, 2, 3, 4, 5});
    {
        ql_lockGuard guard(session->lock);
        for (ql_piece& piece : tor->info.pieces)
            piece.dnd = true;
    }
    EXPECT_EQ(refill({{peers[0], 100}}), 0);
    EXPECT_TRUE(offers.empty());
    // With nothing wanted, the refill does not even give the counters their size.
    EXPECT_TRUE(pending.empty());
}

TEST_F(PeerMgrTorrentTest, RefillOffersEveryMissingBlockWithTheLastOneShort) {
    addPeer({0, 1, 2, 3, 4, 5});
    // The return value is the number of blocks accepted, here 6 pieces of 2 blocks.
    EXPECT_EQ(refill({{peers[0], 100}}), int(2 * PIECES));
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> blocks;
    for (const Offer& o : placed)
        blocks.insert({o.piece, o.offset, o.length});
    // A set drops duplicates, so twelve entries for twelve accepted blocks mean that no block was
    // handed out twice.
    EXPECT_EQ(blocks.size(), 2 * PIECES);
    EXPECT_TRUE(blocks.count({PIECES - 1, 0, BLOCK}));
    EXPECT_TRUE(blocks.count({PIECES - 1, BLOCK, 1000}));
    for (uint32_t piece = 0; piece < PIECES; ++piece)
        EXPECT_EQ(pending.at(piece), 2);

    // Blocks of one piece go out in order.
    for (size_t i = 1; i < placed.size(); ++i) {
        // Only neighbours in the list are compared, since blocks of different pieces may follow
        // each other in any order.
        if (placed[i].piece == placed[i - 1].piece) {
            EXPECT_GT(placed[i].offset, placed[i - 1].offset);
        }
    }
}

TEST_F(PeerMgrTorrentTest, AFullPeerIsAskedNothingMoreInThatRefill) {
    ql_peer* small = addPeer({0, 1, 2, 3, 4, 5});
    ql_peer* large = addPeer({0, 1, 2, 3, 4, 5});
    // All twelve blocks still find a taker: the large peer gets the eleven that the small one has
    // no room for.
    EXPECT_EQ(refill({{small, 1}, {large, 100}}), int(2 * PIECES));
    const auto askedSmall =
        std::count_if(offers.begin(), offers.end(), [&](const Offer& o) { return o.peer == small; });
    // Its one block, then the offer it answered full.
    EXPECT_LE(askedSmall, 2);
    EXPECT_EQ(std::count_if(placed.begin(), placed.end(), [&](const Offer& o) { return o.peer == small; }),
              1);
}

TEST_F(PeerMgrTorrentTest, RefillOrdersByPriorityThenPendingThenCompletionThenRarity) {
    {
        ql_lockGuard guard(session->lock);
        // (A file's first and last pieces start out high.)
        for (ql_piece& piece : tor->info.pieces)
            piece.priority = QL_PRI_NORMAL;
        tor->info.pieces[5].priority = QL_PRI_HIGH;
        // Piece 4 is half held: nearest completion among the normal ones.
        ql_completionBlockAdd(tor->completion, uint64_t(4) * 2);
    }
    // Piece 3 is the rarest; piece 5 the most common but of high priority.
    addPeer({0, 1, 2, 4, 5});
    addPeer({0, 1, 2, 4, 5});
    addPeer({0, 1, 2, 3, 4, 5});
    // Filled in beforehand, so the refill must take these counts as they are and not clear them.
    pending.assign(PIECES, 0);
    pending[0] = 3;  // already requested elsewhere: goes last
    // The first two peers are full after one block each, and the third has room for everything
    // that remains.
    refill({{peers[0], 1}, {peers[1], 1}, {peers[2], 100}});

    std::vector<uint32_t> order;
    // Blocks of one piece that follow each other are folded into a single entry, which leaves the
    // order of the pieces.
    for (const Offer& o : placed)
        if (order.empty() || order.back() != o.piece) order.push_back(o.piece);
    // Piece 5 leads by priority, 4 by completion, 3 by rarity. Pieces 1 and 2 are equal in all of
    // these, so their places are not checked. Piece 0 is last because of its three open requests.
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], 5u);
    EXPECT_EQ(order[1], 4u);
    EXPECT_EQ(order[2], 3u);
    EXPECT_EQ(order.back(), 0u);
}

TEST_F(PeerMgrTorrentTest, ResumeFilePeersBecomeKnownAddresses) {
    const std::string resumeFile = ql_torrentResumeFileName(tor);
    const std::string metainfo =
        makeMetainfo("swarm.bin", PIECE_SIZE, {{"", TOTAL_SIZE}}, testData(TOTAL_SIZE, 3));
    runOnEventThread(session, [&] { ql_torrentClose(tor); });
    ql_saverFlush(session->saver);  // the close's save must not replace the file written below

    // Two whole records and a stray byte.
    ql_pex records[2] = {{address("127.0.0.2"), htons(6881), 0, 0},
                         {address("127.0.0.3"), htons(6882), 0, 0}};
    std::string peers(reinterpret_cast<const char*>(records), sizeof records);
    peers += 'x';
    ql_benc top;
    ql_bencInitDict(&top, 2);
    ql_bencDictAddInt(&top, "paused", 1);
    ql_bencInitStr(ql_bencDictAdd(&top, "peers"), peers.data(), int(peers.size()));
    ASSERT_EQ(ql_bencSaveFile(resumeFile.c_str(), &top), 0);
    ql_bencFree(&top);

    tor = addTorrent(metainfo, true);
    ASSERT_NE(tor, nullptr);
    EXPECT_EQ(ql_peerMgrTorrentStats(session->peerMgr, tor->info.hash).peersKnown, 2);
}

// A flood of peer-exchange addresses, none of them tried yet: the list stops at its cap.
TEST_F(PeerMgrTorrentTest, KnownAddressesStopAtTheCap) {
    for (uint32_t i = 0; i < 50000; ++i) {
        const ql_pex pex{in_addr{htonl(0x7F020000u + i)}, htons(6881), 0, 0};
        ql_peerMgrAddPex(session->peerMgr, tor->info.hash, QL_PEER_FROM_PEX, &pex);
    }
    EXPECT_EQ(ql_peerMgrTorrentStats(session->peerMgr, tor->info.hash).peersKnown, QL_MAX_KNOWN_ADDRESSES);
}

// Our own want of sockets says nothing about an address: once sockets are free again, the
// address is dialled.
TEST_F(PeerMgrTorrentTest, AnAddressDialledWithoutAFreeSocketIsDialledOnceOneIsFree) {
    TestListener listener;
    const in_addr addr = listener.addr();
    const ql_pex pex{addr, listener.port(), QL_PEX_F_SEED, 0};
    ql_peerMgrAddPex(session->peerMgr, tor->info.hash, QL_PEER_FROM_TRACKER, &pex);
    ql_fdSetPeerLimit(session->fdCache, 0);
    // Starting dials at once, and fails for want of a socket.
    runOnEventThread(session, [&] { ql_peerMgrStartTorrent(session->peerMgr, tor->info.hash); });
    ql_fdSetPeerLimit(session->fdCache, 200);
    const int accepted = listener.accept(std::chrono::seconds(15));
    EXPECT_GE(accepted, 0) << "the address was never dialled again";
    if (accepted >= 0) close(accepted);
}

// The connections of this machine from or to port `port` (host order), from /proc/net/tcp:
// every state but listening, so that one already closed still counts while it waits out its
// time.
int connectionsWith(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        unsigned localPort = 0;
        unsigned remotePort = 0;
        unsigned state = 0;
        if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %2x", &localPort, &remotePort, &state) == 3 &&
            (int(localPort) == port || int(remotePort) == port) && state != 0x0A)
            ++count;
    }
    return count;
}

// A tracker lists us among the peers: our own listening address is never dialled, while the
// other peer it lists is.
TEST_F(PeerMgrTorrentTest, OurOwnListeningAddressIsNotDialled) {
    int ourPort = 0;
    {
        TestListener reserved;  // a free port for the session, let go before it listens there
        ourPort = ntohs(reserved.port());
    }
    TestListener other(address("127.0.0.2"));
    ASSERT_GT(other.port(), 0);
    ql_sessionSetPeerPort(session, ourPort);
    int err = 0;
    ASSERT_TRUE(waitFor([&] { return !ql_netCanListenTCP(ourPort, &err); })) << "the session never listened";

    const ql_pex self{address("127.0.0.1"), htons(uint16_t(ourPort)), QL_PEX_F_SEED, 0};
    const ql_pex peer{other.addr(), other.port(), QL_PEX_F_SEED, 0};
    ql_peerMgrAddPex(session->peerMgr, tor->info.hash, QL_PEER_FROM_TRACKER, &self);
    ql_peerMgrAddPex(session->peerMgr, tor->info.hash, QL_PEER_FROM_TRACKER, &peer);
    runOnEventThread(session, [&] { ql_peerMgrStartTorrent(session->peerMgr, tor->info.hash); });
    const int accepted = other.accept();
    ASSERT_GE(accepted, 0) << "the other peer was never dialled";
    close(accepted);
    // Both addresses are dialled in the same pass when both are candidates.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(connectionsWith(ourPort), 0);
}

// ---------------------------------------------------------------------------------------------
// A whole download from libtorrent seeders, each on its own loopback address: the manager keys
// peers by address, so seeders sharing 127.0.0.1 would count as one.

// The other peers: tests/system/lt_seed.py, its readiness line "ready TORRENT DIGEST PORT...".
class Seeders {
  public:
    Seeders(const std::string& folder, uint64_t size, const std::vector<std::string>& addresses,
            const std::vector<std::string>& options = {})
        : child(pythonHelper("system/lt_seed.py", arguments(folder, size, addresses, options))) {
        // Making the payload and starting the sessions takes a few seconds at most.
        const auto fields = child.waitReady(std::chrono::seconds(60));
        if (!fields || fields->size() < 2) return;
        torrent = (*fields)[0];
        digest = (*fields)[1];
        for (auto port = fields->begin() + 2; port != fields->end(); ++port)
            ports.push_back(uint16_t(std::stoi(*port)));
    }

    std::string torrent;
    std::string digest;  // SHA-1 of the payload, hex
    std::vector<uint16_t> ports;
    ChildProcess child;

  private:
    static std::vector<std::string> arguments(const std::string& folder, uint64_t size,
                                              const std::vector<std::string>& addresses,
                                              const std::vector<std::string>& options) {
        std::vector<std::string> args = {folder, std::to_string(size)};
        args.insert(args.end(), addresses.begin(), addresses.end());
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }
};

// Gives an empty string when the file cannot be opened, so a missing file shows up in the caller's
// comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fileSha1(const std::string& path) {
    return quenlit_test::sha1Hex(readFile(path));
}

// The using declarations make these members public, so that addCompleteTorrent(), a plain
// function, can reach them.
class PeerMgrDownloadTest : public SessionTest {
  public:
    using SessionTest::addTorrent;
    using SessionTest::downloadDir;
};

TEST_F(PeerMgrDownloadTest, DownloadsFromLibtorrentSeeders) {
    const std::vector<std::string> addresses = {"127.0.0.2", "127.0.0.3"};
    Seeders seeders(dir.str() + "/seeders", 8 * 1024 * 1024, addresses);
    ASSERT_EQ(seeders.ports.size(), addresses.size()) << "the seeders did not start";

    // A trickle until both seeders are seen connected, however long the second takes to be
    // dialled on a loaded machine: at full speed the 8 MiB arrive within milliseconds, and
    // even at 4 MiB/s the download can end before the second connection is made.
    ql_sessionSetSpeedLimit(session, QL_DOWN, 1);
    ql_sessionSetSpeedLimitEnabled(session, QL_DOWN, true);
    const std::string metainfo = readFile(seeders.torrent);
    ql_torrent* tor = addTorrent(metainfo, false);
    ASSERT_NE(tor, nullptr);
    for (size_t i = 0; i < addresses.size(); ++i) {
        const ql_pex pex{address(addresses[i].c_str()), htons(seeders.ports[i]), QL_PEX_F_SEED, 0};
        ql_peerMgrAddPex(session->peerMgr, tor->info.hash, QL_PEER_FROM_TRACKER, &pex);
    }

    float done = 0;
    int connected = 0;
    std::string savedWhileConnected;
    for (int i = 0; i < 600 && done < 1.0f; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const ql_stat* st = ql_torrentStat(tor);
        done = st->percentDone;
        connected = std::max(connected, int(st->peersConnected));
        if (!savedWhileConnected.empty()) continue;
        {
            ql_lockGuard guard(session->lock);
            if (ql_peerMgrTorrentStats(session->peerMgr, tor->info.hash).peersConnected !=
                int(addresses.size()))
                continue;
            ql_torrentSaveResume(tor);
            ql_saverFlush(session->saver);
            savedWhileConnected = readFile(ql_torrentResumeFileName(tor));
        }
        ql_sessionSetSpeedLimit(session, QL_DOWN, 4096);
    }
    ASSERT_EQ(done, 1.0f) << "connected to at most " << connected << " peers";
    EXPECT_EQ(connected, int(addresses.size()));
    EXPECT_EQ(fileSha1(downloadDir() + "/payload.bin"), seeders.digest);
    EXPECT_EQ(ql_torrentStat(tor)->corruptEver, 0u);

    // The resume file kept the connected peers, sorted by address.
    ql_benc dict;
    ASSERT_EQ(ql_bencLoad(savedWhileConnected.data(), savedWhileConnected.size(), &dict, nullptr), 0);
    const uint8_t* records = nullptr;
    size_t len = 0;
    ASSERT_TRUE(ql_bencDictFindRaw(&dict, "peers", &records, &len));
    ASSERT_EQ(len, addresses.size() * sizeof(ql_pex));
    for (size_t i = 0; i < addresses.size(); ++i) {
        ql_pex pex;
        memcpy(&pex, records + i * sizeof pex, sizeof pex);
        EXPECT_EQ(pex.addr.s_addr, address(addresses[i].c_str()).s_addr);
        EXPECT_EQ(pex.port, htons(seeders.ports[i]));
    }
    ql_bencFree(&dict);
}

TEST_F(PeerMgrDownloadTest, DownloadsFromAWebSeedAlone) {
    // One block at a time, a refill apart: a quarter of a MiB is 16 blocks.
    Seeders seeders(dir.str() + "/seeders", 256 * 1024, {}, {"--web-seed"});
    // No addresses were passed, so no ports can be expected, and the digest is what tells whether
    // the script started.
    ASSERT_FALSE(seeders.digest.empty()) << "nginx did not start";
    const std::string metainfo = readFile(seeders.torrent);
    ql_torrent* tor = addTorrent(metainfo, false);
    ASSERT_NE(tor, nullptr);
    // No peer is added to the torrent, which leaves the web seed as its source of data.
    float done = 0;
    for (int i = 0; i < 600 && done < 1.0f; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = ql_torrentStat(tor)->percentDone;
    }
    ASSERT_EQ(done, 1.0f);
    EXPECT_EQ(fileSha1(downloadDir() + "/payload.bin"), seeders.digest);
}

// A torrent whose data is already on disk, once its check has found every piece.
ql_torrent* addCompleteTorrent(PeerMgrDownloadTest& test, const std::string& torrentFile,
                               const std::string& data) {
    // Copied into place before the torrent is added, so that its check finds the data there.
    std::filesystem::copy_file(data, test.downloadDir() + "/payload.bin");
    const std::string metainfo = readFile(torrentFile);
    ql_torrent* tor = test.addTorrent(metainfo, false);
    // Waits 10 seconds at most and then returns the torrent whatever its state, so callers have to
    // test percentDone themselves. A torrent that could not be added comes back as null.
    for (int i = 0; tor != nullptr && i < 100 && ql_torrentStat(tor)->percentDone < 1.0f; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return tor;
}

TEST_F(PeerMgrDownloadTest, SeedsToALibtorrentDownloader) {
    const std::string folder = dir.str() + "/leecher";
    // Slow enough that the peer is still connected when we look: at full speed the download
    // is over, and two seeds part, within milliseconds.
    ql_sessionSetSpeedLimit(session, QL_UP, 256);
    ql_sessionSetSpeedLimitEnabled(session, QL_UP, true);
    Seeders leecher(folder, 1024 * 1024, {"127.0.0.4"}, {"--leech"});
    ASSERT_EQ(leecher.ports.size(), 1u) << "the downloader did not start";
    ql_torrent* tor = addCompleteTorrent(*this, leecher.torrent, folder + "/data/payload.bin");
    ASSERT_NE(tor, nullptr);
    ASSERT_EQ(ql_torrentStat(tor)->percentDone, 1.0f) << "our copy did not pass its check";

    // Enciphered, so that every byte we send must leave in the order it was enciphered.
    ql_sessionSetEncryption(session, QL_ENCRYPTION_REQUIRED);
    const ql_pex pex{address("127.0.0.4"), htons(leecher.ports[0]), 0, 0};
    ql_peerMgrAddPex(session->peerMgr, tor->info.hash, QL_PEER_FROM_TRACKER, &pex);
    // Reaching it takes an enciphered handshake, slow on a loaded machine.
    std::vector<ql_peerStat> stats;
    for (int i = 0; i < 400 && stats.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stats = ql_peerMgrPeerStats(session->peerMgr, tor->info.hash);
    }
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_TRUE(stats[0].isEncrypted);
    EXPECT_FALSE(stats[0].isIncoming);
    EXPECT_EQ(leecher.child.readLine(std::chrono::seconds(70)), "finished");
    EXPECT_EQ(fileSha1(folder + "/download/payload.bin"), leecher.digest);
    EXPECT_GE(ql_torrentStat(tor)->uploadedEver, 1024u * 1024);
}

TEST_F(PeerMgrDownloadTest, SeedsToADownloaderThatConnectsToUs) {
    const int port = quenlit_test::freePort();
    ASSERT_GT(port, 0);
    ql_sessionSetPeerPort(session, port);
    // Slow enough that the peer is still connected when we look: at full speed the download
    // is over, and two seeds part, within milliseconds.
    ql_sessionSetSpeedLimit(session, QL_UP, 256);
    ql_sessionSetSpeedLimitEnabled(session, QL_UP, true);

    const std::string folder = dir.str() + "/leecher";
    Seeders leecher(folder, 1024 * 1024, {"127.0.0.5"}, {"--leech", "--connect", std::to_string(port)});
    ASSERT_EQ(leecher.ports.size(), 1u) << "the downloader did not start";
    ql_torrent* tor = addCompleteTorrent(*this, leecher.torrent, folder + "/data/payload.bin");
    ASSERT_NE(tor, nullptr);
    ASSERT_EQ(ql_torrentStat(tor)->percentDone, 1.0f) << "our copy did not pass its check";

    // The listening socket opens at the port's next pulse.
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr = address("127.0.0.1");
        listening = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(s);
    }
    ASSERT_TRUE(listening);
    ASSERT_TRUE(leecher.child.writeLine("connect"));

    // It becomes a peer, and a known address, learned from the connection itself.
    std::vector<ql_peerStat> stats;
    for (int i = 0; i < 100 && stats.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stats = ql_peerMgrPeerStats(session->peerMgr, tor->info.hash);
    }
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_STREQ(stats[0].addr, "127.0.0.5");
    EXPECT_TRUE(stats[0].isIncoming);
    EXPECT_EQ(stats[0].from, QL_PEER_FROM_INCOMING);
    EXPECT_NE(strchr(stats[0].flagStr, 'I'), nullptr);
    EXPECT_EQ(ql_peerMgrTorrentStats(session->peerMgr, tor->info.hash).peersFrom[QL_PEER_FROM_INCOMING], 1);

    EXPECT_EQ(leecher.child.readLine(std::chrono::seconds(70)), "finished");
    EXPECT_EQ(fileSha1(folder + "/download/payload.bin"), leecher.digest);
}

}  // namespace
