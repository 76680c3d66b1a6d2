// Inside the producer library: the producer handle behind the opaque pointer, its error type,
// the sink format check and the letterbox into the camera's 1280 x 720 BGRA buffers. The camera's
// UID and the device lookups are the camera bus's (camera_bus/camera_device.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera_bus/camera_bus.h"

namespace vlcm {

inline constexpr std::uint32_t kOutputWidth = 1280;
inline constexpr std::uint32_t kOutputHeight = 720;
// Bar pixels, in memory order blue, green, red, alpha.
inline constexpr std::uint8_t kFill[4] = {0x16, 0x16, 0x16, 0xFF};

class BridgeError : public std::runtime_error {
 public:
  BridgeError(std::int32_t status, const std::string& message) : std::runtime_error(message), status_(status) {}
  std::int32_t status() const noexcept { return status_; }

 private:
  std::int32_t status_;
};

// "<name> failed: <what the camera bus's status means>.", or "<name> failed (camera bus status
// <status>)." for a status without words.
std::string status_message(const std::string& name, std::int32_t status);

// Where a source frame lands in the output, worked out once per frame size.
struct Letterbox {
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t out_width = 0;   // scaled size
  std::uint32_t out_height = 0;
  std::uint32_t columns = 0;     // drawn: the scaled size cut to the output
  std::uint32_t rows = 0;
  std::vector<std::uint32_t> source_column;  // per drawn column
};
Letterbox plan_letterbox(std::uint32_t width, std::uint32_t height);

struct Producer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  camera_bus::ObjectId device_id = 0;
  camera_bus::ObjectId stream_id = 0;
  camera_bus::SimpleQueueRef queue;
  camera_bus::FormatDescriptionRef format;
  camera_bus::PixelBufferPoolRef pool;
  std::int64_t sequence = -1;
  bool started = false;
  bool queue_attached = false;
  std::mutex lock;
  // The bus connection the handle's calls go through, and the letterbox of its frame size.
  std::unique_ptr<camera_bus::Bus> bus;
  Letterbox letterbox;

  static void verify_stream_format(camera_bus::Bus& bus, camera_bus::ObjectId stream);
  // The source frame (`width` x `height` BGR rows `stride` apart) letterboxed into a locked
  // 1280 x 720 BGRA buffer; row padding past 1280 x 4 bytes is not touched.
  void convert_bgr_to_letterboxed_bgra(const std::uint8_t* bgr, std::size_t stride, std::uint8_t* pixels,
                                       std::size_t bytes_per_row);
};

}  // namespace vlcm
