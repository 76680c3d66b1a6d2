// The check of a downloaded archive against its minisign signature, with the app's update public
// key. Both arrive as Base64 of the file's text, as the update metadata and the build carry them.
#pragma once

#include <string>
#include <string_view>

#include "system/errors.h"

namespace vupdater {

// The three ways a signature check fails.
enum class SignatureFault {
  invalid_base64,       // the signature or key text, or one of its encoded lines, is not Base64
  invalid_utf8,         // the decoded signature or key file is not UTF-8 text
  verification_failed,  // malformed file, another key, or the bytes do not match
};

class SignatureError : public vsys::Error {
 public:
  SignatureError(SignatureFault fault, const std::string& message) : vsys::Error(message), fault_(fault) {}
  const char* kind() const noexcept override { return "SignatureError"; }
  SignatureFault fault() const noexcept { return fault_; }

 private:
  SignatureFault fault_;
};

// Returns only when `data` carries a valid signature of the key: the key ids agree, the file
// signature holds over the bytes ("Ed") or over their BLAKE2b-512 digest ("ED"), and the global
// signature holds over that signature and the trusted comment. Throws SignatureError otherwise.
void verify_minisign_signature(std::string_view data, std::string_view signature_base64,
                               std::string_view public_key_base64);

}  // namespace vupdater
