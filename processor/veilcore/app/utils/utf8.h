// The engine's names for the system library's UTF-8 helpers (system/utf8.h), which the app
// shares.
#pragma once

#include "system/utf8.h"

namespace veilcore {

using vsys::is_valid_utf8;
using vsys::UTF8_REPLACEMENT_CHARACTER;
using vsys::utf8_next_code_point;
using vsys::utf8_sanitized;

}  // namespace veilcore
