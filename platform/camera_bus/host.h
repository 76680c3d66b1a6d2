// The host's side of the camera bus, for the camera extension: it publishes a provider's devices
// and their streams, asks the provider, device and stream sources what to do, takes frames a
// client put on a sink stream and sends frames to the clients reading a source stream.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "camera_bus/camera_bus.h"

namespace camera_bus {

// One connection to the host, as the sources see it. For a stream start, `pid` is the process
// that sent the start (the kernel's word, attached to that request) and `signing_id` what the
// host's identity check made of it; otherwise the process that connected, as it was then.
struct Client {
  std::string client_id;                  // a UUID, new for every connection
  pid_t pid = 0;                          // never the peer's own word
  std::optional<std::string> signing_id;  // none outside a start, or when the check can tell nothing
};

struct Error {
  std::string domain;
  int code = 0;
  std::string message;
};

// Properties the host asks its sources about, and the values they answer with: texts, numbers
// (four-character codes among them) and times. The bus answers its own selectors (UIDs, streams,
// directions, formats) itself; these are the sources' own.
enum class Property {
  provider_name,
  provider_manufacturer,
  device_model,
  device_transport_type,
  stream_active_format_index,
  stream_frame_duration,
  stream_sink_buffer_queue_size,
  stream_sink_buffers_required_for_start_up,
};
using PropertyValue = std::variant<std::string, std::int64_t, Time>;
using PropertySet = std::set<Property>;
using Properties = std::map<Property, PropertyValue>;

inline constexpr FourCC kTransportTypeVirtual = four_cc("virt");

// A stream's format: its video format and the frame durations it runs at.
struct StreamFormat {
  FormatDescriptionRef format_description;
  Time max_frame_duration;
  Time min_frame_duration;
  std::vector<Time> valid_frame_durations;  // none: any between the two
};

// The sources are called on the host's threads, one per connection: they must be thread-safe,
// and a slow answer holds up only that client.
// Each source answers for the properties it makes available, only the requested ones, and may
// refuse a change with an error; by default it has none and takes every change.
class PropertySource {
 public:
  virtual ~PropertySource() = default;
  virtual PropertySet available_properties() const { return {}; }
  virtual Properties properties(const PropertySet& requested) const {
    (void)requested;
    return {};
  }
  virtual std::optional<Error> set_properties(const Properties& values) {
    (void)values;
    return std::nullopt;
  }
};

class ProviderSource : public PropertySource {
 public:
  // A client that is refused is disconnected at once.
  virtual bool connect_client(const Client& client) = 0;
  // After the bus has stopped every stream the client started.
  virtual void disconnect_client(const Client& client) = 0;
};

class DeviceSource : public PropertySource {};

class StreamSource : public PropertySource {
 public:
  // The stream's formats; the first is the one clients read as its format.
  virtual std::vector<StreamFormat> formats() const = 0;
  virtual bool authorized_to_start_stream(const Client& client) = 0;
  virtual std::optional<Error> start_stream() = 0;
  virtual std::optional<Error> stop_stream() = 0;
};

// Readers read a source stream (direction 1 for clients); producers write a sink (direction 0).
enum class StreamDirection { source, sink };

using ConsumeCompletion = std::function<void(SampleBufferRef sample, std::uint64_t sequence,
                                             std::uint32_t discontinuity, bool has_more, std::optional<Error> error)>;

// The frame calls are virtual so that tests of a source can put a recording stream in its place.
class Stream {
 public:
  Stream(std::string localized_name, std::string stream_id, StreamDirection direction, StreamSource& source);
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& localized_name() const noexcept;
  const std::string& stream_id() const noexcept;
  StreamDirection direction() const noexcept;
  // The id clients know the stream by; 0 until its device is published.
  ObjectId object_id() const noexcept;

  // To every client that started this source stream, read-only. A reader still holding its
  // earlier frames misses this one, and the host may reuse the memory of a frame held longer
  // than the provider's hold limit; no reader holds up another or the caller. Only images of the host's own memory
  // (frames taken from a client, which are copies, and buffers of a host pool) can be sent.
  virtual void send(const SampleBufferRef& sample, std::uint32_t discontinuity, std::uint64_t host_time_ns);
  // Takes the frame the client put on this sink stream's queue, if one waits, and calls the
  // completion on this thread: a sample in the host's own memory (the client's buffer is free
  // again at once), or none when the slot is empty; an error for a client with no queue on the
  // stream, one whose started stream's admitted process is not running (a frame put by whoever
  // it left the connection to is never taken), or when every copy the stream keeps is in use.
  virtual void consume_sample_buffer(const Client& client, const ConsumeCompletion& completion);
  // Taken for a sink's acknowledgement of a frame; no client of this bus asks for it.
  virtual void notify_scheduled_output_changed(std::uint64_t sequence, std::uint64_t host_time_ns);
  // Called on the host's thread as soon as a client puts a frame on this sink stream, for hosts
  // that take frames at once instead of polling.
  void set_sample_waiting_handler(std::function<void(const Client&)> handler);

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Device {
 public:
  // `uid` is published byte for byte as the device's UID property.
  Device(std::string localized_name, std::string uid, DeviceSource& source);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& localized_name() const noexcept;
  const std::string& uid() const noexcept;
  ObjectId object_id() const noexcept;  // 0 until published
  std::optional<Error> add_stream(std::shared_ptr<Stream> stream);

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A connection with no stream started is closed this long after it connected (or attached its
// first queue) or its last stream stopped, so peers that neither read nor feed the camera cannot
// keep those that do out; on a full bus the one longest without even a queue attached gives way
// to a newcomer at once.
inline constexpr std::chrono::seconds kIdleConnectionDeadline{3};

struct ProviderOptions {
  // The camera runtime folder; created 0700, refused when it is not a private folder of this user.
  std::filesystem::path folder;
  // The signing identifier of a client's process, when the host can tell.
  std::function<std::optional<std::string>(pid_t pid)> signing_identifier;
  // How long a reader may hold a frame before the host takes it back and may reuse its memory.
  std::chrono::milliseconds reader_hold_limit{150};
};

class Provider {
 public:
  Provider(ProviderSource& source, ProviderOptions options);
  ~Provider();  // stops the service, ends every connection, removes the socket
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The first device claims the bus's socket: an error when the folder is refused or a live
  // host serves the bus; a socket nobody listens on is replaced.
  std::optional<Error> add_device(std::shared_ptr<Device> device);
  // Answers clients from now on, on threads of its own.
  std::optional<Error> start_service();
  void stop_service();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Buffers of the host's own (placeholder frames, copies of producer frames) whose memory the bus
// can send to readers: only the host writes them. A buffer is reused once nothing holds it; none
// is made while all are held.
class HostPixelBufferPool {
 public:
  explicit HostPixelBufferPool(PixelBufferAttributes attributes, std::uint32_t capacity = 4);
  ~HostPixelBufferPool();
  HostPixelBufferPool(const HostPixelBufferPool&) = delete;
  HostPixelBufferPool& operator=(const HostPixelBufferPool&) = delete;

  Status create_pixel_buffer(PixelBufferRef& buffer);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace camera_bus
