// A stream of one part of an opened file, read with pread as it is consumed. It cannot be
// polled, so GLib runs its asynchronous reads on its own worker threads: slow storage stalls
// whoever waits for the bytes, never the loop that asked for them.
#pragma once

#include <gio/gio.h>

#include <cstdint>

#include "system/unique_fd.h"

namespace webshell::gtk {

// `length` bytes from `offset` (fewer when the file has shrunk since); the stream owns `fd`.
GInputStream* range_stream_new(vsys::UniqueFd fd, std::uint64_t offset, std::uint64_t length);

}  // namespace webshell::gtk
