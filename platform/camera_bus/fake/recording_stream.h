// A host stream for tests of stream sources: it records what its source sends and acknowledges
// and answers each consume from a script (an empty slot once the script has run out), and an
// image in plain memory to put into sample buffers.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "camera_bus/host.h"

namespace camera_bus {

class RecordingStream final : public Stream {
 public:
  using Stream::Stream;

  struct Sent {
    SampleBufferRef sample;
    std::uint32_t discontinuity = 0;
    std::uint64_t host_time_ns = 0;
  };
  struct Consumed {
    SampleBufferRef sample;
    std::uint64_t sequence = 0;
    std::uint32_t discontinuity = 0;
    bool has_more = false;
    std::optional<Error> error;
  };
  struct Acknowledged {
    std::uint64_t sequence = 0;
    std::uint64_t host_time_ns = 0;
    bool operator==(const Acknowledged&) const = default;
  };

  void send(const SampleBufferRef& sample, std::uint32_t discontinuity, std::uint64_t host_time_ns) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({sample, discontinuity, host_time_ns});
  }
  void consume_sample_buffer(const Client& client, const ConsumeCompletion& completion) override {
    Consumed next;
    {
      std::lock_guard lock(mutex_);
      consumers_.push_back(client);
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    completion(next.sample, next.sequence, next.discontinuity, next.has_more, next.error);
  }
  void notify_scheduled_output_changed(std::uint64_t sequence, std::uint64_t host_time_ns) override {
    std::lock_guard lock(mutex_);
    acknowledged_.push_back({sequence, host_time_ns});
  }

  void script(Consumed next) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(next));
  }
  // What happened since the last call, which forgets it.
  std::vector<Sent> take_sent() { return take(sent_); }
  std::vector<Acknowledged> take_acknowledged() { return take(acknowledged_); }
  std::vector<Client> take_consumers() { return take(consumers_); }

 private:
  template <typename T>
  std::vector<T> take(std::vector<T>& from) {
    std::lock_guard lock(mutex_);
    return std::exchange(from, {});
  }

  std::mutex mutex_;  // guards the members below
  std::deque<Consumed> script_;
  std::vector<Sent> sent_;
  std::vector<Acknowledged> acknowledged_;
  std::vector<Client> consumers_;
};

class MemoryPixelBuffer final : public PixelBuffer {
 public:
  MemoryPixelBuffer(FourCC format, std::uint32_t width, std::uint32_t height)
      : PixelBuffer(format, width, height, std::size_t{width} * 4), bytes_(std::size_t{width} * 4 * height) {}
  std::uint8_t* base_address() noexcept override { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace camera_bus
