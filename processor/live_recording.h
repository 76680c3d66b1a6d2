// Live recording: the processed frames of a live session piped as raw BGR into an ffmpeg child
// that encodes H.264 as fragmented MP4 under a partial name, so the file plays up to its last
// few seconds whatever ends the processor; a successful close copies it into an MP4 with its
// index in front under the final name. A close that cannot finish keeps what was recorded under
// an unfinished name; every other failure removes the partial file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "system/errors.h"
#include "veilcore/app/core/shared_types.h"

namespace veilcore {

inline constexpr double ENCODER_STOP_TIMEOUT_SEC = 2.0;
inline constexpr double ENCODER_FINALIZE_TIMEOUT_SEC = 10.0;
// The longest an encoder that keeps writing its output may take to finish, in all.
inline constexpr double ENCODER_FINALIZE_LIMIT_SEC = 600.0;
inline constexpr const char* LIVE_RECORDING_PREFIX = "Vellumo-recording-";

// A session used after it was closed.
class LiveRecordingStateError : public vsys::RuntimeError {
 public:
  using vsys::RuntimeError::RuntimeError;
  const char* kind() const noexcept override { return "LiveRecordingStateError"; }
};

// A frame of another size than the recording's: the encoder itself is still sound.
class LiveFrameSizeChanged : public vsys::ValueError {
 public:
  LiveFrameSizeChanged() : vsys::ValueError("Live frame dimensions changed during recording.") {}
  const char* kind() const noexcept override { return "LiveFrameSizeChanged"; }
};

// The encoder: never overwrite, raw BGR24 of the size and rate from standard input, no audio,
// H.264 4:2:0 at the quality with the "fast" preset, a key frame each second, written as
// fragmented MP4 (a fragment a key frame). The rate is clamped to 1..60 (a rate that is no
// number gives 60) and written with at most three decimals; the quality is cut toward zero and
// clamped to 0..51.
std::vector<std::string> build_live_recording_ffmpeg_command(const std::string& ffmpeg_exe, int width, int height,
                                                             double fps, const std::string& output_path, double crf);
// The finish: the fragmented file's video copied, not encoded again, into an MP4 with its index
// in front, never over an existing file.
std::vector<std::string> build_live_recording_finish_command(const std::string& ffmpeg_exe,
                                                             const std::string& fragmented_path,
                                                             const std::string& output_path);

// What a session needs of its encoder process.
class EncoderProcess {
 public:
  virtual ~EncoderProcess() = default;
  virtual bool has_input() const = 0;
  // Writes all bytes; throws OSError when the pipe fails.
  virtual void write_input(const void* data, std::size_t size) = 0;
  virtual void close_input() = 0;
  // The exit status once the process is gone, nothing while it runs.
  virtual std::optional<int> poll() = 0;
  virtual void terminate() = 0;
  virtual void kill() = 0;
  // The exit status; vsys::TimeoutError when it has not exited within `timeout_sec`.
  virtual int wait(double timeout_sec) = 0;
};

// Starts the encoder with `argv` (no shell), its input a pipe, its output and errors discarded.
using EncoderProcessFactory = std::function<std::unique_ptr<EncoderProcess>(const std::vector<std::string>& argv)>;
std::unique_ptr<EncoderProcess> launch_encoder_process(const std::vector<std::string>& argv);

// "<folder>/Vellumo-recording-<%Y%m%d-%H%M%S local time>-<ms>-<16 random hex digits>.mp4" for
// `now` in seconds since the Unix epoch, its partial name (the writer-tagged
// "<stem>.partial-<writer>-<16 hex>.mp4", new at each call), and the name "<stem>.unfinished.mp4"
// that keeps a recording which could not be finished. A session that starts in a folder keeps the
// partial recordings of processors that ended meanwhile under their unfinished names.
std::filesystem::path _recording_output_path(const std::filesystem::path& folder, double now);
std::filesystem::path _partial_recording_output_path(const std::filesystem::path& output_path);
std::filesystem::path _unfinished_recording_output_path(const std::filesystem::path& output_path);

struct LiveRecordingOptions {
  std::filesystem::path ffmpeg_exe;
  std::string output_dir;  // a leading "~" is the home folder; missing folders are created
  int width = 0;
  int height = 0;
  double fps = 30.0;
  double crf = 23;
  EncoderProcessFactory process_factory;  // empty: launch_encoder_process
  std::optional<double> now;              // for the file name only; empty: the current time
  // What the recording's time is measured on, in seconds; empty: the steady clock. Never the
  // wall clock, which can step while it records.
  std::function<double()> clock;
  double stop_timeout_sec = ENCODER_STOP_TIMEOUT_SEC;
  double finalize_timeout_sec = ENCODER_FINALIZE_TIMEOUT_SEC;
  double finalize_limit_sec = ENCODER_FINALIZE_LIMIT_SEC;
};

// One recording, used by the live job's thread only: construct, write frames, then close (the
// video stays) or abort (nothing stays).
class LiveRecordingSession {
 public:
  // Starts the encoder. Fails with ValueError for a size of 0 or less (before anything is
  // touched) or an encoder without input; folder and launcher errors pass through. A failed
  // construction leaves no encoder and no partial file.
  explicit LiveRecordingSession(LiveRecordingOptions options);
  ~LiveRecordingSession();  // an open session is aborted
  LiveRecordingSession(const LiveRecordingSession&) = delete;
  LiveRecordingSession& operator=(const LiveRecordingSession&) = delete;

  const std::filesystem::path& output_path() const noexcept { return output_path_; }
  const std::filesystem::path& partial_output_path() const noexcept { return partial_output_path_; }
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  double fps() const noexcept { return fps_; }
  std::int64_t frames_written() const noexcept { return frames_written_; }
  double started_at() const noexcept { return started_at_; }

  // One 8-bit BGR frame of the recording's size, in one pipe write (a frame that is not one
  // block of memory is copied first). LiveRecordingStateError once closed; ValueError when the
  // encoder has exited; LiveFrameSizeChanged for another size; pipe errors pass through. A
  // failed write leaves the session open.
  void write(const cv::Mat& frame);
  // Ends the input, waits for the encoder, then copies the partial file into the final name,
  // never replacing a file there. The encoder and the copy each get `finalize_timeout_sec`, and
  // another such period whenever their output changed during the last one, up to
  // `finalize_limit_sec`. A failure stops them; when frames were written and the encoder or the
  // copy timed out or failed, the partial file becomes the unfinished one and the error names
  // it, otherwise the partial file is removed.
  Json close();
  // Stops the encoder and removes the partial file; a finalised video stays.
  void abort();
  // The LiveRecordingResult as of now: output_path, frames_written, recording_fps,
  // recording_time_sec on the session's clock (until its input ended, once it was closed or
  // aborted).
  Json result() const;

  void _stop_encoder(bool close_stdin = true);
  void _remove_partial_output() noexcept;

 private:
  int wait_for_exit(EncoderProcess& process, const std::filesystem::path& output);
  void finish_into_final_output();
  std::string keep_unfinished_output();

  std::filesystem::path ffmpeg_exe_;
  EncoderProcessFactory process_factory_;
  std::filesystem::path output_path_;
  std::filesystem::path partial_output_path_;
  int width_ = 0;
  int height_ = 0;
  double fps_ = 30.0;
  std::int64_t frames_written_ = 0;
  std::function<double()> clock_;
  double started_at_ = 0.0;
  std::optional<double> ended_at_;
  bool closed_ = false;
  bool finalized_ = false;
  bool keep_partial_ = false;  // an unfinished recording that could not take its name
  double stop_timeout_sec_ = ENCODER_STOP_TIMEOUT_SEC;
  double finalize_timeout_sec_ = ENCODER_FINALIZE_TIMEOUT_SEC;
  double finalize_limit_sec_ = ENCODER_FINALIZE_LIMIT_SEC;
  cv::Mat contiguous_;  // reused for frames that are not one block
  std::unique_ptr<EncoderProcess> process_;
};

}  // namespace veilcore
