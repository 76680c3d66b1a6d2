#include "process_media/video_stages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/errors.h"

using veilcore::Json;
using veilcore::VideoExportCounters;
using veilcore::VideoFrameStages;

namespace {

constexpr int kSide = 4;
constexpr std::size_t kFrameBytes = kSide * kSide * 3;

// A frame known by the value of all its bytes.
cv::Mat frame_of(int value) { return cv::Mat(kSide, kSide, CV_8UC3, cv::Scalar::all(value)); }

// The encoder's input: the value of each frame written, in order.
class FrameValues : public veilcore::ByteSink {
 public:
  void write(const void* data, std::size_t size) override {
    std::lock_guard lock(mutex_);
    for (std::size_t at = 0; at + kFrameBytes <= size; at += kFrameBytes) {
      values_.push_back(static_cast<const unsigned char*>(data)[at]);
    }
  }
  std::vector<int> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> values_;
};

// Holds the drawing of chosen frames until the test lets them go.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Waits up to 10 s for `done`; false when it never held.
template <typename Predicate>
bool eventually(Predicate done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

VideoExportCounters counters_after(std::int64_t index) { return {.frames_processed = 0, .frames_written = index + 1}; }

VideoFrameStages::Options options(std::size_t window = 8) {
  return {.width = kSide, .height = kSide, .motion = true, .window = window, .render_threads = 2};
}

}  // namespace

TEST(VideoFrameStages, FramesReachTheEncoderInSourceOrderWithTheirRepeatsWhateverOrderTheyAreDrawnIn) {
  auto sink = std::make_shared<FrameValues>();
  veilcore::FrameWriter writer(sink);
  Gate first_moved;
  // The drawing adds 100; frame 1 is drawn only after frame 2 was, on the other render thread.
  Gate second_drawn;
  VideoFrameStages stages(
      options(),
      [&](const cv::Mat& frame, const Json&) {
        const int value = frame.at<cv::Vec3b>(0, 0)[0];
        if (value == 1) second_drawn.pass();
        cv::Mat drawn = frame + cv::Scalar::all(100);
        if (value == 2) second_drawn.open();
        return drawn;
      },
      writer);
  std::vector<std::string> reports;
  const VideoFrameStages::Report report = [&](const cv::Mat& processed, const VideoExportCounters& counters) {
    reports.push_back(std::to_string(counters.frames_written) + ":" + std::to_string(processed.at<cv::Vec3b>(0, 0)[0]));
  };

  // Frame 0 detected; 1 and 2 moved from it; 3 detected, 4 moved. Frame 1 fills two encoder
  // frames, frame 3 none (a faster source dropped it).
  const std::vector<std::int64_t> fills = {1, 2, 1, 0, 1};
  for (std::int64_t i = 0; i < 5; ++i) {
    stages.make_room({}, report);
    if (i == 0 || i == 3) {
      stages.detected(i, counters_after(i), frame_of(50 + static_cast<int>(i)), frame_of(static_cast<int>(i)),
                      Json::array());
    } else {
      stages.moved(i, counters_after(i), frame_of(static_cast<int>(i)));
    }
    if (i > 0) stages.fills(i - 1, fills[static_cast<std::size_t>(i - 1)]);
  }
  stages.fills(4, fills[4]);
  stages.finish({}, report);
  writer.finish();

  EXPECT_EQ(sink->values(), (std::vector<int>{50, 101, 101, 102, 104}));
  EXPECT_EQ(stages.frames_submitted(), 5);
  EXPECT_EQ(reports, (std::vector<std::string>{"1:50", "2:101", "3:102", "4:53", "5:104"}));
}

TEST(VideoFrameStages, TheJobThreadGoesOnWhileEarlierFramesAreStillBeingDrawn) {
  auto sink = std::make_shared<FrameValues>();
  veilcore::FrameWriter writer(sink);
  Gate drawing;
  VideoFrameStages stages(
      options(),
      [&](const cv::Mat& frame, const Json&) {
        drawing.pass();
        return frame.clone();
      },
      writer);
  int reported = 0;
  const VideoFrameStages::Report report = [&](const cv::Mat&, const VideoExportCounters&) { ++reported; };

  // Every moved frame waits for the gate, yet the job thread hands in detected frames after them
  // and reports the first one: it never waits for the drawing while the window has room.
  stages.detected(0, counters_after(0), frame_of(0), frame_of(0), Json::array());
  for (std::int64_t i = 1; i < 6; ++i) {
    stages.make_room({}, report);
    if (i % 3 == 0) {
      stages.detected(i, counters_after(i), frame_of(static_cast<int>(i)), frame_of(static_cast<int>(i)), Json::array());
    } else {
      stages.moved(i, counters_after(i), frame_of(static_cast<int>(i)));
    }
    stages.fills(i - 1, 1);
  }
  stages.report_finished(report);
  EXPECT_EQ(reported, 1);
  // Frame 0 reaches the encoder meanwhile; detected frame 3 waits for the frames before it.
  EXPECT_TRUE(eventually([&] { return !sink->values().empty(); }));
  EXPECT_EQ(sink->values(), std::vector<int>{0});

  drawing.open();
  stages.fills(5, 1);
  stages.finish({}, report);
  writer.finish();
  EXPECT_EQ(reported, 6);
  EXPECT_EQ(sink->values(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(VideoFrameStages, AFailedDrawingReachesTheJobThreadAsItsOwnErrorAndNothingAfterItIsWritten) {
  auto sink = std::make_shared<FrameValues>();
  veilcore::FrameWriter writer(sink);
  VideoFrameStages stages(
      options(),
      [](const cv::Mat& frame, const Json&) -> cv::Mat {
        if (frame.at<cv::Vec3b>(0, 0)[0] == 2) throw vsys::TypeError("Detection records must be objects.");
        return frame.clone();
      },
      writer);
  const VideoFrameStages::Report report = [](const cv::Mat&, const VideoExportCounters&) {};
  try {
    stages.detected(0, counters_after(0), frame_of(0), frame_of(0), Json::array());
    for (std::int64_t i = 1; i < 4; ++i) {
      stages.make_room({}, report);
      stages.moved(i, counters_after(i), frame_of(static_cast<int>(i)));
      stages.fills(i - 1, 1);
    }
    stages.fills(3, 1);
    stages.finish({}, report);
    ADD_FAILURE() << "the failed drawing was not raised";
  } catch (const vsys::TypeError& error) {
    EXPECT_EQ(std::string(error.what()), "Detection records must be objects.");
  }
  writer.finish();
  const auto written = sink->values();
  EXPECT_LE(written.size(), 2u);
  for (std::size_t k = 0; k < written.size(); ++k) EXPECT_EQ(written[k], static_cast<int>(k));
}
