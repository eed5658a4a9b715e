/*
 * Encrypts secrets with a key held in a file of the account. Both protect and unprotect get the
 * key from key(), which reads the file, creates it if it does not exist and then serves the cached
 * copy under mu_. The cipher work runs outside that lock on a context of its own per call, so
 * calls can run side by side. unprotect hands out plaintext only after the tag has matched.
 */
#include "platform/protect_keyfile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvane::platform {
namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string errnoText(int err) { return std::strerror(err); }

// Built the same way on both sides, or the tag cannot match: uid 1000 is 0x3E8, so the bytes are
// 1, 0, 0, 3, 232.
std::array<unsigned char, 5> associatedData(uid_t uid) {
  const auto u = static_cast<uint32_t>(uid);
  return {kVersion, static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
          static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
}

// Reads exactly kKeySize bytes from an existing key file owned by the
// account and readable by nobody else.
Result<std::string> readKey(const std::filesystem::path& p) {
  // O_NOFOLLOW makes the open fail if the file name itself is a symbolic link.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("open key file: " + errnoText(errno));
  struct stat st {};
  // The spare byte exposes an overlong file: it reads as 33 bytes and fails the size check below.
  std::string key(kKeySize + 1, '\0');
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0) n = ::read(fd, key.data(), key.size());
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail("read key file: " + errnoText(err));
  // Owner and mode come from the open descriptor, so they describe the very file that was read.
  if (st.st_uid != ::geteuid()) return fail("key file belongs to another account");
  if ((st.st_mode & 077) != 0) return fail("key file is accessible by other accounts");
  if (static_cast<size_t>(n) != kKeySize) return fail("key file is damaged");
  key.resize(kKeySize);
  return key;
}

// Creates the key file atomically: the key is written to a private temporary
// file which is then linked to its final name, so a concurrent creator
// either wins or reads a complete key.
Result<std::string> createKey(const std::filesystem::path& p) {
  std::string key(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeySize) != 1) {
    return fail("random source failed");
  }
  const auto dir = p.parent_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("create key folder: " + errnoText(errno));
  }
  // Same folder as the final name, because a hard link cannot cross file systems.
  std::string tmpl = (dir / ".vaultine.XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail("create key file: " + errnoText(errno));
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  // link refuses an existing name where rename would replace it, so the first key stays and the
  // loser returns that one.
  if (ok && ::link(tmpl.c_str(), p.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  ::unlink(tmpl.c_str());
  if (!ok) {
    if (err == EEXIST) return readKey(p);
    return fail("write key file: " + errnoText(err));
  }
  return key;
}

}  // namespace

KeyFileProtector::KeyFileProtector(std::filesystem::path keyFile, uid_t uid)
    : keyFile_(std::move(keyFile)), uid_(uid) {}

Result<std::string> KeyFileProtector::key() {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  auto k = readKey(keyFile_);
  if (!k) {
    struct stat st {};
    // Only an absent file leads to a new key. A damaged or wrongly owned one is reported instead,
    // since replacing it would make every blob under the old key unreadable.
    if (::lstat(keyFile_.c_str(), &st) != 0 && errno == ENOENT) k = createKey(keyFile_);
  }
  if (!k) return k;
  key_ = *k;
  return k;
}

Result<std::string> KeyFileProtector::protect(std::string_view data) {
  auto k = key();
  if (!k) return fail(k.error());
  // Five bytes of data give 1 + 12 + 5 + 16 = 34, with the ciphertext at offset 13 and the tag at
  // 18.
  std::string out(1 + kNonceSize + data.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kVersion;
  // GCM must not see a nonce twice under one key, so each blob draws its own.
  if (RAND_bytes(o + 1, kNonceSize) != 1) return fail("random source failed");
  const auto aad = associatedData(uid_);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update with a null output feeds in the associated data, which must come before the
  // plaintext.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(k->data()), o + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), aad.size()) != 1) {
    return fail("cipher setup failed");
  }
  unsigned char* ct = o + 1 + kNonceSize;
  if (!data.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1) {
    return fail("encryption failed");
  }
  if (EVP_EncryptFinal_ex(ctx.get(), ct + data.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + data.size()) != 1) {
    return fail("encryption failed");
  }
  return out;
}

Result<std::string> KeyFileProtector::unprotect(std::string_view blob) {
  // 29 bytes is a blob of empty data; anything shorter would make ctLen wrap around.
  if (blob.size() < 1 + kNonceSize + kTagSize) return fail("the data is invalid");
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  if (b[0] != kVersion) return fail("the data is invalid");
  auto k = key();
  if (!k) return fail(k.error());
  const size_t ctLen = blob.size() - 1 - kNonceSize - kTagSize;
  const unsigned char* ct = b + 1 + kNonceSize;
  std::vector<unsigned char> tag(ct + ctLen, ct + ctLen + kTagSize);
  const auto aad = associatedData(uid_);
  std::string out(ctLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(k->data()), b + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), aad.size()) != 1) {
    return fail("cipher setup failed");
  }
  if (ctLen > 0 && EVP_DecryptUpdate(ctx.get(), o, &len, ct, static_cast<int>(ctLen)) != 1) {
    return fail("the data is invalid");
  }
  // Final does the tag comparison, so the expected tag must be set first. Until it succeeds, out
  // holds unverified plaintext, which is wiped on failure.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + ctLen, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail("the data is invalid: not protected by this account's key");
  }
  return out;
}

Result<std::filesystem::path> accountKeyFilePath() {
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size < 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  // The strings in pw point into buf, so the path is built before buf goes away.
  struct passwd pw {};
  struct passwd* res = nullptr;
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (rc != 0) return fail("look up account: " + errnoText(rc));
  if (res == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
    return fail("look up account: no home folder for uid " + std::to_string(uid));
  }
  return std::filesystem::path(pw.pw_dir) / ".tolvane" / "vaultine.key";
}

}  // namespace tolvane::platform
