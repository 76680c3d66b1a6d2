// Helpers for job-layer tests: the protocol stream captured in a file, and a scripted frame
// engine installed as the processor's engine for one test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "media_files.h"
#include "process_media/cached_render.h"
#include "process_media/events.h"
#include "process_media/process_media.h"
#include "process_media/video_capture.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/process.h"
#include "test_frames.h"
#include "testsupport.h"
#include "veilcore/app/services/frame_engine.h"

namespace job_test_support {

using veilcore::Json;

// Points the protocol stream at a file for one test and reads back what was written.
class ProtocolCapture {
 public:
  ProtocolCapture() {
    fd_ = ::open((dir_ / "protocol.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    previous_ = veilcore::set_protocol_stream_fd(fd_);
  }
  ~ProtocolCapture() {
    veilcore::set_protocol_stream_fd(previous_);
    ::close(fd_);
    veilcore::_set_active_job_id(std::nullopt);
  }
  std::string text() const { return testsupport::read_file(dir_ / "protocol.out"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    for (size_t start = 0; start < all.size();) {
      const size_t end = all.find('\n', start);
      out.push_back(all.substr(start, end - start));
      start = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }
  // Every line parsed.
  std::vector<Json> objects() const {
    std::vector<Json> out;
    for (const auto& line : lines()) out.push_back(Json::parse(line));
    return out;
  }

 private:
  testsupport::TempDir dir_;
  int fd_ = -1;
  int previous_ = -1;
};

// What the scripted engines do, and what was asked of them, shared by every engine made.
struct EngineScript {
  std::vector<cv::Rect> regions;  // "found" and painted black on every image
  std::function<bool(const cv::Mat&)> regions_on;  // when set, only on the images it accepts
  bool blur_regions = false;      // hide them as re-rendered detections are hidden, instead of black
  bool detector_available = true;
  std::string initialize_error;   // non-empty: initialize fails with it
  std::function<void()> while_processing;  // runs inside process_image and process_frame
  std::function<void(const cv::Mat&)> seeing;  // likewise, first, with the image looked at
  std::vector<std::string> calls;          // "<engine number> <call>"
  std::vector<veilcore::BlurConfigDict> frame_configs;  // what each process_frame was given
  int render_frames = 0;                                // process_frame calls with a render frame
  int engines_made = 0;
};

class FakeFrameEngine : public veilcore::FrameEngine {
 public:
  FakeFrameEngine(std::shared_ptr<EngineScript> script, int number) : script_(std::move(script)), number_(number) {}

  void initialize(const Json& detection_model) override {
    record("initialize " + detection_model.get<std::string>());
    if (!script_->initialize_error.empty()) throw vsys::RuntimeError(script_->initialize_error);
  }
  std::vector<std::string> prepare_for_config(const veilcore::BlurConfigDict& config) override {
    record("prepare_for_config " + config.value("detection_model", std::string()));
    return {};
  }
  void reset_tracking() override { record("reset_tracking"); }
  void set_detection_threshold(double threshold) override {
    record("set_detection_threshold " + std::to_string(threshold).substr(0, 4));
  }
  void close() override { record("close"); }

  veilcore::FrameResult process_image(const cv::Mat& image, const veilcore::BlurConfigDict&) override {
    record("process_image");
    return found(image);
  }
  veilcore::FrameResult process_frame(const cv::Mat& frame, const veilcore::BlurConfigDict& config, bool,
                                      const std::optional<cv::Mat>& render_frame) override {
    record("process_frame");
    script_->frame_configs.push_back(config);
    if (render_frame) ++script_->render_frames;
    return found(render_frame ? *render_frame : frame);
  }
  // With a render frame, drawn only when asked, as the processor's engine does: the render frame
  // may still be in the making. Without one, drawn at once as ever.
  veilcore::UndrawnFrame process_frame_undrawn(const cv::Mat& frame, const veilcore::BlurConfigDict& config,
                                               bool use_tracking, const std::optional<cv::Mat>& render_frame) override {
    if (!render_frame) return FrameEngine::process_frame_undrawn(frame, config, use_tracking);
    record("process_frame");
    script_->frame_configs.push_back(config);
    ++script_->render_frames;
    const cv::Mat base = *render_frame;
    veilcore::FrameResult result = found(frame, /*drawn=*/false);
    if (!result.detector_available) {
      result.processed_frame = base;
      return veilcore::UndrawnFrame::of_drawn(std::move(result));
    }
    return {.result = result, .draw = [this, base, result] { return painted(base, result); }};
  }

 private:
  void record(const std::string& call) { script_->calls.push_back(std::to_string(number_) + " " + call); }

  // What the script finds on `image`, painted on a copy of it when `drawn`.
  veilcore::FrameResult found(const cv::Mat& image, bool drawn = true) {
    if (script_->seeing) script_->seeing(image);
    if (script_->while_processing) script_->while_processing();
    veilcore::FrameResult result;
    if (!script_->detector_available) {
      result.processed_frame = image;
      result.detector_available = false;
      return result;
    }
    const bool found_here = !script_->regions_on || script_->regions_on(image);
    for (const auto& region : found_here ? script_->regions : std::vector<cv::Rect>{}) {
      veilcore::FaceResultRecord face;
      face.bbox = veilcore::RecordBox::integers(region.x, region.y, region.x + region.width, region.y + region.height);
      face.raw_bbox = {double(region.x), double(region.y), double(region.x + region.width),
                       double(region.y + region.height)};
      face.confidence = 0.9;
      face.class_name = "face";
      result.faces.push_back(face);
    }
    result.total_faces = static_cast<std::int64_t>(result.faces.size());
    if (drawn) result.processed_frame = painted(image, result);
    return result;
  }

  cv::Mat painted(const cv::Mat& image, const veilcore::FrameResult& result) const {
    if (script_->blur_regions) {
      return veilcore::_render_preview_from_cached_detections(image, Json(result.faces), veilcore::BlurConfig{}).first;
    }
    cv::Mat out = image.clone();
    for (const auto& face : result.faces) {
      cv::rectangle(out, cv::Rect(cv::Point(int(face.raw_bbox[0]), int(face.raw_bbox[1])),
                                  cv::Point(int(face.raw_bbox[2]), int(face.raw_bbox[3]))),
                    cv::Scalar(0, 0, 0), cv::FILLED);
    }
    return out;
  }

  std::shared_ptr<EngineScript> script_;
  int number_;
};

// Installs scripted engines as the processor's engine for the life of this object.
class ScriptedEngines {
 public:
  ScriptedEngines() : script(std::make_shared<EngineScript>()) {
    previous_ = veilcore::set_frame_engine_factory([script = script] {
      return std::make_unique<FakeFrameEngine>(script, ++script->engines_made);
    });
  }
  ~ScriptedEngines() { veilcore::set_frame_engine_factory(previous_); }
  ScriptedEngines(const ScriptedEngines&) = delete;
  ScriptedEngines& operator=(const ScriptedEngines&) = delete;

  std::shared_ptr<EngineScript> script;

 private:
  veilcore::FrameEngineFactory previous_;
};

// Runs the requests as jobs "<prefix>1", "<prefix>2", ... of one worker with the processor's own
// operations; returns the protocol lines that worker wrote.
inline std::vector<Json> run_worker_jobs(const ProtocolCapture& protocol, const std::vector<Json>& requests,
                                         const std::string& prefix = "job-") {
  const std::size_t before = protocol.objects().size();
  std::stringstream input;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    input << Json{{"type", "process"}, {"job_id", prefix + std::to_string(i + 1)}, {"request", requests[i]}}.dump()
          << "\n";
  }
  veilcore::run_worker(input);
  const auto lines = protocol.objects();
  return std::vector<Json>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
}

// The events written since line `before`: "<progress> <message>" for progress, the event's name
// for the others.
inline std::vector<std::string> events_since(const ProtocolCapture& protocol, std::size_t before) {
  std::vector<std::string> events;
  const auto lines = protocol.objects();
  for (std::size_t i = before; i < lines.size(); ++i) {
    const Json& line = lines[i];
    if (line.value("event", "") == "progress") {
      events.push_back(line["progress"].dump() + " " + line["message"].get<std::string>());
    } else if (line.contains("event")) {
      events.push_back(line["event"].get<std::string>());
    }
  }
  return events;
}

// How often the scripted engines were asked `call` ("process_image", "process_frame", ...).
inline int calls_of(const EngineScript& script, const std::string& call) {
  return static_cast<int>(std::count_if(script.calls.begin(), script.calls.end(),
                                        [&](const std::string& made) { return made.ends_with(" " + call); }));
}

// The progress values among protocol lines, as written.
inline std::vector<std::string> progress_values(const std::vector<Json>& lines) {
  std::vector<std::string> values;
  for (const Json& line : lines) {
    if (line.value("event", "") == "progress") values.push_back(line["progress"].dump());
  }
  return values;
}

// The result lines among protocol lines (events carry a "type").
inline std::vector<Json> result_lines(const std::vector<Json>& lines) {
  std::vector<Json> out;
  for (const Json& line : lines) {
    if (!line.contains("type")) out.push_back(line);
  }
  return out;
}

// The JPEG bytes of an image data URL; empty when it is no JPEG data URL.
inline std::string data_url_bytes(const Json& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (!url.is_string() || url.get<std::string>().rfind(prefix, 0) != 0) return {};
  const std::string text = url.get<std::string>().substr(prefix.size());
  std::string bytes(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  bytes.resize(length);
  return bytes;
}

// The picture inside an image data URL; empty when it is no JPEG data URL.
inline cv::Mat decode_data_url(const Json& url) {
  const std::string bytes = data_url_bytes(url);
  if (bytes.empty()) return {};
  return cv::imdecode(std::vector<unsigned char>(bytes.begin(), bytes.end()), cv::IMREAD_COLOR);
}

// A lossless clip of a texture sliding by (`dx`, `dy`) pixels per frame: the content of frame
// n+1 is that of frame n moved by (-dx, -dy). Intra-only, so every frame seeks exactly.
inline std::filesystem::path moving_texture_clip(const testsupport::TempDir& dir, int frames, int dx = 3, int dy = 2,
                                                 cv::Size size = {320, 240}) {
  const std::filesystem::path texture = dir / "texture.png";
  const cv::Size texture_size(size.width + dx * frames, size.height + dy * frames);
  EXPECT_TRUE(cv::imwrite(texture.string(), testsupport::textured_frame(texture_size)));
  const std::filesystem::path clip = dir / "texture.mkv";
  testsupport::make_media({"-loop", "1", "-framerate", "10", "-i", texture.string(), "-vf",
                           "crop=" + std::to_string(size.width) + ":" + std::to_string(size.height) + ":x='" +
                               std::to_string(dx) + "*n':y='" + std::to_string(dy) + "*n'",
                           "-frames:v", std::to_string(frames), "-c:v", "ffv1", "-pix_fmt", "bgr0", clip.string()});
  return clip;
}

// What the review captures were asked, and how they should misbehave.
struct CaptureWatch {
  int opened = 0;
  int reads = 0;
  int released = 0;
  std::map<int, double> reported;           // capture properties reported instead of the real ones
  std::function<void(int read)> on_read;    // runs before read number `read` (from 1)
  int failing_read = 0;                     // the read number that gives no frame; 0 for none
};

// A real capture of the file that reports and reads as the watch says.
class WatchedCapture : public cv::VideoCapture {
 public:
  WatchedCapture(const std::string& path, CaptureWatch& watch) : cv::VideoCapture(path, cv::CAP_FFMPEG), watch_(watch) {
    ++watch_.opened;
  }
  bool read(cv::OutputArray image) override {
    ++watch_.reads;
    if (watch_.on_read) watch_.on_read(watch_.reads);
    if (watch_.reads == watch_.failing_read) return false;
    return cv::VideoCapture::read(image);
  }
  double get(int property) const override {
    const auto it = watch_.reported.find(property);
    return it == watch_.reported.end() ? cv::VideoCapture::get(property) : it->second;
  }
  void release() override {
    ++watch_.released;
    cv::VideoCapture::release();
  }

 private:
  CaptureWatch& watch_;
};

// Makes every review capture a watched one for the life of this object.
class WatchedCaptures {
 public:
  WatchedCaptures() {
    previous_ = veilcore::set_video_capture_opener(
        [this](const std::string& path) { return std::make_unique<WatchedCapture>(path, watch); });
  }
  ~WatchedCaptures() { veilcore::set_video_capture_opener(previous_); }
  WatchedCaptures(const WatchedCaptures&) = delete;
  WatchedCaptures& operator=(const WatchedCaptures&) = delete;

  CaptureWatch watch;

 private:
  veilcore::VideoCaptureOpener previous_;
};

// The real VellumoProcessor as a worker, with the shipped engine and models, driven one job at a
// time, so a later request can depend on an earlier result.
class WorkerProcess {
 public:
  explicit WorkerProcess(std::map<std::string, std::optional<std::string>> env) {
    vsys::ProcessOptions options;
    options.argv = {(testsupport::binary_dir() / "processor" / "VellumoProcessor").string(), "--worker"};
    options.env_overrides = std::move(env);
    options.pipe_stdin = options.pipe_stdout = true;
    child_.emplace(options);
  }
  ~WorkerProcess() {
    child_->close_stdin();
    if (!child_->wait_for(std::chrono::seconds(10))) child_->kill_and_wait();
  }
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Sends the job and returns the lines it wrote up to its result (the result last); fails
  // the test when the result does not come within `limit`, a bound on a hung worker that no
  // job of a test's reaches on however busy a machine. `on_line` sees each line of the job as it
  // arrives, so a test can steer a running job, or hang up, which ends the run there.
  std::vector<Json> run(const std::string& job_id, const Json& request,
                        std::chrono::seconds limit = std::chrono::minutes(4),
                        const std::function<void(const Json&)>& on_line = {}) {
    const std::string line =
        Json{{"type", "process"}, {"job_id", job_id}, {"request", request}}.dump() + "\n";
    EXPECT_TRUE(child_->write_stdin(line.data(), line.size()));
    std::vector<Json> lines;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        Json parsed = Json::parse(buffer_.substr(0, end));
        buffer_.erase(0, end + 1);
        const bool result = !parsed.contains("type") && parsed.value("job_id", "") == job_id;
        if (parsed.value("job_id", "") == job_id) {
          if (on_line) on_line(parsed);
          lines.push_back(std::move(parsed));
          if (hung_up_) return lines;
        }
        if (result) return lines;
      }
      pollfd waiting{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "no result for " << job_id;
    return lines;
  }

  // The app going away: both ends of the worker's pipes closed.
  void hang_up() {
    hung_up_ = true;
    child_->close_stdout();
    child_->close_stdin();
  }

  // The worker killed, as a crash or the out-of-memory killer ends it; the run ends there.
  void kill() {
    hung_up_ = true;
    child_->kill_and_wait();
  }

  // The worker's exit status once it has ended by itself within `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) { return child_->wait_for(limit); }

  // The most memory the worker has held resident so far, in bytes (its high-water mark).
  std::uint64_t peak_resident_bytes() const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;  // in kB
    }
    ADD_FAILURE() << "no VmHWM for the worker";
    return 0;
  }

 private:
  std::optional<vsys::ChildProcess> child_;
  std::string buffer_;
  bool hung_up_ = false;
};

// A fixed processing device, so event lines do not depend on the machine.
class FixedDevice {
 public:
  FixedDevice() {
    previous_ = veilcore::set_processing_device_source(
        [] { return Json{{"kind", "cpu"}, {"name", "CPU"}, {"provider", "CPUExecutionProvider"}}; });
  }
  ~FixedDevice() { veilcore::set_processing_device_source(previous_); }

 private:
  veilcore::ProcessingDeviceSource previous_;
};

// The message of the result line of `job_id` among a worker's output lines; empty when none.
inline std::string result_message(const std::string& worker_output, const std::string& job_id) {
  std::istringstream lines(worker_output);
  for (std::string line; std::getline(lines, line);) {
    const Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_object() && !parsed.contains("type") && parsed.value("job_id", "") == job_id) {
      return parsed.value("message", "");
    }
  }
  return {};
}

// What run_in_full_folder gave: the program's standard output, or why it could not run here.
struct FullFolderRun {
  std::optional<std::string> out;
  std::string skipped;
};

// Runs `argv` with `input` on its standard input and this process's environment with `env` on
// top (a value of none unsets), in a mount namespace of its own where `folder` is a small tmpfs
// filled to its last byte. Root mounts it; anyone else through a user namespace of their own
// (as unshare -rm does). Where neither is allowed, `skipped` says so. The child only makes
// system calls between the fork and the exec, as this process has threads.
inline FullFolderRun run_in_full_folder(const std::filesystem::path& folder, const std::vector<std::string>& argv,
                                        const std::string& input,
                                        const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> environment;
  for (const auto& entry : vsys::env::snapshot()) {
    if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) environment.push_back(name + "=" + *value);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  const std::string filler = (folder / "filler").string();

  int in[2], out[2], status_pipe[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    return {std::nullopt, "no pipe"};
  }
  const bool root = ::geteuid() == 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto fail = [&](const char* why) {
      [[maybe_unused]] const auto ignored = ::write(status_pipe[1], why, std::strlen(why));
      ::_exit(127);
    };
    const auto write_text = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return written;
    };
    const auto mounted = [&] {
      return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
    };
    if (!(root && ::unshare(CLONE_NEWNS) == 0 && mounted())) {
      const bool own_user = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && write_text("/proc/self/setgroups", "deny") &&
                            write_text("/proc/self/uid_map", uid_map) && write_text("/proc/self/gid_map", gid_map);
      if (!own_user || !mounted()) fail("neither mount nor a user namespace of our own is allowed here");
    }
    const int fill = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    static char block[4096];
    while (::write(fill, block, sizeof block) > 0) {
    }
    while (::write(fill, block, 1) > 0) {
    }
    ::close(fill);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) fail("the child's standard streams could not be set");
    ::execve(args[0], args.data(), envp.data());
    fail("the program could not be started");
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(status_pipe[1]);
  const auto read_all = [](int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
  };
  const std::string why = read_all(status_pipe[0]);  // ends at the exec, empty then
  if (why.empty()) {
    [[maybe_unused]] const auto sent = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  const std::string text = read_all(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!why.empty()) return {std::nullopt, why};
  return {text, {}};
}

}  // namespace job_test_support
