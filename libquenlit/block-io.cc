#include "libquenlit/block-io.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <memory>
#include <string>

#include "libquenlit/crypto.h"
#include "libquenlit/fdlimit.h"
#include "libquenlit/platform.h"
#include "libquenlit/session.h"
#include "libquenlit/stats.h"
#include "libquenlit/torrent.h"
#include "libquenlit/utils.h"

namespace {

// What a transfer needs from the torrent, copied under the session lock because the
// download folder and the wanted flags may change on another thread meanwhile.
struct FileTarget {
    std::string folder;
    const char* name;
    uint64_t length;
    bool isWanted;
};

FileTarget targetOf(ql_torrent* tor, int index) {
    ql_lockGuard guard(tor->session->lock);
    const ql_file& file = tor->info.files[index];
    return FileTarget{tor->downloadDir, file.name.c_str(), file.length, !file.dnd};
}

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

// Moves all `length` bytes or fails; pread and pwrite may move fewer bytes than asked.
int transferAt(int fd, int mode, uint8_t* buf, uint64_t length, uint64_t offset) {
    while (length > 0) {
        const ssize_t n = mode == QL_BLOCK_WRITE ? pwrite(fd, buf, length, off_t(offset))
                                                 : pread(fd, buf, length, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != 0 ? errno : EIO;
        if (n == 0) return EIO;  // end of file before the range ended, or a full disk
        buf += n;
        length -= uint64_t(n);
        offset += uint64_t(n);
    }
    return 0;
}

// One contiguous range of one file.
int transferFile(ql_torrent* tor, int mode, int index, uint64_t fileOffset, uint8_t* buf, uint64_t length) {
    const FileTarget target = targetOf(tor, index);
    if (target.length == 0) return 0;

    const std::string path = ql_buildPath({target.folder, target.name});
    // A read must not be served from the cached descriptor of a file removed since it was
    // opened; a write makes what is missing, so it needs no look first (one system call
    // fewer for every block received).
    struct stat sb;
    if (mode == QL_BLOCK_READ && stat(path.c_str(), &sb) != 0) return failed(mode, path, errno);

    bool created = false;
    const int fd = ql_fdFileCheckout(tor->session->fdCache, target.folder.c_str(), target.name,
                                     mode == QL_BLOCK_WRITE, target.isWanted, target.length, &created);
    if (fd < 0) return failed(mode, path, errno);
    const int err = transferAt(fd, mode, buf, length, fileOffset);
    ql_fdFileCheckin(tor->session->fdCache, fd);
    if (err != 0) return failed(mode, path, err);

    if (created) {
        ql_lockGuard guard(tor->session->lock);
        ql_statsFileCreated(tor->session);
    }
    return 0;
}

int transferPiece(ql_torrent* tor, int mode, uint32_t piece, uint32_t offset, uint32_t length, uint8_t* buf) {
    if (piece >= tor->info.pieces.size() || uint64_t(offset) + length > ql_torrentPieceSize(tor, piece))
        return EINVAL;
    if (length == 0) return 0;

    int file = 0;
    uint64_t fileOffset = 0;
    if (!ql_blockFindFile(tor, piece, offset, &file, &fileOffset)) return EINVAL;
    uint64_t remaining = length;
    int err = 0;
    while (remaining > 0 && err == 0) {
        const uint64_t n = std::min(remaining, tor->info.files[file].length - fileOffset);
        err = transferFile(tor, mode, file, fileOffset, buf, n);
        buf += n;
        remaining -= n;
        ++file;
        fileOffset = 0;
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
