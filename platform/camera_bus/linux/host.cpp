// The host's side of the camera bus on Linux: the socket in the camera runtime folder, one
// thread per client connection (an authorisation that takes a second holds up nobody else, a
// flood of records holds up nothing but its own batches), idle connections closed or made to
// give way, sink slots and their wake-up eventfds, producer frames copied into the host's own
// memory as they are taken, and frames sent to readers without waiting.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "camera_bus/host.h"
#include "camera_bus/linux/transport.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/pinned_process.h"
#include "system/runtime_dir.h"
#include "system/unix_connect.h"
#include "system/uuid.h"

namespace camera_bus {

using linux_bus::Received;
using linux_bus::SharedMemory;
using linux_bus::UniqueFd;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("camera_bus"); }

constexpr char kDomain[] = "camera_bus";
// Frames a reader may hold at once; it misses the ones sent meanwhile.
constexpr std::size_t kReaderFramesInFlight = 2;
// Host buffers a sink's producer frames are copied into: the one the source shows, those sent to
// readers within their hold limit, and the next copy.
constexpr std::uint32_t kSinkCopies = 8;
// Connections the host serves, in all and from one process; one more is closed at once.
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kMaxConnectionsPerProcess = 8;
// Readers streaming at once: a crowd of them leaves places that the idle deadline hands on to the
// processor, which a full bus of streaming readers would keep out for as long as they read.
constexpr std::size_t kMaxStreamingReaders = kMaxConnections - 16;
// Records a connection handles before it looks again at the stop event, the admitted producer
// and its deadlines.
constexpr int kRecordsPerBatch = 32;
// How long the listener rests when no descriptor is left for a connection.
constexpr int kExhaustedPauseMs = 100;
// How long a new host waits for the runtime folder's lock at most.
constexpr auto kClaimLimit = std::chrono::seconds(1);

// Takes the lock within `limit`.
bool lock_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::uint32_t& word(std::uint8_t* memory, std::size_t offset) {
  return *reinterpret_cast<std::uint32_t*>(memory + offset);
}

std::atomic_ref<std::uint32_t> slot_word(const SharedMemory& slot, std::size_t offset) {
  return std::atomic_ref<std::uint32_t>(word(slot.data(), offset));
}

wire::TimeValue to_wire(const Time& t) { return {t.value, t.timescale, t.flags}; }
Time from_wire(const wire::TimeValue& t) { return {t.value, t.timescale, t.flags}; }

// An image in the host's own memory, a buffer of a host pool: only the host writes it, readers
// get it read-only. The release runs with the last reference (the pool may then reuse it).
class SharedPixelBuffer final : public PixelBuffer {
 public:
  SharedPixelBuffer(FourCC format, std::uint32_t width, std::uint32_t height, std::size_t bytes_per_row,
                    std::shared_ptr<SharedMemory> memory, std::function<void()> release)
      : PixelBuffer(format, width, height, bytes_per_row), memory_(std::move(memory)), release_(std::move(release)) {}
  ~SharedPixelBuffer() override {
    if (release_) release_();
  }
  std::uint8_t* base_address() noexcept override { return memory_->data(); }
  const SharedMemory& memory() const noexcept { return *memory_; }

 private:
  std::shared_ptr<SharedMemory> memory_;
  std::function<void()> release_;
};

// A producer's buffer as the host sees it: mapped read-only, its descriptor closed.
struct RegisteredBuffer {
  wire::RegisterBufferRequest info;
  SharedMemory memory;
};

// A frame sent to a reader and not yet released. The host lets go of its memory when the reader
// releases it or has held it longer than the limit, whichever comes first; until the release the
// frame still counts against what the reader may hold, so one that never releases gets no more.
struct InFlight {
  SampleBufferRef sample;  // none once the limit has passed
  std::chrono::steady_clock::time_point sent;
};

class Connection;

struct Attachment {
  std::weak_ptr<Connection> connection;
  Client client;
  Stream::Impl* stream = nullptr;
  StreamDirection direction = StreamDirection::source;
  std::atomic<bool> started{false};
  std::optional<SharedMemory> slot;  // sink
  UniqueFd wake;                     // sink: the eventfd the producer writes after a put
  std::mutex in_flight_mutex;        // source
  std::map<std::uint64_t, InFlight> in_flight;

  // Sink, once started: the process that asked, pinned. Frames are taken only while it runs; its
  // exit also ends the connection, within one batch of records however busy the socket is.
  void admit(std::shared_ptr<const vsys::PinnedProcess> process) {
    std::lock_guard lock(admission_mutex_);
    admission_ = std::move(process);
    producer_running_.store(admission_ != nullptr, std::memory_order_release);
  }
  std::shared_ptr<const vsys::PinnedProcess> admitted() {
    std::lock_guard lock(admission_mutex_);
    return admission_;
  }
  // For the thread that takes frames: the state the pidfd set, and the pidfd asked once more, so
  // that not even a frame put between the exit and the connection's next look is taken.
  bool admitted_producer_running() {
    if (!producer_running_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(admission_mutex_);
    if (admission_ && !admission_->exited()) return true;
    producer_running_.store(false, std::memory_order_release);
    return false;
  }

  // Lets go of the memory of frames held longer than `limit`; the earliest time another hold
  // runs out, if any.
  std::optional<std::chrono::steady_clock::time_point> expire_holds(std::chrono::milliseconds limit,
                                                                    std::chrono::steady_clock::time_point now) {
    std::vector<SampleBufferRef> dropped;  // released after the lock
    std::optional<std::chrono::steady_clock::time_point> next;
    std::lock_guard lock(in_flight_mutex);
    for (auto& [token, frame] : in_flight) {
      if (!frame.sample) continue;
      const auto expires = frame.sent + limit;
      if (expires <= now) {
        dropped.push_back(std::move(frame.sample));
      } else if (!next || expires < *next) {
        next = expires;
      }
    }
    return next;
  }

 private:
  std::mutex admission_mutex_;  // guards admission_
  std::shared_ptr<const vsys::PinnedProcess> admission_;
  std::atomic<bool> producer_running_{false};
};

}  // namespace

struct Stream::Impl {
  Impl(std::string name, std::string id, StreamDirection direction, StreamSource& source)
      : name(std::move(name)), id(std::move(id)), direction(direction), source(source) {}
  std::string name;
  std::string id;
  StreamDirection direction;
  StreamSource& source;
  std::atomic<ObjectId> object_id{0};
  std::mutex mutex;  // guards attachments and waiting_handler
  std::vector<std::shared_ptr<Attachment>> attachments;
  std::function<void(const Client&)> waiting_handler;
  std::chrono::milliseconds reader_hold_limit = ProviderOptions{}.reader_hold_limit;  // the provider's, once published
  std::mutex copies_mutex;  // guards copies: a sink's frames are copied into its own host buffers
  std::unique_ptr<HostPixelBufferPool> copies;
  PixelBufferAttributes copies_attributes;

  void attach(std::shared_ptr<Attachment> attachment) {
    std::lock_guard lock(mutex);
    attachments.push_back(std::move(attachment));
  }
  void detach(const Attachment* attachment) {
    std::lock_guard lock(mutex);
    std::erase_if(attachments, [&](const auto& a) { return a.get() == attachment; });
  }
  // Marks `reader` started unless as many readers as the bus lets stream already do.
  bool start_reader(Attachment& reader) {
    std::lock_guard lock(mutex);
    const auto streaming = std::count_if(attachments.begin(), attachments.end(), [](const auto& a) { return a->started.load(); });
    if (static_cast<std::size_t>(streaming) >= kMaxStreamingReaders) return false;
    reader.started = true;
    return true;
  }
  // A copy of the producer's buffer in a host buffer of this stream, or none when all are in use.
  PixelBufferRef copy_of(const RegisteredBuffer& registered) {
    const auto& info = registered.info;
    std::lock_guard lock(copies_mutex);
    if (!copies || copies_attributes.pixel_format != info.pixel_format || copies_attributes.width != info.width ||
        copies_attributes.height != info.height) {
      copies_attributes = {info.pixel_format, info.width, info.height};
      copies = std::make_unique<HostPixelBufferPool>(copies_attributes, kSinkCopies);
    }
    PixelBufferRef copy;
    if (copies->create_pixel_buffer(copy) != kOk || !copy) return nullptr;
    const std::size_t row_bytes = std::size_t{info.width} * 4;
    const std::uint8_t* from = registered.memory.data();
    std::uint8_t* to = copy->base_address();
    for (std::uint32_t row = 0; row < info.height; ++row) {
      std::memcpy(to + row * copy->bytes_per_row(), from + row * info.bytes_per_row, row_bytes);
    }
    return copy;
  }

  void sample_waiting(const Client& client) {
    std::function<void(const Client&)> handler;
    {
      std::lock_guard lock(mutex);
      handler = waiting_handler;
    }
    if (handler) handler(client);
  }
};

struct Device::Impl {
  Impl(std::string name, std::string uid, DeviceSource& source)
      : name(std::move(name)), uid(std::move(uid)), source(source) {}
  std::string name;
  std::string uid;
  DeviceSource& source;
  std::atomic<ObjectId> object_id{0};
  Provider::Impl* provider = nullptr;  // once published; guarded by the provider's mutex
  std::vector<std::shared_ptr<Stream>> streams;
};

namespace {

// One client's connection and the thread that answers it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Provider::Impl& provider, UniqueFd socket, pid_t peer)
      : provider_(provider), socket_(std::move(socket)), peer_(peer), idle_since_(std::chrono::steady_clock::now()) {}
  // Throws std::system_error when no thread can be started.
  void start() { thread_ = std::thread([self = shared_from_this()] { self->run(); }); }
  pid_t peer() const noexcept { return peer_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool finished() const noexcept { return finished_.load(); }
  // Neither a queue attached nor a stream started: nothing is lost when it gives way.
  bool idle() const noexcept { return use_.load() == Use::idle; }
  bool gave_way() const noexcept { return use_.load() == Use::giving_way; }
  // Ends the connection, from another thread, if it is still idle: its own thread sees the
  // socket shut and ends it. A client hears of its queue only once that can no longer happen.
  bool give_way() {
    Use idle = Use::idle;
    if (!use_.compare_exchange_strong(idle, Use::giving_way)) return false;
    std::lock_guard lock(send_mutex_);
    if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
    return true;
  }

  bool send(const void* record, std::size_t size, const int* fds = nullptr, int fd_count = 0) {
    std::lock_guard lock(send_mutex_);
    return linux_bus::send_record(socket_.get(), record, size, fds, fd_count);
  }
  std::uint64_t next_token() { return ++tokens_; }

  std::shared_ptr<RegisteredBuffer> buffer(std::uint32_t id) {
    std::lock_guard lock(buffers_mutex_);
    auto found = buffers_.find(id);
    return found == buffers_.end() ? nullptr : found->second;
  }

 private:
  void run();
  // false ends the connection
  bool handle(const std::uint8_t* bytes, Received& received);
  void answer_property(const wire::PropertyRequest& request, bool with_data);
  void register_buffer(const wire::RegisterBufferRequest& request, std::vector<UniqueFd>& fds);
  void copy_queue(const wire::QueueRequest& request);
  void detach_queue(const wire::QueueRequest& request);
  void start_stream(const wire::StreamRequest& request, const std::optional<linux_bus::Credentials>& sender);
  void stop_stream(const wire::StreamRequest& request);
  void release_frame(const wire::ReleaseFrame& release);
  void reply_status(std::uint32_t serial, Status status);
  std::shared_ptr<Attachment> attachment_for(ObjectId stream);
  // After each batch of records: what the connection is used for now.
  void note_use(std::chrono::steady_clock::time_point now);
  void end();

  enum class Use { idle, attached, streaming, giving_way };

  Provider::Impl& provider_;
  UniqueFd socket_;
  pid_t peer_;  // who connected, as it was then
  Client client_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  std::mutex send_mutex_;
  std::atomic<std::uint64_t> tokens_{0};
  std::mutex buffers_mutex_;
  std::map<std::uint32_t, std::shared_ptr<RegisteredBuffer>> buffers_;
  std::vector<std::shared_ptr<Attachment>> attachments_;  // only this connection's thread
  bool ending_ = false;                                   // only this connection's thread
  std::atomic<Use> use_{Use::idle};
  // Since when no stream has been started (only this connection's thread): the idle deadline
  // counts from it.
  std::chrono::steady_clock::time_point idle_since_;
  bool attached_before_ = false;  // only this connection's thread
  bool last_batch_ = false;       // the batch after the deadline is used; only this connection's thread
};

}  // namespace

struct Provider::Impl {
  Impl(ProviderSource& source, ProviderOptions options) : source(source), options(std::move(options)) {}

  ProviderSource& source;
  ProviderOptions options;
  std::mutex mutex;  // guards the registry: devices, ids, their streams
  std::vector<std::shared_ptr<Device>> devices;
  ObjectId next_id = kSystemObject + 1;

  UniqueFd listener;
  std::filesystem::path socket_path;
  ino_t socket_inode = 0;
  UniqueFd stop_event{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex connections_mutex;
  std::vector<std::shared_ptr<Connection>> connections;

  std::optional<Error> claim_socket();
  void accept_loop();
  // Serves a new connection on a thread of its own, or closes it past a cap.
  void admit(UniqueFd client);
  void reap(bool all);

  void publish_stream(Stream& stream) {
    stream.impl().object_id = next_id++;
    stream.impl().reader_hold_limit = options.reader_hold_limit;
  }

  Device::Impl* device_by_id(ObjectId id) {
    for (auto& d : devices) {
      if (d->impl().object_id == id) return &d->impl();
    }
    return nullptr;
  }
  Stream::Impl* stream_by_id(ObjectId id, Device::Impl** owner = nullptr) {
    for (auto& d : devices) {
      for (auto& s : d->impl().streams) {
        if (s->impl().object_id == id) {
          if (owner != nullptr) *owner = &d->impl();
          return &s->impl();
        }
      }
    }
    return nullptr;
  }
};

namespace {

void Connection::run() {
  client_.client_id = vsys::uuid4_text();
  client_.pid = peer_;
  // Every request then says which process sent it; a start is about that one.
  linux_bus::pass_credentials(socket_.get());
  if (!provider_.source.connect_client(client_)) {
    logger().info("refused the client of process %d", static_cast<int>(client_.pid));
    socket_.reset();
    finished_ = true;
    return;
  }
  bool open = true;
  while (open && !provider_.stopping) {
    const auto now = std::chrono::steady_clock::now();
    // Peers that neither read nor feed the camera give their place back.
    std::optional<std::chrono::steady_clock::time_point> wake_at;
    if (use_ != Use::streaming) {
      wake_at = idle_since_ + kIdleConnectionDeadline;
      if (*wake_at <= now) {
        // What was sent by then is still answered, one batch of it: a start that came in as the
        // deadline passed is no idle peer's, and a flood gets no more than that batch.
        pollfd pending{socket_.get(), POLLIN, 0};
        if (!last_batch_ && ::poll(&pending, 1, 0) > 0) {
          last_batch_ = true;
          wake_at = now;
        } else {
          logger().info("closed the connection of process %d: it started no stream within %lld s",
                        static_cast<int>(client_.pid), static_cast<long long>(kIdleConnectionDeadline.count()));
          break;
        }
      }
    }
    std::vector<pollfd> fds{{socket_.get(), POLLIN, 0}, {provider_.stop_event.get(), POLLIN, 0}};
    std::vector<Attachment*> sinks;
    std::vector<std::pair<Attachment*, std::shared_ptr<const vsys::PinnedProcess>>> admitted;
    // A reader that never releases its frames loses their memory at the hold limit: while it
    // streams, its thread wakes at least that often, as frames reach it from other threads.
    for (const auto& a : attachments_) {
      if (a->wake) {
        fds.push_back({a->wake.get(), POLLIN, 0});
        sinks.push_back(a.get());
      }
      auto expiry = a->expire_holds(a->stream->reader_hold_limit, now);
      if (a->direction == StreamDirection::source && a->started) {
        expiry = std::min(expiry.value_or(now + a->stream->reader_hold_limit), now + a->stream->reader_hold_limit);
      }
      if (expiry && (!wake_at || *expiry < *wake_at)) wake_at = expiry;
    }
    const int timeout =
        wake_at ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count()) : -1;
    for (const auto& a : attachments_) {
      if (auto process = a->admitted()) {
        fds.push_back({process->pidfd(), POLLIN, 0});
        admitted.emplace_back(a.get(), std::move(process));
      }
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      if ((fds[i + 2].revents & POLLIN) == 0) continue;
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(sinks[i]->wake.get(), &count, sizeof count);
      sinks[i]->stream->sample_waiting(client_);
    }
    // Frames come through the slot, not as messages: whoever holds the connection after the
    // admitted process has gone (a child it left behind) is no producer of ours.
    for (std::size_t i = 0; i < admitted.size(); ++i) {
      if (fds[i + 2 + sinks.size()].revents == 0) continue;
      admitted[i].first->admit(nullptr);
      logger().info("the admitted producer, process %d, exited; its connection ends",
                    static_cast<int>(admitted[i].second->pid()));
      ending_ = true;
    }
    if (ending_) break;
    if (fds[0].revents == 0) continue;
    // A batch at a time: however fast a peer sends, the stop event and the admitted process are
    // looked at again within one batch.
    for (int handled = 0; open && handled < kRecordsPerBatch; ++handled) {
      alignas(8) std::uint8_t bytes[wire::kLargestRecord];
      Received received = linux_bus::receive_record(socket_.get(), bytes, sizeof bytes);
      if (received.outcome == Received::Outcome::nothing) break;
      if (received.outcome == Received::Outcome::closed) {
        open = false;
      } else if (received.outcome == Received::Outcome::bad || !handle(bytes, received)) {
        logger().warning("closed the connection of process %d after a malformed record",
                         static_cast<int>(client_.pid));
        open = false;
      } else if (ending_) {
        open = false;
      }
    }
    note_use(std::chrono::steady_clock::now());
  }
  end();
}

bool Connection::handle(const std::uint8_t* bytes, Received& received) {
  const auto& header = *reinterpret_cast<const wire::Header*>(bytes);
  if (!linux_bus::header_is_valid(header, received.size)) return false;
  if (static_cast<int>(received.fds.size()) != wire::descriptors_of(header.kind)) return false;
  switch (static_cast<wire::Kind>(header.kind)) {
    case wire::Kind::property_size_request:
      answer_property(*reinterpret_cast<const wire::PropertyRequest*>(bytes), false);
      return true;
    case wire::Kind::property_data_request:
      answer_property(*reinterpret_cast<const wire::PropertyRequest*>(bytes), true);
      return true;
    case wire::Kind::register_buffer_request:
      register_buffer(*reinterpret_cast<const wire::RegisterBufferRequest*>(bytes), received.fds);
      return true;
    case wire::Kind::copy_queue_request:
      copy_queue(*reinterpret_cast<const wire::QueueRequest*>(bytes));
      return true;
    case wire::Kind::detach_queue_request:
      detach_queue(*reinterpret_cast<const wire::QueueRequest*>(bytes));
      return true;
    case wire::Kind::start_stream_request:
      start_stream(*reinterpret_cast<const wire::StreamRequest*>(bytes), received.sender);
      return true;
    case wire::Kind::stop_stream_request:
      stop_stream(*reinterpret_cast<const wire::StreamRequest*>(bytes));
      return true;
    case wire::Kind::release_frame:
      release_frame(*reinterpret_cast<const wire::ReleaseFrame*>(bytes));
      return true;
    default:
      return false;  // only the host sends replies and frames
  }
}

void Connection::answer_property(const wire::PropertyRequest& request, bool with_data) {
  wire::PropertyReply reply{};
  reply.header = linux_bus::make_header(wire::Kind::property_reply, request.header.serial);
  std::vector<std::uint8_t> value;
  const auto put_ids = [&](const std::vector<ObjectId>& ids) {
    value.resize(ids.size() * sizeof(ObjectId));
    if (!ids.empty()) std::memcpy(value.data(), ids.data(), value.size());
  };
  Status status = kOk;
  bool id_array = false;
  if (request.scope != kScopeGlobal || request.element != kElementMain) {
    status = kUnknownProperty;
  } else {
    std::lock_guard lock(provider_.mutex);
    Device::Impl* device = nullptr;
    Stream::Impl* stream = nullptr;
    if (request.object == kSystemObject) {
      if (request.selector != kDevicesProperty) {
        status = kUnknownProperty;
      } else {
        std::vector<ObjectId> ids;
        for (const auto& d : provider_.devices) ids.push_back(d->impl().object_id);
        put_ids(ids);
        id_array = true;
      }
    } else if ((device = provider_.device_by_id(request.object)) != nullptr) {
      if (request.selector == kDeviceUidProperty) {
        value.assign(device->uid.begin(), device->uid.end());
      } else if (request.selector == kDeviceStreamsProperty) {
        std::vector<ObjectId> ids;
        for (const auto& s : device->streams) ids.push_back(s->impl().object_id);
        put_ids(ids);
        id_array = true;
      } else {
        status = kUnknownProperty;
      }
    } else if ((stream = provider_.stream_by_id(request.object)) != nullptr) {
      if (request.selector == kStreamDirectionProperty) {
        const std::uint32_t direction =
            stream->direction == StreamDirection::sink ? kDirectionSink : kDirectionSource;
        value.resize(sizeof direction);
        std::memcpy(value.data(), &direction, sizeof direction);
      } else if (request.selector == kStreamFormatProperty) {
        const auto formats = stream->source.formats();
        if (!formats.empty() && formats.front().format_description) {
          const FormatDescription& description = *formats.front().format_description;
          const wire::FormatValue format{description.media_subtype, description.width, description.height};
          value.resize(sizeof format);
          std::memcpy(value.data(), &format, sizeof format);
        }
      } else {
        status = kUnknownProperty;
      }
    } else {
      status = kBadObject;
    }
  }
  if (status == kOk && value.size() > wire::kPropertyDataCapacity) {
    value.resize(id_array ? wire::kPropertyDataCapacity : 0);
    if (!id_array) status = kBadPropertySize;
  }
  if (status == kOk && with_data && value.size() > request.data_size) {
    if (id_array) {
      value.resize(request.data_size / sizeof(ObjectId) * sizeof(ObjectId));
    } else {
      status = kBadPropertySize;
    }
  }
  reply.status = status;
  if (status == kOk) {
    reply.data_size = static_cast<std::uint32_t>(value.size());
    if (with_data && !value.empty()) std::memcpy(reply.data, value.data(), value.size());
  }
  send(&reply, sizeof reply);
}

void Connection::register_buffer(const wire::RegisterBufferRequest& request, std::vector<UniqueFd>& fds) {
  const bool fits = request.buffer_id < wire::kMaxBuffersPerConnection && request.width > 0 && request.height > 0 &&
                    request.width <= wire::kMaxDimension && request.height <= wire::kMaxDimension &&
                    request.bytes_per_row >= std::uint64_t{request.width} * 4 &&
                    request.bytes_per_row <= std::uint64_t{wire::kMaxDimension} * 16 &&
                    request.memory_size == wire::buffer_memory_size(request.bytes_per_row, request.height);
  std::optional<SharedMemory> memory;
  if (fits) memory = SharedMemory::adopt(std::move(fds[0]), request.memory_size, false);
  Status status = kOk;
  if (!memory) {
    logger().warning("refused a buffer of process %d: its memory is not sealed or not of its size",
                     static_cast<int>(client_.pid));
    status = kBadPropertySize;
  } else {
    memory->close_descriptor();
    std::lock_guard lock(buffers_mutex_);
    if (buffers_.count(request.buffer_id) != 0) {
      status = kIllegalOperation;
    } else {
      buffers_[request.buffer_id] = std::make_shared<RegisteredBuffer>(RegisteredBuffer{request, std::move(*memory)});
    }
  }
  reply_status(request.header.serial, status);
}

std::shared_ptr<Attachment> Connection::attachment_for(ObjectId stream) {
  for (const auto& a : attachments_) {
    if (a->stream->object_id == stream) return a;
  }
  return nullptr;
}

void Connection::copy_queue(const wire::QueueRequest& request) {
  wire::QueueReply reply{};
  reply.header = linux_bus::make_header(wire::Kind::queue_reply, request.header.serial);
  Stream::Impl* stream;
  {
    std::lock_guard lock(provider_.mutex);
    stream = provider_.stream_by_id(request.stream);
  }
  if (stream == nullptr) {
    reply.status = kBadObject;
    send(&reply, sizeof reply);
    return;
  }
  if (attachment_for(request.stream)) {
    reply.status = kIllegalOperation;
    send(&reply, sizeof reply);
    return;
  }
  auto attachment = std::make_shared<Attachment>();
  attachment->connection = weak_from_this();
  attachment->client = client_;
  attachment->stream = stream;
  attachment->direction = stream->direction;
  // No longer one to give way, from before the client can hear it has its queue.
  if (Use idle = Use::idle; !use_.compare_exchange_strong(idle, Use::attached) && idle == Use::giving_way) {
    ending_ = true;
    return;
  }
  // Its first queue gives it the whole deadline again to start: a producer slowed down on a busy
  // machine between connecting and attaching still gets in. Only the first, so attaching again
  // keeps no place.
  if (!attached_before_) {
    attached_before_ = true;
    idle_since_ = std::chrono::steady_clock::now();
  }
  if (stream->direction == StreamDirection::source) {
    reply.direction = kDirectionSource;
    send(&reply, sizeof reply);
  } else {
    auto slot = SharedMemory::create("vellumo-camera-slot", wire::kSlotMemorySize, SharedMemory::Writers::both_sides);
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!slot || !wake) {
      reply.status = kAllocationFailed;
      send(&reply, sizeof reply);
      return;
    }
    auto& fields = *reinterpret_cast<wire::Slot*>(slot->data());
    fields.magic = wire::kSlotMagic;
    fields.version = wire::kVersion;
    reply.direction = kDirectionSink;
    reply.slot_size = wire::kSlotMemorySize;
    const int passed[2] = {slot->fd(), wake.get()};
    if (!send(&reply, sizeof reply, passed, 2)) return;
    slot->close_descriptor();
    attachment->slot = std::move(slot);
    attachment->wake = std::move(wake);
  }
  attachments_.push_back(attachment);
  stream->attach(attachment);
}

void Connection::detach_queue(const wire::QueueRequest& request) {
  auto attachment = attachment_for(request.stream);
  if (!attachment) return reply_status(request.header.serial, kIllegalOperation);
  if (attachment->started.exchange(false)) attachment->stream->source.stop_stream();
  attachment->stream->detach(attachment.get());
  std::erase(attachments_, attachment);
  reply_status(request.header.serial, kOk);
}

void Connection::start_stream(const wire::StreamRequest& request, const std::optional<linux_bus::Credentials>& sender) {
  Device::Impl* device = nullptr;
  Stream::Impl* stream;
  {
    std::lock_guard lock(provider_.mutex);
    stream = provider_.stream_by_id(request.stream, &device);
  }
  if (stream == nullptr || device == nullptr || device->object_id != request.device) {
    return reply_status(request.header.serial, kBadObject);
  }
  auto attachment = attachment_for(request.stream);
  if (!attachment) return reply_status(request.header.serial, kIllegalOperation);
  if (attachment->started) return reply_status(request.header.serial, kOk);
  // The process that sent this request is the one asked about, pinned before any check of it.
  auto speaker = sender ? vsys::PinnedProcess::pin(sender->pid) : std::nullopt;
  if (!speaker) {
    logger().info("refused to start a stream on the connection of process %d: its sender is not known",
                  static_cast<int>(client_.pid));
    return reply_status(request.header.serial, kIllegalOperation);
  }
  Client asking = client_;
  asking.pid = speaker->pid();
  if (provider_.options.signing_identifier) asking.signing_id = provider_.options.signing_identifier(asking.pid);
  if (!stream->source.authorized_to_start_stream(asking)) {
    logger().info("refused to start a stream for process %d", static_cast<int>(asking.pid));
    return reply_status(request.header.serial, kIllegalOperation);
  }
  // The checks were about the process pinned; one that has gone or been replaced since is not
  // admitted, and its connection ends so that a source that took it lets it go.
  if (!speaker->unchanged()) {
    logger().warning("process %d exited or was replaced while it was checked; its connection ends",
                     static_cast<int>(asking.pid));
    ending_ = true;
    return reply_status(request.header.serial, kIllegalOperation);
  }
  // Started and admitted before the source hears of it: a source sends its first frame as it
  // starts, and a sink may take its first at once.
  if (attachment->direction == StreamDirection::sink) {
    attachment->admit(std::make_shared<const vsys::PinnedProcess>(std::move(*speaker)));
    attachment->started = true;
  } else if (!stream->start_reader(*attachment)) {
    logger().info("refused to start a stream for process %d: the camera has as many readers as it takes",
                  static_cast<int>(asking.pid));
    return reply_status(request.header.serial, kIllegalOperation);
  }
  if (auto error = stream->source.start_stream()) {
    attachment->started = false;
    attachment->admit(nullptr);
    logger().info("a stream did not start for process %d: %s", static_cast<int>(asking.pid), error->message.c_str());
    return reply_status(request.header.serial, kIllegalOperation);
  }
  reply_status(request.header.serial, kOk);
}

void Connection::stop_stream(const wire::StreamRequest& request) {
  auto attachment = attachment_for(request.stream);
  if (attachment && attachment->started.exchange(false)) {
    attachment->admit(nullptr);
    if (auto error = attachment->stream->source.stop_stream()) {
      logger().info("a stream did not stop cleanly: %s", error->message.c_str());
    }
  }
  reply_status(request.header.serial, kOk);
}

void Connection::release_frame(const wire::ReleaseFrame& release) {
  for (const auto& a : attachments_) {
    SampleBufferRef released;  // let go after the lock
    std::lock_guard lock(a->in_flight_mutex);
    if (auto found = a->in_flight.find(release.token); found != a->in_flight.end()) {
      released = std::move(found->second.sample);
      a->in_flight.erase(found);
      return;
    }
  }
}

void Connection::reply_status(std::uint32_t serial, Status status) {
  wire::StatusReply reply{linux_bus::make_header(wire::Kind::status_reply, serial), status, 0};
  send(&reply, sizeof reply);
}

void Connection::note_use(std::chrono::steady_clock::time_point now) {
  Use use = attachments_.empty() ? Use::idle : Use::attached;
  for (const auto& a : attachments_) {
    if (a->started) use = Use::streaming;
  }
  Use was = use_.load();
  if (was == Use::giving_way || !use_.compare_exchange_strong(was, use)) return;  // it gave way meanwhile
  if (was == Use::streaming && use != Use::streaming) {
    idle_since_ = now;
    last_batch_ = false;
  }
}

// A closed connection stops what its client started, then disconnects it.
void Connection::end() {
  for (const auto& a : attachments_) {
    if (a->started.exchange(false)) a->stream->source.stop_stream();
    a->stream->detach(a.get());
    std::lock_guard lock(a->in_flight_mutex);
    a->in_flight.clear();
  }
  attachments_.clear();
  provider_.source.disconnect_client(client_);
  {
    std::lock_guard lock(send_mutex_);
    socket_.reset();
  }
  finished_ = true;
  logger().info("process %d left the camera bus", static_cast<int>(client_.pid));
}

}  // namespace

// Stream

Stream::Stream(std::string localized_name, std::string stream_id, StreamDirection direction, StreamSource& source)
    : impl_(std::make_unique<Impl>(std::move(localized_name), std::move(stream_id), direction, source)) {}
Stream::~Stream() = default;
const std::string& Stream::localized_name() const noexcept { return impl_->name; }
const std::string& Stream::stream_id() const noexcept { return impl_->id; }
StreamDirection Stream::direction() const noexcept { return impl_->direction; }
ObjectId Stream::object_id() const noexcept { return impl_->object_id; }

void Stream::send(const SampleBufferRef& sample, std::uint32_t discontinuity, std::uint64_t host_time_ns) {
  (void)host_time_ns;  // readers go by the sample's own presentation time
  if (impl_->direction != StreamDirection::source || !sample) return;
  auto* image = dynamic_cast<SharedPixelBuffer*>(sample->image.get());
  if (image == nullptr) return;
  std::vector<std::shared_ptr<Attachment>> readers;
  {
    std::lock_guard lock(impl_->mutex);
    readers = impl_->attachments;
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& reader : readers) {
    if (!reader->started) continue;
    auto connection = reader->connection.lock();
    if (!connection) continue;
    reader->expire_holds(impl_->reader_hold_limit, now);
    std::lock_guard lock(reader->in_flight_mutex);
    if (reader->in_flight.size() >= kReaderFramesInFlight) continue;
    wire::Frame frame{};
    frame.header = linux_bus::make_header(wire::Kind::frame, 0);
    frame.stream = impl_->object_id;
    frame.discontinuity = discontinuity;
    frame.token = connection->next_token();
    frame.presentation = to_wire(sample->timing.presentation);
    frame.duration = to_wire(sample->timing.duration);
    frame.sequence = sample->sequence;
    frame.pixel_format = image->pixel_format();
    frame.width = image->width();
    frame.height = image->height();
    frame.bytes_per_row = image->bytes_per_row();
    frame.memory_size = image->memory().size();
    const int fd = image->memory().fd();
    if (connection->send(&frame, sizeof frame, &fd, 1)) reader->in_flight[frame.token] = InFlight{sample, now};
  }
}

void Stream::consume_sample_buffer(const Client& client, const ConsumeCompletion& completion) {
  std::shared_ptr<Attachment> attachment;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& a : impl_->attachments) {
      if (a->client.client_id == client.client_id && a->slot) attachment = a;
    }
  }
  auto connection = attachment ? attachment->connection.lock() : nullptr;
  if (!connection) {
    completion(nullptr, 0, 0, false, Error{kDomain, kIllegalOperation, "The client has no queue on this stream."});
    return;
  }
  const SharedMemory& slot = *attachment->slot;
  std::atomic_ref<std::uint32_t> state = slot_word(slot, offsetof(wire::Slot, state));
  if (state.load(std::memory_order_acquire) != wire::kSlotFull) {
    completion(nullptr, 0, 0, false, std::nullopt);
    return;
  }
  // Asked after the frame was seen: one put by whoever the admitted process left its connection
  // to, once it has gone, is never taken.
  if (!attachment->started || !attachment->admitted_producer_running()) {
    completion(nullptr, 0, 0, false,
               Error{kDomain, kIllegalOperation, "The process admitted on this stream is not running."});
    return;
  }
  const wire::Slot fields = *reinterpret_cast<const wire::Slot*>(slot.data());
  auto registered = connection->buffer(fields.buffer_id);
  PixelBufferRef image;
  if (registered) {
    image = impl_->copy_of(*registered);
    // Copied out: the producer may write into its buffer again.
    slot_word(slot, offsetof(wire::Slot, held) + std::size_t{fields.buffer_id} * sizeof(std::uint32_t))
        .store(0, std::memory_order_release);
  }
  state.store(wire::kSlotEmpty, std::memory_order_release);
  if (!registered) {
    logger().warning("dropped a frame of process %d naming buffer %u, which it never registered",
                     static_cast<int>(client.pid), fields.buffer_id);
    completion(nullptr, 0, 0, false, Error{kDomain, kBadObject, "The client named an unknown buffer."});
    return;
  }
  if (!image) {
    completion(nullptr, 0, 0, false, Error{kDomain, kAllocationFailed, "The host has no buffer free for the frame."});
    return;
  }
  // Asked again once copied: the buffer is shared with whatever the producer forked, and pixels
  // written while it ended are not its frame.
  if (!attachment->admitted_producer_running()) {
    completion(nullptr, 0, 0, false,
               Error{kDomain, kIllegalOperation, "The process admitted on this stream is not running."});
    return;
  }
  const auto& info = registered->info;
  auto format = std::make_shared<const FormatDescription>(FormatDescription{
      info.pixel_format, static_cast<std::int32_t>(info.width), static_cast<std::int32_t>(info.height)});
  SampleTiming timing{from_wire(fields.duration), from_wire(fields.presentation), Time::invalid()};
  auto sample = std::make_shared<const SampleBuffer>(
      SampleBuffer{std::move(image), std::move(format), timing, fields.sequence, fields.discontinuity});
  completion(std::move(sample), fields.sequence, fields.discontinuity, false, std::nullopt);
}

void Stream::notify_scheduled_output_changed(std::uint64_t, std::uint64_t) {}

void Stream::set_sample_waiting_handler(std::function<void(const Client&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->waiting_handler = std::move(handler);
}

// Device

Device::Device(std::string localized_name, std::string uid, DeviceSource& source)
    : impl_(std::make_unique<Impl>(std::move(localized_name), std::move(uid), source)) {}
Device::~Device() = default;
const std::string& Device::localized_name() const noexcept { return impl_->name; }
const std::string& Device::uid() const noexcept { return impl_->uid; }
ObjectId Device::object_id() const noexcept { return impl_->object_id; }

std::optional<Error> Device::add_stream(std::shared_ptr<Stream> stream) {
  if (!stream) return Error{kDomain, kParameterError, "No stream was given."};
  Provider::Impl* provider = impl_->provider;
  if (provider == nullptr) {
    impl_->streams.push_back(std::move(stream));
    return std::nullopt;
  }
  std::lock_guard lock(provider->mutex);
  provider->publish_stream(*stream);
  impl_->streams.push_back(std::move(stream));
  return std::nullopt;
}

// Provider

std::optional<Error> Provider::Impl::claim_socket() {
  try {
    vsys::ensure_private_dir(options.folder);
  } catch (const vsys::Error& error) {
    return Error{kDomain, kIllegalOperation, error.what()};
  }
  socket_path = options.folder / wire::kSocketName;
  sockaddr_un address{};
  const std::string path = socket_path.string();
  if (path.size() >= sizeof address.sun_path) {
    return Error{kDomain, kParameterError, "The camera bus socket path " + path + " is too long."};
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Two hosts starting at once take turns here, so only one of them finds the socket stale; a
  // holder that never lets go (a host stopped mid-claim) costs the next one a second at most.
  UniqueFd folder(::open(options.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || !lock_within(folder.get(), kClaimLimit)) {
    return Error{kDomain, kIllegalOperation, "Could not lock the camera runtime folder " + options.folder.string() + "."};
  }
  // Without waiting: a host that is alive but not accepting (stopped, wedged) still has its
  // socket listening, and a queue it lets fill up means just as surely that it serves the bus.
  {
    UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
      return Error{kDomain, kIllegalOperation, std::string("Could not probe the camera bus: ") + std::strerror(errno) + "."};
    }
    const int probed = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (probed == 0 || errno == EAGAIN || errno == EINPROGRESS) {
      return Error{kDomain, kIllegalOperation, "Another host already serves the camera bus at " + path + "."};
    }
    if (errno != ECONNREFUSED && errno != ENOENT) {
      return Error{kDomain, kIllegalOperation,
                   "Could not probe the camera bus at " + path + ": " + std::strerror(errno) + "."};
    }
  }
  ::unlink(path.c_str());  // nobody listens on it
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || !linux_bus::pass_credentials(fd.get()) ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), vsys::kUnixListenQueue) != 0) {
    return Error{kDomain, kIllegalOperation,
                 "Could not open the camera bus at " + path + ": " + std::strerror(errno) + "."};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) socket_inode = st.st_ino;
  listener = std::move(fd);
  return std::nullopt;
}

void Provider::Impl::reap(bool all) {
  std::vector<std::shared_ptr<Connection>> done;
  {
    std::lock_guard lock(connections_mutex);
    auto split = std::stable_partition(connections.begin(), connections.end(),
                                       [&](const auto& c) { return !all && !c->finished(); });
    done.assign(split, connections.end());
    connections.erase(split, connections.end());
  }
  for (const auto& c : done) c->join();
}

void Provider::Impl::accept_loop() {
  bool exhausted = false;  // out of descriptors: the listener rests between tries
  bool told = false;       // one log line for a spell of them
  while (!stopping) {
    pollfd fds[2] = {{stop_event.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    const int ready = ::poll(fds, exhausted ? 1 : 2, exhausted ? kExhaustedPauseMs : 200);
    reap(false);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (exhausted) {
      exhausted = false;
      continue;
    }
    if ((fds[1].revents & POLLIN) == 0) continue;
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!told) logger().warning("cannot take a connection now (%s); trying again shortly", std::strerror(errno));
        exhausted = told = true;
      }
      continue;
    }
    told = false;
    admit(std::move(client));
  }
}

void Provider::Impl::admit(UniqueFd client) {
  const pid_t peer = linux_bus::peer_pid(client.get());
  std::lock_guard lock(connections_mutex);
  std::size_t live = 0;
  std::size_t from_peer = 0;
  std::vector<std::shared_ptr<Connection>> idle;  // in the order they came
  for (const auto& c : connections) {
    if (c->finished() || c->gave_way()) continue;
    ++live;
    if (c->peer() == peer) ++from_peer;
    if (c->idle()) idle.push_back(c);
  }
  // A full bus of silent peers keeps nobody out: the one silent longest makes room.
  std::shared_ptr<Connection> made_room;
  if (from_peer < kMaxConnectionsPerProcess && live >= kMaxConnections) {
    for (const auto& c : idle) {
      if (c->give_way()) {
        made_room = c;
        break;
      }
    }
  }
  if (from_peer >= kMaxConnectionsPerProcess || (live >= kMaxConnections && !made_room)) {
    logger().warning("closed a connection of process %d: %s", static_cast<int>(peer),
                     from_peer >= kMaxConnectionsPerProcess ? "that process has as many connections as it may have"
                                                            : "the camera bus has as many connections as it takes");
    return;
  }
  if (made_room) {
    logger().info("the camera bus is full: an idle connection of process %d gave way to one of process %d",
                  static_cast<int>(made_room->peer()), static_cast<int>(peer));
  }
  auto connection = std::make_shared<Connection>(*this, std::move(client), peer);
  try {
    connection->start();
  } catch (const std::system_error& error) {
    logger().warning("closed a connection of process %d: no thread could answer it (%s)", static_cast<int>(peer),
                     error.what());
    return;
  }
  connections.push_back(std::move(connection));
}

Provider::Provider(ProviderSource& source, ProviderOptions options)
    : impl_(std::make_unique<Impl>(source, std::move(options))) {
  if (impl_->options.folder.empty()) impl_->options.folder = vsys::camera_runtime_dir_location();
}

Provider::~Provider() {
  stop_service();
  if (impl_->listener) {
    struct stat st {};
    if (::stat(impl_->socket_path.c_str(), &st) == 0 && st.st_ino == impl_->socket_inode) {
      ::unlink(impl_->socket_path.c_str());
    }
  }
  std::lock_guard lock(impl_->mutex);
  for (auto& d : impl_->devices) d->impl().provider = nullptr;
}

std::optional<Error> Provider::add_device(std::shared_ptr<Device> device) {
  if (!device) return Error{kDomain, kParameterError, "No device was given."};
  if (!impl_->listener) {
    if (auto error = impl_->claim_socket()) return error;
  }
  std::lock_guard lock(impl_->mutex);
  auto& d = device->impl();
  d.object_id = impl_->next_id++;
  for (auto& s : d.streams) impl_->publish_stream(*s);
  d.provider = impl_.get();
  impl_->devices.push_back(std::move(device));
  return std::nullopt;
}

std::optional<Error> Provider::start_service() {
  if (!impl_->listener) return Error{kDomain, kIllegalOperation, "No device has been published on the camera bus."};
  if (impl_->accept_thread.joinable()) return std::nullopt;
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
  return std::nullopt;
}

void Provider::stop_service() {
  impl_->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->stop_event.get(), &one, sizeof one);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->reap(true);
}

// HostPixelBufferPool

struct HostPixelBufferPool::Impl {
  struct Entry {
    std::shared_ptr<SharedMemory> memory;
    std::atomic<bool> lent{false};
  };
  PixelBufferAttributes attributes;
  std::size_t bytes_per_row = 0;
  std::uint32_t capacity = 0;
  std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;
};

HostPixelBufferPool::HostPixelBufferPool(PixelBufferAttributes attributes, std::uint32_t capacity)
    : impl_(std::make_shared<Impl>()) {
  impl_->attributes = attributes;
  impl_->bytes_per_row = std::size_t{attributes.width} * 4;
  impl_->capacity = capacity;
}

HostPixelBufferPool::~HostPixelBufferPool() = default;

Status HostPixelBufferPool::create_pixel_buffer(PixelBufferRef& buffer) {
  buffer.reset();
  const auto& a = impl_->attributes;
  if (a.width == 0 || a.height == 0 || a.width > wire::kMaxDimension || a.height > wire::kMaxDimension) {
    return kParameterError;
  }
  std::lock_guard lock(impl_->mutex);
  std::shared_ptr<Impl::Entry> entry;
  for (const auto& e : impl_->entries) {
    if (!e->lent.load()) entry = e;
  }
  if (!entry) {
    if (impl_->entries.size() >= impl_->capacity) return kAllocationFailed;
    auto memory = SharedMemory::create("vellumo-camera-host-buffer",
                                       wire::buffer_memory_size(impl_->bytes_per_row, a.height),
                                       SharedMemory::Writers::owner);
    if (!memory) return kAllocationFailed;
    entry = std::make_shared<Impl::Entry>();
    entry->memory = std::make_shared<SharedMemory>(std::move(*memory));
    impl_->entries.push_back(entry);
  }
  entry->lent = true;
  buffer = std::make_shared<SharedPixelBuffer>(a.pixel_format, a.width, a.height, impl_->bytes_per_row, entry->memory,
                                               [entry] { entry->lent = false; });
  return kOk;
}

}  // namespace camera_bus
