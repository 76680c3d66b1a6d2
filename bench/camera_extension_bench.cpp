// The camera extension's frame pacing, as ratios to a baseline measured in the same run: memcpy
// of one 1280x720 BGRA frame into mapped shared memory. The extension's objects are published
// on a bus host in this process, with a reader in this process taking every frame.
//   BM_TickResendingProducerFrame: one tick that sends the latest producer frame again, its
//     pixels not copied (goal: <= 0.05).
//   BM_PlaceholderTick: one tick that fills and sends the placeholder (goal: <= 2).
//   BM_ProducerToReaderLatency: a producer on the real library at 30 frames per second, on the
//     system's queues and clock: from its send to the reader's first sight of that frame, p50
//     and p99 in ticks of 33 ms.
//   BM_TickPublishedOnPipeWire/<reader>: one tick resending a producer frame with the camera
//     published on a private PipeWire daemon, without a PipeWire reader ("none") and with one
//     reading BGRx, I420 or YUY2 (its conversion into the reader's buffer included), and the
//     heap allocations per tick (the same with and without: publishing adds none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "camera_bus/camera_bus.h"
#include "camera_processes.h"
#include "dispatch/fake/virtual_dispatcher.h"
#include "allocation_counter.h"
#include "desktop_camera/frame_conversion.h"
#include "frame_copy_baseline.h"
#include "pipewire_daemon.h"
#include "provider_source.h"
#include "system/env.h"
#include "testsupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const nlohmann::json kInfo = {{"VellumoCameraDeviceUUID", "157A284F-1830-4DFD-8479-5388C931C467"},
                              {"VellumoCameraSourceUUID", "5E0B7D1C-3A42-4F6B-9C8E-2D71A6F0B394"},
                              {"VellumoCameraSinkUUID", "C93F5A28-7E16-4B0D-A5C4-81E2F6D9037B"}};

// A reader of the source stream on a thread of its own: it counts what it gets, lets every frame
// go at once and tells when each marked producer frame was first seen.
class Reader {
 public:
  Reader() {
    bus_ = camera_bus::connect_bus();
    camera_bus::ObjectId device = 0, stream = 0;
    std::uint32_t size = sizeof device, used = 0;
    bus_->get_property_data(camera_bus::kSystemObject, {camera_bus::kDevicesProperty}, size, used, &device);
    camera_bus::ObjectId streams[2] = {};
    size = sizeof streams;
    bus_->get_property_data(device, {camera_bus::kDeviceStreamsProperty}, size, used, streams);
    stream = streams[0];  // the source stream is published first
    if (bus_->copy_buffer_queue(stream, [](camera_bus::ObjectId, void*, void*) {}, nullptr, queue_) != camera_bus::kOk ||
        bus_->start_stream(device, stream) != camera_bus::kOk) {
      std::abort();
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    stopping_ = true;
    thread_.join();
  }

  void wait_for(std::uint64_t frames) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 2s, [&] { return frames_ >= frames; });
  }
  std::uint64_t frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::map<std::uint32_t, std::uint64_t> first_seen() {
    std::lock_guard lock(mutex_);
    return first_seen_;
  }

 private:
  void run() {
    while (!stopping_) {
      if (bus_->wait_for_frames(20ms) != camera_bus::kOk) return;
      while (auto sample = bus_->dequeue(*queue_)) {
        const std::uint64_t seen = camera_bus::host_time_ns();
        const std::uint8_t* pixel = sample->image->base_address();
        std::lock_guard lock(mutex_);
        ++frames_;
        if (pixel != nullptr && pixel[2] == 0xAB) first_seen_.emplace(pixel[0] | (pixel[1] << 8), seen);
        changed_.notify_all();
      }
    }
  }

  std::unique_ptr<camera_bus::Bus> bus_;
  camera_bus::SimpleQueueRef queue_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t frames_ = 0;
  std::map<std::uint32_t, std::uint64_t> first_seen_;
  std::thread thread_;
};

// The extension on the virtual clock, published in a runtime folder of this run, and on a
// private PipeWire daemon there when asked (which goes after the camera).
struct VirtualCamera {
  testsupport::TempDir runtime;
  vsys::env::ScopedVar xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
  vdispatch::VirtualDispatcher dispatcher{10s};
  std::unique_ptr<testsupport::PipeWireDaemon> pipewire;
  std::unique_ptr<VellumoCameraProviderSource> provider;

  explicit VirtualCamera(bool onPipeWire = false) {
    auto services = ExtensionServices::system();
    services.dispatcher = &dispatcher;
    services.allows = [](const camera_bus::Client&) { return false; };
    services.providerOptions.folder = runtime.path() / "Vellumo";
    provider = std::make_unique<VellumoCameraProviderSource>(services, kInfo);
    if (provider->provider->start_service()) std::abort();
    if (onPipeWire) {
      pipewire = std::make_unique<testsupport::PipeWireDaemon>(runtime.path(), testsupport::PipeWireDaemon::Options{});
      provider->deviceSource->sourceStream->publishOnDesktop(services.publishOnDesktop);
    }
  }
};

// A frame in bus memory, as one taken from a producer is.
struct BusFrame {
  camera_bus::HostPixelBufferPool pool{{camera_bus::kPixelFormatBGRA, 1280, 720}};
  camera_bus::SampleBufferRef sample = [this] {
    camera_bus::PixelBufferRef image;
    if (pool.create_pixel_buffer(image) != camera_bus::kOk) std::abort();
    std::memset(image->base_address(), 0x40, bench::kFrameBytes);
    return std::make_shared<const camera_bus::SampleBuffer>(camera_bus::SampleBuffer{image, nullptr, {}, 0, 0});
  }();
};

void report(benchmark::State& state, const std::vector<double>& seconds, const char* goal_counter) {
  if (seconds.empty()) return;
  const auto& base = bench::memcpy_baseline();
  state.counters["p50_us"] = bench::percentile(seconds, 0.5) * 1e6;
  state.counters[goal_counter] = bench::percentile(seconds, 0.5) / base.p50;
  state.counters["x_memcpy_p99"] = bench::percentile(seconds, 0.99) / base.p99;
}

// Ticks one at a time, each timed alone, each frame taken by the reader before the next.
std::vector<double> ticks(benchmark::State& state, VirtualCamera& camera, Reader& reader,
                          const std::function<void()>& before) {
  std::vector<double> seconds;
  for (auto _ : state) {
    before();
    const std::uint64_t had = reader.frames();
    const auto start = Clock::now();
    camera.dispatcher.advance(33ms);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    reader.wait_for(had + 1);
  }
  return seconds;
}

void BM_TickResendingProducerFrame(benchmark::State& state) {
  VirtualCamera camera;
  Reader reader;
  camera.dispatcher.run_due();
  const BusFrame producer;
  auto& source = *camera.provider->deviceSource->sourceStream;
  int tick = 0;
  const auto seconds = ticks(state, camera, reader, [&] {
    if (tick++ % 10 == 0) {  // fresh well within its half second
      source.publish(producer.sample, 0, static_cast<std::uint64_t>(camera.dispatcher.clock().now().count()));
      camera.dispatcher.run_due();
    }
  });
  report(state, seconds, "x_memcpy_p50_goal_0.05");
}
BENCHMARK(BM_TickResendingProducerFrame)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_PlaceholderTick(benchmark::State& state) {
  VirtualCamera camera;
  Reader reader;
  camera.dispatcher.run_due();
  const auto seconds = ticks(state, camera, reader, [] {});
  report(state, seconds, "x_memcpy_p50_goal_2");
}
BENCHMARK(BM_PlaceholderTick)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_ProducerToReaderLatency(benchmark::State& state) {
  testsupport::TempDir runtime;
  vsys::env::ScopedVar xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
  auto services = ExtensionServices::system();
  services.allows = [](const camera_bus::Client&) { return true; };  // the broker is not what is measured
  services.providerOptions.folder = runtime.path() / "Vellumo";
  VellumoCameraProviderSource provider(services, kInfo);
  if (provider.provider->start_service()) std::abort();
  Reader reader;
  camera_tools::ProducerLibrary library;
  char message[1024] = {};
  void* handle = library.open(1280, 720, 30.0, message, sizeof message);
  if (handle == nullptr) {
    state.SkipWithError(message);
    return;
  }
  std::vector<std::uint8_t> bgr(1280 * 720 * 3, 0x30);
  std::map<std::uint32_t, std::uint64_t> sent;
  std::uint32_t index = 0;
  for (auto _ : state) {
    bgr[0] = static_cast<std::uint8_t>(index);
    bgr[1] = static_cast<std::uint8_t>(index >> 8);
    bgr[2] = 0xAB;
    const std::uint64_t at = camera_bus::host_time_ns();
    if (library.send(handle, bgr.data(), bgr.size(), 1280 * 3, message, sizeof message) == 0) sent[index] = at;
    ++index;
    std::this_thread::sleep_until(Clock::now() + 33ms);
  }
  std::this_thread::sleep_for(200ms);
  library.close(handle);
  std::vector<double> ticks_late;
  for (const auto& [frame, seen] : reader.first_seen()) {
    if (const auto it = sent.find(frame); it != sent.end() && seen >= it->second) {
      ticks_late.push_back(static_cast<double>(seen - it->second) / 33'333'333.0);
    }
  }
  if (ticks_late.empty()) {
    state.SkipWithError("the reader saw none of the producer's frames");
    return;
  }
  state.counters["sent"] = static_cast<double>(sent.size());
  state.counters["seen"] = static_cast<double>(ticks_late.size());
  state.counters["p50_ticks"] = bench::percentile(ticks_late, 0.5);
  state.counters["p99_ticks"] = bench::percentile(ticks_late, 0.99);
}
BENCHMARK(BM_ProducerToReaderLatency)->Iterations(150)->Unit(benchmark::kMillisecond);

// Argument: 0 for no PipeWire reader, else 1 + the desktop format's index.
void BM_TickPublishedOnPipeWire(benchmark::State& state) {
  constexpr desktop_camera::PixelFormat kFormats[] = {desktop_camera::PixelFormat::bgrx,
                                                      desktop_camera::PixelFormat::i420,
                                                      desktop_camera::PixelFormat::yuy2};
  VirtualCamera camera(true);
  Reader reader;  // a bus reader in both cases, so the difference is the PipeWire reader's
  camera.dispatcher.run_due();
  const BusFrame producer;
  auto& source = *camera.provider->deviceSource->sourceStream;

  std::unique_ptr<camera_tools::ChainProcess> pipewire_reader;
  if (state.range(0) > 0) {
    const auto format = kFormats[state.range(0) - 1];
    state.SetLabel(std::string(desktop_camera::name_of(format)));
    pipewire_reader = std::make_unique<camera_tools::ChainProcess>(
        std::vector<std::string>{camera_tools::pipewire_reader_program().string(), "--format",
                                 std::string(desktop_camera::name_of(format)), "--link", "--seconds", "600"},
        camera.runtime.path());
    // Ticks until the reader's streaming has reached the camera and its frames arrive.
    bool streaming = false;
    for (int i = 0; i < 300 && !streaming; ++i) {
      camera.dispatcher.advance(33ms);
      streaming = pipewire_reader->wait_for("frame", 100ms).has_value();
    }
    if (!streaming) {
      state.SkipWithError("the PipeWire reader never received a frame");
      return;
    }
  } else {
    state.SetLabel("none");
  }

  std::vector<double> seconds;
  long allocations = 0;
  long received = 0;
  int tick = 0;
  for (auto _ : state) {
    if (tick++ % 10 == 0) {  // fresh well within its half second
      source.publish(producer.sample, 0, static_cast<std::uint64_t>(camera.dispatcher.clock().now().count()));
      camera.dispatcher.run_due();
    }
    const std::uint64_t had = reader.frames();
    const long before = bench::allocation_count();
    const auto start = Clock::now();
    camera.dispatcher.advance(33ms);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    allocations += bench::allocation_count() - before;
    reader.wait_for(had + 1);
    // Each frame taken before the next tick, so a free buffer always waits for it.
    if (pipewire_reader && pipewire_reader->wait_for("frame", 2s)) ++received;
  }
  report(state, seconds, "x_memcpy_p50");
  state.counters["allocs_per_tick"] = static_cast<double>(allocations) / static_cast<double>(seconds.size());
  if (pipewire_reader) state.counters["pipewire_frames"] = static_cast<double>(received);
}
BENCHMARK(BM_TickPublishedOnPipeWire)->DenseRange(0, 3)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
