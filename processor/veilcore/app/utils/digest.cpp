/*
 * Hashes a byte range in one OpenSSL call and returns it as hexadecimal text; the public functions
 * differ only in algorithm and error name.
 */
#include "veilcore/app/utils/digest.h"

#include <openssl/evp.h>

#include "system/errors.h"
#include "system/sha256.h"

namespace veilcore {

namespace {

std::string digest_hex(std::string_view bytes, const EVP_MD* algorithm, const char* name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (algorithm == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr) != 1) {
    throw vsys::RuntimeError(std::string(name) + " is not available in this OpenSSL build.");
  }
  // Only the first length bytes are filled, 20 for SHA-1 and 16 for MD5.
  return vsys::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

std::string sha1_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha1(), "SHA-1"); }

std::string md5_hex(std::string_view bytes) { return digest_hex(bytes, EVP_md5(), "MD5"); }

}  // namespace veilcore
