// Random identifiers for names that must never collide: temporary files, per-process folders.
#pragma once

#include <string>

namespace vsys {

// The 32 lower-case hexadecimal digits of a fresh random (version 4) UUID.
std::string uuid4_hex();

}  // namespace vsys
