// What the fuzz targets of network parsers share: one session per process with its event
// thread, run from a temporary folder and closed at exit, on which a target runs its work; and a
// local connection whose far end the target writes as the remote peer, chunk by chunk.
//
// Every IPv4 address is blocklisted in that session, so that no address a fuzz input names
// (in peer exchange, in a tracker's peer list) is ever kept, let alone connected to.
#pragma once

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <vector>

#include "libquenlit/bencode.h"
#include "libquenlit/blocklist.h"
#include "libquenlit/crypto.h"
#include "libquenlit/ctor.h"
#include "libquenlit/platform.h"
#include "libquenlit/session.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"
#include "tests/unit/support/event-thread.h"

namespace quenlit_fuzz {

// Any wait of a target longer than this is a hang: the target aborts, so that the fuzzer
// reports the input.
constexpr std::chrono::seconds kPatience{10};

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

// Runs func on the session's event thread and waits until it has run.
inline void runOnEventThread(ql_session* session, std::function<void()> func) {
    if (!quenlit_test::runOnEventThreadWithin(session, std::move(func), kPatience))
        fail("the event thread is gone or stuck");
}

namespace detail {

struct SessionHolder {
    std::filesystem::path folder;
    ql_session* session = nullptr;
    // Run on the event thread, with the session lock held, before the session closes.
    std::function<void()> beforeClose;
};

inline SessionHolder& holder() {
    static SessionHolder h;
    return h;
}

inline void closeSession() {
    SessionHolder& h = holder();
    if (h.beforeClose) {
        runOnEventThread(h.session, [&] {
            ql_lockGuard guard(h.session->lock);
            h.beforeClose();
        });
    }
    ql_sessionClose(h.session);
    std::error_code ignored;
    std::filesystem::remove_all(h.folder, ignored);
}

}  // namespace detail

// The process's session: made by the first call, in a new temporary folder whose download
// folder is "<folder>/Downloads"; closed and removed at exit. Not reentrant.
inline ql_session* fuzzSession() {
    detail::SessionHolder& h = detail::holder();
    if (h.session != nullptr) return h.session;
    char pattern[] = "/tmp/quenlit-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) fail("cannot make a temporary folder");
    h.folder = pattern;
    std::filesystem::create_directories(h.folder / "Downloads");

    ql_sessionSettings settings{};
    settings.configDir = (h.folder / "config").string();
    settings.tag = "fuzz";
    settings.downloadDir = (h.folder / "Downloads").string();
    settings.peerPort = -1;
    settings.isPexEnabled = true;
    settings.isBlocklistEnabled = true;
    settings.encryptionMode = QL_ENCRYPTION_PREFERRED;
    settings.globalPeerLimit = 64;
    // Errors only, queued: a line per input would drown the fuzzer's output.
    settings.messageLevel = QL_MSG_ERR;
    settings.isMessageQueuingEnabled = true;
    h.session = ql_sessionInit(settings);
    if (h.session == nullptr) fail("cannot start a session");

    const std::string everyone = (h.folder / "everyone.txt").string();
    std::ofstream(everyone) << "everyone:0.0.0.0-255.255.255.255\n";
    runOnEventThread(h.session, [&] {
        ql_lockGuard guard(h.session->lock);
        ql_blocklist* list = ql_blocklistNew((h.folder / "everyone.bin").c_str(), true);
        if (ql_blocklistSetContent(list, everyone.c_str()) != 1) fail("cannot make the blocklist");
        h.session->blocklists.push_back(list);
    });
    std::atexit(detail::closeSession);
    return h.session;
}

inline std::string fuzzDownloadDir() {
    fuzzSession();
    return (detail::holder().folder / "Downloads").string();
}

// Drops the messages queued so far; a target calls it at the end of each input, so that
// they do not pile up.
inline void dropMessages() {
    ql_getQueuedMessages();
}

// Adds a paused torrent named `name` to the session: one file whose content is `data`, cut
// in pieces of `pieceSize`, announced to each of `announce` (one tier each). Any thread but
// the event thread.
inline ql_torrent* addPausedTorrent(const std::string& name, uint32_t pieceSize, const std::string& data,
                                    const std::vector<std::string>& announce) {
    std::string pieces;
    for (size_t offset = 0; offset < data.size(); offset += pieceSize) {
        uint8_t digest[QL_SHA1_DIGEST_LEN];
        ql_sha1(digest, {{reinterpret_cast<const uint8_t*>(data.data()) + offset,
                          std::min<size_t>(pieceSize, data.size() - offset)}});
        pieces.append(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    ql_benc top;
    ql_bencInitDict(&top, 3);
    ql_bencDictAddStr(&top, "announce", announce.front().c_str());
    ql_benc* tiers = ql_bencDictAddList(&top, "announce-list", int(announce.size()));
    for (const std::string& url : announce)
        ql_bencListAddStr(ql_bencListAddList(tiers, 1), url.c_str());
    ql_benc* info = ql_bencDictAddDict(&top, "info", 4);
    ql_bencDictAddInt(info, "length", int64_t(data.size()));
    ql_bencDictAddStr(info, "name", name.c_str());
    ql_bencDictAddInt(info, "piece length", pieceSize);
    ql_bencInitStr(ql_bencDictAdd(info, "pieces"), pieces.data(), int(pieces.size()));
    const std::string metainfo = ql_bencSave(&top);
    ql_bencFree(&top);

    ql_ctor* ctor = ql_ctorNew(fuzzDownloadDir().c_str());
    ql_ctorSetSave(ctor, false);
    ql_ctorSetPaused(ctor, QL_FORCE, true);
    if (ql_ctorSetMetainfo(ctor, metainfo.data(), metainfo.size()) != 0) fail("bad metainfo");
    ql_torrent* tor = ql_torrentNew(fuzzSession(), ctor, nullptr);
    ql_ctorFree(ctor);
    if (tor == nullptr) fail("cannot add the torrent");
    return tor;
}

// Sets work that runs once at exit, on the event thread with the session lock held, just
// before the session closes.
inline void beforeSessionClose(std::function<void()> work) {
    detail::holder().beforeClose = std::move(work);
}

// A connected pair of local stream sockets: the library's end is handed to a peer
// connection, the target writes the remote's bytes into the other end.
class Wire {
  public:
    Wire() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
        library_ = fds[0];
        remote_ = fds[1];
    }
    ~Wire() { closeRemote(); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // The library's end; whoever it is given to closes it.
    int libraryEnd() const { return library_; }

    // Writes the bytes while the event thread is busy doing so: the library starts reading
    // them only once they are all there, and so reads them the same way every run (as far as
    // the socket buffer holds them).
    void send(ql_session* session, const uint8_t* bytes, size_t len) {
        while (len > 0) {
            ssize_t n = 0;
            int err = 0;
            runOnEventThread(session, [&] {
                n = ::send(remote_, bytes, len, MSG_NOSIGNAL | MSG_DONTWAIT);
                err = errno;
            });
            if (n < 0 && err != EAGAIN) return;  // the library has closed its end
            if (n > 0) {
                bytes += n;
                len -= size_t(n);
            }
        }
    }

    // Waits until the library has read everything sent so far, or `isOver()` (checked on the
    // event thread) says the library's end is gone. The library reads and parses in the same
    // event, so when its socket holds nothing, the parser has seen every byte: the chunks the
    // target sends are the reads the parser gets.
    void settle(ql_session* session, const std::function<bool()>& isOver) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            bool isSettled = false;
            runOnEventThread(session, [&] {
                int unread = 0;
                isSettled = isOver() || (ioctl(library_, FIONREAD, &unread) == 0 && unread == 0);
            });
            if (isSettled) return;
            if (std::chrono::steady_clock::now() > deadline) fail("the library stopped reading");
        }
    }

    // Ends what the remote sends: the library sees the end of the stream.
    void closeRemote() {
        if (remote_ >= 0) ::close(remote_);
        remote_ = -1;
    }

  private:
    int library_ = -1;
    int remote_ = -1;
};

// Reads the fuzz input front to back; past its end every read gives zeros or nothing.
class InputReader {
  public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() { return uint16_t(byte() << 8 | byte()); }
    // Up to `len` bytes, fewer at the end of the input.
    std::basic_string_view<uint8_t> bytes(size_t len) {
        const size_t n = std::min(len, size_ - std::min(pos_, size_));
        std::basic_string_view<uint8_t> out(data_ + pos_, n);
        pos_ += n;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace quenlit_fuzz
