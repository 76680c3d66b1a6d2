/*
 * Runs two kinds of child process for live video tests: a Python RTSP server, and an ffmpeg reader
 * whose raw frames come back through a pipe. The server reports its port on standard output, and
 * the constructor waits for it, so url() is usable at once. The watcher's thread cuts the pipe
 * into frames, decodes the time drawn in each, and stores stamps and ages under a lock that the
 * waiting test shares.
 */
#include "loopback_rtsp.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "system/process.h"
#include "testsupport.h"

namespace testsupport {

namespace {

// As the server draws them: 40 squares of 16 pixels, 20 to a row, most significant bit first.
constexpr int kStampBits = 40;
constexpr int kStampBitsPerRow = 20;
constexpr int kStampBlock = 16;
// Keeps the low 40 bits: 2^40 milliseconds, nearly 35 years, before a stamp wraps to zero.
constexpr std::int64_t kStampMask = (std::int64_t{1} << kStampBits) - 1;

}  // namespace

LoopbackRtspServer::LoopbackRtspServer(std::string source, std::chrono::milliseconds start_timeout) {
  start({std::move(source)}, start_timeout);
}

LoopbackRtspServer::LoopbackRtspServer(Stamped stamped, std::chrono::milliseconds start_timeout) {
  start({"--stamped", std::to_string(stamped.size.width), std::to_string(stamped.size.height),
         std::to_string(stamped.fps)},
        start_timeout);
}

void LoopbackRtspServer::start(std::vector<std::string> script_arguments, std::chrono::milliseconds start_timeout) {
  vsys::ProcessOptions options;
  // Debian's interpreter: the GStreamer bindings live in its packages.
  options.argv = {"/usr/bin/python3", (source_dir() / "tools/testsupport/loopback_rtsp.py").string()};
  options.argv.insert(options.argv.end(), script_arguments.begin(), script_arguments.end());
  options.pipe_stdout = true;
  options.new_process_group = true;
  child_ = std::make_unique<vsys::ChildProcess>(options);

  const auto deadline = std::chrono::steady_clock::now() + start_timeout;
  std::string line;
  // The port is the first line printed and may arrive in pieces, so reading goes on until the
  // newline.
  while (line.find('\n') == std::string::npos) {
    // Worked out anew each round, so partial reads and interrupted polls cannot stretch the total
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("The loopback RTSP server did not start in time.");
    pollfd fd{child_->stdout_fd(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(child_->stdout_fd(), buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("The loopback RTSP server ended before it listened.");
    line.append(buffer, static_cast<std::size_t>(n));
  }
  port_ = std::stoi(line);
}

// Defined here because the header only declares ChildProcess, and unique_ptr needs the complete
// type to delete it.
LoopbackRtspServer::~LoopbackRtspServer() = default;

std::string LoopbackRtspServer::url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/live"; }

void LoopbackRtspServer::stop() {
  // Makes stop() do nothing when the server has already ended.
  if (child_->running()) child_->kill_and_wait();
}

void LoopbackRtspServer::freeze() { child_->signal(SIGSTOP); }

std::string LoopbackRtspServer::still_image_source(const std::string& png_path, int fps) {
  return "filesrc location=\"" + png_path + "\" ! pngdec ! videoconvert ! imagefreeze is-live=true ! video/x-raw,framerate=" +
         std::to_string(fps) + "/1";
}

StampedStreamWatcher::StampedStreamWatcher(const std::string& url, cv::Size size) {
  vsys::ProcessOptions options;
  options.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-fflags", "nobuffer",
                  "-flags", "low_delay", "-i", url, "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "bgr24", "-flush_packets", "1", "pipe:1"};
  options.pipe_stdout = true;
  options.stderr_null = true;
  options.new_process_group = true;
  child_ = std::make_unique<vsys::ChildProcess>(options);
  // Started after `child_` is set, since the thread reads from it straight away.
  thread_ = std::thread([this, size] { read_on(size); });
}

StampedStreamWatcher::~StampedStreamWatcher() {
  child_->signal(SIGKILL);  // its output ends, and the thread with it
  thread_.join();
}

void StampedStreamWatcher::read_on(cv::Size size) {
  cv::Mat frame(size, CV_8UC3);
  // A 320x240 frame is 76800 pixels of 3 bytes, 230400 in all. Raw video has no separators, so
  // `size` must match the stream or every later frame is cut in the wrong place.
  const std::size_t bytes = frame.total() * frame.elemSize();
  for (;;) {
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::read(child_->stdout_fd(), frame.data + got, bytes - got);
      if (n < 0 && errno == EINTR) continue;
      // End of output or a read error; a frame only partly read is dropped. Waking the waiters
      // spares wait_for() the rest of its limit.
      if (n <= 0) {
        std::lock_guard guard(lock_);
        ended_ = true;
        changed_.notify_all();
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    const auto stamp = frame_stamp_ms(frame);
    const auto age = frame_age(frame);
    // Skipping a frame without a readable stamp for both lists keeps them the same length, so an
    // index means the same frame in each.
    if (!stamp || !age) continue;
    std::lock_guard guard(lock_);
    stamps_.push_back(*stamp);
    ages_.push_back(*age);
    changed_.notify_all();
  }
}

std::size_t StampedStreamWatcher::seen() const {
  std::lock_guard guard(lock_);
  return stamps_.size();
}

std::vector<std::int64_t> StampedStreamWatcher::stamps() const {
  std::lock_guard guard(lock_);
  return stamps_;
}

std::vector<std::chrono::milliseconds> StampedStreamWatcher::ages() const {
  std::lock_guard guard(lock_);
  return ages_;
}

bool StampedStreamWatcher::wait_for(std::size_t frames, std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  changed_.wait_for(guard, limit, [&] { return ended_ || stamps_.size() >= frames; });
  // The wait also ends on a timeout or when the reader stops, so the count decides: enough frames
  // give true even if the reader has ended since.
  return stamps_.size() >= frames;
}

std::optional<std::int64_t> frame_stamp_ms(const cv::Mat& bgr) {
  // The squares need 20 * 16 = 320 columns and 40 / 20 * 16 = 32 rows.
  if (bgr.type() != CV_8UC3 || bgr.cols < kStampBitsPerRow * kStampBlock ||
      bgr.rows < kStampBits / kStampBitsPerRow * kStampBlock) {
    return std::nullopt;
  }
  std::int64_t stamp = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    const int row = bit / kStampBitsPerRow;
    const int column = bit % kStampBitsPerRow;
    // The middle of the square, clear of the coder's ringing at its edges.
    const cv::Rect middle(column * kStampBlock + 4, row * kStampBlock + 4, kStampBlock - 8, kStampBlock - 8);
    const cv::Scalar mean = cv::mean(bgr(middle));
    const double level = (mean[0] + mean[1] + mean[2]) / 3.0;
    // Up to 64 reads as 0 and from 192 as 1; one square in between rejects the whole stamp rather
    // than guess a bit.
    if (level > 64 && level < 192) return std::nullopt;
    // Each bit pushes the earlier ones up, so the first square ends as the highest bit: 1, 0, 1
    // would give 5.
    stamp = (stamp << 1) | (level >= 192 ? 1 : 0);
  }
  return stamp;
}

std::optional<std::chrono::milliseconds> frame_age(const cv::Mat& bgr) {
  const std::optional<std::int64_t> stamp = frame_stamp_ms(bgr);
  if (!stamp) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t now_ms = (static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000) & kStampMask;
  // The mask carries the difference over a wrap: a stamp of 2^40 - 10 read at 5 gives 15 ms.
  return std::chrono::milliseconds((now_ms - *stamp) & kStampMask);
}

}  // namespace testsupport
