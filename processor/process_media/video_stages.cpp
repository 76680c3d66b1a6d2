/*
 * Carries an export's frames from the job thread to the encoder through worker threads, while
 * keeping their order. The job thread calls make_room(), hands over the next index with its
 * detections or picture, and tells through fills() how often to write it. One motion thread moves
 * the last detections onto frames in between, render threads draw in any order, and one order
 * thread submits the finished pictures by index. All share a ring of slots under one mutex.
 * Reports run on the job thread, where a stage's first failure is rethrown.
 */
#include "process_media/video_stages.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "process_media/motion.h"
#include "process_media/events.h"
#include "system/errors.h"

namespace veilcore {

namespace {

constexpr const char* kFrameSizeChanged = "Video frame size changed during decoding.";

// Linux takes at most 15 characters here; a longer name is refused and the thread keeps its old
// one.
void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace

VideoFrameStages::VideoFrameStages(const Options& options, Render render, FrameWriter& writer)
    : options_(options), render_(std::move(render)), writer_(writer), slots_(std::max<std::size_t>(1, options.window)) {
  // The destructor does not run when a constructor throws, and destroying a joinable std::thread
  // ends the process, so the threads already started are joined here.
  try {
    threads_.emplace_back(&VideoFrameStages::run_order, this);
    if (options_.motion) threads_.emplace_back(&VideoFrameStages::run_motion, this);
    for (int t = 0; t < std::max(1, options_.render_threads); ++t) threads_.emplace_back(&VideoFrameStages::run_render, this);
  } catch (...) {
    stop();
    throw;
  }
}

VideoFrameStages::~VideoFrameStages() { stop(); }

// Queued work is dropped, not drained; finish() must come first for a complete video. The flag is
// set under the mutex so that a thread about to wait cannot miss the wake. Clearing the list makes
// a second call harmless.
void VideoFrameStages::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  job_wake_.notify_all();
  order_wake_.notify_all();
  motion_wake_.notify_all();
  render_wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

// ----- The job thread's side -----

void VideoFrameStages::raise_failure_locked() const {
  if (failure_) std::rethrow_exception(failure_);
}

// Reports finished frames in index order, stopping at the first unfinished one. The lock is
// released around the callback; the slot cannot be reused meanwhile, because next_report_ moves
// only afterwards and take_slot() counts its room from there.
void VideoFrameStages::report_locked(std::unique_lock<std::mutex>& lock, const Report& report) {
  while (next_report_ < next_index_) {
    Slot& current = slot(next_report_);
    if (!current.finished) break;
    // The report may take a while (a preview picture, an event line): the stages go on meanwhile.
    const cv::Mat processed = current.processed;
    const VideoExportCounters counters = current.counters;
    lock.unlock();
    report(processed, counters);
    lock.lock();
    ++next_report_;
    // Whichever of reporting and writing comes last frees the picture. After frame 4 is reported
    // next_report_ is 5, so a next_write_ of 5 or more means it has been written too.
    if (next_report_ <= next_write_) current.processed.release();
    job_wake_.notify_all();
  }
}

// A failure is raised before anything else, so a broken stage cannot leave the job waiting. The
// check runs only after a whole slice without a wake, and with the lock released, so it may throw
// or take its time.
void VideoFrameStages::wait_job_locked(std::unique_lock<std::mutex>& lock, const WaitCheck& check,
                                       const Report& report, const std::function<bool()>& done) {
  for (;;) {
    raise_failure_locked();
    report_locked(lock, report);
    if (done()) return;
    if (job_wake_.wait_for(lock, PIPELINE_WAIT_SLICE) == std::cv_status::timeout && check) {
      lock.unlock();
      check();
      lock.lock();
    }
  }
}

void VideoFrameStages::make_room(const WaitCheck& check, const Report& report) {
  std::unique_lock lock(mutex_);
  wait_job_locked(lock, check, report, [&] {
    // The slower of writing and reporting sets the room: with 4 slots, next_write_ 10 and
    // next_report_ 8, frames up to index 11 may be taken.
    return next_index_ < std::min(next_write_, next_report_) + static_cast<std::int64_t>(slots_.size());
  });
}

// Needs the mutex held. Indices must come without gaps and only when there is room, else a slot
// still in use would be overwritten; the reset clears what the slot's former frame left.
VideoFrameStages::Slot& VideoFrameStages::take_slot(std::int64_t index, const VideoExportCounters& counters) {
  raise_failure_locked();
  if (index != next_index_ ||
      index >= std::min(next_write_, next_report_) + static_cast<std::int64_t>(slots_.size())) {
    throw vsys::RuntimeError("Video frames reached the export's stages out of order.");
  }
  Slot& taken = slot(index);
  taken = Slot{};
  taken.index = index;
  taken.counters = counters;
  ++next_index_;
  return taken;
}

// The picture is already drawn, so it skips the render queue and finish_frame() and is ready for
// the order thread at once.
void VideoFrameStages::detected(std::int64_t index, const VideoExportCounters& counters, cv::Mat processed,
                                cv::Mat source, Json faces) {
  {
    std::lock_guard lock(mutex_);
    Slot& taken = take_slot(index, counters);
    taken.processed = std::move(processed);
    taken.finished = true;
  }
  order_wake_.notify_one();
  job_wake_.notify_all();
  // Posted after the lock is released, since post_motion() takes the same mutex.
  if (options_.motion) post_motion({index, true, std::move(source), std::move(faces)});
}

// The drawing is left to a render thread, which calls `draw`; the slot stays unfinished until
// then.
void VideoFrameStages::detected(std::int64_t index, const VideoExportCounters& counters, cv::Mat source, Json faces,
                                std::function<cv::Mat()> draw) {
  {
    std::lock_guard lock(mutex_);
    take_slot(index, counters);
  }
  if (options_.motion) post_motion({index, true, std::move(source), std::move(faces)});
  post_render({.index = index, .source = {}, .records = {}, .draw = std::move(draw), .work = {}});
}

// `records` are drawn on this frame, while `faces` are what later moved frames start from. The
// motion and render items share the source's pixels, so a Render that wrote into its source would
// change what the motion thread reads.
void VideoFrameStages::drawn(std::int64_t index, const VideoExportCounters& counters, cv::Mat source, Json records,
                             Json faces) {
  {
    std::lock_guard lock(mutex_);
    take_slot(index, counters);
  }
  if (options_.motion) post_motion({index, true, source, std::move(faces)});
  post_render({.index = index, .source = std::move(source), .records = std::move(records), .draw = {}, .work = {}});
}

void VideoFrameStages::moved(std::int64_t index, const VideoExportCounters& counters, cv::Mat source) {
  {
    std::lock_guard lock(mutex_);
    // Without the option no motion thread exists, and the frame would wait in its queue for good.
    if (!options_.motion) throw vsys::RuntimeError("Video frames are moved only between detected ones.");
    take_slot(index, counters);
  }
  post_motion({index, false, std::move(source), Json()});
}

// The order thread holds a frame back until its count is known, so a frame without one blocks all
// later ones and finish(). A count of 0 drops the frame from the output but still lets it be
// reported. Indices already written or not yet taken are ignored.
void VideoFrameStages::fills(std::int64_t index, std::int64_t count) {
  {
    std::lock_guard lock(mutex_);
    raise_failure_locked();
    if (index < next_write_ || index >= next_index_) return;
    slot(index).fills = std::max<std::int64_t>(0, count);
  }
  order_wake_.notify_one();
}

void VideoFrameStages::ahead(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    raise_failure_locked();
    // Put at the front, so it runs before waiting frames; of two pieces still queued, the later
    // one runs first. The index -1 belongs to no slot.
    render_queue_.push_front({.index = -1, .source = {}, .records = {}, .draw = {}, .work = std::move(work)});
  }
  render_wake_.notify_one();
}

void VideoFrameStages::report_finished(const Report& report) {
  std::unique_lock lock(mutex_);
  raise_failure_locked();
  report_locked(lock, report);
}

void VideoFrameStages::finish(const WaitCheck& check, const Report& report) {
  std::unique_lock lock(mutex_);
  // Both counters must catch up, since a frame can be written before it is reported or the other
  // way round.
  wait_job_locked(lock, check, report, [&] { return next_write_ == next_index_ && next_report_ == next_index_; });
}

std::int64_t VideoFrameStages::frames_submitted() const {
  std::lock_guard lock(mutex_);
  // Counts submissions, so a frame with 3 fills adds 3.
  return submitted_;
}

// ----- The stage threads -----

void VideoFrameStages::fail(std::exception_ptr failure) {
  {
    std::lock_guard lock(mutex_);
    // Only the first failure is kept for the job thread; setting stopping_ then ends the other
    // stages.
    if (!failure_) failure_ = std::move(failure);
    stopping_ = true;
  }
  job_wake_.notify_all();
  order_wake_.notify_all();
  motion_wake_.notify_all();
  render_wake_.notify_all();
}

void VideoFrameStages::finish_frame(std::int64_t index, cv::Mat processed) {
  if (processed.cols != options_.width || processed.rows != options_.height || processed.type() != CV_8UC3) {
    // Raw frames of another size would be read by the encoder as garbage.
    throw MediaInputError(kFrameSizeChanged);
  }
  // A clone has no gaps between its rows, so the picture can be read as one block of raw bytes.
  if (!processed.isContinuous()) processed = processed.clone();
  {
    std::lock_guard lock(mutex_);
    Slot& done = slot(index);
    if (done.index != index) return;
    done.processed = std::move(processed);
    done.finished = true;
  }
  order_wake_.notify_one();
  job_wake_.notify_all();
}

void VideoFrameStages::post_motion(MotionItem item) {
  {
    std::lock_guard lock(mutex_);
    // One first-in, first-out queue with a single reader keeps the frames in posting order, which
    // the motion chain depends on.
    motion_queue_.push_back(std::move(item));
  }
  motion_wake_.notify_one();
}

void VideoFrameStages::post_render(RenderItem item) {
  {
    std::lock_guard lock(mutex_);
    render_queue_.push_back(std::move(item));
  }
  render_wake_.notify_one();
}

void VideoFrameStages::run_motion() {
  name_this_thread("video-motion");
  // The records and the grey frame of the last frame, which the next moved frame starts from.
  Json last_faces = Json::array();
  MotionFrame last_motion;
  try {
    for (;;) {
      MotionItem item;
      {
        std::unique_lock lock(mutex_);
        motion_wake_.wait(lock, [&] { return stopping_ || !motion_queue_.empty(); });
        if (stopping_) return;
        item = std::move(motion_queue_.front());
        motion_queue_.pop_front();
      }
      // A detected frame restarts the chain; its grey picture is made only when there are faces to
      // move.
      if (item.reference) {
        last_motion = item.faces.empty() ? MotionFrame{} : _motion_gray_frame(item.source);
        last_faces = std::move(item.faces);
        continue;
      }
      MotionFrame current = last_faces.empty() ? MotionFrame{} : _motion_gray_frame(item.source);
      // With no faces no grey picture is made, so the scale of the previous frame stands in.
      const double scale = current.gray.empty() ? last_motion.scale : current.scale;
      // The result becomes the start for the next moved frame: after detected frame 0, frame 1
      // moves its faces, and frame 2 moves those of frame 1.
      last_faces = _propagate_detections_with_optical_flow(last_motion.gray, current.gray, last_faces,
                                                          options_.width, options_.height, scale);
      last_motion = std::move(current);
      post_render({.index = item.index, .source = std::move(item.source), .records = last_faces, .draw = {}, .work = {}});
    }
  } catch (...) {
    fail(std::current_exception());
  }
}

void VideoFrameStages::run_render() {
  name_this_thread("video-render");
  try {
    for (;;) {
      RenderItem item;
      {
        std::unique_lock lock(mutex_);
        render_wake_.wait(lock, [&] { return stopping_ || !render_queue_.empty(); });
        if (stopping_) return;
        item = std::move(render_queue_.front());
        render_queue_.pop_front();
      }
      if (item.work) {
        item.work();
        continue;
      }
      // With several render threads, render_ is called from more than one at a time and must allow
      // that.
      finish_frame(item.index, item.draw ? item.draw() : render_(item.source, item.records));
    }
  } catch (...) {
    fail(std::current_exception());
  }
}

void VideoFrameStages::run_order() {
  name_this_thread("video-order");
  // Handed to submit() so that a wait on the encoder can end once the stages stop; Stopped is
  // caught below and does not count as a failure.
  const WaitCheck stop_check = [this] {
    std::lock_guard lock(mutex_);
    if (stopping_) throw Stopped();
  };
  try {
    for (;;) {
      cv::Mat processed;
      std::int64_t fills = 0;
      {
        std::unique_lock lock(mutex_);
        order_wake_.wait(lock, [&] {
          if (stopping_) return true;
          if (next_write_ >= next_index_) return false;
          const Slot& next = slot(next_write_);
          return next.finished && next.fills >= 0;
        });
        if (stopping_) return;
        processed = slot(next_write_).processed;
        fills = slot(next_write_).fills;
      }
      // Submitted without the mutex, which stop_check takes itself. The slot stays reserved
      // because next_write_ has not moved yet, and 0 fills submits nothing.
      for (std::int64_t k = 0; k < fills; ++k) writer_.submit(processed, stop_check);
      {
        std::lock_guard lock(mutex_);
        submitted_ += fills;
        Slot& written = slot(next_write_);
        ++next_write_;
        // The counterpart of the release in report_locked(): the picture is freed here if its
        // report is already done, otherwise it is kept for that.
        if (next_report_ >= next_write_) written.processed.release();
      }
      job_wake_.notify_all();
    }
  } catch (const Stopped&) {
  } catch (...) {
    fail(std::current_exception());
  }
}

}  // namespace veilcore
