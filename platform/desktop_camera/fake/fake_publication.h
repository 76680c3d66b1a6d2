// The desktop camera for tests that run no PipeWire daemon: a test plays the consumer, starting
// and stopping its streaming, and reads back every frame the camera handed over.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "desktop_camera/desktop_camera.h"

namespace desktop_camera {

class FakePublication final : public Publication {
 public:
  explicit FakePublication(StreamingHandler on_streaming) : on_streaming_(std::move(on_streaming)) {}

  void send(const Frame& frame) override;

  // What a consumer starting or stopping does, on the caller's thread.
  void set_streaming(bool streaming);
  // The frames sent since the last call, which forgets them. Their pixels are the sender's.
  std::vector<Frame> take_sent();

 private:
  const StreamingHandler on_streaming_;
  std::mutex mutex_;  // guards sent_
  std::vector<Frame> sent_;
};

// Hands out fake publications and keeps a reference to the latest, for the test to drive.
struct FakeDesktop {
  std::unique_ptr<Publication> publish(StreamingHandler on_streaming);
  FakePublication* latest = nullptr;
};

}  // namespace desktop_camera
