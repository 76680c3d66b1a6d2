// The export's frame work beside its job thread: the frames between two detected ones get their
// motion, moved records and drawing on threads of their own while the engine detects the next
// one, and each finished frame goes to the encoder's writer, in source order, as soon as every
// frame before it went. The job thread keeps the engine, the archive, the timeline and the events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "process_media/video_progress.h"
#include "veilcore/app/core/shared_types.h"
#include "video_pipeline.h"

namespace veilcore {

class VideoFrameStages {
 public:
  struct Options {
    int width = 0;
    int height = 0;
    // Frames between detected ones are moved by optical flow (a stride above 1).
    bool motion = false;
    // Most frames handed in and not yet both written and reported; bounds the memory in flight.
    std::size_t window = 8;
    int render_threads = 1;
  };
  // Draws records on a copy of a frame; runs on several threads at once.
  using Render = std::function<cv::Mat(const cv::Mat& frame, const Json& records)>;
  // Runs on the job thread for every finished frame, in source order.
  using Report = std::function<void(const cv::Mat& processed, const VideoExportCounters& counters)>;

  VideoFrameStages(const Options& options, Render render, FrameWriter& writer);
  // Stops and joins every thread; frames not yet written are dropped.
  ~VideoFrameStages();
  VideoFrameStages(const VideoFrameStages&) = delete;
  VideoFrameStages& operator=(const VideoFrameStages&) = delete;

  // The job thread hands in every frame once, in source order from index 0, each with the
  // counters its report carries. Before each frame it makes room; every call may raise the
  // failure of a stage thread, as the job thread would have raised it itself.

  // Waits until the next frame fits the window, reporting finished frames meanwhile; `check`
  // runs every slice of the wait and may end it by throwing.
  void make_room(const WaitCheck& check, const Report& report);
  // A frame the engine redacted: `processed` goes to the encoder as it is, and the frames up to
  // the next detected one are moved from `faces`, measured on `source`.
  void detected(std::int64_t index, const VideoExportCounters& counters, cv::Mat processed, cv::Mat source, Json faces);
  // A frame the engine detected but left undrawn: `draw` makes what goes to the encoder, on a
  // render thread, and the frames up to the next detected one are moved from `faces`.
  void detected(std::int64_t index, const VideoExportCounters& counters, cv::Mat source, Json faces,
                std::function<cv::Mat()> draw);
  // A detected frame whose records come from elsewhere (an archive): `records` are drawn on
  // `source` by the render threads, and the frames after it are moved from `faces`.
  void drawn(std::int64_t index, const VideoExportCounters& counters, cv::Mat source, Json records, Json faces);
  // A frame between detected ones: moved from the records before it, then drawn.
  void moved(std::int64_t index, const VideoExportCounters& counters, cv::Mat source);
  // How many encoder frames frame `index` fills (0: it is dropped).
  void fills(std::int64_t index, std::int64_t count);
  // Runs `work` on a render thread before any drawing still waiting: work for a later detected
  // frame (its detectors' inputs) that goes beside the engine. A failure of it is a stage failure.
  void ahead(std::function<void()> work);
  // Reports the frames finished so far, without waiting.
  void report_finished(const Report& report);
  // After the last frame and its fills: waits until every frame is written and reported.
  void finish(const WaitCheck& check, const Report& report);

  // Frames given to the writer so far.
  std::int64_t frames_submitted() const;

 private:
  struct Slot {
    std::int64_t index = -1;
    cv::Mat processed;
    bool finished = false;
    std::int64_t fills = -1;  // unknown until the next frame's time is
    VideoExportCounters counters;
  };
  struct MotionItem {
    std::int64_t index = 0;
    bool reference = false;  // a detected frame: its records start the moves
    cv::Mat source;
    Json faces;
  };
  struct RenderItem {
    std::int64_t index = 0;
    cv::Mat source;
    Json records;
    std::function<cv::Mat()> draw;  // set: draws the frame instead of `render_`
    std::function<void()> work;     // set: work ahead instead of a drawing
  };
  class Stopped {};

  void stop() noexcept;

  Slot& slot(std::int64_t index) { return slots_[static_cast<std::size_t>(index) % slots_.size()]; }
  Slot& take_slot(std::int64_t index, const VideoExportCounters& counters);
  void finish_frame(std::int64_t index, cv::Mat processed);
  void post_motion(MotionItem item);
  void post_render(RenderItem item);
  void fail(std::exception_ptr failure);
  // The job thread's part of every call: a stage failure is raised; the lock is held.
  void raise_failure_locked() const;
  void report_locked(std::unique_lock<std::mutex>& lock, const Report& report);
  void wait_job_locked(std::unique_lock<std::mutex>& lock, const WaitCheck& check, const Report& report,
                       const std::function<bool()>& done);

  void run_motion();
  void run_render();
  void run_order();

  const Options options_;
  const Render render_;
  FrameWriter& writer_;

  mutable std::mutex mutex_;
  std::condition_variable job_wake_;
  std::condition_variable order_wake_;
  std::condition_variable motion_wake_;
  std::condition_variable render_wake_;
  // Everything below is guarded by mutex_.
  std::vector<Slot> slots_;
  std::int64_t next_index_ = 0;   // the next frame the job thread hands in
  std::int64_t next_write_ = 0;   // the next frame the order thread writes
  std::int64_t next_report_ = 0;  // the next frame the job thread reports
  std::int64_t submitted_ = 0;
  std::deque<MotionItem> motion_queue_;
  std::deque<RenderItem> render_queue_;
  bool stopping_ = false;
  std::exception_ptr failure_;

  std::vector<std::thread> threads_;
};

}  // namespace veilcore
