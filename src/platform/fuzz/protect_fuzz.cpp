// libFuzzer target: the unprotect step of stored secrets (the key-file
// backend and the Base64 stored form above it). No input made without the
// key unprotects; every protected input comes back exactly; a blob with a
// byte changed or cut short is refused. Built and run by scripts/fuzz.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/vaultine/vaultine.h"
#include "platform/protect_keyfile.h"

namespace {

using namespace tolvane;

void check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<platform::KeyFileProtector> protector() {
  static std::shared_ptr<platform::KeyFileProtector> p = [] {
    char dir[] = "/tmp/protect_fuzz_XXXXXX";
    check(::mkdtemp(dir) != nullptr);
    auto made = std::make_shared<platform::KeyFileProtector>(
        std::filesystem::path(dir) / "key" / "vaultine.key", ::getuid());
    platform::setDataProtectorForTest(made);
    return made;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto& p = *protector();

  check(!p.unprotect(in).has_value());
  check(!vaultine::Decrypt(in).has_value());

  auto blob = p.protect(in);
  check(blob.has_value());
  auto back = p.unprotect(*blob);
  check(back.has_value() && *back == in);

  const size_t at = size == 0 ? 0 : data[0] % blob->size();
  std::string changed = *blob;
  changed[at] = static_cast<char>(changed[at] ^ (size > 1 ? (data[1] | 1) : 0x80));
  check(!p.unprotect(changed).has_value());
  check(!p.unprotect(std::string_view(*blob).substr(0, blob->size() - 1)).has_value());

  auto stored = vaultine::Encrypt(in);
  check(stored.has_value());
  auto plain = vaultine::Decrypt(*stored);
  check(plain.has_value() && *plain == in);
  return 0;
}
