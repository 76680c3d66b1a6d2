// Video export's reader and writer threads: decoding runs ahead into a queue of 4 frames and
// encoding drains a queue of 8, so both overlap with the job thread's model work.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "system/errors.h"

namespace veilcore {

// A side thread failed; the cause is the thread's own failure.
class PipelineError : public vsys::RuntimeError {
 public:
  using vsys::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "PipelineError"; }
};

inline constexpr const char* VIDEO_DECODER_FAILED = "video decoder failed";
inline constexpr const char* VIDEO_ENCODER_FAILED = "video encoder failed";

// The decoder found a frame beyond the frame budget: the whole video is rejected.
class FrameLimitExceeded : public vsys::ValueError {
 public:
  FrameLimitExceeded() : vsys::ValueError("video exceeds max_frames; no partial output was produced") {}
  const char* kind() const noexcept override { return "FrameLimitExceeded"; }
};

// Runs between the slices of the job thread's waits on a reader or a writer (for the next frame,
// for room in the queue, for the last frames to be written) and ends such a wait by throwing:
// a cancelled job, an encoder that is gone. So no wait outlasts the job's reasons for it.
using WaitCheck = std::function<void()>;
inline constexpr std::chrono::milliseconds PIPELINE_WAIT_SLICE{100};

// A side thread that outlived its owner's bounded wait is kept here instead of detached, so the
// process can wait for it before the decoding and encoding libraries are torn down at exit.
// `ended` tells whether its work is over (it then only needs joining).
void keep_side_thread(std::thread thread, std::function<bool()> ended);
// Joins every kept thread, waiting up to `seconds` in all; true when none is left running.
bool join_side_threads(double seconds);

// Where frames come from: read() gives (false, anything) at the end of the video.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::pair<bool, cv::Mat> read() = 0;
  // The presentation time of the frame the last read gave, in milliseconds from the start of
  // the stream; none for a source without times.
  virtual std::optional<double> time_ms() const { return std::nullopt; }
  // From another thread: a read waiting on something outside the process ends soon as the end
  // of the video, and so do the reads after it. A source whose reads never wait long ignores it.
  virtual void interrupt() noexcept {}
};

// A capture whose reads wait on something outside the process (a decoder child) and can be told
// from another thread to stop waiting; VideoCaptureSource passes its interrupt on to it.
class InterruptibleCapture {
 public:
  virtual void interrupt_reads() noexcept = 0;

 protected:
  ~InterruptibleCapture() = default;
};

// A decoded frame and the time its source gave it.
// The source time, in milliseconds, of the frame a capture read last; nothing when the capture
// does not know it.
std::optional<double> capture_time_ms(const cv::VideoCapture& capture);

struct DecodedFrame {
  cv::Mat image;
  std::optional<double> time_ms;
};

// An OpenCV capture as a frame source. Each read decodes into a buffer nobody else holds, so
// frames waiting in the queue never share memory with the next one: buffers whose frames every
// holder has dropped are decoded into again, so a long video does not fault in fresh pages for
// every frame.
class VideoCaptureSource final : public FrameSource {
 public:
  explicit VideoCaptureSource(cv::VideoCapture capture)
      : capture_(std::make_unique<cv::VideoCapture>(std::move(capture))) {}
  // A capture of another kind, such as one that turns its frames upright.
  explicit VideoCaptureSource(std::unique_ptr<cv::VideoCapture> capture) : capture_(std::move(capture)) {}
  // For reading the source's properties before the reader starts.
  cv::VideoCapture& capture() noexcept { return *capture_; }
  std::pair<bool, cv::Mat> read() override;
  // The capture's position after the read, which its FFmpeg back end takes from the frame's
  // own time stamp (so variable-rate sources keep their timing).
  std::optional<double> time_ms() const override;
  // The time of the first frame that decodes, from the start of the video's packets: later than 0
  // where a stream cut off ahead of a key frame holds packets no picture can be made of. Decodes
  // that frame, which the first read then gives; before the reader starts.
  std::optional<double> first_frame_time_ms();
  void interrupt() noexcept override;

 private:
  cv::Mat* free_buffer();

  std::unique_ptr<cv::VideoCapture> capture_;
  std::vector<cv::Mat> buffers_;  // reader thread only
  std::optional<bool> first_grabbed_;  // set by first_frame_time_ms until the first read
};

// Where frame bytes go: the encoder's input.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte or throws.
  virtual void write(const void* data, std::size_t size) = 0;
};

// Writes into a pipe or file descriptor through its own duplicate of it, so a writer thread that
// outlives its job never writes into a descriptor number the job closed and the system reused.
// The duplicate is closed when the sink is destroyed (the writer drops it when its thread ends).
class DescriptorSink final : public ByteSink {
 public:
  explicit DescriptorSink(int fd);
  ~DescriptorSink() override;
  DescriptorSink(const DescriptorSink&) = delete;
  DescriptorSink& operator=(const DescriptorSink&) = delete;
  void write(const void* data, std::size_t size) override;

 private:
  int fd_ = -1;
};

namespace video_pipeline_detail {
struct ReaderState;
struct WriterState;
}  // namespace video_pipeline_detail

// Decodes `capture` on the thread "video-reader" into a queue of `depth` frames. The reader
// shares ownership of the source, which is therefore released only after the thread stopped.
class FrameReader {
 public:
  class Sequence;

  explicit FrameReader(std::shared_ptr<FrameSource> capture, int depth = 4,
                       std::optional<std::int64_t> max_frames = std::nullopt, WaitCheck check = {});
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The decoded frames with their times in source order, single pass. After the last frame it
  // throws the stored FrameLimitExceeded or PipelineError (a source's own decoder failure)
  // itself, or PipelineError "video decoder failed" for any other failure. While it waits for a frame, the check runs every slice and may end the wait.
  Sequence frames();
  // The same one frame at a time, for a consumer that also looks ahead: the next frame, or
  // nothing at the end; raises as the sequence does.
  std::optional<DecodedFrame> next();
  // The next frame when one is decoded already, else nothing; the end and a failure are left
  // for the next call of next(), so no frame is lost and none is delivered twice.
  std::optional<DecodedFrame> try_next();

  // Stops the thread, interrupts a read in progress, drops queued frames and waits at most 5 s;
  // never throws. A thread still inside the source's read is kept until it ends (see
  // keep_side_thread).
  void close() noexcept;

  // The failure caught on the reader thread, if any.
  std::exception_ptr error() const;

 private:
  std::optional<DecodedFrame> next_frame();

  std::shared_ptr<video_pipeline_detail::ReaderState> state_;
  // The thread drops its source when it ends; close() only needs to reach one still in use.
  std::weak_ptr<FrameSource> source_;
  WaitCheck check_;
  std::thread thread_;
  bool ended_ = false;
  bool end_taken_ = false;  // try_next took the end marker; next() reports the end
};

class FrameReader::Sequence {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = DecodedFrame;
    using difference_type = std::ptrdiff_t;

    explicit iterator(FrameReader* reader) : reader_(reader) { advance(); }
    DecodedFrame& operator*() { return current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const noexcept { return reader_ == nullptr; }

   private:
    void advance() {
      auto frame = reader_->next_frame();
      if (frame) {
        current_ = std::move(*frame);
      } else {
        reader_ = nullptr;
        current_ = {};
      }
    }
    FrameReader* reader_;
    DecodedFrame current_;
  };

  explicit Sequence(FrameReader* reader) : reader_(reader) {}
  iterator begin() { return iterator(reader_); }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  FrameReader* reader_;
};

// Where a source's frames fall on a constant-rate grid, one frame after the other: a frame takes
// the slot nearest its time since the first frame. Times that do not advance (repeated,
// backwards, missing) or jump further than `max_gap_ms` take the next slot, and the frames after
// them go on from there. The export lays its frames out by it and a review finds by it the frame
// a slot shows, so a slot is one frame number for both: the output video's.
class GridPlacement {
 public:
  // `fps` is the grid's rate (above 0).
  GridPlacement(double fps, double max_gap_ms);

  // The next frame's slot, from its time; the first frame's is 0.
  std::int64_t place(std::optional<double> time_ms);
  // Goes on from a frame met in the middle of the source, as after a seek, the source's first
  // frame being at `first_ms`: that frame's slot, or none for a frame without a time.
  std::optional<std::int64_t> resume(std::optional<double> time_ms, double first_ms);

  // Where the placement stands after a frame: enough to go on from there as if every frame
  // before it had been placed.
  struct State {
    double base_ms = 0.0;
    std::optional<double> last_source;
    double last_ms = 0.0;
    std::int64_t last_slot = 0;
    bool last_spaced = false;
  };
  State state() const noexcept { return {base_ms_, last_source_, last_ms_, last_slot_, last_spaced_}; }
  // Goes on from `state`, as a placement that just placed the frame it was taken after.
  void resume(const State& state) noexcept;
  // Milliseconds from the first frame to the last placed one, as the grid took its time.
  double last_ms() const noexcept { return last_ms_; }
  // The slot of the last placed frame (0 before any).
  std::int64_t last_slot() const noexcept { return last_slot_; }

 private:
  double period_ms_;
  double max_gap_ms_;
  bool started_ = false;
  double base_ms_ = 0.0;               // the source time that is 0 here
  std::optional<double> last_source_;  // the last time the source gave
  double last_ms_ = 0.0;
  std::int64_t last_slot_ = 0;
  bool last_spaced_ = false;  // the last frame's time was not its own
};

// The source's frame times and their place on the encoder's constant-rate grid. A frame is shown
// from its own time until the next frame's, so where the source runs faster than the grid frames
// are dropped and where it runs slower (or pauses) they are repeated, as ffmpeg's own
// constant-rate output does. Times that do not advance (repeated, backwards, missing) keep the
// frames in their order, one grid period apart. A constant-rate source, whose times sit on the
// grid, gets one grid frame per frame and index / fps as its times, as if it had no times.
class FrameTimeline {
 public:
  // Within this of index / fps a time counts as on the grid (containers round to 1 ms).
  static constexpr double ON_GRID_MS = 1.0;

  // `fps` is the grid's rate (above 0). A jump of more than `max_gap_ms` from one frame to the
  // next counts as a broken time rather than a pause.
  FrameTimeline(double fps, double max_gap_ms);

  // The next source frame and its time: how many grid frames the frame before it fills (0: that
  // one is dropped; 0 for the first frame, which fills nothing yet).
  std::int64_t place(std::optional<double> time_ms);
  // After the last frame: how many grid frames it fills (1; 0 when no frame came).
  std::int64_t finish() const { return frames_ > 0 ? 1 : 0; }

  std::int64_t frames() const noexcept { return frames_; }
  // Milliseconds from the first frame to source frame `index`; after the last placed frame one
  // grid period per frame.
  double ms_of(std::int64_t index) const;
  // The grid slot of source frame `index`, the output's frame that shows it first (a dropped
  // frame shares the slot of the one after it); after the last placed frame one slot per frame.
  std::int64_t slot_of(std::int64_t index) const;

 private:
  double fps_;
  double period_ms_;
  GridPlacement grid_;
  std::int64_t frames_ = 0;
  bool on_grid_ = true;  // every frame so far at index / fps, in its own slot
  // Kept once a frame left the grid.
  std::vector<double> times_ms_;
  std::vector<std::int64_t> slots_;
};

// Writes submitted frames into `encoder_input` on the thread "video-writer", from a queue of
// `depth` frames. Queued frames keep their own memory alive; nothing is copied on the way.
// `check` runs every slice while submit or finish waits, and may end the wait.
class FrameWriter {
 public:
  explicit FrameWriter(std::shared_ptr<ByteSink> encoder_input, int depth = 8, WaitCheck check = {});
  // A writer never ended with finish or abort is aborted without waiting.
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues one frame, waiting for room. The frame must not be changed after this; one that is
  // not stored contiguously is copied. Throws PipelineError once the writer has failed.
  void submit(const cv::Mat& frame);
  // The same from a thread that is not the writer's owner: `check` runs in place of the
  // writer's own while it waits.
  void submit(const cv::Mat& frame, const WaitCheck& check);
  // Queues raw bytes unchanged.
  void submit(std::string bytes);

  // Queues the end, waits up to `timeout` seconds for every frame to be written, and throws
  // PipelineError "video encoder failed" on a write failure or when the frames were not all
  // written in time. Does not close the encoder's input.
  void finish(double timeout = 60.0);

  // Best-effort stop for the error path: drops at most one queued frame to make room for the
  // end, waits up to `timeout` seconds, never throws.
  void abort(double timeout = 5.0) noexcept;

  // Frames whose bytes went into the encoder's input; safe to read from any thread.
  std::int64_t frames_written() const noexcept;
  std::exception_ptr error() const;
  bool is_alive() const noexcept;

 private:
  void raise_if_failed() const;
  template <typename Item>
  void put(Item item, const WaitCheck& check);

  std::shared_ptr<video_pipeline_detail::WriterState> state_;
  WaitCheck check_;
  std::thread thread_;
};

}  // namespace veilcore
