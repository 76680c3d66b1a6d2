// A minisign key pair made by Debian's `minisign` in a temporary folder, and signatures of bytes
// in the Base64 form the update metadata carries.
#pragma once

#include <string>
#include <string_view>

#include "testsupport.h"

namespace testsupport {

class MinisignSigner {
 public:
  enum class Mode { prehashed, legacy };

  MinisignSigner();  // a fresh key pair without a password

  // Base64 of the public key file's text, as the app's update configuration holds it.
  const std::string& public_key_base64() const noexcept { return public_key_base64_; }
  // Base64 of the text of the .minisig file `minisign` writes for `data`.
  std::string sign(std::string_view data, Mode mode = Mode::prehashed) const;

 private:
  TempDir folder_;
  std::string public_key_base64_;
};

std::string base64_encoded(std::string_view bytes);

}  // namespace testsupport
