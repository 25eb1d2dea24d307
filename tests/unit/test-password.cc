/*
 * Checks how passwords become salted PBKDF2 digests in text form, and how such text is recognised
 * and verified. One digest computed outside the library pins the arithmetic, since an error shared
 * by making and checking would pass a round trip. ql_passwordIsDigest tells the stored form from
 * plain text, and ql_passwordToStored has to agree with it: a digest is kept, other text that is
 * not empty is digested.
 */
#include "libquenlit/password.h"

#include <string>

#include <gtest/gtest.h>

// PBKDF2-HMAC-SHA256 of "correct horse" with the salt 00 01 .. 0f and 1000 iterations,
// computed independently with Python's hashlib.
static const char* const kKnown =
    "$pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
    "c914cc4f06cc6e8f46d157e3a1b5aa7abceebb17bb0444cd4c4ac16ca2ae9864";

TEST(Password, VerifiesKnownDigest) {
    EXPECT_TRUE(ql_passwordIsDigest(kKnown));
    EXPECT_TRUE(ql_passwordVerify(kKnown, "correct horse"));
    EXPECT_FALSE(ql_passwordVerify(kKnown, "correct horsf"));
    EXPECT_FALSE(ql_passwordVerify(kKnown, "correct hors"));
    EXPECT_FALSE(ql_passwordVerify(kKnown, ""));
    EXPECT_FALSE(ql_passwordVerify(kKnown, nullptr));
}

TEST(Password, DigestRoundTripWithFreshSalt) {
    std::string first = ql_passwordDigest("s3cret");
    std::string second = ql_passwordDigest("s3cret");
    ASSERT_TRUE(ql_passwordIsDigest(first.c_str())) << first;
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    // Searching backwards from position 0 can match only at the very start. New digests use 10000
    // iterations, while verifying goes by the count in the text, 1000 for kKnown.
    EXPECT_EQ(first.rfind("$pbkdf2-sha256$10000$", 0), 0u) << first;
    EXPECT_NE(first, second);  // a new salt each time
    EXPECT_TRUE(ql_passwordVerify(first.c_str(), "s3cret"));
    EXPECT_TRUE(ql_passwordVerify(second.c_str(), "s3cret"));
    EXPECT_FALSE(ql_passwordVerify(first.c_str(), "S3cret"));
}

TEST(Password, NoPasswordHasNoDigest) {
    EXPECT_EQ(ql_passwordDigest(""), "");
    EXPECT_EQ(ql_passwordDigest(nullptr), "");
    EXPECT_EQ(ql_passwordToStored(""), "");
    EXPECT_EQ(ql_passwordToStored(nullptr), "");
}

// Digesting a digest again would make its text the password, and "correct horse" would no longer
// match.
TEST(Password, ToStoredKeepsDigestsAndDigestsPlainText) {
    EXPECT_EQ(ql_passwordToStored(kKnown), kKnown);
    std::string stored = ql_passwordToStored("typed in clear");
    EXPECT_TRUE(ql_passwordIsDigest(stored.c_str()));
    EXPECT_TRUE(ql_passwordVerify(stored.c_str(), "typed in clear"));
}

TEST(Password, ValuesNotInStoredFormAreTakenAsPlainText) {
    const std::string salt = "000102030405060708090a0b0c0d0e0f";
    const std::string digest = "c914cc4f06cc6e8f46d157e3a1b5aa7abceebb17bb0444cd4c4ac16ca2ae9864";
    // The iteration limits are tried from just outside: 999 is refused where 1000 is accepted.
    // Twenty nines do not fit in 64 bits, so a count that wrapped around could land inside the
    // limits.
    const std::string cases[] = {
        "correct horse",
        "",
        "$pbkdf2-sha256$",
        "$pbkdf2-sha1$1000$" + salt + "$" + digest,
        "$pbkdf2-sha256$$" + salt + "$" + digest,
        "$pbkdf2-sha256$01000$" + salt + "$" + digest,
        "$pbkdf2-sha256$+1000$" + salt + "$" + digest,
        "$pbkdf2-sha256$999$" + salt + "$" + digest,       // too cheap
        "$pbkdf2-sha256$10000001$" + salt + "$" + digest,  // too costly to check
        "$pbkdf2-sha256$99999999999999999999$" + salt + "$" + digest,
        "$pbkdf2-sha256$1000$" + salt.substr(2) + "$" + digest,      // short salt
        "$pbkdf2-sha256$1000$" + salt + "$" + digest + "00",         // long digest
        "$pbkdf2-sha256$1000$" + salt + "$" + digest.substr(1),      // odd length
        "$pbkdf2-sha256$1000$" + salt + "$C914" + digest.substr(4),  // upper case
        "$pbkdf2-sha256$1000$" + salt + digest,
        "$pbkdf2-sha256$1000$" + salt + "$" + digest + "$",
        " $pbkdf2-sha256$1000$" + salt + "$" + digest,
    };
    for (const std::string& value : cases) {
        EXPECT_FALSE(ql_passwordIsDigest(value.c_str())) << value;
        EXPECT_FALSE(ql_passwordVerify(value.c_str(), "correct horse")) << value;
        // An empty value is stored as an empty string, so it would equal itself here.
        if (!value.empty()) {
            EXPECT_NE(ql_passwordToStored(value.c_str()), value) << value;
        }
    }
    EXPECT_FALSE(ql_passwordIsDigest(nullptr));
}
