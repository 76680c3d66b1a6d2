#include "live_recording.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "system/atomic_file.h"
#include "system/logging.h"
#include "system/paths.h"
#include "system/process.h"
#include "system/uuid.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("live_recording"); }

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double clamped_rate(double fps) { return std::max(1.0, std::min(60.0, fps)); }

// "30", "29.97", "12.5", "14.286": three decimals without trailing zeros.
std::string rate_text(double rate) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", rate);
  std::string text(buffer);
  text.erase(text.find_last_not_of('0') + 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

int key_frame_interval(double fps) { return std::max(1, static_cast<int>(std::lround(clamped_rate(fps)))); }

int clamped_quality(double crf) {
  if (std::isnan(crf)) throw vsys::ValueError("The live recording quality must be a number.");
  return static_cast<int>(std::trunc(std::clamp(crf, 0.0, 51.0)));
}

constexpr int kEncoderPipeBytes = 1 << 20;  // the unprivileged limit on Linux by default

class ChildEncoder : public EncoderProcess {
 public:
  explicit ChildEncoder(const vsys::ProcessOptions& options) : child_(options) {
    // A frame is megabytes: a larger pipe lets ffmpeg take it in a few reads instead of
    // dozens of 64 KiB hand-overs. Where the system refuses, the default pipe serves.
    if (child_.stdin_fd() >= 0) ::fcntl(child_.stdin_fd(), F_SETPIPE_SZ, kEncoderPipeBytes);
  }
  bool has_input() const override { return child_.stdin_fd() >= 0; }
  void write_input(const void* data, std::size_t size) override {
    if (!child_.write_stdin(data, size)) {
      const int error = errno;
      vsys::raise_os_error(std::string("Could not write to the live recording encoder: ") + std::strerror(error) + ".",
                           error);
    }
  }
  void close_input() override { child_.close_stdin(); }
  std::optional<int> poll() override { return child_.poll(); }
  void terminate() override { child_.signal(SIGTERM); }
  void kill() override { child_.signal(SIGKILL); }
  int wait(double timeout_sec) override {
    const auto limit = std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(0.0, timeout_sec) * 1000)));
    const auto status = child_.wait_for(limit);
    if (!status) throw vsys::TimeoutError("The live recording encoder did not exit in time.");
    return *status;
  }

 private:
  vsys::ChildProcess child_;
};

// What tells an encoder that still writes its file from one that stalled: the file's size and
// change time (nothing while there is no file).
struct OutputMark {
  off_t size = 0;
  long long seconds = 0;
  long nanoseconds = 0;
  bool operator==(const OutputMark&) const = default;
};

std::optional<OutputMark> output_mark(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return OutputMark{st.st_size, static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

bool holds_bytes(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Terminate, then kill after `timeout_sec`; never longer than twice that.
void stop_process(EncoderProcess& process, bool close_stdin, double timeout_sec) {
  if (close_stdin) {
    try {
      process.close_input();
    } catch (const vsys::OSError&) {
      // An input that is already closed or broken is what stopping wants anyway.
    }
  }
  if (process.poll()) return;
  try {
    process.terminate();
  } catch (const vsys::OSError&) {
  }
  try {
    process.wait(timeout_sec);
  } catch (const vsys::Error&) {
    try {
      process.kill();
    } catch (const vsys::OSError&) {
    }
    try {
      process.wait(timeout_sec);
    } catch (const vsys::Error&) {
    }
  }
}

// A recording's own partial: "<stem>.partial-<writer>-<hex>.mp4" for a final name
// "Vellumo-recording-….mp4", whose stem has no dot. The finishing copy's partial has one.
std::optional<std::string> recording_stem_of_partial(const std::string& name) {
  const auto mark = name.rfind(".partial-");
  if (mark == std::string::npos || !name.starts_with(LIVE_RECORDING_PREFIX) || !name.ends_with(".mp4")) {
    return std::nullopt;
  }
  std::string stem = name.substr(0, mark);
  if (stem.find('.') != std::string::npos) return std::nullopt;
  return stem;
}

// What processors killed while they recorded into `folder` left: each recording written so far
// plays, so it is kept under its unfinished name; the rest of their partial files is removed.
void keep_abandoned_recordings(const fs::path& folder) {
  for (const fs::path& partial : vsys::abandoned_partials_in(folder)) {
    const auto stem = recording_stem_of_partial(partial.filename().string());
    if (stem && holds_bytes(partial)) {
      const fs::path unfinished = _unfinished_recording_output_path(folder / (*stem + ".mp4"));
      try {
        vsys::commit_partial(partial, unfinished, vsys::CommitMode::no_replace);
        logger().warning("A recording cut short by its processor's end was kept as %s", unfinished.c_str());
      } catch (const std::exception& error) {
        logger().warning("The abandoned recording %s could not be kept as %s: %s", partial.c_str(), unfinished.c_str(),
                         error.what());
      }
      continue;
    }
    std::error_code ignored;
    fs::remove(partial, ignored);
  }
}

}  // namespace

std::vector<std::string> build_live_recording_ffmpeg_command(const std::string& ffmpeg_exe, int width, int height,
                                                             double fps, const std::string& output_path, double crf) {
  return {ffmpeg_exe,
          "-n",
          "-f",
          "rawvideo",
          "-vcodec",
          "rawvideo",
          "-s",
          std::to_string(width) + "x" + std::to_string(height),
          "-pix_fmt",
          "bgr24",
          "-r",
          rate_text(clamped_rate(fps)),
          "-i",
          "-",
          "-an",
          "-c:v",
          "libx264",
          "-pix_fmt",
          "yuv420p",
          "-crf",
          std::to_string(clamped_quality(crf)),
          "-preset",
          "fast",
          // A key frame and a fragment every second, and no more look-ahead than that: whatever
          // ends the processor, the file plays up to its last few seconds.
          "-g",
          std::to_string(key_frame_interval(fps)),
          "-rc-lookahead",
          std::to_string(key_frame_interval(fps)),
          "-movflags",
          "+frag_keyframe+empty_moov+default_base_moof",
          "-flush_packets",
          "1",
          output_path};
}

std::vector<std::string> build_live_recording_finish_command(const std::string& ffmpeg_exe,
                                                             const std::string& fragmented_path,
                                                             const std::string& output_path) {
  return {ffmpeg_exe, "-nostdin", "-n",           "-v",        "error",      "-i", fragmented_path, "-map", "0:v:0",
          "-c",       "copy",     "-movflags",    "+faststart", output_path};
}

std::unique_ptr<EncoderProcess> launch_encoder_process(const std::vector<std::string>& argv) {
  vsys::ProcessOptions options;
  options.argv = argv;
  // Out of the processor's group, so a Ctrl+C in its terminal reaches the processor alone, which
  // then ends the recording as a stop does; tied to the processor's life instead.
  options.new_process_group = true;
  options.parent_death_signal = SIGKILL;
  options.pipe_stdin = true;
  options.stdout_null = true;
  options.stderr_null = true;
  return std::make_unique<ChildEncoder>(options);
}

fs::path _recording_output_path(const fs::path& folder, double now) {
  const double whole = std::floor(now);
  const auto seconds = static_cast<std::time_t>(whole);
  const int millis = std::clamp(static_cast<int>((now - whole) * 1000.0), 0, 999);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  char name[96];
  std::snprintf(name, sizeof name, "%s%s-%03d-%s.mp4", LIVE_RECORDING_PREFIX, stamp, millis,
                vsys::random_hex(8).c_str());
  return folder / name;
}

fs::path _partial_recording_output_path(const fs::path& output_path) { return vsys::partial_path_for(output_path); }

fs::path _finishing_recording_output_path(const fs::path& output_path) {
  return vsys::partial_path_for(output_path.parent_path() /
                                (output_path.stem().string() + ".finishing" + output_path.extension().string()));
}

fs::path _unfinished_recording_output_path(const fs::path& output_path) {
  return output_path.parent_path() / (output_path.stem().string() + ".unfinished" + output_path.extension().string());
}

LiveRecordingSession::LiveRecordingSession(LiveRecordingOptions options)
    : ffmpeg_exe_(options.ffmpeg_exe),
      process_factory_(options.process_factory ? std::move(options.process_factory) : launch_encoder_process),
      clock_(options.clock ? std::move(options.clock) : steady_now),
      stop_timeout_sec_(options.stop_timeout_sec),
      finalize_timeout_sec_(options.finalize_timeout_sec),
      finalize_limit_sec_(options.finalize_limit_sec) {
  if (options.width <= 0 || options.height <= 0) {
    throw vsys::ValueError("Live recording requires valid frame dimensions.");
  }
  const fs::path folder = vsys::expand_user(options.output_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    vsys::raise_os_error("Could not create the recording folder " + folder.string() + ": " + ec.message() + ".",
                         ec.value());
  }
  keep_abandoned_recordings(folder);
  output_path_ = _recording_output_path(folder, options.now.value_or(wall_now()));
  partial_output_path_ = _partial_recording_output_path(output_path_);
  width_ = options.width;
  height_ = options.height;
  fps_ = clamped_rate(options.fps);
  started_at_ = clock_();

  // The encoder creates the partial file itself: "-n" refuses one that exists.
  const auto argv = build_live_recording_ffmpeg_command(ffmpeg_exe_.string(), width_, height_, fps_,
                                                        partial_output_path_.string(), options.crf);
  try {
    process_ = process_factory_(argv);
  } catch (...) {
    _remove_partial_output();
    throw;
  }
  if (!process_ || !process_->has_input()) {
    if (process_) _stop_encoder(/*close_stdin=*/false);
    _remove_partial_output();
    process_.reset();
    throw vsys::ValueError("Live recording encoder did not expose an input stream.");
  }
}

LiveRecordingSession::~LiveRecordingSession() {
  if (closed_) return;
  try {
    abort();
  } catch (...) {
    // The child handle kills and reaps whatever is left.
  }
}

void LiveRecordingSession::write(const cv::Mat& frame) {
  if (closed_) throw LiveRecordingStateError("Live recording is already closed.");
  if (process_->poll()) throw vsys::ValueError("Live recording encoder stopped unexpectedly.");
  if (frame.empty() || frame.dims < 2 || frame.cols != width_ || frame.rows != height_) throw LiveFrameSizeChanged();
  const cv::Mat* block = &frame;
  if (!frame.isContinuous()) {
    frame.copyTo(contiguous_);
    block = &contiguous_;
  }
  process_->write_input(block->data, block->total() * block->elemSize());
  ++frames_written_;
}

Json LiveRecordingSession::close() {
  if (closed_) {
    if (finalized_) return result();
    throw LiveRecordingStateError("Live recording is already closed without a finalized video.");
  }
  closed_ = true;
  // The recording ran until its input ended; finishing the file is not part of its time.
  ended_at_ = clock_();
  try {
    process_->close_input();
    int status = 0;
    std::optional<std::string> cut_short;
    std::exception_ptr cause;
    try {
      status = wait_for_exit(*process_, partial_output_path_);
    } catch (const vsys::TimeoutError&) {
      _stop_encoder(/*close_stdin=*/false);
      cut_short = "Live recording encoder timed out while finalizing.";
      cause = std::current_exception();
    }
    if (!cut_short && status != 0) cut_short = "Live recording encoder failed to finalize the video.";
    if (cut_short) {
      const std::string kept = keep_unfinished_output();
      throw vsys::ValueError(kept.empty() ? *cut_short : *cut_short + " The unfinished recording was kept as " + kept + ".",
                             cause);
    }
    if (frames_written_ <= 0 || !vsys::entry_exists(partial_output_path_)) {
      throw vsys::ValueError("Live recording did not contain any processed frames.");
    }
    if (vsys::entry_exists(output_path_)) throw vsys::ValueError("Live recording output already exists.");
    finish_into_final_output();
    finalized_ = true;
  } catch (...) {
    if (!process_->poll()) {
      try {
        _stop_encoder(/*close_stdin=*/false);
      } catch (...) {
        // The failure that brought us here is the one to report.
      }
    }
    _remove_partial_output();
    throw;
  }
  return result();
}

int LiveRecordingSession::wait_for_exit(EncoderProcess& process, const fs::path& output) {
  // Writing a long file can outlast the first wait on a slow folder: a process whose output still
  // changes is given another one, up to the limit.
  const auto started = std::chrono::steady_clock::now();
  const auto waited = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  std::optional<OutputMark> mark = output_mark(output);
  for (;;) {
    const double period = std::min(finalize_timeout_sec_, std::max(0.0, finalize_limit_sec_ - waited()));
    try {
      return process.wait(period);
    } catch (const vsys::TimeoutError&) {
      const std::optional<OutputMark> now = output_mark(output);
      if (now == mark || waited() >= finalize_limit_sec_) throw;
      mark = now;
    }
  }
}

void LiveRecordingSession::finish_into_final_output() {
  // The fragmented file is copied, without encoding again, into one whose index comes first; it
  // stays until that copy has its final name, and is kept as the unfinished recording when the
  // copy cannot be made.
  const fs::path finishing = _finishing_recording_output_path(output_path_);
  const auto remove_finishing = [&] {
    std::error_code ignored;
    fs::remove(finishing, ignored);
  };
  std::optional<std::string> cut_short;
  std::exception_ptr cause;
  try {
    std::unique_ptr<EncoderProcess> copier = process_factory_(
        build_live_recording_finish_command(ffmpeg_exe_.string(), partial_output_path_.string(), finishing.string()));
    if (!copier) throw vsys::ValueError("Live recording encoder did not start.");
    try {
      copier->close_input();  // it reads none
    } catch (const vsys::OSError&) {
    }
    try {
      if (wait_for_exit(*copier, finishing) != 0) cut_short = "Live recording encoder failed to finalize the video.";
    } catch (const vsys::TimeoutError&) {
      stop_process(*copier, /*close_stdin=*/false, stop_timeout_sec_);
      cut_short = "Live recording encoder timed out while finalizing.";
      cause = std::current_exception();
    }
  } catch (const vsys::Error&) {
    cut_short = "Live recording encoder failed to finalize the video.";
    cause = std::current_exception();
  }
  if (!cut_short && !holds_bytes(finishing)) cut_short = "Live recording encoder failed to finalize the video.";
  if (cut_short) {
    remove_finishing();
    const std::string kept = keep_unfinished_output();
    throw vsys::ValueError(kept.empty() ? *cut_short : *cut_short + " The unfinished recording was kept as " + kept + ".",
                           cause);
  }
  try {
    vsys::commit_partial(finishing, output_path_, vsys::CommitMode::no_replace);
  } catch (const vsys::FileExistsError&) {
    // A file that took the name after the check before the copy is left alone all the same.
    remove_finishing();
    throw vsys::ValueError("Live recording output already exists.", std::current_exception());
  } catch (...) {
    remove_finishing();
    throw;
  }
  _remove_partial_output();
}

std::string LiveRecordingSession::keep_unfinished_output() {
  if (frames_written_ <= 0 || !holds_bytes(partial_output_path_)) return {};
  const fs::path unfinished = _unfinished_recording_output_path(output_path_);
  try {
    vsys::commit_partial(partial_output_path_, unfinished, vsys::CommitMode::no_replace);
  } catch (const std::exception& error) {
    // What was recorded stays where it is rather than being lost.
    keep_partial_ = true;
    logger().warning("The unfinished recording %s could not be kept as %s: %s", partial_output_path_.c_str(),
                     unfinished.c_str(), error.what());
    return partial_output_path_.string();
  }
  return unfinished.string();
}

void LiveRecordingSession::abort() {
  if (!closed_) ended_at_ = clock_();
  closed_ = true;
  std::exception_ptr failure;
  try {
    _stop_encoder(/*close_stdin=*/true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!finalized_) _remove_partial_output();
  if (failure) std::rethrow_exception(failure);
}

Json LiveRecordingSession::result() const {
  return Json{{"output_path", output_path_.string()},
              {"frames_written", frames_written_},
              {"recording_fps", fps_},
              {"recording_time_sec", std::max(0.0, ended_at_.value_or(clock_()) - started_at_)}};
}

void LiveRecordingSession::_stop_encoder(bool close_stdin) {
  if (process_) stop_process(*process_, close_stdin, stop_timeout_sec_);
}

void LiveRecordingSession::_remove_partial_output() noexcept {
  if (keep_partial_) return;
  std::error_code ignored;
  fs::remove(partial_output_path_, ignored);
}

}  // namespace veilcore
