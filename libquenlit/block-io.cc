#include "libquenlit/block-io.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <climits>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libquenlit/crypto.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/platform.h"
#include "libquenlit/session.h"
#include "libquenlit/stats.h"
#include "libquenlit/thread-checks.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"

namespace {

// The last failed transfer of this thread: what it says, and the errno value it failed with.
thread_local std::string lastError;
thread_local int lastErrno = 0;

int failed(int mode, const std::string& path, int err) {
    lastErrno = err;
    lastError =
        ql_strdupPrintf(mode == QL_BLOCK_WRITE ? "Couldn't write \"%s\": %s" : "Couldn't read \"%s\": %s",
                        path.c_str(), ql_strerror(err));
    return err;
}

// Moves all `length` bytes of the buffers or fails; preadv and pwritev may move fewer bytes
// than asked. The buffers' descriptions are used up on the way.
int transferAt(int fd, int mode, iovec* iov, int count, uint64_t length, uint64_t offset) {
    while (length > 0) {
        const int batch = std::min(count, IOV_MAX);
        const ssize_t n = mode == QL_BLOCK_WRITE ? pwritev(fd, iov, batch, off_t(offset))
                                                 : preadv(fd, iov, batch, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != 0 ? errno : EIO;
        if (n == 0) return EIO;  // end of file before the range ended, or a full disk
        length -= uint64_t(n);
        offset += uint64_t(n);
        for (size_t moved = size_t(n); moved > 0;) {
            const size_t step = std::min(moved, iov->iov_len);
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + step;
            iov->iov_len -= step;
            moved -= step;
            if (iov->iov_len == 0) {
                ++iov;
                --count;
            }
        }
    }
    return 0;
}

int transferPiece(ql_torrent* tor, int mode, uint32_t piece, uint32_t offset, uint32_t length, uint8_t* buf) {
    std::vector<ql_blockSpan> spans;
    {
        ql_lockGuard guard(tor->session->lock);
        if (int err = ql_blockSpans(tor, piece, offset, length, &spans); err != 0) return err;
    }
    int created = 0;
    int err = 0;
    for (const ql_blockSpan& span : spans) {
        iovec vec{buf, span.length};
        err = ql_blockTransferSpan(tor->session->fdCache, mode, span, &vec, 1, &created);
        if (err != 0) break;
        buf += span.length;
    }
    if (created > 0) {
        ql_lockGuard guard(tor->session->lock);
        for (int i = 0; i < created; ++i)
            ql_statsFileCreated(tor->session);
    }
    return err;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The SHA-1 of the piece, read `size` bytes at a time through `buf`.
bool hashPiece(ql_torrent* tor, uint32_t piece, uint8_t* buf, uint32_t size, uint8_t* digest) {
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
    if (ctx == nullptr || size == 0 || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) return false;
    const uint32_t pieceSize = ql_torrentPieceSize(tor, piece);
    if (pieceSize == 0) return false;
    for (uint32_t offset = 0; offset < pieceSize;) {
        const uint32_t n = std::min(pieceSize - offset, size);
        if (ql_blockRead(tor, piece, offset, n, buf) != 0) return false;
        EVP_DigestUpdate(ctx.get(), buf, n);
        offset += n;
    }
    return EVP_DigestFinal_ex(ctx.get(), digest, nullptr) == 1;
}

}  // namespace

int ql_blockSpans(ql_torrent* tor, uint32_t piece, uint32_t offset, uint32_t length,
                  std::vector<ql_blockSpan>* spans) noexcept {
    QL_ASSERT_SESSION_LOCKED(tor->session);
    spans->clear();
    if (piece >= tor->info.pieces.size() || uint64_t(offset) + length > ql_torrentPieceSize(tor, piece))
        return EINVAL;
    if (length == 0) return 0;
    int file = 0;
    uint64_t fileOffset = 0;
    if (!ql_blockFindFile(tor, piece, offset, &file, &fileOffset)) return EINVAL;
    for (uint64_t remaining = length; remaining > 0; ++file, fileOffset = 0) {
        const ql_file& f = tor->info.files[file];
        const uint64_t n = std::min(remaining, f.length - fileOffset);
        // An empty file holds no bytes of the range: there is nothing to open.
        if (n > 0) spans->push_back(ql_blockSpan{tor->downloadDir, f.name, f.length, fileOffset, n, !f.dnd});
        remaining -= n;
    }
    return 0;
}

int ql_blockTransferSpan(ql_fdCache* cache, int mode, const ql_blockSpan& span, iovec* iov, int count,
                         int* created) noexcept {
    const std::string path = ql_buildPath({span.folder, span.name});
    // A read must not be served from the cached descriptor of a file removed since it was
    // opened; a write makes what is missing, so it needs no look first (one system call
    // fewer for every block received).
    struct stat sb;
    if (mode == QL_BLOCK_READ && stat(path.c_str(), &sb) != 0) return failed(mode, path, errno);

    bool made = false;
    const int fd = ql_fdFileCheckout(cache, span.folder.c_str(), span.name.c_str(), mode == QL_BLOCK_WRITE,
                                     span.isWanted, span.fileLength, &made);
    if (fd < 0) return failed(mode, path, errno);
    const int err = transferAt(fd, mode, iov, count, span.length, span.fileOffset);
    ql_fdFileCheckin(cache, fd);
    if (made) ++*created;
    return err != 0 ? failed(mode, path, err) : 0;
}

int ql_blockRead(ql_torrent* tor, uint32_t piece, uint32_t offset, uint32_t length, void* buf) noexcept {
    return transferPiece(tor, QL_BLOCK_READ, piece, offset, length, static_cast<uint8_t*>(buf));
}

int ql_blockWrite(ql_torrent* tor, uint32_t piece, uint32_t offset, uint32_t length,
                  const void* buf) noexcept {
    // The write path only reads from the buffer.
    return transferPiece(tor, QL_BLOCK_WRITE, piece, offset, length,
                         static_cast<uint8_t*>(const_cast<void*>(buf)));
}

const char* ql_blockLastError(int err) noexcept {
    return err != 0 && err == lastErrno ? lastError.c_str() : "";
}

bool ql_blockFindFile(const ql_torrent* tor, uint32_t piece, uint32_t offset, int* file,
                      uint64_t* fileOffset) noexcept {
    const uint64_t position = uint64_t(piece) * tor->info.pieceSize + offset;
    if (position >= tor->info.totalSize) return false;
    const auto& files = tor->info.files;
    // The last file starting at or before the position: empty files share their offset with
    // the file after them, so this one is never empty.
    const auto after = std::upper_bound(files.begin(), files.end(), position,
                                        [](uint64_t pos, const ql_file& f) { return pos < f.offset; });
    const auto match = after - 1;
    *file = int(match - files.begin());
    *fileOffset = position - match->offset;
    return true;
}

bool ql_blockHashPiece(ql_torrent* tor, uint32_t piece, uint8_t* digest) noexcept {
    uint8_t buf[QL_HASH_BUFFER_SIZE];
    return hashPiece(tor, piece, buf, sizeof buf, digest);
}

bool ql_blockTestPiece(ql_torrent* tor, uint32_t piece) noexcept {
    uint8_t buf[QL_HASH_BUFFER_SIZE];
    return ql_blockTestPieceWith(tor, piece, buf, sizeof buf);
}

bool ql_blockTestPieceWith(ql_torrent* tor, uint32_t piece, uint8_t* buffer, uint32_t size) noexcept {
    uint8_t digest[QL_SHA1_DIGEST_LEN];
    return hashPiece(tor, piece, buffer, size, digest) &&
           std::memcmp(digest, tor->info.pieces[piece].hash, QL_SHA1_DIGEST_LEN) == 0;
}
