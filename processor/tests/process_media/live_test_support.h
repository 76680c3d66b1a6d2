// The live job's tests share this: a scripted source on a test clock, scripted engines, the
// job run as the worker's dispatcher runs it, and the control file rewritten as the app does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "job_test_support.h"
#include "process_media/live.h"
#include "process_media/live_source.h"
#include "process_media/worker_state.h"
#include "test_frames.h"

namespace live_test_support {

namespace fs = std::filesystem;
using namespace veilcore;
using job_test_support::ProtocolCapture;

const cv::Size kSmall(320, 240);
const cv::Size kLarge(640, 480);

inline cv::Mat square_frame(cv::Size size = kSmall) {
  return testsupport::blob_frame(size, {{cv::Rect(size.width / 4, size.height / 4, 60, 60), cv::Scalar::all(255)}},
                                 cv::Scalar::all(40));
}

// What the scripted source reads, in order (an empty picture is a failed read; after the last
// entry every read fails), what it reports, and what was asked of it.
struct SourceScript {
  std::vector<cv::Mat> reads;
  double fps = 16;  // the rate the test clock's default step brings frames at
  cv::Size reported = kSmall;
  std::function<void(int read)> before_read;  // read number from 1
  int opened = 0;
  int reads_done = 0;
  int released = 0;
};

// The test's time: every read moves it on by `step`, every pause by its length.
struct TestClock {
  double now = 1024.0;
  double step = 0.0625;
  std::vector<double> pauses;
  std::function<void(int pause)> on_pause;  // pause number from 1
};

class ScriptedSource : public cv::VideoCapture {
 public:
  ScriptedSource(SourceScript& script, TestClock& clock) : script_(script), clock_(clock) {}
  bool isOpened() const override { return open_; }
  double get(int property) const override {
    if (property == cv::CAP_PROP_FPS) return script_.fps;
    if (property == cv::CAP_PROP_FRAME_WIDTH) return script_.reported.width;
    if (property == cv::CAP_PROP_FRAME_HEIGHT) return script_.reported.height;
    return 0;
  }
  bool read(cv::OutputArray image) override {
    const int number = ++script_.reads_done;
    if (script_.before_read) script_.before_read(number);
    clock_.now += clock_.step;
    const std::size_t index = static_cast<std::size_t>(number - 1);
    if (index >= script_.reads.size() || script_.reads[index].empty()) return false;
    script_.reads[index].copyTo(image);
    return true;
  }
  void release() override {
    if (open_) ++script_.released;
    open_ = false;
  }

 private:
  SourceScript& script_;
  TestClock& clock_;
  bool open_ = true;
};

inline std::vector<cv::Mat> frames(int count, cv::Size size = kSmall) {
  std::vector<cv::Mat> out;
  for (int i = 0; i < count; ++i) out.push_back(square_frame(size));
  return out;
}

struct Outcome {
  Json result;        // null when the job raised
  std::string error;  // the raised error's message
  bool cancelled = false;
};

class LiveLoop : public ::testing::Test {
 protected:
  LiveLoop() {
    previous_factory_ = set_live_capture_factory([this](const LiveCaptureTarget&) {
      ++source.opened;
      return std::unique_ptr<cv::VideoCapture>(std::make_unique<ScriptedSource>(source, clock));
    });
    previous_clocks_ = set_live_clocks(LiveClocks{[this] { return clock.now; }, [this] { return clock.now; },
                                                  [this](double seconds) {
                                                    clock.pauses.push_back(seconds);
                                                    clock.now += seconds;
                                                    if (clock.on_pause) clock.on_pause(int(clock.pauses.size()));
                                                  }});
    engines.script->regions = {cv::Rect(kSmall.width / 4, kSmall.height / 4, 60, 60)};
  }
  ~LiveLoop() override {
    set_live_capture_factory(previous_factory_);
    set_live_clocks(previous_clocks_);
  }

  Json request(Json extra = Json::object()) const {
    Json r{{"operation", "redact_stream"},
           {"source_type", "rtsp"},
           {"url", "rtsp://127.0.0.1:9/live"},
           {"cancel_file", (dir / "job.cancel").string()},
           {"recording_control_file", (dir / "job.recording.json").string()}};
    r.update(extra);
    return r;
  }

  // Runs the job as the worker's dispatcher does, with or without a worker state.
  Outcome run(const Json& job, ProcessorWorkerState* worker_state = nullptr) {
    Outcome outcome;
    try {
      outcome.result = _redact_stream_job(job, worker_state);
    } catch (const ProcessingCancelled&) {
      outcome.cancelled = true;
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    return outcome;
  }

  // Rewrites the control file whole, as the app does.
  void write_control(const Json& control) const {
    const fs::path path = dir / "job.recording.json";
    dir.write("control.tmp", control.dump());
    fs::rename(dir / "control.tmp", path);
  }

  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const Json& line : protocol.objects()) {
      if (line.value("event", "") == name) out.push_back(line);
    }
    return out;
  }

  // The scripted portrait service reads a file that exists.
  fs::path portrait_model() const { return dir.write("portrait_segmentation.enc", "m"); }

  testsupport::TempDir dir;
  ProtocolCapture protocol;
  job_test_support::FixedDevice device;
  job_test_support::ScriptedEngines engines;
  SourceScript source;
  TestClock clock;

 private:
  LiveCaptureFactory previous_factory_;
  LiveClocks previous_clocks_;
};

}  // namespace live_test_support
