// SHA-1 (OpenSSL libcrypto) for the names the processor derives from paths and settings: not a
// security measure, only a stable short name.
#pragma once

#include <string>
#include <string_view>

namespace veilcore {

// 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace veilcore
