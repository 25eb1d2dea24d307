#include "libquenlit/session.h"

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libquenlit/fdlimit.h"
#include "libquenlit/port-forwarding.h"
#include "libquenlit/utils.h"
#include "support/fake-gateway.h"
#include "support/open-files.h"
#include "support/tempdir.h"
#include "support/torrent-maker.h"

namespace fs = std::filesystem;
using quenlit_test::openCount;
using quenlit_test::runOnEventThread;
using quenlit_test::SessionPtr;
using quenlit_test::TempDir;
using quenlit_test::TempDirTest;

namespace {

constexpr std::string_view PEER_ID_POOL = "0123456789abcdefghijklmnopqrstuvwxyz";

ql_sessionSettings settingsIn(const std::string& configDir) {
    ql_sessionSettings settings = quenlit_test::testSessionSettings(configDir);
    settings.isPexEnabled = true;
    settings.encryptionMode = QL_ENCRYPTION_PREFERRED;
    settings.uploadLimit = 100;
    settings.downloadLimit = 200;
    return settings;
}

void expectValidPeerId(const std::string& id) {
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(0, 8), "-QL140Z-");
    int sum = 0;
    for (char c : id.substr(8)) {
        size_t index = PEER_ID_POOL.find(c);
        ASSERT_NE(index, std::string_view::npos) << id;
        sum += int(index);
    }
    EXPECT_EQ(sum % 36, 0) << id;
}

}  // namespace

TEST(SessionPeerId, GeneratedIdsHavePrefixAndCheckCharacter) {
    for (int i = 0; i < 500; ++i)
        expectValidPeerId(ql_generatePeerId());
    EXPECT_NE(ql_generatePeerId(), ql_generatePeerId());
}

TEST(SessionPeerId, ProcessIdStaysTheSame) {
    std::string first = ql_getPeerId();
    expectValidPeerId(first);
    EXPECT_EQ(std::string(ql_getPeerId()), first);
    EXPECT_EQ(ql_getPeerId(), ql_getPeerId());
}

class Session : public TempDirTest {};

TEST_F(Session, CreatesItsFolders) {
    SessionPtr session(ql_sessionInit(settingsIn(dir.str())));
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(ql_sessionGetConfigDir(session.get()), dir.str());
    EXPECT_EQ(ql_getResumeDir(session.get()), dir.str() + "/Resume");
    EXPECT_EQ(ql_getTorrentDir(session.get()), dir.str() + "/Torrents");
    for (const char* folder : {"Resume", "Torrents", "blocklists"})
        EXPECT_TRUE(fs::is_directory(dir.path() / folder)) << folder;
}

TEST_F(Session, CloseWithNothingRunningEndsLongBeforeItsDeadline) {
    ql_session* session = ql_sessionInit(settingsIn(dir.str()));
    ASSERT_NE(session, nullptr);
    auto start = std::chrono::steady_clock::now();
    ql_sessionClose(session);
    // The deadline is 30 seconds; an idle session must not come anywhere near it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Session, SettingsReadBackWhatWasSet) {
    // Port forwarding is turned on below: routers played here, not looked for on the network.
    quenlit_test::FakeUpnpGateway upnp;
    quenlit_test::FakeNatpmpGateway natpmp;
    SessionPtr session(ql_sessionInit(settingsIn(dir.str())));
    ql_session* s = session.get();
    ql_sessionLock(s);
    ql_portForwardingSetMappers(s->shared, ql_upnpInitWithCalls(upnp.calls()),
                                ql_natpmpInitWithCalls(natpmp.calls()));
    ql_sessionUnlock(s);
    EXPECT_EQ(ql_sessionGetDownloadDir(s), dir.str() + "/Downloads");
    EXPECT_TRUE(ql_sessionIsPexEnabled(s));
    EXPECT_EQ(ql_sessionGetEncryption(s), QL_ENCRYPTION_PREFERRED);
    EXPECT_EQ(ql_sessionGetSpeedLimit(s, QL_UP), 100);
    EXPECT_EQ(ql_sessionGetSpeedLimit(s, QL_DOWN), 200);
    EXPECT_EQ(ql_sessionGetPeerLimit(s), 200);
    EXPECT_EQ(ql_sessionGetPeerPort(s), 0);

    ql_sessionSetDownloadDir(s, "/elsewhere");
    ql_sessionSetPexEnabled(s, false);
    ql_sessionSetEncryption(s, QL_ENCRYPTION_REQUIRED);
    ql_sessionSetPortForwardingEnabled(s, true);
    ql_sessionSetSpeedLimit(s, QL_UP, 7);
    ql_sessionSetSpeedLimitEnabled(s, QL_UP, true);
    ql_sessionSetSpeedLimit(s, QL_DOWN, 9);
    ql_sessionSetPeerLimit(s, 65000);
    EXPECT_EQ(ql_sessionGetDownloadDir(s), "/elsewhere");
    EXPECT_FALSE(ql_sessionIsPexEnabled(s));
    EXPECT_EQ(ql_sessionGetEncryption(s), QL_ENCRYPTION_REQUIRED);
    EXPECT_TRUE(ql_sessionIsPortForwardingEnabled(s));
    EXPECT_EQ(ql_sessionGetSpeedLimit(s, QL_UP), 7);
    EXPECT_TRUE(ql_sessionIsSpeedLimitEnabled(s, QL_UP));
    EXPECT_EQ(ql_sessionGetSpeedLimit(s, QL_DOWN), 9);
    EXPECT_FALSE(ql_sessionIsSpeedLimitEnabled(s, QL_DOWN));
    EXPECT_EQ(ql_sessionGetPeerLimit(s), 65000);
}

TEST_F(Session, TwoSessionsKeepTheirOwnLimitsAndFilesAndOneOutlivesTheOther) {
    TempDir otherDir;
    ql_sessionSettings settings = settingsIn(dir.str());
    settings.globalPeerLimit = 30;
    SessionPtr first(ql_sessionInit(settings));
    settings = settingsIn(otherDir.str());
    settings.globalPeerLimit = 40;
    SessionPtr second(ql_sessionInit(settings));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(ql_sessionGetPeerLimit(first.get()), 30);
    EXPECT_EQ(ql_sessionGetPeerLimit(second.get()), 40);
    ql_sessionSetPeerLimit(first.get(), 31);
    EXPECT_EQ(ql_sessionGetPeerLimit(second.get()), 40);

    // A file the first session holds open stays open while the second one closes its own.
    const std::string held = dir.write("held", "data");
    const int fd = ql_fdFileCheckout(first->fdCache, dir.str().c_str(), "held", false, false, 0, nullptr);
    ASSERT_GE(fd, 0);
    ql_fdFileCheckin(first->fdCache, fd);
    ql_fdFileClose(second->fdCache, held.c_str());
    EXPECT_EQ(openCount(held), 1);

    first.reset();
    EXPECT_EQ(openCount(held), 0) << "the closed session's files are closed with it";
    EXPECT_EQ(ql_sessionGetPeerLimit(second.get()), 40);
    ql_sessionSetPeerLimit(second.get(), 41);
    EXPECT_EQ(ql_sessionGetPeerLimit(second.get()), 41);
    otherDir.write("after", "data");
    const int after =
        ql_fdFileCheckout(second->fdCache, otherDir.str().c_str(), "after", false, false, 0, nullptr);
    EXPECT_GE(after, 0);
    ql_fdFileCheckin(second->fdCache, after);
    bool ran = false;
    runOnEventThread(second.get(), [&] { ran = ql_amInEventThread(second.get()); });
    EXPECT_TRUE(ran);
}

TEST_F(Session, PeerPortChangesOnTheEventThread) {
    SessionPtr session(ql_sessionInit(settingsIn(dir.str())));
    ql_sessionSetPeerPort(session.get(), 6881);
    runOnEventThread(session.get(), [] {});
    EXPECT_EQ(ql_sessionGetPeerPort(session.get()), 6881);
    EXPECT_TRUE(session->isPortSet);
}

TEST_F(Session, RunsPostedWorkOnItsEventThread) {
    SessionPtr session(ql_sessionInit(settingsIn(dir.str())));
    EXPECT_FALSE(ql_amInEventThread(session.get()));
    bool wasOnEventThread = false;
    runOnEventThread(session.get(), [&] { wasOnEventThread = ql_amInEventThread(session.get()); });
    EXPECT_TRUE(wasOnEventThread);
}

TEST_F(Session, SavedTorrentTableFindsReplacesAndMisses) {
    SessionPtr session(ql_sessionInit(settingsIn(dir.str())));
    ql_session* s = session.get();
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
    EXPECT_EQ(ql_sessionFindTorrentFile(s, a.c_str()), "");
    ql_sessionSetTorrentFile(s, c.c_str(), "/t/c.torrent");
    ql_sessionSetTorrentFile(s, a.c_str(), "/t/a.torrent");
    ql_sessionSetTorrentFile(s, b.c_str(), "/t/b.torrent");
    ql_sessionSetTorrentFile(s, a.c_str(), "/t/a2.torrent");
    EXPECT_EQ(ql_sessionFindTorrentFile(s, a.c_str()), "/t/a2.torrent");
    EXPECT_EQ(ql_sessionFindTorrentFile(s, b.c_str()), "/t/b.torrent");
    EXPECT_EQ(ql_sessionFindTorrentFile(s, c.c_str()), "/t/c.torrent");
    EXPECT_EQ(ql_sessionFindTorrentFile(s, std::string(40, 'd').c_str()), "");
    EXPECT_EQ(s->savedTorrents.size(), 3u);
}

TEST_F(Session, TextBlocklistIsImportedAndBlocksWhenEnabled) {
    dir.write("blocklists/level1.txt", "Some range:10.1.0.0-10.1.255.255\n");
    dir.write("blocklists/.hidden.txt", "Ignored:10.9.0.0-10.9.255.255\n");
    ql_sessionSettings settings = settingsIn(dir.str());
    settings.isBlocklistEnabled = true;
    SessionPtr session(ql_sessionInit(settings));
    EXPECT_TRUE(fs::exists(dir.path() / "blocklists" / "level1.bin"));
    EXPECT_TRUE(ql_sessionIsAddressBlocked(session.get(), inet_addr("10.1.2.3")));
    EXPECT_FALSE(ql_sessionIsAddressBlocked(session.get(), inet_addr("10.2.0.1")));
    EXPECT_FALSE(ql_sessionIsAddressBlocked(session.get(), inet_addr("10.9.0.1")));
}

TEST_F(Session, DisabledBlocklistsBlockNothing) {
    dir.write("blocklists/level1.txt", "Some range:10.1.0.0-10.1.255.255\n");
    SessionPtr session(ql_sessionInit(settingsIn(dir.str())));
    EXPECT_FALSE(ql_sessionIsBlocklistEnabled(session.get()));
    EXPECT_FALSE(ql_sessionIsAddressBlocked(session.get(), inet_addr("10.1.2.3")));
}
