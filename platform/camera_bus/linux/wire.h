// What crosses the camera-bus socket and what lies in its shared memory: fixed little-endian
// records with a version, each kind of one size, plus descriptors. Pixels never cross the
// socket; they lie in sealed memfd memory whose descriptor crosses once, and only its owner can
// write them. What producer and host keep of each other's buffers lies in the slot, which no
// reader ever sees.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace camera_bus::wire {

static_assert(std::endian::native == std::endian::little, "the records are laid out little-endian");

inline constexpr char kSocketName[] = "camera-bus.sock";

inline constexpr std::uint32_t kMagic = 0x4243'4C56;  // "VLCB" in memory
inline constexpr std::uint16_t kVersion = 2;

enum class Kind : std::uint16_t {
  property_size_request = 1,
  property_data_request = 2,
  property_reply = 3,
  register_buffer_request = 4,  // + the buffer's memfd
  status_reply = 5,
  copy_queue_request = 6,
  queue_reply = 7,  // + slot memfd and eventfd for a sink; nothing for a source
  detach_queue_request = 8,
  start_stream_request = 9,
  stop_stream_request = 10,
  frame = 11,  // host to reader, + the memfd of the host's image
  release_frame = 12,
};

struct Header {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t kind;
  std::uint32_t size;    // of the whole record
  std::uint32_t serial;  // a reply carries its request's
};

inline constexpr std::size_t kPropertyDataCapacity = 256;

// property_size_request, property_data_request
struct PropertyRequest {
  Header header;
  std::uint32_t object;
  std::uint32_t selector;
  std::uint32_t scope;
  std::uint32_t element;
  std::uint32_t data_size;  // what the client can take
  std::uint32_t reserved;
};

struct PropertyReply {
  Header header;
  std::int32_t status;
  std::uint32_t data_size;  // the value's size; bytes in `data` for a data request
  std::uint8_t data[kPropertyDataCapacity];
};

// The value of a format description property.
struct FormatValue {
  std::uint32_t media_subtype;
  std::int32_t width;
  std::int32_t height;
};

struct RegisterBufferRequest {
  Header header;
  std::uint32_t buffer_id;
  std::uint32_t pixel_format;
  std::uint32_t width;
  std::uint32_t height;
  std::uint64_t bytes_per_row;
  std::uint64_t memory_size;
};

struct StatusReply {
  Header header;
  std::int32_t status;
  std::uint32_t reserved;
};

// copy_queue_request, detach_queue_request
struct QueueRequest {
  Header header;
  std::uint32_t stream;
  std::uint32_t reserved;
};

struct QueueReply {
  Header header;
  std::int32_t status;
  std::uint32_t direction;
  std::uint64_t slot_size;
};

// start_stream_request, stop_stream_request
struct StreamRequest {
  Header header;
  std::uint32_t device;
  std::uint32_t stream;
};

struct TimeValue {
  std::int64_t value;
  std::int32_t timescale;
  std::uint32_t flags;
};

struct Frame {
  Header header;
  std::uint32_t stream;
  std::uint32_t discontinuity;
  std::uint64_t token;  // handed back in release_frame
  std::uint64_t host_time_ns;
  TimeValue presentation;
  TimeValue duration;
  std::uint64_t sequence;
  std::uint32_t pixel_format;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t reserved;
  std::uint64_t bytes_per_row;
  std::uint64_t memory_size;
};

struct ReleaseFrame {
  Header header;
  std::uint64_t token;
};

inline constexpr std::size_t kLargestRecord = sizeof(PropertyReply);

// The size of a record of this kind, or 0 for a kind that does not exist.
constexpr std::size_t record_size(std::uint16_t kind) {
  switch (static_cast<Kind>(kind)) {
    case Kind::property_size_request:
    case Kind::property_data_request: return sizeof(PropertyRequest);
    case Kind::property_reply: return sizeof(PropertyReply);
    case Kind::register_buffer_request: return sizeof(RegisterBufferRequest);
    case Kind::status_reply: return sizeof(StatusReply);
    case Kind::copy_queue_request:
    case Kind::detach_queue_request: return sizeof(QueueRequest);
    case Kind::queue_reply: return sizeof(QueueReply);
    case Kind::start_stream_request:
    case Kind::stop_stream_request: return sizeof(StreamRequest);
    case Kind::frame: return sizeof(Frame);
    case Kind::release_frame: return sizeof(ReleaseFrame);
  }
  return 0;
}

// The descriptors a record of this kind carries; a queue reply carries two for a sink, none otherwise.
constexpr int descriptors_of(std::uint16_t kind) {
  switch (static_cast<Kind>(kind)) {
    case Kind::register_buffer_request:
    case Kind::frame: return 1;
    default: return 0;
  }
}

// Limits the host and readers hold a peer to.
inline constexpr std::uint32_t kMaxDimension = 8192;
inline constexpr std::uint32_t kMaxBuffersPerConnection = 32;

// Shared memory.
inline constexpr std::size_t kPageSize = 4096;
constexpr std::size_t page_align(std::size_t size) { return (size + kPageSize - 1) / kPageSize * kPageSize; }

// The sink queue's one slot. `state` moves empty -> writing -> full under the producer and
// full -> empty under the host, each by an atomic update; the other fields are written only by
// the side that moved it out of empty or full. `held[id]` is set by the producer as it puts
// buffer `id` and cleared by the host once it has copied it out, so the producer does not write
// into a buffer the host is still reading.
inline constexpr std::uint32_t kSlotEmpty = 0;
inline constexpr std::uint32_t kSlotWriting = 1;
inline constexpr std::uint32_t kSlotFull = 2;
inline constexpr std::uint32_t kSlotMagic = 0x544F'4C53;  // "SLOT"

struct Slot {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t state;
  std::uint32_t buffer_id;
  TimeValue presentation;
  TimeValue duration;
  std::uint64_t sequence;
  std::uint32_t discontinuity;
  std::uint32_t reserved;
  std::uint32_t held[kMaxBuffersPerConnection];
};
inline constexpr std::size_t kSlotMemorySize = kPageSize;
static_assert(sizeof(Slot) <= kSlotMemorySize);

// A pixel buffer's memory: its rows and nothing else, in whole pages.
constexpr std::size_t buffer_memory_size(std::size_t bytes_per_row, std::size_t height) {
  return page_align(bytes_per_row * height);
}

}  // namespace camera_bus::wire
