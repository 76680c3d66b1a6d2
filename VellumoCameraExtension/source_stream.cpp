#include "source_stream.h"

#include <algorithm>
#include <cstring>

#include "constants.h"

using camera_bus::Property;

VellumoCameraSourceStream::VellumoCameraSourceStream(const std::string& localizedName, const std::string& streamID,
                                                     camera_bus::StreamFormat streamFormat,
                                                     camera_bus::FormatDescriptionRef formatDescription,
                                                     const ExtensionServices& services)
    : stateQueue_(services.dispatcher->make_serial_queue("com.orvenlab.vellumo.camera.source",
                                                         vdispatch::QualityOfService::unspecified)),
      streamFormat_(std::move(streamFormat)),
      formatDescription_(std::move(formatDescription)) {
  stream_ = services.makeStream(localizedName, streamID, camera_bus::StreamDirection::source, *this);
  // One buffer, drawn once and handed out at every tick: only the host writes it and it never
  // changes, so readers holding it, however many and however long, never leave a tick without it.
  pixelBufferPool_ = std::make_unique<camera_bus::HostPixelBufferPool>(
      camera_bus::PixelBufferAttributes{camera_bus::kPixelFormatBGRA, vellumo_camera::kWidth, vellumo_camera::kHeight},
      1);
  if (const camera_bus::Status status = pixelBufferPool_->create_pixel_buffer(placeholderBuffer_);
      status != camera_bus::kOk || !placeholderBuffer_ || !drawPlaceholder(*placeholderBuffer_)) {
    throw VellumoCameraFatalError("Vellumo Camera could not allocate its offline frame pool (" +
                                  std::to_string(status) + ").");
  }
}

VellumoCameraSourceStream::~VellumoCameraSourceStream() {
  // The desktop's thread posts to the queue: it ends first. Nothing else holds the stream now,
  // so no tick is using it.
  desktop_.reset();
  // Then the queue, with the tasks still waiting on it; the timer's deadline with them.
  stateQueue_.reset();
}

void VellumoCameraSourceStream::publishOnDesktop(const ExtensionServices::DesktopPublisher& publish) {
  if (!publish) return;
  // The handler runs on the desktop's thread, which a tick's send may be waiting for: it only
  // posts. The queue outlives the publication (see the destructor).
  auto publication = publish([queue = stateQueue_.get(), weak = weak_from_this()](bool streaming) {
    queue->async([weak, streaming] {
      if (const auto self = weak.lock()) streaming ? self->startStreaming() : self->stopStreaming();
    });
  });
  stateQueue_->sync([&] { desktop_ = std::move(publication); });
}

camera_bus::PropertySet VellumoCameraSourceStream::available_properties() const {
  return {Property::stream_active_format_index, Property::stream_frame_duration};
}

camera_bus::Properties VellumoCameraSourceStream::properties(const camera_bus::PropertySet& requested) const {
  return vellumo_camera::requestedOf(
      {{Property::stream_active_format_index, std::int64_t{0}},
       {Property::stream_frame_duration, VellumoCameraConstants::frameDuration()}},
      requested);
}

std::optional<camera_bus::Error> VellumoCameraSourceStream::set_properties(const camera_bus::Properties& values) {
  return vellumo_camera::validateStreamProperties(values, 1);
}

std::optional<camera_bus::Error> VellumoCameraSourceStream::start_stream() {
  stateQueue_->sync([this] { startStreaming(); });
  return std::nullopt;
}

std::optional<camera_bus::Error> VellumoCameraSourceStream::stop_stream() {
  stateQueue_->sync([this] { stopStreaming(); });
  return std::nullopt;
}

void VellumoCameraSourceStream::startStreaming() {
  streamingCount_ += 1;
  if (!timer_) startOfflineTimer();
}

void VellumoCameraSourceStream::stopStreaming() {
  streamingCount_ = std::max<std::int64_t>(0, streamingCount_ - 1);
  if (streamingCount_ != 0) return;
  if (timer_) timer_->cancel();
  timer_.reset();
  lastProducerFrameNanoseconds_ = 0;
  latestProducerFrame_.reset();
  latestProducerDiscontinuity_ = 0;
  latestProducerGeneration_ = 0;
  lastPublishedGeneration_ = 0;
}

void VellumoCameraSourceStream::publish(camera_bus::SampleBufferRef sampleBuffer, std::uint32_t discontinuity,
                                        std::uint64_t hostTimeNanoseconds) {
  stateQueue_->async([weak = weak_from_this(), sampleBuffer = std::move(sampleBuffer), discontinuity,
                      hostTimeNanoseconds]() mutable {
    const auto self = weak.lock();
    if (!self || self->streamingCount_ <= 0) return;  // nobody streams: the frame is dropped
    self->lastProducerFrameNanoseconds_ = hostTimeNanoseconds;
    self->latestProducerFrame_ = std::move(sampleBuffer);
    self->latestProducerDiscontinuity_ = discontinuity;
    self->latestProducerGeneration_ += 1;
  });
}

void VellumoCameraSourceStream::startOfflineTimer() {
  // The first tick is the start's own, run within it: a producer frame that reaches the queue
  // while the start is being handled goes out after it, not in its place.
  tick();
  timer_ = std::make_unique<vdispatch::RepeatingTimer>(
      *stateQueue_, kTickInterval, kTickLeeway,
      [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->tick();
      },
      kTickInterval);
}

void VellumoCameraSourceStream::tick() {
  if (!stream_ || streamingCount_ <= 0) return;
  const camera_bus::Time now = vellumo_camera::timeOf(stateQueue_->clock());
  const std::uint64_t nowNanoseconds = vellumo_camera::nanosecondsOf(now);
  std::uint32_t flags = 0;
  camera_bus::SampleBufferRef sample = producerFrameAt(now, nowNanoseconds, flags);
  if (!sample) sample = placeholderFrameAt(now);
  if (!sample) return;
  // The one place a frame leaves the stream: the bus and the desktop get the same pixels.
  stream_->send(sample, flags, nowNanoseconds);
  sendToDesktop(*sample->image, nowNanoseconds);
}

camera_bus::SampleBufferRef VellumoCameraSourceStream::producerFrameAt(const camera_bus::Time& now,
                                                                       std::uint64_t nowNanoseconds,
                                                                       std::uint32_t& flags) {
  // A producer frame stamped after the tick counts as age 0.
  if (lastProducerFrameNanoseconds_ == 0 ||
      nowNanoseconds - std::min(lastProducerFrameNanoseconds_, nowNanoseconds) > kProducerFrameAgeLimitNanoseconds ||
      !latestProducerFrame_ || !latestProducerFrame_->image) {
    return nullptr;
  }
  // The producer's pixels are sent again as they are, under this tick's time.
  auto sample = makeSampleBuffer(latestProducerFrame_->image, now);
  if (!sample) return nullptr;
  flags = latestProducerGeneration_ != lastPublishedGeneration_ ? latestProducerDiscontinuity_ : 0;
  lastPublishedGeneration_ = latestProducerGeneration_;
  return sample;
}

camera_bus::SampleBufferRef VellumoCameraSourceStream::placeholderFrameAt(const camera_bus::Time& now) {
  return makeSampleBuffer(placeholderBuffer_, now);
}

bool VellumoCameraSourceStream::drawPlaceholder(camera_bus::PixelBuffer& buffer) {
  std::uint8_t* base = buffer.base_address();
  if (base == nullptr) return false;
  // Row padding zeroed, every pixel the placeholder's: the bytes a cleared buffer filled pixel by
  // pixel would hold, written once.
  const std::size_t rowBytes = std::size_t{buffer.width()} * 4;
  const std::size_t bytesPerRow = buffer.bytes_per_row();
  std::uint32_t pixel;
  std::memcpy(&pixel, kPlaceholderPixel, sizeof pixel);
  for (std::uint32_t row = 0; row < buffer.height(); ++row) {
    std::uint8_t* line = base + row * bytesPerRow;
    std::fill_n(reinterpret_cast<std::uint32_t*>(line), buffer.width(), pixel);
    if (bytesPerRow > rowBytes) std::memset(line + rowBytes, 0, bytesPerRow - rowBytes);
  }
  return true;
}

void VellumoCameraSourceStream::sendToDesktop(camera_bus::PixelBuffer& image, std::uint64_t hostTimeNanoseconds) {
  if (!desktop_) return;
  // The bus's own pixels, read where they are: the only copy is the desktop's into its buffer.
  desktop_->send(desktop_camera::Frame{image.base_address(), image.bytes_per_row(), image.width(), image.height(),
                                       hostTimeNanoseconds});
}

camera_bus::SampleBufferRef VellumoCameraSourceStream::makeSampleBuffer(camera_bus::PixelBufferRef imageBuffer,
                                                                        const camera_bus::Time& time) const {
  if (!imageBuffer || !formatDescription_) return nullptr;
  camera_bus::SampleTiming timing{VellumoCameraConstants::frameDuration(), time, camera_bus::Time::invalid()};
  return std::make_shared<const camera_bus::SampleBuffer>(
      camera_bus::SampleBuffer{std::move(imageBuffer), formatDescription_, timing, 0, 0});
}
