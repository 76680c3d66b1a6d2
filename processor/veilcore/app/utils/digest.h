// MD5 and SHA-1 (OpenSSL libcrypto) for the names and fingerprints the processor derives from
// paths, settings and pictures: not a security measure, only stable short texts.
#pragma once

#include <string>
#include <string_view>

namespace veilcore {

// 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

// 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

}  // namespace veilcore
