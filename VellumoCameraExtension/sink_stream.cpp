/*
 * Admits one producer and pulls its frames in a loop that reschedules itself on the consume queue.
 * Authorization records the client, start_stream opens a new generation, and then
 * scheduleNextSample and the completion from consumeNextSample call each other in turn. Both check
 * the shared state under the lock before going on, so stopping or disconnecting ends the loop by
 * changing that state, without waiting for it. Frames of the right size and format go to the hook.
 */
#include "sink_stream.h"

#include "constants.h"

using camera_bus::Property;

VellumoCameraSinkStream::VellumoCameraSinkStream(const std::string& localizedName, const std::string& streamID,
                                                 camera_bus::StreamFormat streamFormat,
                                                 const ExtensionServices& services)
    : streamFormat_(std::move(streamFormat)),
      allows_(services.allows),
      consumeQueue_(services.dispatcher->make_serial_queue("com.orvenlab.vellumo.camera.sink-consumer",
                                                           vdispatch::QualityOfService::user_initiated)) {
  // Made in the body, when the other members are initialised, because the stream is given a
  // reference to this object.
  stream_ = services.makeStream(localizedName, streamID, camera_bus::StreamDirection::sink, *this);
}

// Releases the queue while the other members still exist; by default client_ and the loop's
// counters, declared after it, would go first.
VellumoCameraSinkStream::~VellumoCameraSinkStream() { consumeQueue_.reset(); }

camera_bus::PropertySet VellumoCameraSinkStream::available_properties() const {
  return {Property::stream_active_format_index, Property::stream_frame_duration,
          Property::stream_sink_buffer_queue_size, Property::stream_sink_buffers_required_for_start_up};
}

camera_bus::Properties VellumoCameraSinkStream::properties(const camera_bus::PropertySet& requested) const {
  return vellumo_camera::requestedOf({{Property::stream_active_format_index, std::int64_t{0}},
                                      {Property::stream_frame_duration, VellumoCameraConstants::frameDuration()},
                                      {Property::stream_sink_buffer_queue_size, std::int64_t{1}},
                                      {Property::stream_sink_buffers_required_for_start_up, std::int64_t{1}}},
                                     requested);
}

std::optional<camera_bus::Error> VellumoCameraSinkStream::set_properties(const camera_bus::Properties& values) {
  // 2 is the sink's error code, also used when start_stream refuses.
  return vellumo_camera::validateStreamProperties(values, 2);
}

bool VellumoCameraSinkStream::isRecordedClientLocked(const camera_bus::Client& client) const {
  return client_ && client_->client_id == client.client_id;
}

// The generation tells a restarted loop from an old one. A first start gives 1, a stop 2, the next
// start 3: a task left over from 1 then ends, even though consuming_ is true again and the client
// is the same.
bool VellumoCameraSinkStream::loopContinuesLocked(const camera_bus::Client& client, std::uint64_t generation) const {
  return consuming_ && consumeGeneration_ == generation && isRecordedClientLocked(client);
}

bool VellumoCameraSinkStream::authorized_to_start_stream(const camera_bus::Client& client) {
  {
    std::lock_guard lock(stateLock_);
    // The admitted client may ask again without another authorization, but its pid must match as
    // well as its id.
    if (client_) return client_->client_id == client.client_id && client_->pid == client.pid;
  }
  if (!allows_ || !allows_(client)) return false;
  std::lock_guard lock(stateLock_);
  if (client_) return false;  // another client was admitted meanwhile: the first keeps the sink
  client_ = client;
  return true;
}

std::optional<camera_bus::Error> VellumoCameraSinkStream::start_stream() {
  camera_bus::Client client;
  std::uint64_t generation;
  {
    std::lock_guard lock(stateLock_);
    if (!client_) {
      return camera_bus::Error{vellumo_camera::kErrorDomain, 2, "Vellumo Camera rejected an unidentified producer."};
    }
    // A second start leaves the running loop alone; otherwise two loops would consume for one
    // client.
    if (consuming_) return std::nullopt;
    consuming_ = true;
    generation = ++consumeGeneration_;
    client = *client_;
  }
  scheduleNextSample(client, generation, vdispatch::Nanoseconds(0));
  return std::nullopt;
}

std::optional<camera_bus::Error> VellumoCameraSinkStream::stop_stream() {
  std::lock_guard lock(stateLock_);
  consuming_ = false;
  ++consumeGeneration_;
  // Frees the sink for another producer. The next start_stream fails until
  // authorized_to_start_stream has recorded a client again.
  client_.reset();
  return std::nullopt;
}

void VellumoCameraSinkStream::disconnect(const camera_bus::Client& client) {
  std::lock_guard lock(stateLock_);
  // The departure of a client that does not hold the sink must not stop the one that does.
  if (!isRecordedClientLocked(client)) return;
  consuming_ = false;
  ++consumeGeneration_;
  client_.reset();
}

void VellumoCameraSinkStream::scheduleNextSample(const camera_bus::Client& client, std::uint64_t generation,
                                                 vdispatch::Nanoseconds delay) {
  // Client and generation are captured by value, since the caller's references may be gone when
  // the task runs.
  consumeQueue_->async_after(delay, [weak = weak_from_this(), client, generation] {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->stateLock_);
      if (!self->loopContinuesLocked(client, generation)) return;
    }
    // Called with the lock released: the completion takes stateLock_ too, and a std::mutex is not
    // recursive, so a completion run inside this call would deadlock.
    self->stream_->consume_sample_buffer(client, self->consumeNextSample(client, generation));
  });
}

camera_bus::ConsumeCompletion VellumoCameraSinkStream::consumeNextSample(const camera_bus::Client& client,
                                                                         std::uint64_t generation) {
  return [weak = weak_from_this(), client, generation](camera_bus::SampleBufferRef sampleBuffer,
                                                       std::uint64_t sequence, std::uint32_t discontinuity,
                                                       bool hasMore, std::optional<camera_bus::Error> error) {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->stateLock_);
      // A stop may have come between the request and this completion; its frame is then dropped
      // and nothing more is scheduled.
      if (!self->loopContinuesLocked(client, generation)) return;
    }
    // An error does not end the loop; it tries again after 20 ms for as long as this generation
    // lasts.
    if (error) {
      self->scheduleNextSample(client, generation, kPollDelay);
      return;
    }
    if (sampleBuffer) {
      // The time the frame was taken here, not the producer's presentation time.
      const std::uint64_t hostNanoseconds =
          vellumo_camera::nanosecondsOf(vellumo_camera::timeOf(self->consumeQueue_->clock()));
      const auto& image = sampleBuffer->image;
      // A frame of another size or format, say 1920 x 1080, is not handed on, yet it is still
      // reported as scheduled output below and the loop continues.
      if (image && image->width() == vellumo_camera::kWidth && image->height() == vellumo_camera::kHeight &&
          image->pixel_format() == camera_bus::kPixelFormatBGRA && self->onSampleBuffer) {
        self->onSampleBuffer(sampleBuffer, discontinuity, hostNanoseconds);
      }
      self->stream_->notify_scheduled_output_changed(sequence, hostNanoseconds);
    }
    // Waiting frames are taken at once; an empty queue is polled every 20 ms, less than the 33 ms
    // between frames at 30 fps.
    self->scheduleNextSample(client, generation, hasMore ? vdispatch::Nanoseconds(0) : kPollDelay);
  };
}
