#include "process_media/encoder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "ffmpeg_locator.h"
#include "process_media/events.h"
#include "system/errors.h"
#include "system/logging.h"
#include "system/utf8.h"
#include "veilcore/app/utils/utf8.h"
#include "video_pipeline.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("process_media"); }

constexpr auto kProbeTimeout = std::chrono::seconds(30);
constexpr auto kDefaultSilenceLimit = std::chrono::seconds(30);

std::atomic<std::chrono::milliseconds::rep> silence_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultSilenceLimit).count()};

using Clock = std::chrono::steady_clock;

// "took no frame for 30 s", in the limit's own seconds.
std::string silent_for(const char* what) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g",
                std::chrono::duration_cast<std::chrono::duration<double>>(encoder_silence_limit()).count());
  return std::string("The video encoder ") + what + " for " + seconds + " s.";
}

[[noreturn]] void throw_stalled(const std::string& why) {
  throw PipelineError(VIDEO_ENCODER_FAILED, std::make_exception_ptr(vsys::RuntimeError(why)));
}

// What the file system says of a file's writing: its size and modification time.
std::pair<std::uintmax_t, std::int64_t> written_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string_view strip_trailing_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && std::strchr(" \t\n\v\f\r", text[end - 1]) != nullptr) --end;
  return text.substr(0, end);
}

// The message of one of ffmpeg's own error lines. The encoder shows its levels, so its errors
// read "[error] …", or "[<context> @ 0x…] [error] …" (likewise fatal and panic); a line without
// that (a warning, or text the source carries, such as a title) is none.
std::optional<std::string_view> error_message(std::string_view line) {
  for (const std::string_view tag : {"[error] ", "[fatal] ", "[panic] "}) {
    const auto at = line.find(tag);
    if (at == std::string_view::npos) continue;
    if (at == 0 || (line.front() == '[' && line.find("] ") + 2 == at)) return line.substr(at + tag.size());
  }
  return std::nullopt;
}

// Whether an encoder line says that the output could not be written: ffmpeg ends such an error
// with the system's words for it, and reports an index (the trailer) it could not write.
bool names_write_failure(std::string_view line) {
  const auto message = error_message(line);
  if (!message) return false;
  static const std::vector<std::string> kEndings = [] {
    std::vector<std::string> endings;
    for (const int code : {ENOSPC, EDQUOT, EFBIG, EIO, EROFS}) endings.push_back(std::string(": ") + std::strerror(code));
    return endings;
  }();
  for (const auto& ending : kEndings) {
    if (message->ends_with(ending)) return true;
  }
  return message->starts_with("Error writing trailer");
}

// Whether an encoder line says the disk (or the user's quota) was full.
bool names_lack_of_space(std::string_view line) {
  const auto message = error_message(line);
  return message && (message->ends_with(std::string(": ") + std::strerror(ENOSPC)) ||
                     message->ends_with(std::string(": ") + std::strerror(EDQUOT)));
}

// What players read from each container, as ffmpeg 5.1 writes them; a codec left out is
// re-encoded, which costs a little quality, while one wrongly in would fail the export late.
const OutputContainer kMp4{"MP4", true, {"aac", "mp3", "alac", "ac3", "eac3", "opus"}, false};
const OutputContainer kMov{"MOV",
                           true,
                           {"aac", "mp3", "alac", "ac3", "eac3", "pcm_s16le", "pcm_s16be", "pcm_s24le", "pcm_s24be",
                            "pcm_s32le", "pcm_s32be", "pcm_f32le", "pcm_f64le", "pcm_u8", "pcm_alaw", "pcm_mulaw"},
                           false};
const OutputContainer kMatroska{"Matroska",
                                true,
                                {"aac", "mp3", "mp2", "ac3", "eac3", "dts", "truehd", "opus", "vorbis", "flac", "alac",
                                 "pcm_s16le", "pcm_s16be", "pcm_s24le", "pcm_s24be", "pcm_s32le", "pcm_s32be",
                                 "pcm_f32le", "pcm_f64le", "pcm_u8"},
                                false};
const OutputContainer kAvi{"AVI",
                           true,
                           {"aac", "mp3", "mp2", "ac3", "dts", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_u8",
                            "pcm_f32le", "pcm_alaw", "pcm_mulaw"},
                           true};
const OutputContainer kWebm{"WebM", false, {}, false};
const OutputContainer kOgg{"Ogg", false, {}, false};
const OutputContainer kOther{"its container", true, kMp4.audio, false};

}  // namespace

namespace video_encoder_detail {

// Shared by the job and the drain thread, which may outlive the job's waits.
struct StderrRing {
  mutable std::mutex mutex;
  std::condition_variable ended_changed;
  std::deque<std::string> lines;
  std::string failed_write;  // the first line that named a failed write, kept past the ring
  bool ended = false;

  void push(std::string_view raw) {
    std::string line(strip_trailing_space(utf8_sanitized(raw)));
    const bool names_failure = names_write_failure(line);
    std::lock_guard lock(mutex);
    if (names_failure && failed_write.empty()) failed_write = line;
    lines.push_back(std::move(line));
    if (lines.size() > VideoEncoderProcess::STDERR_RING_LINES) lines.pop_front();
  }

  void drain(int fd) {
    std::string pending;
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
        push(std::string_view(pending).substr(start, newline - start));
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) push(pending);
    ::close(fd);
    std::lock_guard lock(mutex);
    ended = true;
    ended_changed.notify_all();
  }
};

// When the frame writer began the write it still waits on, on the steady clock; 0 when none
// waits. Shared with the sink, which may outlive the encoder.
struct InputWatch {
  std::atomic<Clock::rep> waiting_since{0};
};

// The encoder's input as a frame writer's sink, telling the watch while a write waits.
class WatchedInput final : public ByteSink {
 public:
  WatchedInput(int fd, std::shared_ptr<InputWatch> watch) : sink_(fd), watch_(std::move(watch)) {}

  void write(const void* data, std::size_t size) override {
    watch_->waiting_since.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()));
    try {
      sink_.write(data, size);
    } catch (...) {
      watch_->waiting_since.store(0);
      throw;
    }
    watch_->waiting_since.store(0);
  }

 private:
  DescriptorSink sink_;
  std::shared_ptr<InputWatch> watch_;
};

}  // namespace video_encoder_detail

std::chrono::milliseconds encoder_silence_limit() { return std::chrono::milliseconds(silence_limit_ms.load()); }

std::chrono::milliseconds set_encoder_silence_limit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(silence_limit_ms.exchange(limit.count()));
}

std::optional<std::string> probe_audio_codec(const fs::path& ffprobe, const fs::path& input) {
  try {
    const auto result = vsys::run_capture({ffprobe.string(), "-v", "error", "-select_streams", "a:0", "-show_entries",
                                           "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1",
                                           ffmpeg_file_argument(input)},
                                          kProbeTimeout);
    if (result.exit_code != 0 || result.timed_out) {
      logger().warning("Audio probe of %s failed: %s", input.c_str(), std::string(strip_trailing_space(result.err)).c_str());
      return std::nullopt;
    }
    const std::string codec(strip_trailing_space(result.out.substr(0, result.out.find('\n'))));
    if (codec.empty()) return std::nullopt;
    return codec;
  } catch (const vsys::Error& error) {
    logger().warning("Audio probe of %s failed: %s", input.c_str(), error.what());
    return std::nullopt;
  }
}

const OutputContainer& output_container_for(const fs::path& output) {
  static const std::vector<std::pair<const char*, const OutputContainer*>> kByExtension = {
      {".mp4", &kMp4}, {".m4v", &kMp4}, {".mov", &kMov},   {".mkv", &kMatroska},
      {".avi", &kAvi}, {".webm", &kWebm}, {".ogv", &kOgg}, {".ogg", &kOgg}};
  const std::string extension = vsys::ascii_lower(output.extension().string());
  for (const auto& [known, container] : kByExtension) {
    if (extension == known) return *container;
  }
  return kOther;
}

void refuse_container_without_h264(const fs::path& output) {
  const OutputContainer& container = output_container_for(output);
  if (container.holds_h264) return;
  throw vsys::ValueError("Cannot export to " + output.string() + ": a " + container.name +
                         " file cannot hold the H.264 video the export writes; choose .mp4, .mov, .mkv or .avi.");
}

AudioMode audio_mode_for(const std::optional<std::string>& codec) { return audio_mode_for(codec, kMp4); }

AudioMode audio_mode_for(const std::optional<std::string>& codec, const OutputContainer& container) {
  return !codec || container.audio.count(*codec) ? AudioMode::copy : AudioMode::aac;
}

std::string ffmpeg_file_argument(const fs::path& path) { return "file:" + fs::absolute(path).lexically_normal().string(); }

VideoEncoderProcess::VideoEncoderProcess(const VideoEncoderSettings& settings, const fs::path& ffmpeg_exe)
    : read_back_timeout_(settings.read_back_timeout) {
  refuse_container_without_h264(settings.output_path);
  const OutputContainer& container = output_container_for(settings.output_path);
  // The shift the command gives a late video, in frames, which such a container fills.
  const double shift_frames = settings.video_delay_sec * settings.fps;
  if (container.fills_late_start && std::isfinite(shift_frames) && shift_frames >= 1.0) {
    start_fill_frames_ = std::llround(shift_frames);
  }
  const fs::path ffmpeg = ffmpeg_exe.empty() ? find_ffmpeg_executable() : ffmpeg_exe;
  AudioMode audio = AudioMode::copy;
  ffprobe_ = find_ffprobe_executable(ffmpeg);
  if (ffprobe_) {
    const auto codec = probe_audio_codec(*ffprobe_, settings.input_path);
    audio = audio_mode_for(codec, container);
    if (audio == AudioMode::aac) {
      logger().info("Source audio %s is re-encoded as AAC for %s.", codec->c_str(), container.name);
    }
  } else {
    logger().warning("ffprobe was not found; the source audio is copied unchecked.");
  }
  partial_ = std::make_unique<vsys::PartialFile>(fs::absolute(settings.output_path));
  partial_->close_fd();
  command_ = build_video_ffmpeg_command(ffmpeg.string(), {.width = settings.width,
                                                          .height = settings.height,
                                                          .fps = settings.fps,
                                                          .input_path = ffmpeg_file_argument(settings.input_path),
                                                          .output_path = ffmpeg_file_argument(partial_->path()),
                                                          .crf = settings.crf,
                                                          .audio = audio,
                                                          .video_delay_sec = settings.video_delay_sec,
                                                          .colour = settings.colour,
                                                          .sample_aspect_num = settings.sample_aspect_num,
                                                          .sample_aspect_den = settings.sample_aspect_den});

  vsys::ProcessOptions options;
  options.argv = command_;
  options.new_process_group = true;
  // An encoder that outlived a worker killed mid-item would go on to write, even create, the
  // partial file the app clears away once it sees the worker gone.
  options.parent_death_signal = SIGKILL;
  options.pipe_stdin = true;
  options.stdout_null = true;
  options.pipe_stderr = true;
  child_ = std::make_unique<vsys::ChildProcess>(options);

  // The drain thread owns its own descriptor and shares the ring, so it may outlive this object.
  const int fd = ::fcntl(child_->stderr_fd(), F_DUPFD_CLOEXEC, 0);
  child_->close_stderr();
  ring_ = std::make_shared<video_encoder_detail::StderrRing>();
  input_watch_ = std::make_shared<video_encoder_detail::InputWatch>();
  if (fd < 0) {
    ring_->ended = true;
    logger().warning("Could not read the encoder's error output: %s", std::strerror(errno));
    return;
  }
  stderr_thread_ = std::thread([ring = ring_, fd] { ring->drain(fd); });
}

VideoEncoderProcess::~VideoEncoderProcess() {
  stop();
  if (!stderr_thread_.joinable()) return;
  bool ended = false;
  {
    std::lock_guard lock(ring_->mutex);
    ended = ring_->ended;
  }
  if (ended) {
    stderr_thread_.join();
  } else {
    keep_side_thread(std::move(stderr_thread_), [ring = ring_] {
      std::lock_guard lock(ring->mutex);
      return ring->ended;
    });
  }
}

void VideoEncoderProcess::wait_for_stderr(double seconds) const noexcept {
  std::unique_lock lock(ring_->mutex);
  ring_->ended_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return ring_->ended; });
}

std::shared_ptr<ByteSink> VideoEncoderProcess::input() const {
  return std::make_shared<video_encoder_detail::WatchedInput>(child_->stdin_fd(), input_watch_);
}

void VideoEncoderProcess::finish(const std::function<void()>& check) {
  child_->close_stdin();
  // The frames it still holds and the file's index go out after its input closes: each write of
  // them renews its time, and one stopped or stuck on its disk writes nothing.
  auto written = written_state(partial_->path());
  auto last_written = Clock::now();
  while (!(exit_status_ = child_->wait_for(PIPELINE_WAIT_SLICE))) {
    if (check) check();
    if (const auto now_written = written_state(partial_->path()); now_written != written) {
      written = now_written;
      last_written = Clock::now();
    } else if (Clock::now() - last_written > encoder_silence_limit()) {
      stop();
      throw_stalled(silent_for("wrote nothing after its last frame"));
    }
  }
  wait_for_stderr(10.0);
}

void VideoEncoderProcess::raise_if_stalled() {
  if (child_->poll()) throw_stalled("The video encoder exited before it had taken every frame.");
  const Clock::rep since = input_watch_->waiting_since.load();
  if (since == 0 || Clock::now() - Clock::time_point(Clock::duration(since)) <= encoder_silence_limit()) return;
  stop();
  throw_stalled(silent_for("took no frame"));
}

void VideoEncoderProcess::close_input() noexcept { child_->close_stdin(); }

void VideoEncoderProcess::stop() noexcept {
  if (!child_) return;
  if (child_->running()) {
    killed_ = true;
    exit_status_ = child_->kill_and_wait();
  } else {
    exit_status_ = child_->poll();
  }
  wait_for_stderr(1.0);
}

void VideoEncoderProcess::judge(std::int64_t frames_sent, const vsys::CancelSource* cancel) const {
  std::error_code ec;
  const auto size = fs::file_size(partial_->path(), ec);
  bool failed_write = false;
  {
    std::lock_guard lock(ring_->mutex);
    failed_write = !ring_->failed_write.empty();
  }
  // ffmpeg exits with 0 also when it could not write the trailer, which leaves a file that
  // does not open.
  if (exit_status_ != 0 || ec || size == 0 || failed_write) throw vsys::ValueError(failure_message());
  if (const auto finding = read_back(frames_sent, cancel)) throw vsys::ValueError(failure_message(*finding));
}

std::optional<std::string> VideoEncoderProcess::read_back(std::int64_t frames_sent,
                                                          const vsys::CancelSource* cancel) const {
  if (!ffprobe_) {
    logger().warning("ffprobe was not found; the written video is not read back.");
    return std::nullopt;
  }
  struct Count {
    bool opened = false;
    bool timed_out = false;
    std::string text;
  };
  const auto count = [&](bool by_packets) {
    std::vector<std::string> argv = {ffprobe_->string(), "-v", "error", "-select_streams", "v:0"};
    if (by_packets) argv.push_back("-count_packets");
    argv.insert(argv.end(), {"-show_entries", by_packets ? "stream=nb_read_packets" : "stream=nb_frames", "-of",
                             "csv=p=0", ffmpeg_file_argument(partial_->path())});
    const auto probe = vsys::run_capture(argv, read_back_timeout_, {}, {}, cancel);
    if (probe.cancelled) throw ProcessingCancelled();
    Count counted;
    counted.timed_out = probe.timed_out;
    counted.opened = !probe.timed_out && probe.exit_code == 0;
    if (counted.opened) counted.text = strip_trailing_space(probe.out.substr(0, probe.out.find('\n')));
    return counted;
  };
  Count frames;
  try {
    // The container's own count where it keeps one (MP4 does), else its packets counted.
    frames = count(false);
    if (frames.opened && (frames.text.empty() || frames.text == "N/A")) frames = count(true);
  } catch (const ProcessingCancelled&) {
    throw;
  } catch (const vsys::Error& error) {
    logger().warning("The written video could not be read back: %s", error.what());
    return std::nullopt;
  }
  if (frames.timed_out) {
    logger().warning("Reading the written video back took over %lld s; it is kept unchecked.",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(read_back_timeout_).count()));
    return std::nullopt;
  }
  if (!frames.opened) return "The written video does not open.";
  char* end = nullptr;
  const long long written = std::strtoll(frames.text.c_str(), &end, 10);
  if (frames.text.empty() || *end != '\0' || written < frames_sent - 1 || written > frames_sent + start_fill_frames_ + 1) {
    return "The written video holds " + frames.text + " of the " + std::to_string(frames_sent) + " frames sent.";
  }
  return std::nullopt;
}

std::string VideoEncoderProcess::failure_message(const std::string& finding) const {
  std::vector<std::string> lines;
  std::string failed_write;
  {
    std::lock_guard lock(ring_->mutex);
    const std::size_t first =
        ring_->lines.size() > FAILURE_MESSAGE_LINES ? ring_->lines.size() - FAILURE_MESSAGE_LINES : 0;
    lines.assign(ring_->lines.begin() + static_cast<std::ptrdiff_t>(first), ring_->lines.end());
    failed_write = ring_->failed_write;
  }
  const auto make_room = [&] {
    if (lines.size() >= FAILURE_MESSAGE_LINES) lines.erase(lines.begin());
  };
  if (!failed_write.empty() && std::none_of(lines.begin(), lines.end(), names_write_failure)) {
    make_room();
    lines.insert(lines.begin(), failed_write);
  }
  if (!finding.empty()) {
    make_room();
    lines.push_back(finding);
  }
  std::string tail;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) tail += "\n";
    tail += lines[i];
  }
  // ffmpeg names the file it writes, which is the hidden partial name: the user is told of the
  // output they chose. The form ffmpeg was given goes first, the bare one after it.
  const fs::path& partial = partial_->path();
  const fs::path& output = partial_->target();
  vsys::replace_all(tail, fs::absolute(partial).lexically_normal().string(),
                    fs::absolute(output).lexically_normal().string());
  vsys::replace_all(tail, partial.string(), output.string());
  const bool full = names_lack_of_space(failed_write) || std::any_of(lines.begin(), lines.end(), names_lack_of_space);
  return "Video encoder failed: " + tail + (full ? "\n" + not_enough_space_for(output) : "");
}

void VideoEncoderProcess::commit() { partial_->commit(); }

std::vector<std::string> VideoEncoderProcess::stderr_lines() const {
  std::lock_guard lock(ring_->mutex);
  return {ring_->lines.begin(), ring_->lines.end()};
}

}  // namespace veilcore
