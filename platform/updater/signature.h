// The check of a downloaded archive against its minisign signature, with the app's update public
// key. Both arrive as Base64 of the file's text, as the update metadata and the build carry them.
#pragma once

#include <string>
#include <string_view>

#include "updater/updater.h"

namespace vupdater {

// The signed trusted comment, once `data` carries a valid signature of the key: the key ids
// agree, the file signature holds over the bytes ("Ed") or over their BLAKE2b-512 digest ("ED"),
// and the global signature holds over that signature and the trusted comment. Otherwise
// UpdaterError of a signature kind: `signature_base64` or `signature_utf8` for text that does not
// decode, `signature_mismatch` for a malformed file, another key or bytes that do not match.
std::string verify_minisign_signature(std::string_view data, std::string_view signature_base64,
                                      std::string_view public_key_base64);

// Returns only when the trusted comment is exactly "version:<semantic version> file:<file name>"
// and names `version` and `file_name`, a file name that ends in `platform_suffix` (a non-empty
// suffix such as "_x86_64.tar.gz"), and that version is newer than `running`: the document that
// offered the archive is not signed, so only this says which release it is and for which
// platform. Otherwise UpdaterError `signature_release`.
void check_release_comment(std::string_view comment, std::string_view version, std::string_view file_name,
                           std::string_view running, std::string_view platform_suffix);

}  // namespace vupdater
