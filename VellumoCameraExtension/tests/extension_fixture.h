// The camera's objects on a virtual clock: every stream they make records what it sends and
// acknowledges, and a test decides what the producer authorisation answers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "camera_bus/fake/recording_stream.h"
#include "dispatch/fake/virtual_dispatcher.h"
#include "extension_services.h"

namespace extension_tests {

using namespace std::chrono_literals;

// The closures put into services capture this and the dispatcher is passed by address, so a
// Fixture has to outlive the objects built from its services. The mutex member already rules out
// copying and moving it.
struct Fixture {
  explicit Fixture(vdispatch::Nanoseconds start = vdispatch::Nanoseconds(0)) : dispatcher(start) {
    services.dispatcher = &dispatcher;
    services.makeStream = [this](const std::string& name, const std::string& id, camera_bus::StreamDirection direction,
                                 camera_bus::StreamSource& source) {
      auto stream = std::make_shared<camera_bus::RecordingStream>(name, id, direction, source);
      std::lock_guard lock(mutex);
      // A second stream with the same name takes the place of the first. The map shares ownership,
      // so a test can still read what a stream recorded after the object that asked for it has
      // gone.
      streams[name] = stream;
      return stream;
    };
    services.allows = [this](const camera_bus::Client& client) {
      {
        // The lock covers the counter alone and is released before the answer runs. The racing
        // test blocks inside allows until a second call arrives, and that call has to pass through
        // here first.
        std::lock_guard lock(mutex);
        ++broker_calls;
      }
      return allows(client);
    };
  }

  // Throws std::out_of_range when no stream of that name was made. The reference holds for as long
  // as the map entry is not replaced.
  camera_bus::RecordingStream& stream(const std::string& name) {
    std::lock_guard lock(mutex);
    return *streams.at(name);
  }
  int calls() {
    std::lock_guard lock(mutex);
    return broker_calls;
  }

  vdispatch::VirtualDispatcher dispatcher;
  ExtensionServices services;
  // Looked up at the time of each call, so a test can swap the answer between two calls. The mutex
  // does not cover the assignment, so set it before starting threads.
  std::function<bool(const camera_bus::Client&)> allows = [](const camera_bus::Client&) { return true; };
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<camera_bus::RecordingStream>> streams;
  int broker_calls = 0;
};

inline camera_bus::FormatDescriptionRef bgra720() {
  return std::make_shared<const camera_bus::FormatDescription>(
      camera_bus::FormatDescription{camera_bus::kPixelFormatBGRA, 1280, 720});
}

inline camera_bus::StreamFormat streamFormat() {
  const camera_bus::Time thirtieth{1, 30, camera_bus::Time::kValid};
  return {bgra720(), thirtieth, thirtieth, {}};
}

// The description is built from the same format and size as the image, so a frame made too small
// or in another format says so consistently in both places.
inline camera_bus::SampleBufferRef frame(std::uint32_t width = 1280, std::uint32_t height = 720,
                                         camera_bus::FourCC format = camera_bus::kPixelFormatBGRA,
                                         std::uint64_t sequence = 0) {
  auto image = std::make_shared<camera_bus::MemoryPixelBuffer>(format, width, height);
  auto description = std::make_shared<const camera_bus::FormatDescription>(
      camera_bus::FormatDescription{format, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
  return std::make_shared<const camera_bus::SampleBuffer>(camera_bus::SampleBuffer{
      std::move(image), std::move(description), {}, sequence, 0});
}

inline std::uint64_t ns(vdispatch::Nanoseconds t) { return static_cast<std::uint64_t>(t.count()); }

}  // namespace extension_tests
