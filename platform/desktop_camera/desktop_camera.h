// The camera as the desktop's video applications see it: a video source of the desktop's camera
// service (PipeWire on Linux) showing every frame the camera's source stream sends, there
// whenever the service is, beside the camera bus and never in its way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace desktop_camera {

struct Settings {
  std::string description;  // what applications list
  std::string node_name = "vellumo-camera";
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t frames_per_second = 30;
  // How often a service that is not there is looked for again.
  std::chrono::milliseconds retry_interval = std::chrono::seconds(1);
};

// One frame as the source stream sends it: BGRA rows of the settings' size.
struct Frame {
  const std::uint8_t* bgra = nullptr;
  std::size_t bytes_per_row = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t host_time_ns = 0;
};

// True when a consumer starts streaming, false when it pauses, goes, or the service goes: the
// publication is one reader of the camera however many applications it serves. Called on the
// publication's own thread, which a send() may be waiting for: it must not wait itself.
using StreamingHandler = std::function<void(bool streaming)>;

class Publication {
 public:
  virtual ~Publication() = default;  // the camera leaves the desktop
  // Converts the frame into a free buffer of the consumer's format and hands it over; dropped
  // while nobody streams, when no buffer is free or the frame is not of the settings' size.
  // Allocates nothing. Called from one thread at a time.
  virtual void send(const Frame& frame) = 0;
};

// linux/: a PipeWire node on this session's daemon, joined again whenever the daemon returns;
// a daemon missing or gone is logged once. The handler is called only while the publication lives.
std::unique_ptr<Publication> publish(const Settings& settings, StreamingHandler on_streaming);

}  // namespace desktop_camera
