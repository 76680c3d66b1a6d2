// The stream a producer writes into. It admits one producer client at a time, and only one that
// the producer authorisation allows; once started it takes that client's frames in a loop on its
// consume queue and hands each 1280 x 720 'BGRA' frame to `onSampleBuffer`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "camera_bus/host.h"
#include "extension_services.h"

class VellumoCameraSinkStream final : public camera_bus::StreamSource,
                                      public std::enable_shared_from_this<VellumoCameraSinkStream> {
 public:
  using SampleBufferHook =
      std::function<void(camera_bus::SampleBufferRef sampleBuffer, std::uint32_t discontinuity,
                         std::uint64_t hostTimeNanoseconds)>;
  static constexpr vdispatch::Nanoseconds kPollDelay = std::chrono::milliseconds(20);

  VellumoCameraSinkStream() = delete;
  // Made with std::make_shared: its consume loop holds it weakly.
  VellumoCameraSinkStream(const std::string& localizedName, const std::string& streamID,
                          camera_bus::StreamFormat streamFormat, const ExtensionServices& services);
  ~VellumoCameraSinkStream() override;

  std::vector<camera_bus::StreamFormat> formats() const override { return {streamFormat_}; }
  camera_bus::PropertySet available_properties() const override;
  camera_bus::Properties properties(const camera_bus::PropertySet& requested) const override;
  std::optional<camera_bus::Error> set_properties(const camera_bus::Properties& values) override;
  // May wait up to about a second for the broker, without the state lock.
  bool authorized_to_start_stream(const camera_bus::Client& client) override;
  std::optional<camera_bus::Error> start_stream() override;
  std::optional<camera_bus::Error> stop_stream() override;
  // The provider's word that a client went away.
  void disconnect(const camera_bus::Client& client);

  // The consume loop: the next consume for this client and generation after `delay`, and the
  // completion of one consume.
  void scheduleNextSample(const camera_bus::Client& client, std::uint64_t generation, vdispatch::Nanoseconds delay);
  camera_bus::ConsumeCompletion consumeNextSample(const camera_bus::Client& client, std::uint64_t generation);

  // Set by the device source before the device is published.
  SampleBufferHook onSampleBuffer;
  const std::shared_ptr<camera_bus::Stream>& stream() const noexcept { return stream_; }

 private:
  bool isRecordedClientLocked(const camera_bus::Client& client) const;
  bool loopContinuesLocked(const camera_bus::Client& client, std::uint64_t generation) const;

  std::shared_ptr<camera_bus::Stream> stream_;
  camera_bus::StreamFormat streamFormat_;
  std::function<bool(const camera_bus::Client&)> allows_;
  mutable std::mutex stateLock_;  // guards client_, consuming_ and consumeGeneration_
  std::unique_ptr<vdispatch::Queue> consumeQueue_;
  std::optional<camera_bus::Client> client_;
  bool consuming_ = false;
  std::uint64_t consumeGeneration_ = 0;
};
