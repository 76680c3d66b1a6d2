// Build identity of the processor package.
#pragma once

namespace veilcore {

// The version of the processor package; nothing else in the processor reads it.
inline constexpr const char* version = "1.5.5";

const char* package_version() noexcept;

}  // namespace veilcore
