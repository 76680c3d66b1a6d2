#include "video_pipeline.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <variant>
#include <vector>

#include "veilcore/app/utils/bounded_queue.h"

namespace veilcore {

namespace video_pipeline_detail {

// The one end-of-stream item of each queue, recognised by its type.
struct EndMarker {};

// What the job thread and a side thread share. The thread holds its own reference, so the state
// (and the source or sink in it) outlives an owner that stopped waiting for the thread.
struct SideThreadState {
  void set_error(std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    error = std::move(failure);
  }
  std::exception_ptr get_error() const {
    std::lock_guard lock(mutex);
    return error;
  }
  void mark_done() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_changed.notify_all();
  }
  bool is_done() const {
    std::lock_guard lock(mutex);
    return done;
  }
  bool wait_done(double seconds) {
    std::unique_lock lock(mutex);
    return done_changed.wait_for(lock, std::chrono::duration<double>(seconds > 0 ? seconds : 0.0),
                                 [&] { return done; });
  }

  mutable std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::exception_ptr error;
};

using ReaderItem = std::variant<DecodedFrame, EndMarker>;
using WriterItem = std::variant<cv::Mat, std::string, EndMarker>;

struct ReaderState : SideThreadState {
  ReaderState(std::shared_ptr<FrameSource> source, std::size_t depth, std::optional<std::int64_t> max_frames)
      : source(std::move(source)), max_frames(max_frames), queue(depth) {}
  std::shared_ptr<FrameSource> source;
  const std::optional<std::int64_t> max_frames;
  BoundedQueue<ReaderItem> queue;
  std::atomic<bool> stop{false};
};

struct WriterState : SideThreadState {
  WriterState(std::shared_ptr<ByteSink> sink, std::size_t depth) : sink(std::move(sink)), queue(depth) {}
  std::shared_ptr<ByteSink> sink;
  BoundedQueue<WriterItem> queue;
  std::atomic<std::int64_t> frames_written{0};
};

}  // namespace video_pipeline_detail

namespace {

using namespace video_pipeline_detail;
using namespace std::chrono_literals;

constexpr double READER_CLOSE_WAIT_SECONDS = 5.0;
// Decoded frames alive at once: the reader's queue and the frame being read, the job's frame, the
// frames it took ahead (at most 8) and its frames waiting to be moved or drawn (at most 20).
constexpr std::size_t kMaxFrameBuffers = 36;
constexpr auto READER_PUT_SLICE = 200ms;

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

std::size_t queue_depth(int depth) { return depth < 1 ? 1 : static_cast<std::size_t>(depth); }

// Joins a thread that has ended; one that is still running is kept until it ends.
void settle(std::thread& thread, const std::shared_ptr<SideThreadState>& state) {
  if (!thread.joinable()) return;
  if (state->is_done()) {
    thread.join();
  } else {
    keep_side_thread(std::move(thread), [state] { return state->is_done(); });
  }
}

struct KeptThread {
  std::thread thread;
  std::function<bool()> ended;
};

struct KeptThreads {
  // Programs that do not wait with join_side_threads (tests) end here: a thread still running
  // now can only be let go.
  ~KeptThreads() {
    std::lock_guard lock(mutex);
    for (auto& kept : threads) kept.ended() ? kept.thread.join() : kept.thread.detach();
  }
  // Joins the kept threads whose work is over; the lock must be held.
  void join_ended_locked() {
    std::erase_if(threads, [](KeptThread& kept) {
      if (!kept.ended()) return false;
      kept.thread.join();
      return true;
    });
  }
  std::mutex mutex;
  std::vector<KeptThread> threads;  // guarded by mutex
};

KeptThreads& kept_threads() {
  static KeptThreads instance;
  return instance;
}

using Deadline = std::chrono::time_point<std::chrono::steady_clock, std::chrono::duration<double>>;

Deadline deadline_after(double seconds) {
  return std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds > 0 ? seconds : 0.0);
}

double seconds_left(Deadline deadline) {
  return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

std::chrono::duration<double> next_slice(Deadline deadline) {
  const std::chrono::duration<double> left(std::max(0.0, seconds_left(deadline)));
  return std::min<std::chrono::duration<double>>(left, PIPELINE_WAIT_SLICE);
}

// Puts in short attempts so that close() is noticed; false when stopped first.
bool put_until_stopped(ReaderState& state, ReaderItem item) {
  while (!state.stop.load()) {
    if (state.queue.put_for(std::move(item), READER_PUT_SLICE)) return true;
  }
  return false;
}

void run_reader(std::shared_ptr<ReaderState> state) {
  name_this_thread("video-reader");
  std::int64_t decoded = 0;
  try {
    while (!state->stop.load()) {
      auto [ok, frame] = state->source->read();
      if (!ok) break;
      ++decoded;
      if (state->max_frames && decoded > *state->max_frames) throw FrameLimitExceeded();
      put_until_stopped(*state, DecodedFrame{std::move(frame), state->source->time_ms()});
    }
  } catch (...) {
    state->set_error(std::current_exception());
  }
  put_until_stopped(*state, EndMarker{});
  state->source.reset();
  state->mark_done();
}

void write_item(ByteSink& sink, const WriterItem& item) {
  if (const auto* frame = std::get_if<cv::Mat>(&item)) {
    sink.write(frame->data, frame->total() * frame->elemSize());
  } else {
    const auto& bytes = std::get<std::string>(item);
    sink.write(bytes.data(), bytes.size());
  }
}

void run_writer(std::shared_ptr<WriterState> state) {
  name_this_thread("video-writer");
  bool failed = false;
  for (;;) {
    WriterItem item = state->queue.get();
    if (std::holds_alternative<EndMarker>(item)) break;
    // After a failure keep taking items, so nobody waits forever for room in a full queue.
    if (failed) continue;
    try {
      write_item(*state->sink, item);
      state->frames_written.fetch_add(1);
    } catch (...) {
      state->set_error(std::current_exception());
      failed = true;
    }
  }
  state->sink.reset();
  state->mark_done();
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

void keep_side_thread(std::thread thread, std::function<bool()> ended) {
  if (!thread.joinable()) return;
  auto& kept = kept_threads();
  std::lock_guard lock(kept.mutex);
  kept.join_ended_locked();
  kept.threads.push_back({std::move(thread), std::move(ended)});
}

bool join_side_threads(double seconds) {
  const auto deadline = deadline_after(seconds);
  for (;;) {
    {
      auto& kept = kept_threads();
      std::lock_guard lock(kept.mutex);
      kept.join_ended_locked();
      if (kept.threads.empty()) return true;
    }
    if (seconds_left(deadline) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

cv::Mat* VideoCaptureSource::free_buffer() {
  for (cv::Mat& buffer : buffers_) {
    // Only this list holds it: every frame made from it is gone. The atomic read pairs with the
    // holders' atomic release of their references, so their last reads happened before.
    if (buffer.u == nullptr || CV_XADD(&buffer.u->refcount, 0) == 1) return &buffer;
  }
  // Every buffer is still in use (queued, being processed or written): one more. The queues bound
  // how many frames are alive at once, so the list stays small; past its bound a frame is
  // decoded into memory of its own.
  if (buffers_.size() < kMaxFrameBuffers) return &buffers_.emplace_back();
  return nullptr;
}

std::pair<bool, cv::Mat> VideoCaptureSource::read() {
  cv::Mat* buffer = free_buffer();
  cv::Mat own;
  cv::Mat& frame = buffer != nullptr ? *buffer : own;
  // Decoded in place when the buffer has the frame's size and type; otherwise replaced.
  bool ok = false;
  if (first_grabbed_) {
    ok = *first_grabbed_ && capture_->retrieve(frame);
    first_grabbed_.reset();
  } else {
    ok = capture_->read(frame);
  }
  return {ok, frame};
}

std::optional<double> VideoCaptureSource::first_frame_time_ms() {
  if (!first_grabbed_) first_grabbed_ = capture_->grab();
  return *first_grabbed_ ? time_ms() : std::nullopt;
}

std::optional<double> capture_time_ms(const cv::VideoCapture& capture) {
  const double position = capture.get(cv::CAP_PROP_POS_MSEC);
  if (!std::isfinite(position) || position < 0) return std::nullopt;
  return position;
}

std::optional<double> VideoCaptureSource::time_ms() const { return capture_time_ms(*capture_); }

void VideoCaptureSource::interrupt() noexcept {
  if (auto* interruptible = dynamic_cast<InterruptibleCapture*>(capture_.get())) interruptible->interrupt_reads();
}

GridPlacement::GridPlacement(double fps, double max_gap_ms) : period_ms_(1000.0 / fps), max_gap_ms_(max_gap_ms) {}

std::int64_t GridPlacement::place(std::optional<double> time_ms) {
  if (!started_) {
    started_ = true;
    base_ms_ = time_ms.value_or(0.0);
    last_source_ = time_ms;
    return 0;
  }
  double ms = 0.0;
  bool spaced = false;
  if (!time_ms || !last_source_ || *time_ms <= *last_source_) {
    spaced = true;
    ms = last_ms_ + period_ms_;
    // Times that start over: the frames after this one go on from here.
    if (time_ms && last_source_ && *last_source_ - *time_ms > period_ms_) base_ms_ = *time_ms - ms;
  } else if (*time_ms - base_ms_ - last_ms_ > max_gap_ms_) {
    spaced = true;
    ms = last_ms_ + period_ms_;
    base_ms_ = *time_ms - ms;
  } else {
    ms = std::max(*time_ms - base_ms_, last_ms_);
  }
  if (time_ms) last_source_ = time_ms;

  // A spaced frame takes the next slot and is never dropped for the one after it.
  std::int64_t slot = std::max<std::int64_t>(std::llround(ms / period_ms_), last_slot_ + (last_spaced_ ? 1 : 0));
  if (spaced) slot = std::max(slot, last_slot_ + 1);
  last_ms_ = ms;
  last_slot_ = slot;
  last_spaced_ = spaced;
  return slot;
}

std::optional<std::int64_t> GridPlacement::resume(std::optional<double> time_ms, double first_ms) {
  if (!time_ms) return std::nullopt;
  started_ = true;
  base_ms_ = first_ms;
  last_source_ = time_ms;
  last_ms_ = *time_ms - first_ms;
  last_slot_ = std::llround(last_ms_ / period_ms_);
  last_spaced_ = false;
  return last_slot_;
}

void GridPlacement::resume(const State& state) noexcept {
  started_ = true;
  base_ms_ = state.base_ms;
  last_source_ = state.last_source;
  last_ms_ = state.last_ms;
  last_slot_ = state.last_slot;
  last_spaced_ = state.last_spaced;
}

FrameTimeline::FrameTimeline(double fps, double max_gap_ms)
    : fps_(fps), period_ms_(1000.0 / fps), grid_(fps, max_gap_ms) {}

std::int64_t FrameTimeline::place(std::optional<double> time_ms) {
  const std::int64_t index = frames_++;
  const std::int64_t before = grid_.last_slot();
  const std::int64_t slot = grid_.place(time_ms);
  const double ms = grid_.last_ms();
  const std::int64_t fills = index == 0 ? 0 : slot - before;
  if (on_grid_ && (slot != index || std::abs(ms - static_cast<double>(index) * period_ms_) > ON_GRID_MS)) {
    on_grid_ = false;
    times_ms_.reserve(static_cast<std::size_t>(index) + 1);
    slots_.reserve(static_cast<std::size_t>(index) + 1);
    for (std::int64_t earlier = 0; earlier < index; ++earlier) {
      times_ms_.push_back(static_cast<double>(earlier) / fps_ * 1000.0);
      slots_.push_back(earlier);
    }
  }
  if (!on_grid_) {
    times_ms_.push_back(ms);
    slots_.push_back(slot);
  }
  return fills;
}

double FrameTimeline::ms_of(std::int64_t index) const {
  // The same expression as a source without times gets, to the last bit.
  if (on_grid_ || index < 0) return static_cast<double>(index) / fps_ * 1000.0;
  const auto known = static_cast<std::int64_t>(times_ms_.size());
  if (index < known) return times_ms_[static_cast<std::size_t>(index)];
  return times_ms_.back() + static_cast<double>(index - known + 1) * period_ms_;
}

std::int64_t FrameTimeline::slot_of(std::int64_t index) const {
  if (on_grid_ || index < 0) return index;
  const auto known = static_cast<std::int64_t>(slots_.size());
  if (index < known) return slots_[static_cast<std::size_t>(index)];
  return slots_.back() + (index - known + 1);
}

DescriptorSink::DescriptorSink(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
  if (fd_ < 0) {
    throw vsys::OSError(std::string("Could not use the video encoder's input: ") + std::strerror(errno) + ".");
  }
  // A frame is megabytes: a pipe of 1 MiB hands it over in a few wake-ups of the encoder instead
  // of one per 64 KiB. Where the system refuses (a lower limit, no pipe) it stays as it is.
  constexpr int kPipeBytes = 1 << 20;
  (void)::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);
}

DescriptorSink::~DescriptorSink() {
  if (fd_ >= 0) ::close(fd_);
}

void DescriptorSink::write(const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw vsys::OSError(std::string("Could not write to the video encoder: ") + std::strerror(errno) + ".");
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

FrameReader::FrameReader(std::shared_ptr<FrameSource> capture, int depth, std::optional<std::int64_t> max_frames,
                         WaitCheck check)
    : state_(std::make_shared<ReaderState>(capture, queue_depth(depth), max_frames)),
      source_(capture),
      check_(std::move(check)) {
  thread_ = std::thread(run_reader, state_);
}

FrameReader::~FrameReader() { close(); }

FrameReader::Sequence FrameReader::frames() { return Sequence(this); }

std::optional<DecodedFrame> FrameReader::next() { return next_frame(); }

std::optional<DecodedFrame> FrameReader::try_next() {
  if (ended_ || end_taken_ || state_->stop.load()) return std::nullopt;
  auto taken = state_->queue.try_get();
  if (!taken) return std::nullopt;
  if (auto* frame = std::get_if<DecodedFrame>(&*taken)) return std::move(*frame);
  end_taken_ = true;
  return std::nullopt;
}

std::optional<DecodedFrame> FrameReader::next_frame() {
  if (ended_) return std::nullopt;
  if (state_->stop.load()) {
    // After close() no end marker comes.
    ended_ = true;
    return std::nullopt;
  }
  if (!end_taken_) {
    ReaderItem item;
    for (;;) {
      if (auto taken = state_->queue.get_for(PIPELINE_WAIT_SLICE)) {
        item = std::move(*taken);
        break;
      }
      if (check_) check_();
    }
    if (auto* frame = std::get_if<DecodedFrame>(&item)) return std::move(*frame);
  }
  ended_ = true;
  // The reader stored its failure before it queued the end marker.
  const auto failure = state_->get_error();
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const FrameLimitExceeded&) {
    throw;
  } catch (const PipelineError&) {
    throw;
  } catch (...) {
    throw PipelineError(VIDEO_DECODER_FAILED, failure);
  }
}

void FrameReader::close() noexcept {
  state_->stop.store(true);
  if (const auto source = source_.lock()) source->interrupt();
  while (state_->queue.try_get()) {
  }
  if (thread_.joinable()) state_->wait_done(READER_CLOSE_WAIT_SECONDS);
  settle(thread_, state_);
}

std::exception_ptr FrameReader::error() const { return state_->get_error(); }

FrameWriter::FrameWriter(std::shared_ptr<ByteSink> encoder_input, int depth, WaitCheck check)
    : state_(std::make_shared<WriterState>(std::move(encoder_input), queue_depth(depth))), check_(std::move(check)) {
  thread_ = std::thread(run_writer, state_);
}

FrameWriter::~FrameWriter() {
  if (thread_.joinable() && !state_->is_done()) abort(0.0);
  settle(thread_, state_);
}

void FrameWriter::raise_if_failed() const {
  if (const auto failure = state_->get_error()) throw PipelineError(VIDEO_ENCODER_FAILED, failure);
}

template <typename Item>
void FrameWriter::put(Item item, const WaitCheck& check) {
  WriterItem queued(std::move(item));
  for (;;) {
    raise_if_failed();
    if (state_->queue.put_for(std::move(queued), PIPELINE_WAIT_SLICE)) return;
    if (check) check();
  }
}

void FrameWriter::submit(const cv::Mat& frame) { submit(frame, check_); }

void FrameWriter::submit(const cv::Mat& frame, const WaitCheck& check) {
  put(frame.isContinuous() ? frame : frame.clone(), check);
}

void FrameWriter::submit(std::string bytes) { put(std::move(bytes), check_); }

void FrameWriter::finish(double timeout) {
  const auto deadline = deadline_after(timeout);
  bool queued = state_->is_done();
  while (!queued && seconds_left(deadline) > 0) {
    queued = state_->queue.put_for(EndMarker{}, next_slice(deadline));
    if (!queued && check_) check_();
  }
  bool done = false;
  while (queued && !(done = state_->wait_done(next_slice(deadline).count())) && seconds_left(deadline) > 0) {
    if (check_) check_();
  }
  if (done && thread_.joinable()) thread_.join();
  raise_if_failed();
  if (!done) {
    // Frames still queued would be lost when the job closes the encoder's input.
    throw PipelineError(VIDEO_ENCODER_FAILED,
                        std::make_exception_ptr(vsys::TimeoutError(
                            "The video encoder did not take the remaining frames within " + seconds_text(timeout) +
                            " seconds.")));
  }
}

void FrameWriter::abort(double timeout) noexcept {
  try {
    // Make room by dropping the oldest frame until the end marker fits, so the thread always ends.
    while (!state_->queue.try_put(EndMarker{})) state_->queue.try_get();
    state_->wait_done(timeout);
    if (state_->is_done() && thread_.joinable()) thread_.join();
  } catch (...) {
  }
}

std::int64_t FrameWriter::frames_written() const noexcept { return state_->frames_written.load(); }

std::exception_ptr FrameWriter::error() const { return state_->get_error(); }

bool FrameWriter::is_alive() const noexcept { return !state_->is_done(); }

}  // namespace veilcore
