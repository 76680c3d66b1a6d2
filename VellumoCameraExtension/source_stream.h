// The stream video applications read. While anyone streams, a 33 ms timer sends one frame per
// tick: the latest producer frame, re-stamped with the tick's time, while it is under half a
// second old, and a dark grey placeholder otherwise. Each goes to the bus's readers and to the
// desktop's, whose streaming counts as one more reader. All its state lives on its state queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "camera_bus/host.h"
#include "dispatch/repeating_timer.h"
#include "extension_services.h"

class VellumoCameraSourceStream final : public camera_bus::StreamSource,
                                        public std::enable_shared_from_this<VellumoCameraSourceStream> {
 public:
  static constexpr vdispatch::Nanoseconds kTickInterval = std::chrono::milliseconds(33);
  static constexpr vdispatch::Nanoseconds kTickLeeway = std::chrono::milliseconds(4);
  static constexpr std::uint64_t kProducerFrameAgeLimitNanoseconds = 499'999'999;
  static constexpr std::uint8_t kPlaceholderPixel[4] = {0x16, 0x16, 0x16, 0xFF};  // blue, green, red, alpha

  VellumoCameraSourceStream() = delete;
  // Made with std::make_shared: its closures hold it weakly. Throws the fatal error when its
  // placeholder pool cannot be made.
  VellumoCameraSourceStream(const std::string& localizedName, const std::string& streamID,
                            camera_bus::StreamFormat streamFormat, camera_bus::FormatDescriptionRef formatDescription,
                            const ExtensionServices& services);
  ~VellumoCameraSourceStream() override;

  std::vector<camera_bus::StreamFormat> formats() const override { return {streamFormat_}; }
  camera_bus::PropertySet available_properties() const override;
  camera_bus::Properties properties(const camera_bus::PropertySet& requested) const override;
  std::optional<camera_bus::Error> set_properties(const camera_bus::Properties& values) override;
  bool authorized_to_start_stream(const camera_bus::Client&) override { return true; }
  std::optional<camera_bus::Error> start_stream() override;
  std::optional<camera_bus::Error> stop_stream() override;

  // From now on also on the desktop (PipeWire), until the stream goes. Called once, after the
  // device is published.
  void publishOnDesktop(const ExtensionServices::DesktopPublisher& publish);

  // An accepted producer frame, from the sink's consume queue.
  void publish(camera_bus::SampleBufferRef sampleBuffer, std::uint32_t discontinuity, std::uint64_t hostTimeNanoseconds);

  const std::shared_ptr<camera_bus::Stream>& stream() const noexcept { return stream_; }

 private:
  void startStreaming();
  void stopStreaming();
  void startOfflineTimer();
  // One frame per tick: the latest producer frame while it is young enough, else the placeholder.
  void tick();
  // The producer frame re-stamped for this tick with its discontinuity flags, or none when there
  // is no young one.
  camera_bus::SampleBufferRef producerFrameAt(const camera_bus::Time& now, std::uint64_t nowNanoseconds,
                                              std::uint32_t& flags);
  // The placeholder frame at this tick's time.
  camera_bus::SampleBufferRef placeholderFrameAt(const camera_bus::Time& now);
  static bool drawPlaceholder(camera_bus::PixelBuffer& buffer);
  void sendToDesktop(camera_bus::PixelBuffer& image, std::uint64_t hostTimeNanoseconds);
  camera_bus::SampleBufferRef makeSampleBuffer(camera_bus::PixelBufferRef imageBuffer, const camera_bus::Time& time) const;

  std::shared_ptr<camera_bus::Stream> stream_;
  std::unique_ptr<vdispatch::Queue> stateQueue_;
  camera_bus::StreamFormat streamFormat_;
  camera_bus::FormatDescriptionRef formatDescription_;
  // Everything below is touched on stateQueue_ only.
  std::unique_ptr<vdispatch::RepeatingTimer> timer_;
  std::int64_t streamingCount_ = 0;
  std::uint64_t lastProducerFrameNanoseconds_ = 0;
  camera_bus::SampleBufferRef latestProducerFrame_;
  std::uint32_t latestProducerDiscontinuity_ = 0;
  std::uint64_t latestProducerGeneration_ = 0;
  std::uint64_t lastPublishedGeneration_ = 0;
  std::unique_ptr<camera_bus::HostPixelBufferPool> pixelBufferPool_;
  camera_bus::PixelBufferRef placeholderBuffer_;  // drawn at construction, never written again
  std::unique_ptr<desktop_camera::Publication> desktop_;
};
