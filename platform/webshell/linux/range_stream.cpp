/*
 * Defines a GInputStream subclass that serves a window of a file: each read starts at offset,
 * takes at most left bytes and moves both by what it got, until left is 0. Closing and finalizing
 * share close_descriptor().
 */
#include "webshell/linux/range_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

struct VellumoRangeStream {
  // GObject casts between the instance and its parent type, so the parent must stay the first
  // member.
  GInputStream parent;
  int fd;
  std::uint64_t offset;
  std::uint64_t left;
};

struct VellumoRangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(VellumoRangeStream, vellumo_range_stream, G_TYPE_INPUT_STREAM)

VellumoRangeStream* range_of(gpointer stream) { return reinterpret_cast<VellumoRangeStream*>(stream); }

void close_descriptor(VellumoRangeStream* self) {
  if (self->fd >= 0) ::close(self->fd);
  // Marks the descriptor as gone: finalizing after a close must not close a number the process may
  // have reused.
  self->fd = -1;
}

gssize read_range(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  VellumoRangeStream* self = range_of(stream);
  // Compared in 64 bits before narrowing: with 100 bytes left, a request for 4096 reads 100.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, self->left));
  if (want == 0) return 0;
  ssize_t got;
  do {
    got = ::pread(self->fd, buffer, want, static_cast<off_t>(self->offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // Saved at once, because the calls below may change errno.
    const int code = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
    return -1;
  }
  // Nothing more where there was: the file shrank, and the answer ends short.
  self->left = got == 0 ? 0 : self->left - static_cast<std::uint64_t>(got);
  // A short read is fine: 60 of 100 bytes moves offset on by 60, and the next read asks for the
  // other 40.
  self->offset += static_cast<std::uint64_t>(got);
  return got;
}

gboolean close_range(GInputStream* stream, GCancellable*, GError**) {
  close_descriptor(range_of(stream));
  return TRUE;
}

void finalize_range(GObject* object) {
  close_descriptor(range_of(object));
  G_OBJECT_CLASS(vellumo_range_stream_parent_class)->finalize(object);
}

void vellumo_range_stream_class_init(VellumoRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize_range;
  G_INPUT_STREAM_CLASS(klass)->read_fn = read_range;
  G_INPUT_STREAM_CLASS(klass)->close_fn = close_range;
}

void vellumo_range_stream_init(VellumoRangeStream* self) {
  // GObject zeroes new instances, and 0 is a valid descriptor, so "none" has to be set explicitly.
  self->fd = -1;
  self->offset = 0;
  self->left = 0;
}

}  // namespace

namespace webshell::gtk {

GInputStream* range_stream_new(vsys::UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
  auto* stream = range_of(g_object_new(vellumo_range_stream_get_type(), nullptr));
  // release() gives up ownership, so the UniqueFd's destructor does not close what the stream
  // still reads.
  stream->fd = fd.release();
  stream->offset = offset;
  stream->left = length;
  return G_INPUT_STREAM(stream);
}

}  // namespace webshell::gtk
