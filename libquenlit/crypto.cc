#include "libquenlit/crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "libquenlit/utils.h"

namespace {

const char* const LOG_NAME = "crypto";

// The 768-bit prime of message stream encryption; the generator is 2.
const uint8_t DH_PRIME[QL_KEY_LEN] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x05, 0x63,
};
const unsigned long DH_GENERATOR = 2;
// Bits of the private value: far cheaper than a full-size exponent, and strong enough
// for an obfuscation layer over a 768-bit group.
const int DH_PRIVATE_BITS = 160;

// The Diffie-Hellman key pair that every connection of the process shares.
struct KeyPair {
    DH* dh;
    uint8_t publicKey[QL_KEY_LEN];
};

void logOpenSslError(const char* what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ql_err(LOG_NAME, "%s: %s", what, text);
    ERR_clear_error();
}

KeyPair* createKeyPair() {
    struct DhDeleter {
        void operator()(DH* dh) const { DH_free(dh); }
    };
    std::unique_ptr<DH, DhDeleter> dh(DH_new());
    BIGNUM* p = BN_bin2bn(DH_PRIME, sizeof DH_PRIME, nullptr);
    BIGNUM* g = BN_new();
    if (dh == nullptr || p == nullptr || g == nullptr || !BN_set_word(g, DH_GENERATOR) ||
        !DH_set0_pqg(dh.get(), p, nullptr, g)) {
        BN_free(p);
        BN_free(g);
        logOpenSslError("Couldn't set up the Diffie-Hellman parameters");
        return nullptr;
    }
    if (!DH_set_length(dh.get(), DH_PRIVATE_BITS) || !DH_generate_key(dh.get())) {
        logOpenSslError("Couldn't generate the Diffie-Hellman key");
        return nullptr;
    }
    const BIGNUM* pub = DH_get0_pub_key(dh.get());
    auto* keys = new KeyPair{};
    BN_bn2binpad(pub, keys->publicKey, QL_KEY_LEN);
    keys->dh = dh.release();
    return keys;
}

// Created on first use and deliberately never freed: it must outlive every connection,
// including those of threads still running while the process exits.
const KeyPair* processKeyPair() {
    static KeyPair* const keys = createKeyPair();
    return keys;
}

// One RC4 stream. The library's RC4 keeps its state in 32-bit words on most processors;
// byte-sized state with the next byte of the state loaded ahead of the swap runs about 1.4
// times as fast here (1.2 GB/s against 850 MB/s on one core), and every byte an encrypted
// connection carries goes through this loop.
struct Rc4 {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};

void rc4SetKey(Rc4* rc4, const uint8_t* key, size_t len) {
    for (int n = 0; n < 256; ++n)
        rc4->s[n] = uint8_t(n);
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        j = uint8_t(j + rc4->s[n] + key[size_t(n) % len]);
        std::swap(rc4->s[n], rc4->s[j]);
    }
    rc4->i = 0;
    rc4->j = 0;
}

// One step of the stream. `next` is s[i + 1], read before the previous step's swap so that
// its load need not wait for those stores; a swap changes it only when j lands on i + 1.
// (An unsigned `next` lets the compiler keep it in a full register: 10% faster.)
inline uint8_t rc4Step(uint8_t* s, uint8_t& i, uint8_t& j, unsigned& next) {
    i = uint8_t(i + 1);
    const uint8_t a = uint8_t(next);
    j = uint8_t(j + a);
    const uint8_t b = s[j];
    const uint8_t after = uint8_t(i + 1);
    next = s[after];
    s[j] = a;
    s[i] = b;
    if (after == j) next = a;
    return s[uint8_t(a + b)];
}

// Runs `len` bytes from `in` through the stream into `out` (which may be `in`), eight
// bytes of keystream to a word.
void rc4Apply(Rc4* rc4, size_t len, const uint8_t* in, uint8_t* out) {
    uint8_t* const s = rc4->s;
    uint8_t i = rc4->i;
    uint8_t j = rc4->j;
    unsigned next = s[uint8_t(i + 1)];
    size_t n = 0;
    for (; n + 8 <= len; n += 8) {
        uint64_t stream = 0;
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
            stream |= uint64_t(rc4Step(s, i, j, next)) << (8 * k);
        uint64_t word;
        std::memcpy(&word, in + n, sizeof word);
        word ^= stream;
        std::memcpy(out + n, &word, sizeof word);
    }
    for (; n < len; ++n)
        out[n] = in[n] ^ rc4Step(s, i, j, next);
    rc4->i = i;
    rc4->j = j;
}

// The keystream that deciphers what peers send is made ahead of use on helper threads, so
// that a connection downloading fast costs its event thread an XOR per byte instead of the
// cipher: the cipher is most of a download's time there, and the stream's bytes do not
// depend on the data. Such a stream keeps up to KEYSTREAM_AHEAD bytes ready once it has
// carried that much; one that never does (control traffic, handshakes) runs the cipher on
// the spot.
constexpr size_t KEYSTREAM_AHEAD = size_t{256} << 10;
// Bytes made per turn of a helper: a caller that finds nothing ready waits for at most one.
constexpr size_t KEYSTREAM_CHUNK = size_t{16} << 10;
constexpr unsigned KEYSTREAM_THREADS_MAX = 4;

// One direction of a connection. The ready keystream is taken from the front of the ring
// and made at its back; the cipher state is always where the ready bytes end. While a
// helper makes a chunk it works on a copy of the state, outside the lock, in ring bytes
// that nobody else touches until the chunk is added.
struct Stream {
    explicit Stream(bool madeAhead) : isMadeAhead(madeAhead) {}

    const bool isMadeAhead;  // whether the helpers serve it once it has carried enough
    std::mutex mutex;
    std::condition_variable chunkAdded;
    Rc4 rc4{};
    std::unique_ptr<uint8_t[]> ring;  // KEYSTREAM_AHEAD bytes, allocated on first refill
    size_t front = 0;                 // next ready byte in the ring
    size_t ready = 0;                 // bytes ready from `front` on, wrapping
    uint64_t carried = 0;             // bytes run through since the stream was keyed
    bool refillQueued = false;
    bool isMakingChunk = false;

    ~Stream() {
        OPENSSL_cleanse(&rc4, sizeof rc4);
        if (ring) OPENSSL_cleanse(ring.get(), KEYSTREAM_AHEAD);
    }
};

void xorInto(const uint8_t* in, const uint8_t* key, uint8_t* out, size_t len) {
    for (size_t n = 0; n < len; ++n)
        out[n] = in[n] ^ key[n];
}

// The helper threads and the streams waiting for keystream. A refill holds only a weak
// reference: a connection closed meanwhile is skipped, and its stream freed at once.
class KeystreamMaker {
  public:
    void request(std::weak_ptr<Stream> stream) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            queue_.push_back(std::move(stream));
            if (idle_ == 0 && threads_ < threadsMax()) {
                // The new thread waits for this lock before it counts itself busy.
                try {
                    std::thread([this] { run(); }).detach();
                    ++threads_;
                    ++idle_;
                } catch (const std::system_error& e) {
                    // The streams still work, running the cipher when they are used.
                    ql_dbg(LOG_NAME, "Couldn't start a keystream thread: %s", e.what());
                }
            }
        }
        // Woken after the lock is let go, the helper does not block on it at once.
        wake_.notify_one();
    }

  private:
    static unsigned threadsMax() {
        return std::clamp(std::thread::hardware_concurrency(), 1u, KEYSTREAM_THREADS_MAX);
    }

    void run() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            wake_.wait(hold, [this] { return !queue_.empty(); });
            std::shared_ptr<Stream> stream = queue_.front().lock();
            queue_.pop_front();
            --idle_;
            hold.unlock();
            if (stream) fill(*stream);
            stream.reset();
            hold.lock();
            ++idle_;
        }
    }

    static void fill(Stream& stream) {
        std::unique_lock<std::mutex> hold(stream.mutex);
        if (!stream.ring) stream.ring = std::make_unique<uint8_t[]>(KEYSTREAM_AHEAD);
        while (KEYSTREAM_AHEAD - stream.ready >= KEYSTREAM_CHUNK) {
            Rc4 rc4 = stream.rc4;
            // KEYSTREAM_AHEAD is a multiple of KEYSTREAM_CHUNK but the front moves by any
            // amount, so a chunk may wrap.
            const size_t back = (stream.front + stream.ready) % KEYSTREAM_AHEAD;
            stream.isMakingChunk = true;
            hold.unlock();
            for (size_t at = back, left = KEYSTREAM_CHUNK; left > 0;) {
                const size_t len = std::min(left, KEYSTREAM_AHEAD - at);
                uint8_t* bytes = stream.ring.get() + at;
                std::memset(bytes, 0, len);
                rc4Apply(&rc4, len, bytes, bytes);
                at = (at + len) % KEYSTREAM_AHEAD;
                left -= len;
            }
            hold.lock();
            stream.rc4 = rc4;
            OPENSSL_cleanse(&rc4, sizeof rc4);
            stream.ready += KEYSTREAM_CHUNK;
            stream.isMakingChunk = false;
            stream.chunkAdded.notify_all();
        }
        stream.refillQueued = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::weak_ptr<Stream>> queue_;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
};

// Created on first use and never freed, like the key pair: its detached threads may still
// run while the process exits.
KeystreamMaker& keystreamMaker() {
    static KeystreamMaker* const maker = new KeystreamMaker;
    return *maker;
}

void streamApply(const std::shared_ptr<Stream>& stream, size_t len, const uint8_t* in, uint8_t* out) {
    bool wantsRefill = false;
    {
        std::unique_lock<std::mutex> hold(stream->mutex);
        size_t done = 0;
        for (;;) {
            while (done < len && stream->ready > 0) {
                const size_t n = std::min({len - done, stream->ready, KEYSTREAM_AHEAD - stream->front});
                xorInto(in + done, stream->ring.get() + stream->front, out + done, n);
                stream->front = (stream->front + n) % KEYSTREAM_AHEAD;
                stream->ready -= n;
                done += n;
            }
            if (done == len) break;
            if (!stream->isMakingChunk) {
                // Nothing is ready past this point, so the cipher state is where we are.
                rc4Apply(&stream->rc4, len - done, in + done, out + done);
                break;
            }
            stream->chunkAdded.wait(hold);
        }
        stream->carried += len;
        // Refilled once half the ring is used, so that each wake-up of a helper makes
        // several chunks.
        if (stream->isMadeAhead && stream->carried >= KEYSTREAM_AHEAD &&
            stream->ready <= KEYSTREAM_AHEAD / 2 && !stream->refillQueued) {
            stream->refillQueued = true;
            wantsRefill = true;
        }
    }
    if (wantsRefill) keystreamMaker().request(stream);
}

}  // namespace

struct ql_crypto {
    // What we send is enciphered on the spot: the peers that fetch from us decipher slower
    // than we encipher, so keystream made ahead there costs CPU time and gains no speed.
    std::shared_ptr<Stream> decryptStream = std::make_shared<Stream>(true);
    std::shared_ptr<Stream> encryptStream = std::make_shared<Stream>(false);
    uint8_t torrentHash[QL_SHA1_DIGEST_LEN];
    bool isIncoming;
    bool torrentHashIsSet;
    uint8_t myPublicKey[QL_KEY_LEN];
    uint8_t mySecret[QL_KEY_LEN];
};

ql_crypto* ql_cryptoNew(const uint8_t* torrentHash, bool isIncoming) noexcept {
    const KeyPair* keys = processKeyPair();
    if (keys == nullptr) return nullptr;
    auto* crypto = new ql_crypto{};
    std::memcpy(crypto->myPublicKey, keys->publicKey, QL_KEY_LEN);
    crypto->isIncoming = isIncoming;
    ql_cryptoSetTorrentHash(crypto, torrentHash);
    return crypto;
}

void ql_cryptoFree(ql_crypto* crypto) noexcept {
    if (crypto == nullptr) return;
    OPENSSL_cleanse(crypto->mySecret, sizeof crypto->mySecret);
    delete crypto;
}

void ql_cryptoSetTorrentHash(ql_crypto* crypto, const uint8_t* hash) noexcept {
    crypto->torrentHashIsSet = hash != nullptr;
    if (hash != nullptr)
        std::memcpy(crypto->torrentHash, hash, QL_SHA1_DIGEST_LEN);
    else
        std::memset(crypto->torrentHash, 0, QL_SHA1_DIGEST_LEN);
}

const uint8_t* ql_cryptoGetTorrentHash(const ql_crypto* crypto) noexcept {
    return crypto->torrentHash;
}

bool ql_cryptoHasTorrentHash(const ql_crypto* crypto) noexcept {
    return crypto->torrentHashIsSet;
}

const uint8_t* ql_cryptoGetMyPublicKey(const ql_crypto* crypto, int* setme_len) noexcept {
    *setme_len = QL_KEY_LEN;
    return crypto->myPublicKey;
}

const uint8_t* ql_cryptoComputeSecret(ql_crypto* crypto, const uint8_t* peerPublicKey) noexcept {
    OPENSSL_cleanse(crypto->mySecret, QL_KEY_LEN);
    const KeyPair* keys = processKeyPair();
    if (keys == nullptr) return nullptr;
    BIGNUM* peerValue = BN_bin2bn(peerPublicKey, QL_KEY_LEN, nullptr);
    if (peerValue == nullptr) {
        logOpenSslError("Couldn't read the peer's public key");
        return nullptr;
    }
    // A value outside 2 .. P-2 would force a known secret or is no residue at all; the
    // key computation alone lets values above P through. The padded form keeps the
    // leading zero bytes of a short secret: both sides hash all 96 bytes into the keys.
    int problems = 0;
    const bool usable = DH_check_pub_key(keys->dh, peerValue, &problems) == 1 && problems == 0 &&
                        DH_compute_key_padded(crypto->mySecret, peerValue, keys->dh) == QL_KEY_LEN;
    BN_free(peerValue);
    if (!usable) {
        ql_dbg(LOG_NAME, "Rejected the peer's Diffie-Hellman public key");
        ERR_clear_error();
        OPENSSL_cleanse(crypto->mySecret, QL_KEY_LEN);
        return nullptr;
    }
    return crypto->mySecret;
}

// Keys the stream afresh; keystream made ahead for the old key is dropped.
static void initRc4(ql_crypto* crypto, Stream& stream, const char* name) {
    uint8_t digest[QL_SHA1_DIGEST_LEN];
    ql_sha1(digest, {{reinterpret_cast<const uint8_t*>(name), 4},
                     {crypto->mySecret, QL_KEY_LEN},
                     {crypto->torrentHash, QL_SHA1_DIGEST_LEN}});
    std::unique_lock<std::mutex> hold(stream.mutex);
    stream.chunkAdded.wait(hold, [&stream] { return !stream.isMakingChunk; });
    rc4SetKey(&stream.rc4, digest, sizeof digest);
    OPENSSL_cleanse(digest, sizeof digest);
    uint8_t scratch[QL_RC4_DISCARD] = {};
    rc4Apply(&stream.rc4, sizeof scratch, scratch, scratch);
    if (stream.ring) OPENSSL_cleanse(stream.ring.get(), KEYSTREAM_AHEAD);
    stream.front = 0;
    stream.ready = 0;
    stream.carried = 0;
}

// The initiator (side A) enciphers with "keyA"; the receiver deciphers with it.
void ql_cryptoDecryptInit(ql_crypto* crypto) noexcept {
    initRc4(crypto, *crypto->decryptStream, crypto->isIncoming ? "keyA" : "keyB");
}

void ql_cryptoEncryptInit(ql_crypto* crypto) noexcept {
    initRc4(crypto, *crypto->encryptStream, crypto->isIncoming ? "keyB" : "keyA");
}

void ql_cryptoDecrypt(ql_crypto* crypto, size_t len, const void* in, void* out) noexcept {
    streamApply(crypto->decryptStream, len, static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out));
}

void ql_cryptoEncrypt(ql_crypto* crypto, size_t len, const void* in, void* out) noexcept {
    streamApply(crypto->encryptStream, len, static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out));
}

void ql_cryptoDecryptInPlace(ql_crypto* crypto, size_t len, void* buf) noexcept {
    ql_cryptoDecrypt(crypto, len, buf, buf);
}

void ql_cryptoEncryptInPlace(ql_crypto* crypto, size_t len, void* buf) noexcept {
    ql_cryptoEncrypt(crypto, len, buf, buf);
}

void ql_sha1(uint8_t* digest, std::initializer_list<std::span<const uint8_t>> parts) noexcept {
    SHA_CTX context;
    SHA1_Init(&context);
    for (const auto& part : parts)
        SHA1_Update(&context, part.data(), part.size());
    SHA1_Final(digest, &context);
}

int ql_cryptoRandInt(int upperBound) noexcept {
    if (upperBound < 1) return 0;
    uint32_t r;
    ql_cryptoRandBuf(&r, sizeof r);
    // 31 random bits scaled to the bound: always below it (a signed draw's absolute value
    // could reach 2^31 and give the bound itself).
    return static_cast<int>((uint64_t{r & 0x7FFFFFFFu} * static_cast<uint64_t>(upperBound)) >> 31);
}

void ql_cryptoRandBuf(void* buf, size_t len) noexcept {
    auto* bytes = static_cast<uint8_t*>(buf);
    while (len > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(len, 1 << 20));
        if (RAND_bytes(bytes, chunk) != 1) {
            // Never leave the buffer unfilled: fall back to the system's generator.
            logOpenSslError("Couldn't get random bytes");
            std::random_device device;
            for (int i = 0; i < chunk; ++i)
                bytes[i] = static_cast<uint8_t>(device());
        }
        bytes += chunk;
        len -= static_cast<size_t>(chunk);
    }
}
