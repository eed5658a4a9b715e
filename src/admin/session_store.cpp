// The logged-in sessions the program keeps (see startSession in access.h).
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "admin/access.h"
#include "admin/session_store.h"
#include "config/fileio.h"
#include "config/settings.h"
#include "util/atomic_file.h"

namespace tolvane::settings {

namespace {

constexpr const char* kSessionsFile = "sessions.json";
// Bounds the file: the oldest sessions go first past this many.
constexpr size_t kMaxSessions = 10000;

// Writes two lower-case digits per byte, so n bytes give 2n characters: the bytes 0x0a and 0xff
// become "0aff".
std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Holds the HMAC of each session id with its end time, both in memory and in the JSON file. The id
// itself is not stored, so a lookup has to digest the id under the same key. The public methods
// take mu_ before they touch the fields, and the methods ending in Locked rely on it being held.
class Store {
 public:
  // A session whose end equals now has ended: with an end of 1000, a now of 999 passes and 1000
  // does not. The answer is also false without a key, for an empty id and when the configuration
  // folder cannot be found.
  bool known(std::string_view id, int64_t now) {
    auto key = sessionKeyBytes();
    if (!key || id.empty()) return false;
    std::lock_guard lock(mu_);
    const bool loaded = loadLocked(*key);
    const std::string kept = hmacHex(*key, id);
    // The key copy is wiped as soon as the digest is made, so nothing after this may use it.
    OPENSSL_cleanse(key->data(), key->size());
    auto it = ends_.find(kept);
    return loaded && it != ends_.end() && it->second > now;
  }

  Status add(std::string_view id, int64_t end) {
    auto key = sessionKeyBytes();
    if (!key) return fail(key.error());
    std::lock_guard lock(mu_);
    // Loading comes first because saveLocked rewrites the whole file: sessions that are only on
    // disk would be lost otherwise.
    loadLocked(*key);
    const int64_t now = unixNow();
    // Ended sessions are dropped before the limit is tested, so a live one is erased only when
    // live ones alone fill the store.
    std::erase_if(ends_, [&](const auto& kv) { return kv.second <= now; });
    // Makes room for one more: with 10000 left, one is erased and the insert below brings the
    // count back to 10000. The oldest is the one with the earliest end.
    while (ends_.size() >= kMaxSessions) {
      auto oldest = std::min_element(ends_.begin(), ends_.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      });
      ends_.erase(oldest);
    }
    ends_[hmacHex(*key, id)] = end;
    OPENSSL_cleanse(key->data(), key->size());
    return saveLocked();
  }

  Status remove(std::string_view id) {
    auto key = sessionKeyBytes();
    if (!key) return fail(key.error());
    std::lock_guard lock(mu_);
    loadLocked(*key);
    const bool erased = ends_.erase(hmacHex(*key, id)) > 0;
    OPENSSL_cleanse(key->data(), key->size());
    // An id that is not kept counts as success, and the file is not rewritten.
    return erased ? saveLocked() : Status{};
  }

  void forget() {
    std::lock_guard lock(mu_);
    path_.clear();
    keyCheck_.clear();
    ends_.clear();
  }

 private:
  // Reads the file once per configuration folder, and forgets every
  // session when the session key is no longer the one they were made
  // under. False when the folder cannot be found.
  bool loadLocked(std::string_view key) {
    auto dir = ConfigDir();
    if (!dir) return false;
    const auto path = *dir / kSessionsFile;
    // The digest of a fixed text shows whether the key has changed without the key itself being
    // written to the file.
    const std::string check = hmacHex(key, "tolvane-sessions");
    if (path == path_ && check == keyCheck_) return true;
    // Has to be worked out before path_ is overwritten. When only the key differs, the file is not
    // read again and the keyCheck_ test below clears the entries.
    const bool sameFile = path == path_;
    path_ = path;
    if (!sameFile) {
      ends_.clear();
      keyCheck_.clear();
      if (auto text = detail::readFile(path)) {
        try {
          auto doc = nlohmann::json::parse(*text);
          keyCheck_ = doc.value("keyCheck", "");
          for (const auto& [k, v] : doc.at("sessions").items()) {
            if (v.is_number_integer()) ends_[k] = v.get<int64_t>();
          }
        } catch (const nlohmann::json::exception&) {
          ends_.clear();  // a damaged file ends every session
        }
      }
    }
    // A missing or unparsable file leaves keyCheck_ empty, so it is also replaced here by one
    // without sessions. The result of the save is ignored: a file left with an old keyCheck is
    // cleared again at the next read.
    if (keyCheck_ != check) {
      ends_.clear();
      keyCheck_ = check;
      (void)saveLocked();
    }
    return true;
  }

  Status saveLocked() const {
    nlohmann::json doc = {{"keyCheck", keyCheck_}, {"sessions", nlohmann::json::object()}};
    for (const auto& [k, v] : ends_) doc["sessions"][k] = v;
    if (auto st = writeFileAtomic(path_, doc.dump(1, '\t'), 0600); !st) {
      return fail(wrap("sessions.save", st.error()));
    }
    return {};
  }

  std::mutex mu_;
  std::filesystem::path path_;
  std::string keyCheck_;
  std::map<std::string, int64_t> ends_;  // digest of the id -> end (Unix seconds)
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

std::string hmacHex(std::string_view key, std::string_view text) {
  // The buffer fits the largest digest OpenSSL has; SHA-256 fills 32 bytes of it, which gives 64
  // hex characters.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), out,
           &len) == nullptr) {
    return "";
  }
  return hex(out, len);
}

std::optional<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) return std::nullopt;
  return hex(raw.data(), bytes);
}

bool sessionKept(std::string_view id, int64_t now) { return store().known(id, now); }

void forgetKeptSessionsForTest() { store().forget(); }

// The id is 16 random bytes, 32 characters in hex. It goes into s only after the store has saved
// it, so a failure leaves s as it was.
Status startSession(Session& s) {
  const auto random = randomHex(16);
  if (!random) return fail("sessions: random source failed");
  const std::string& id = *random;
  if (auto st = store().add(id, unixNow() + kSessionMaxAge.count()); !st) return st;
  s.Values["sid"] = id;
  return {};
}

Status endSession(const Session& s) {
  const std::string id = s.text("sid");
  if (id.empty()) return {};
  return store().remove(id);
}

}  // namespace tolvane::settings
