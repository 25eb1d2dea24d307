#include "libquenlit/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "libquenlit/crypto.h"
#include "libquenlit/utils.h"

namespace {

constexpr std::string_view kPrefix = "$pbkdf2-sha256$";
constexpr size_t kSaltLen = 16;
constexpr size_t kDigestLen = 32;
// Bounds on the iteration count read back, so that an edited settings file cannot make
// every login check take minutes.
constexpr long kMinIterations = 1000;
constexpr long kMaxIterations = 10'000'000;

struct parsedDigest {
    int iterations;
    std::array<uint8_t, kSaltLen> salt;
    std::array<uint8_t, kDigestLen> digest;
};

std::string toHex(std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads exactly out.size() bytes of lower-case hex.
bool fromHex(std::string_view hex, std::span<uint8_t> out) {
    if (hex.size() != out.size() * 2) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(hex[2 * i]);
        int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

std::optional<parsedDigest> parse(const char* value) {
    if (value == nullptr) return std::nullopt;
    std::string_view text = value;
    if (!text.starts_with(kPrefix)) return std::nullopt;
    text.remove_prefix(kPrefix.size());

    size_t end = text.find('$');
    if (end == std::string_view::npos || end == 0 || text[0] == '0') return std::nullopt;
    long iterations = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, iterations);
    if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
    if (iterations < kMinIterations || iterations > kMaxIterations) return std::nullopt;
    text.remove_prefix(end + 1);

    parsedDigest parsed;
    parsed.iterations = int(iterations);
    end = text.find('$');
    if (end == std::string_view::npos || !fromHex(text.substr(0, end), parsed.salt)) return std::nullopt;
    if (!fromHex(text.substr(end + 1), parsed.digest)) return std::nullopt;
    return parsed;
}

bool derive(const char* password, std::span<const uint8_t> salt, int iterations, std::span<uint8_t> out) {
    return PKCS5_PBKDF2_HMAC(password, int(strlen(password)), salt.data(), int(salt.size()), iterations,
                             EVP_sha256(), int(out.size()), out.data()) == 1;
}

}  // namespace

std::string ql_passwordDigest(const char* password) noexcept {
    if (password == nullptr || *password == '\0') return {};
    std::array<uint8_t, kSaltLen> salt;
    std::array<uint8_t, kDigestLen> digest;
    ql_cryptoRandBuf(salt.data(), salt.size());
    if (!derive(password, salt, QL_PASSWORD_ITERATIONS, digest)) {
        ql_err(nullptr, "Couldn't compute the password digest");
        return {};
    }
    std::string stored = ql_strdupPrintf("%s%d$%s$%s", kPrefix.data(), QL_PASSWORD_ITERATIONS,
                                         toHex(salt).c_str(), toHex(digest).c_str());
    OPENSSL_cleanse(digest.data(), digest.size());
    return stored;
}

bool ql_passwordIsDigest(const char* value) noexcept {
    return parse(value).has_value();
}

std::string ql_passwordToStored(const char* value) noexcept {
    if (value == nullptr || *value == '\0') return {};
    if (ql_passwordIsDigest(value)) return value;
    return ql_passwordDigest(value);
}

bool ql_passwordVerify(const char* stored, const char* offered) noexcept {
    std::optional<parsedDigest> parsed = parse(stored);
    if (!parsed || offered == nullptr) return false;
    std::array<uint8_t, kDigestLen> digest;
    if (!derive(offered, parsed->salt, parsed->iterations, digest)) return false;
    bool same = CRYPTO_memcmp(digest.data(), parsed->digest.data(), digest.size()) == 0;
    OPENSSL_cleanse(digest.data(), digest.size());
    return same;
}
