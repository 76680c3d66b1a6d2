// The FFmpeg child of one video export: started on raw BGR frames from a pipe, with the
// source's audio copied (or re-encoded when the output's container cannot hold it), its error
// output kept in a ring, then finished, stopped and judged; the file appears under its name
// only on success.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/atomic_file.h"
#include "system/cancel.h"
#include "system/process.h"
#include "veilcore/app/ui/output_quality.h"

namespace veilcore {

// The codec name of the first audio stream of `input`, as ffprobe reports it; none when the
// file has no audio stream or the probe fails (the failure is logged).
std::optional<std::string> probe_audio_codec(const std::filesystem::path& ffprobe, const std::filesystem::path& input);

// What ffmpeg writes for an output name, as far as the export cares: whether it holds the H.264
// video, which audio codecs it holds as they are, and whether it keeps a stream's start offset
// (AVI does not: a video that starts after its sound gets its start filled with frames).
struct OutputContainer {
  const char* name;
  bool holds_h264;
  std::set<std::string> audio;
  bool fills_late_start;
};

// The container of `output` by its extension (any letter case): MP4 (.mp4, .m4v), MOV, Matroska
// (.mkv), AVI, and WebM and Ogg, which cannot hold H.264; any other name is taken as MP4 is.
const OutputContainer& output_container_for(const std::filesystem::path& output);

// vsys::ValueError naming the output when its container cannot hold H.264, so such an export
// is refused before anything is read or started.
void refuse_container_without_h264(const std::filesystem::path& output);

// Copy for no audio and for the codecs the container holds, else AAC. Without a container, MP4's
// (aac, mp3, alac, ac3, eac3, opus).
AudioMode audio_mode_for(const std::optional<std::string>& codec);
AudioMode audio_mode_for(const std::optional<std::string>& codec, const OutputContainer& container);

// "file:" and the absolute path, so ffmpeg reads neither an option nor a protocol from a name.
std::string ffmpeg_file_argument(const std::filesystem::path& path);

struct VideoEncoderSettings {
  int width;
  int height;
  double fps;
  std::filesystem::path input_path;   // the source, for its audio
  std::filesystem::path output_path;  // the final name; the encoder writes a partial beside it
  double crf;
  double video_delay_sec = 0.0;  // how long after the source's first stream its video starts
  // Beyond it the written file is kept unchecked (with a warning): a long file may take longer
  // to count than it is worth.
  std::chrono::milliseconds read_back_timeout = std::chrono::minutes(2);
  std::optional<VideoOutputColour> colour{};  // how the output is coded and tagged
  int sample_aspect_num = 1;  // the pixel shape the output declares
  int sample_aspect_den = 1;
};

// How long the encoder may leave a frame untaken on its input, or write nothing once its input is
// closed, before it counts as stalled: 30 s.
std::chrono::milliseconds encoder_silence_limit();
// Replaces the limit (tests); returns the previous one.
std::chrono::milliseconds set_encoder_silence_limit(std::chrono::milliseconds limit);

class ByteSink;

namespace video_encoder_detail {
struct StderrRing;
struct InputWatch;
}

class VideoEncoderProcess {
 public:
  static constexpr std::size_t STDERR_RING_LINES = 100;
  static constexpr std::size_t FAILURE_MESSAGE_LINES = 10;

  // Refuses an output container without H.264, locates ffmpeg (`ffmpeg_exe` empty: the
  // locator), probes the source's audio, creates the partial output, starts the child in a
  // process group of its own, so a stop takes whatever it started too, and tied to this process,
  // so it dies with it (stdin a pipe, stdout discarded, stderr drained into the ring on a thread
  // of this object). The child shows only its warnings and errors, each with its level. Errors
  // of locating and starting reach the caller.
  explicit VideoEncoderProcess(const VideoEncoderSettings& settings, const std::filesystem::path& ffmpeg_exe = {});
  // Stops the child and deletes the partial output unless it was committed.
  ~VideoEncoderProcess();
  VideoEncoderProcess(const VideoEncoderProcess&) = delete;
  VideoEncoderProcess& operator=(const VideoEncoderProcess&) = delete;

  const std::vector<std::string>& command() const noexcept { return command_; }
  // The child's input, for the frame writer (which writes through its own duplicate).
  int stdin_fd() const noexcept { return child_->stdin_fd(); }
  // The same as the frame writer's sink, watched: a frame it waits to write counts towards the
  // silence limit (see raise_if_stalled).
  std::shared_ptr<ByteSink> input() const;
  const std::filesystem::path& partial_output_path() const noexcept { return partial_->path(); }
  const std::filesystem::path& output_path() const noexcept { return partial_->target(); }

  // After the frames are written: closes the input, waits for the child to exit, then at most
  // 10 s for the error stream to end. While it waits for the exit, `check` runs every slice and
  // may end the wait by throwing (a cancelled job). A child that writes nothing into its output
  // for encoder_silence_limit() meanwhile is ended and PipelineError "video encoder failed" thrown.
  void finish(const std::function<void()>& check = {});
  // Throws PipelineError "video encoder failed" once the child has exited while it was still
  // meant to take frames, or has left a frame written through input() untaken for
  // encoder_silence_limit(), in which case it is ended first.
  void raise_if_stalled();
  // The abnormal paths: closes the input; never fails.
  void close_input() noexcept;
  // Always, after success or failure: kills the child's group when the child is still running
  // and reaps it, then waits at most 1 s more for the error stream. Never fails.
  void stop() noexcept;
  // Whether stop had to kill the child (it had not exited by itself).
  bool killed() const noexcept { return killed_; }
  // After stop on the success path, before anything replaces an earlier output: vsys::ValueError
  // with failure_message() when the child's exit status is not 0, it wrote no output, or one of
  // its own error lines reported a failed write (a full disk, a trailer it could not write) even
  // though it exited with 0; then when the written file does not open or holds a frame count
  // more than one off `frames_sent`, besides the frames a container fills a late start with
  // (read back with ffprobe where there is one). A read-back that runs out of time is a warning;
  // `cancel` set during it ends it with ProcessingCancelled.
  void judge(std::int64_t frames_sent, const vsys::CancelSource* cancel = nullptr) const;
  // "Video encoder failed: " and the last 10 lines of the ring; a line that named a failed write
  // earlier takes the place of the oldest of them, so the cause is never lost behind later
  // warnings. `finding` (ours, not the encoder's) comes last when given.
  std::string failure_message(const std::string& finding = {}) const;
  // Puts the judged output under its final name (an earlier file of that name is replaced).
  void commit();

  std::optional<int> exit_status() const noexcept { return exit_status_; }
  // The ring's lines, oldest first.
  std::vector<std::string> stderr_lines() const;

 private:
  void wait_for_stderr(double seconds) const noexcept;

  // Why the written file cannot stand as the output; none when it can (or cannot be read back).
  std::optional<std::string> read_back(std::int64_t frames_sent, const vsys::CancelSource* cancel) const;

  std::vector<std::string> command_;
  std::int64_t start_fill_frames_ = 0;
  std::chrono::milliseconds read_back_timeout_;
  std::optional<std::filesystem::path> ffprobe_;
  std::unique_ptr<vsys::PartialFile> partial_;
  std::unique_ptr<vsys::ChildProcess> child_;
  std::shared_ptr<video_encoder_detail::StderrRing> ring_;
  std::shared_ptr<video_encoder_detail::InputWatch> input_watch_;
  std::thread stderr_thread_;
  std::optional<int> exit_status_;
  bool killed_ = false;
};

}  // namespace veilcore
