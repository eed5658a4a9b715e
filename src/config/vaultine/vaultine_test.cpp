/*
 * Exercises the secret functions against a key-file protector in a temporary folder. Each test
 * creates its ConfigSandbox first, because that installs the process-wide protector the functions
 * fetch on each call. Some tests then swap in another protector, and the sandbox's destructor
 * clears whichever one is installed. Failures are mostly checked by the labels at the start of the
 * message, which tell whether decoding or unprotecting refused the input.
 */
#include "config/vaultine/vaultine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/test_support.h"
#include "util/base64.h"

namespace tolvane {
namespace {

using testing::ConfigSandbox;

TEST(Vaultine, RoundTrip) {
  ConfigSandbox box;
  // The explicit length 4 keeps the zero byte and what follows it; built from the bare literal,
  // the string would end after "a".
  const std::string cases[] = {"", "secret", "pässwörd ✓ 密码", std::string("a\0b\xff", 4),
                               std::string(5000, 'x')};
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.size());
    auto stored = vaultine::Encrypt(plain);
    ASSERT_TRUE(stored) << stored.error().text();
    auto back = vaultine::Decrypt(*stored);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, plain);

    auto blob = vaultine::EncryptBytes(plain);
    // The overhead is 29 bytes, so "" gives 29 and "secret" gives 35.
    ASSERT_TRUE(blob);
    // version byte + nonce + ciphertext + tag
    EXPECT_EQ(blob->size(), 1 + 12 + plain.size() + 16);
    auto bytes = vaultine::DecryptBytes(*blob);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, plain);
  }
  // Two protections of the same text differ (fresh nonce each time).
  EXPECT_NE(*vaultine::Encrypt("same"), *vaultine::Encrypt("same"));
}

TEST(Vaultine, KeyFileIsPrivateAndReused) {
  ConfigSandbox box;
  auto stored = vaultine::Encrypt("x");
  ASSERT_TRUE(stored);
  struct stat st {};
  // The sandbox itself creates only `config`, so the key file and its folder come from the
  // protector.
  ASSERT_EQ(::stat((box.dir() / "keys" / "vaultine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((box.dir() / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A new protector on the same file (a restart) reads what the first wrote.
  platform::setDataProtectorForTest(std::make_shared<platform::KeyFileProtector>(
      box.dir() / "keys" / "vaultine.key", ::geteuid()));
  auto back = vaultine::Decrypt(*stored);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "x");
}

TEST(Vaultine, EveryFlippedByteFails) {
  ConfigSandbox box;
  auto blob = vaultine::EncryptBytes("a secret value");
  ASSERT_TRUE(blob);
  for (size_t i = 0; i < blob->size(); ++i) {
    SCOPED_TRACE(i);
    std::string bad = *blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    // Encoding the damaged blob again keeps the Base64 valid, so the failure has to come from
    // unprotecting and not from decoding.
    auto r = vaultine::Decrypt(encodeBase64(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("decryptbytes: procdecryptdata: ", 0), 0u) << r.error().text();
    // The word is part of the plaintext, so finding it would mean the error leaks the secret.
    EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
  }
  // Truncated blobs fail the same way.
  for (size_t n : {size_t{0}, size_t{1}, size_t{28}, blob->size() - 1}) {
    SCOPED_TRACE(n);
    // A length of 28 is one byte short of an empty text's blob; the last case cuts the 43-byte
    // blob to 42.
    auto r = vaultine::DecryptBytes(blob->substr(0, n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("procdecryptdata: ", 0), 0u);
  }
}

TEST(Vaultine, AnotherAccountCannotUnprotect) {
  ConfigSandbox box;
  auto stored = vaultine::Encrypt("mine");
  ASSERT_TRUE(stored);
  // The second row keeps the key file and changes only the uid, so holding the right key must not
  // be enough.
  struct Other {
    const char* name;
    std::filesystem::path keyFile;
    uid_t uid;
  } others[] = {
      {"other key", box.dir() / "other" / "vaultine.key", ::geteuid()},
      {"same key, other uid", box.dir() / "keys" / "vaultine.key", ::geteuid() + 1},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    platform::setDataProtectorForTest(
        std::make_shared<platform::KeyFileProtector>(o.keyFile, o.uid));
    auto r = vaultine::Decrypt(*stored);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("decryptbytes: procdecryptdata: ", 0), 0u) << r.error().text();
  }
}

TEST(Vaultine, BadBase64) {
  ConfigSandbox box;
  // Covers illegal characters, missing padding, too much padding and data after padding.
  for (const char* text : {"not base64!", "AAA", "A===", "AA=A"}) {
    SCOPED_TRACE(text);
    auto r = vaultine::Decrypt(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("decodestring: illegal base64 data at input byte ", 0), 0u)
        << r.error().text();
  }
  // Valid Base64 that is no blob of this account.
  auto r = vaultine::Decrypt("aGVsbG8gd29ybGQ=");
  // Sixteen characters with one pad carry 11 bytes, fewer than the 29 of the smallest blob.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("decryptbytes: procdecryptdata: ", 0), 0u);
}

TEST(Vaultine, UnsafeKeyFileIsRefused) {
  ConfigSandbox box;
  // This first call makes sure the key file exists before its mode is changed.
  ASSERT_TRUE(vaultine::Encrypt("x"));
  const auto key = box.dir() / "keys" / "vaultine.key";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  platform::setDataProtectorForTest(std::make_shared<platform::KeyFileProtector>(key, ::geteuid()));
  auto r = vaultine::Encrypt("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "encryptbytes: procencryptdata: key file is accessible by other accounts");
}

}  // namespace
}  // namespace tolvane
