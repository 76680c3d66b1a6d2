// A minisign key pair made by Debian's `minisign` in a temporary folder, and signatures of bytes
// in the Base64 form the update metadata carries, signed as the release signer signs them.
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
  // Base64 of the text of the .minisig file `minisign` writes for `data` as the release
  // `version` in the file `file_name`: its trusted comment is "version:<version> file:<file name>".
  std::string sign(std::string_view data, std::string_view version, std::string_view file_name,
                   Mode mode = Mode::prehashed) const;
  // The same with any trusted comment.
  std::string sign_with_comment(std::string_view data, std::string_view comment, Mode mode = Mode::prehashed) const;

 private:
  TempDir folder_;
  std::string public_key_base64_;
};

std::string base64_encoded(std::string_view bytes);

}  // namespace testsupport
