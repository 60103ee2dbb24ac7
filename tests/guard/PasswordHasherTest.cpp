/*
 * Pins down the stored password format and its decoding: a hash string of four '$'-separated
 * fields (scheme, decimal iteration count, hex salt, hex key) that PasswordHasher makes and
 * verifies, an older salted SHA-256 digest check, and the hex rules HexText applies to the fields.
 * Fixed vectors check that verification matches known strings, while hashes made at run time check
 * salting, lowercase output and field sizes. The malformed-string table uses pieces() and join()
 * to alter one field at a time of a hash made with 1000 iterations, so each case fails only for
 * the reason it names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "guard/HexText.h"
#include "guard/PasswordHasher.h"

namespace {

using orvessa::HexText;
using orvessa::PasswordHasher;

const std::string knownHash =
    "pbkdf2-sha256$210000$000102030405060708090a0b0c0d0e0f$"
    "83195ff91afd0b9b4760d781cbab554d08bb6ca808d825235c20c8e94adb5c68";
const std::vector<std::uint8_t> knownSalt = HexText::decode("000102030405060708090a0b0c0d0e0f");
const std::string knownLegacyDigest =
    "4ac7628e73d357ef4e766280d83143f038aca73ee89a1c8a6bf9b0acd607e0fa";

// Splits on every '$', keeping empty fields: "a$b" gives "a" then "b" (substr with npos - start
// takes the rest), and a trailing '$' adds an empty extra piece.
std::vector<std::string> pieces(const std::string& hash) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = hash.find('$', start);
    parts.push_back(hash.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

TEST(PasswordHasherTest, InteroperabilityVectorVerifies) {
  EXPECT_TRUE(PasswordHasher::verify("correct horse", knownHash));
  EXPECT_FALSE(PasswordHasher::verify("correct horsf", knownHash));
  EXPECT_FALSE(PasswordHasher::verify("", knownHash));
}

TEST(PasswordHasherTest, MadeHashesAreSaltedLowercaseAndVerify) {
  const auto first = PasswordHasher::makeHash("班級密碼 1234");
  const auto second = PasswordHasher::makeHash("班級密碼 1234");
  ASSERT_TRUE(first && second);
  // 118 = 13 for the scheme + 6 for 210000 + 32 hex salt + 64 hex key + 3 separators.
  EXPECT_EQ(first->size(), 118u);
  EXPECT_TRUE(first->starts_with("pbkdf2-sha256$210000$"));
  EXPECT_TRUE(PasswordHasher::isModernHash(*first));
  EXPECT_EQ(*first, [&] {
    std::string lower = *first;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower;
  }());

  const auto a = pieces(*first);
  const auto b = pieces(*second);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[2].size(), 32u);
  EXPECT_EQ(a[3].size(), 64u);
  // Two hashes of the same password differ in both salt and key, so each call draws a new salt.
  EXPECT_NE(a[2], b[2]);
  EXPECT_NE(a[3], b[3]);

  EXPECT_TRUE(PasswordHasher::verify("班級密碼 1234", *first));
  EXPECT_TRUE(PasswordHasher::verify("班級密碼 1234", *second));
  EXPECT_FALSE(PasswordHasher::verify("班級密碼 1235", *first));
}

TEST(PasswordHasherTest, NeverMakesAHashThatCannotVerify) {
  // A count of 0 is refused by verify, so no such string may come out to be stored.
  EXPECT_FALSE(PasswordHasher::makeHash("password", 0).has_value());
}

TEST(PasswordHasherTest, MalformedStoredStringsFail) {
  const std::string password = "password";
  const auto made = PasswordHasher::makeHash(password, 1000);
  ASSERT_TRUE(made);
  const auto p = pieces(*made);
  const std::string salt = p[2];
  const std::string key = p[3];
  const auto join = [](const std::string& scheme, const std::string& count,
                       const std::string& saltField, const std::string& keyField) {
    return scheme + "$" + count + "$" + saltField + "$" + keyField;
  };
  // The rebuilt string must verify first, so every failing case below differs only in the field it
  // changes.
  ASSERT_TRUE(PasswordHasher::verify(password, join("pbkdf2-sha256", "1000", salt, key)));

  struct Case {
    const char* why;
    std::string stored;
    bool verifies;
  };
  // The made hash uses 1000 iterations, so a join with that count has the same length and
  // rfind('$') cuts off exactly the key for the three-piece case; 4294968296 is 2^32 + 1000, which
  // would verify if the count were cut to 32 bits; a key of 62 or 66 hex digits is 31 or 33 bytes,
  // so only 32 bytes pass.
  const std::vector<Case> cases = {
      {"uppercase hex fields", join("pbkdf2-sha256", "1000", upper(salt), upper(key)), true},
      {"whitespace around a hex field", join("pbkdf2-sha256", "1000", " " + salt + "\n", key),
       true},
      {"five pieces", *made + "$", false},
      {"three pieces", join("pbkdf2-sha256", "1000", salt, key).substr(0, made->rfind('$')),
       false},
      {"another scheme", join("pbkdf2-sha512", "1000", salt, key), false},
      {"scheme in capitals", join("PBKDF2-SHA256", "1000", salt, key), false},
      {"zero iterations", join("pbkdf2-sha256", "0", salt, key), false},
      {"empty iterations", join("pbkdf2-sha256", "", salt, key), false},
      {"iterations not decimal", join("pbkdf2-sha256", "1e3", salt, key), false},
      {"iterations with a sign", join("pbkdf2-sha256", "+1000", salt, key), false},
      {"iterations above 32 bits", join("pbkdf2-sha256", "4294968296", salt, key), false},
      {"other iteration count", join("pbkdf2-sha256", "1001", salt, key), false},
      {"empty salt", join("pbkdf2-sha256", "1000", "", key), false},
      {"odd-length salt", join("pbkdf2-sha256", "1000", salt.substr(1), key), false},
      {"whitespace inside the salt", join("pbkdf2-sha256", "1000", salt.substr(0, 16) + " " +
                                                                       salt.substr(16), key),
       false},
      {"empty key", join("pbkdf2-sha256", "1000", salt, ""), false},
      {"odd-length key", join("pbkdf2-sha256", "1000", salt, key.substr(1)), false},
      {"key one byte short", join("pbkdf2-sha256", "1000", salt, key.substr(0, 62)), false},
      {"key one byte long", join("pbkdf2-sha256", "1000", salt, key + "00"), false},
      {"not hex", join("pbkdf2-sha256", "1000", salt, "zz" + key.substr(2)), false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PasswordHasher::verify(password, c.stored), c.verifies) << c.why;
  }
}

TEST(PasswordHasherTest, LegacyDigestIsSaltThenPassword) {
  EXPECT_TRUE(PasswordHasher::verifyLegacySHA256("correct horse", knownSalt, knownLegacyDigest));
  // The digest field is accepted in either case, while a changed salt, an empty or truncated
  // digest, or another password fails.
  EXPECT_TRUE(
      PasswordHasher::verifyLegacySHA256("correct horse", knownSalt, upper(knownLegacyDigest)));
  EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("correct horsf", knownSalt, knownLegacyDigest));

  const auto otherSalt = HexText::decode("0f0e0d0c0b0a09080706050403020100");
  EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("correct horse", otherSalt, knownLegacyDigest));
  EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("correct horse", knownSalt, ""));
  EXPECT_FALSE(PasswordHasher::verifyLegacySHA256("correct horse", knownSalt,
                                                  knownLegacyDigest.substr(0, 62)));

  // SHA-256 of the password followed by the salt (computed with Python's hashlib): a stored
  // digest made in that order must not verify, so a hasher that put the password first fails.
  const std::string passwordThenSaltDigest =
      "35a7e539bf2d72e27381958ec770ccbc3aca00ca3abf1ebbc2860ac0c6486754";
  EXPECT_FALSE(
      PasswordHasher::verifyLegacySHA256("correct horse", knownSalt, passwordThenSaltDigest));
}

TEST(HexTextTest, DecodesByTheStoredFormRules) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> bytes;
  };
  // Whitespace around the text is trimmed and hex digits of either case accepted; an odd length, a
  // non-hex character, inner whitespace, a sign or only whitespace all decode to an empty vector,
  // as does empty text.
  const std::vector<Case> cases = {
      {"", {}},
      {"00ff7A", {0x00, 0xFF, 0x7A}},
      {" \t0aFf\r\n", {0x0A, 0xFF}},
      {"abc", {}},
      {"0g", {}},
      {"0a 0b", {}},
      {"+f", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HexText::decode(c.text), c.bytes) << '"' << c.text << '"';
  const std::vector<std::uint8_t> bytes = {0x00, 0xAB, 0x10, 0xFF};
  // Encoding writes lowercase digits, two per byte, with leading zeros kept.
  EXPECT_EQ(HexText::encode(bytes), "00ab10ff");
}

}  // namespace
