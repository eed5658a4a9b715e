/*
 * Turns a secret into storable text and back. The text functions wrap the byte functions in
 * Base64, and each layer puts its own label before the error it passes up, so a message reads from
 * the outermost step inwards.
 */
#include "config/vaultine/vaultine.h"

#include "platform/protect_data.h"
#include "util/base64.h"

namespace tolvane::vaultine {

Result<std::string> EncryptBytes(std::string_view data) {
  auto out = platform::dataProtector()->protect(data);
  if (!out) return fail(wrap("procencryptdata", out.error()));
  return out;
}

Result<std::string> DecryptBytes(std::string_view data) {
  auto out = platform::dataProtector()->unprotect(data);
  if (!out) return fail(wrap("procdecryptdata", out.error()));
  return out;
}

Result<std::string> Encrypt(std::string_view secret) {
  auto blob = EncryptBytes(secret);
  if (!blob) return fail(wrap("encryptbytes", blob.error()));
  return encodeBase64(*blob);
}

Result<std::string> Decrypt(std::string_view data) {
  auto blob = decodeBase64(data);
  // Text that is not Base64 stops here, before the protector is asked.
  if (!blob) return fail(wrap("decodestring", blob.error()));
  auto plain = DecryptBytes(*blob);
  if (!plain) return fail(wrap("decryptbytes", plain.error()));
  return plain;
}

}  // namespace tolvane::vaultine
