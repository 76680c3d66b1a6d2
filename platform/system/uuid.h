// Random identifiers for names that must never collide: temporary files, per-process folders.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vsys {

// The 32 lower-case hexadecimal digits of a fresh random (version 4) UUID.
std::string uuid4_hex();
// The same in the standard text form, upper case: 8-4-4-4-12 digits.
std::string uuid4_text();

// The upper-case standard form of a UUID written in the standard form in either case; none for
// any other text.
std::optional<std::string> canonical_uuid_text(std::string_view text);

// 2 x `byte_count` lower-case hexadecimal digits of fresh bytes from the kernel's random source.
std::string random_hex(std::size_t byte_count);

}  // namespace vsys
