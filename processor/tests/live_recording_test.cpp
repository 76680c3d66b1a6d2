// Live recordings: the encoder command, the file names, real ffmpeg recordings checked with
// ffprobe, and the session's failures on fake encoders.
#include "live_recording.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <thread>

#include "media_files.h"
#include "system/atomic_file.h"
#include "system/env.h"
#include "system/errors.h"
#include "system/process.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace veilcore;
using vsys::env::ScopedVar;

namespace {

const cv::Size kSize(160, 120);

cv::Mat frame(int index, cv::Size size = kSize) {
  cv::Mat picture(size, CV_8UC3, cv::Scalar(30, 60, 90));
  cv::rectangle(picture, cv::Rect(index * 4 % (size.width - 20), 40, 20, 20), cv::Scalar::all(255), cv::FILLED);
  return picture;
}

fs::path real_ffmpeg() { return *vsys::find_program("ffmpeg"); }
fs::path fake_ffmpeg() { return testsupport::fake_program("ffmpeg"); }

LiveRecordingOptions options(const testsupport::TempDir& dir, fs::path ffmpeg = real_ffmpeg()) {
  LiveRecordingOptions o;
  o.ffmpeg_exe = std::move(ffmpeg);
  o.output_dir = (dir / "recordings").string();
  o.width = kSize.width;
  o.height = kSize.height;
  o.fps = 15;
  o.crf = 23;
  o.stop_timeout_sec = 0.2;
  o.finalize_timeout_sec = 5;
  return o;
}

// The real encoder, with a hook that runs once it has been asked to finish.
class WatchedEncoder : public EncoderProcess {
 public:
  WatchedEncoder(std::unique_ptr<EncoderProcess> inner, std::function<void()> on_wait)
      : inner_(std::move(inner)), on_wait_(std::move(on_wait)) {}
  bool has_input() const override { return inner_->has_input(); }
  void write_input(const void* data, std::size_t size) override { inner_->write_input(data, size); }
  void close_input() override { inner_->close_input(); }
  std::optional<int> poll() override { return inner_->poll(); }
  void terminate() override { inner_->terminate(); }
  void kill() override { inner_->kill(); }
  int wait(double timeout) override {
    if (on_wait_) std::exchange(on_wait_, nullptr)();
    return inner_->wait(timeout);
  }

 private:
  std::unique_ptr<EncoderProcess> inner_;
  std::function<void()> on_wait_;
};

// An encoder that started without an input pipe.
class InputlessEncoder : public EncoderProcess {
 public:
  explicit InputlessEncoder(std::vector<std::string>& log) : log_(log) {}
  bool has_input() const override { return false; }
  void write_input(const void*, std::size_t) override { log_.push_back("write"); }
  void close_input() override { log_.push_back("close_input"); }
  std::optional<int> poll() override { return stopped_ ? std::optional<int>(-15) : std::nullopt; }
  void terminate() override {
    log_.push_back("terminate");
    stopped_ = true;
  }
  void kill() override { log_.push_back("kill"); }
  int wait(double) override { return -15; }

 private:
  std::vector<std::string>& log_;
  bool stopped_ = false;
};

// An encoder that writes each frame into its output and, once its input is closed, changes
// the file on each of its first `changes` waits (all of them when negative) before it exits
// with `status`, or stalls when it has none. Each wait lasts as long as it was asked to.
struct FinishScript {
  int changes = 0;
  std::optional<int> status;
  std::vector<double> waits;  // the time limits asked for before it exited
  bool stopped = false;
};

class ScriptedEncoder : public EncoderProcess {
 public:
  ScriptedEncoder(fs::path output, FinishScript& script) : output_(std::move(output)), script_(script) {
    std::ofstream(output_, std::ios::binary);
  }
  bool has_input() const override { return true; }
  void write_input(const void* data, std::size_t size) override {
    std::ofstream(output_, std::ios::binary | std::ios::app).write(static_cast<const char*>(data), size);
  }
  void close_input() override {}
  std::optional<int> poll() override { return exit_; }
  void terminate() override { stop(-15); }
  void kill() override { stop(-9); }
  int wait(double timeout) override {
    if (exit_) return *exit_;
    script_.waits.push_back(timeout);
    if (script_.changes != 0) {
      --script_.changes;
      std::ofstream(output_, std::ios::binary | std::ios::app) << '.';
    } else if (script_.status) {
      return *(exit_ = script_.status);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(timeout));
    throw vsys::TimeoutError("still finishing");
  }

 private:
  void stop(int status) {
    script_.stopped = true;
    exit_ = status;
  }
  fs::path output_;
  FinishScript& script_;
  std::optional<int> exit_;
};

// Whether the process has ended: gone, or a zombie its parent has not reaped yet.
bool has_ended(long pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const auto name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z';
}

template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The four-character types of an MP4 file's top-level boxes, in order.
std::vector<std::string> top_level_boxes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> types;
  for (unsigned char header[16]; in.read(reinterpret_cast<char*>(header), 8);) {
    std::uint64_t size = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    std::uint64_t skip = 8;
    if (size == 1 && in.read(reinterpret_cast<char*>(header + 8), 8)) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
      skip = 16;
    }
    types.emplace_back(reinterpret_cast<const char*>(header + 4), 4);
    if (size < skip) break;
    in.seekg(static_cast<std::streamoff>(size - skip), std::ios::cur);
  }
  return types;
}

// Frames ffprobe decodes from a file, 0 when it cannot read it.
long long playable_frames(const fs::path& path) {
  const vsys::RunResult run = vsys::run_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                                 "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                                 path.string()},
                                                std::chrono::seconds(60));
  if (run.exit_code != 0) return 0;
  try {
    return std::stoll(run.out);
  } catch (const std::exception&) {
    return 0;
  }
}

fs::path unfinished_of(const LiveRecordingSession& session) {
  return session.output_path().parent_path() / (session.output_path().stem().string() + ".unfinished.mp4");
}

}  // namespace

TEST(LiveRecordingCommand, RatesAndQualities) {
  const auto command = build_live_recording_ffmpeg_command("/opt/ffmpeg", 1280, 720, 30.0, "/out/a.partial.mp4", 23);
  EXPECT_EQ(command, (std::vector<std::string>{"/opt/ffmpeg", "-n", "-f", "rawvideo", "-vcodec", "rawvideo", "-s",
                                               "1280x720", "-pix_fmt", "bgr24", "-r", "30", "-i", "-", "-an", "-c:v",
                                               "libx264", "-pix_fmt", "yuv420p", "-crf", "23", "-preset", "fast",
                                               "-g", "30", "-rc-lookahead", "30", "-movflags",
                                               "+frag_keyframe+empty_moov+default_base_moof", "-flush_packets", "1",
                                               "/out/a.partial.mp4"}));
  struct Case {
    double fps, crf;
    const char* rate;
    const char* quality;
    const char* key_frames;  // a key frame, and a fragment, each second
  };
  const Case cases[] = {
      {0.5, -5, "1", "0", "1"},          {75, 99, "60", "51", "60"},
      {29.97, 23.9, "29.97", "23", "30"}, {59.9999, 0, "60", "0", "60"},
      {std::nan(""), 51, "60", "51", "60"}, {12.5, 18, "12.5", "18", "13"},
      {14.2857, 28, "14.286", "28", "14"},
  };
  for (const auto& c : cases) {
    const auto args = build_live_recording_ffmpeg_command("ffmpeg", 2, 2, c.fps, "o.mp4", c.crf);
    EXPECT_EQ(args[11], c.rate) << c.fps;
    EXPECT_EQ(args[20], c.quality) << c.crf;
    EXPECT_EQ(args[24], c.key_frames) << c.fps;
    EXPECT_EQ(args[26], c.key_frames) << c.fps;
  }
}

TEST(LiveRecordingNames, StampMillisecondsAndRandomPart) {
  const fs::path first = _recording_output_path("/videos", 1765843200.0456);
  const fs::path second = _recording_output_path("/videos", 1765843200.0456);
  EXPECT_EQ(first.parent_path(), "/videos");
  EXPECT_TRUE(std::regex_match(first.filename().string(),
                               std::regex(R"(Vellumo-recording-\d{8}-\d{6}-045-[0-9a-f]{16}\.mp4)")))
      << first;
  EXPECT_NE(first, second) << "the same millisecond, another random part";
  // Tagged with its writer, so the next session in the folder knows when that writer is gone.
  const std::string partial = _partial_recording_output_path(first).filename().string();
  EXPECT_TRUE(partial.starts_with(first.stem().string() + ".partial-") && partial.ends_with(".mp4")) << partial;
  EXPECT_EQ(vsys::partial_writer(partial), vsys::current_writer());
  EXPECT_EQ(_unfinished_recording_output_path(first), first.parent_path() / (first.stem().string() + ".unfinished.mp4"));
}

TEST(LiveRecordingNames, TheSweepOfAbandonedPartialsLeavesUnfinishedRecordings) {
  testsupport::TempDir dir;
  const fs::path unfinished = _unfinished_recording_output_path(_recording_output_path(dir.path(), 1765843200.0));
  std::ofstream(unfinished) << "recorded";
  const std::string abandoned = "clip.partial-" + vsys::writer_tag({testsupport::dead_pid(), 1}) + "-0123456789abcdef.mp4";
  dir.write(abandoned, "x");
  vsys::remove_abandoned_partials_in(dir.path());
  EXPECT_EQ(testsupport::files_in(dir.path()), std::vector<std::string>{unfinished.filename().string()});
}

// A session that starts in a folder keeps what killed processors were recording there under its
// unfinished name, and leaves the partial files of live writers and everything else alone.
TEST(LiveRecordingNames, ASessionKeepsTheRecordingsOfKilledProcessorsUnfinished) {
  testsupport::TempDir dir;
  const fs::path folder = dir.mkdir("recordings");
  const std::string dead = vsys::writer_tag({testsupport::dead_pid(), 1});
  const std::string stem = "Vellumo-recording-20260101-120000-000-0123456789abcdef";
  const std::string empty_stem = "Vellumo-recording-20260101-120001-000-0123456789abcdef";
  const std::string live_stem = "Vellumo-recording-20260101-120002-000-0123456789abcdef";
  dir.write("recordings/" + stem + ".partial-" + dead + "-00000000000000aa.mp4", "fragments");
  dir.write("recordings/" + empty_stem + ".partial-" + dead + "-00000000000000bb.mp4", "");
  dir.write("recordings/" + stem + ".finishing.partial-" + dead + "-00000000000000cc.mp4", "half a copy");
  const std::string live = live_stem + ".partial-" + vsys::writer_tag() + "-00000000000000dd.mp4";
  dir.write("recordings/" + live, "still recording");
  dir.write("recordings/notes.txt", "mine");

  LiveRecordingSession session(options(dir));
  session.abort();  // its own partial goes
  auto names = testsupport::files_in(folder);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{stem + ".unfinished.mp4", live, "notes.txt"}));
  EXPECT_EQ(testsupport::read_file(folder / (stem + ".unfinished.mp4")), "fragments");
}

TEST(LiveRecordingSession, RecordsH264FramesUnderItsFinalName) {
  testsupport::TempDir dir;
  LiveRecordingSession session(options(dir));
  EXPECT_EQ(session.fps(), 15.0);
  EXPECT_FALSE(fs::exists(session.output_path()));
  for (int i = 0; i < 12; ++i) session.write(frame(i));
  const Json result = session.close();
  EXPECT_EQ(result["output_path"], session.output_path().string());
  EXPECT_EQ(result["frames_written"], 12);
  EXPECT_EQ(result["recording_fps"], 15.0);
  EXPECT_GE(result["recording_time_sec"].get<double>(), 0.0);
  EXPECT_EQ(session.output_path().filename().string().rfind("Vellumo-recording-", 0), 0U);
  EXPECT_EQ(testsupport::files_in(dir / "recordings"), std::vector<std::string>{session.output_path().filename().string()});
  const auto info = testsupport::probe_media(session.output_path());
  EXPECT_EQ(info.width, kSize.width);
  EXPECT_EQ(info.height, kSize.height);
  EXPECT_EQ(info.frames, 12);
  EXPECT_EQ(info.pixel_format, "yuv420p");
  EXPECT_EQ(info.streams, std::vector<std::string>{"video:h264"});
  // One index, in front of the frames: no fragments are left.
  const auto boxes = top_level_boxes(session.output_path());
  const auto index = std::find(boxes.begin(), boxes.end(), "moov");
  EXPECT_TRUE(index != boxes.end() && std::find(index, boxes.end(), "mdat") != boxes.end()) << testing::PrintToString(boxes);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);

  // Closing again answers the same recording; aborting keeps it.
  const Json again = session.close();
  EXPECT_EQ(again["output_path"], result["output_path"]);
  EXPECT_EQ(again["frames_written"], 12);
  EXPECT_EQ(again["recording_time_sec"], result["recording_time_sec"]) << "its time ended with its input";
  session.abort();
  EXPECT_TRUE(fs::exists(session.output_path()));
  EXPECT_EQ(testsupport::error_of([&] { session.write(frame(0)); }), "LiveRecordingStateError: Live recording is already closed.");
}

TEST(LiveRecordingSession, FoldersAndSizes) {
  testsupport::TempDir dir;
  LiveRecordingOptions zero = options(dir);
  zero.width = 0;
  EXPECT_EQ(testsupport::error_of([&] { LiveRecordingSession session(zero); }),
            "ValueError: Live recording requires valid frame dimensions.");
  EXPECT_FALSE(fs::exists(dir / "recordings")) << "nothing is touched";

  ScopedVar home("HOME", dir.mkdir("home").string());
  LiveRecordingOptions tilde = options(dir);
  tilde.output_dir = "~/Videos/live/today";
  LiveRecordingSession session(tilde);
  EXPECT_EQ(session.output_path().parent_path(), dir / "home/Videos/live/today");

  // A frame of another size is refused and the session goes on.
  session.write(frame(0));
  EXPECT_EQ(testsupport::error_of([&] { session.write(frame(1, {320, 240})); }),
            "LiveFrameSizeChanged: Live frame dimensions changed during recording.");
  EXPECT_EQ(session.frames_written(), 1);
  session.write(frame(2));
  // A view into a larger picture is written as its own pixels.
  const cv::Mat large = frame(3, {320, 240});
  session.write(large(cv::Rect(10, 10, kSize.width, kSize.height)));
  EXPECT_EQ(session.close()["frames_written"], 3);
  EXPECT_EQ(testsupport::probe_media(session.output_path()).frames, 3);
}

TEST(LiveRecordingSession, ClosingWithoutFramesLeavesNothing) {
  testsupport::TempDir dir;
  LiveRecordingSession session(options(dir));
  const std::string error = testsupport::error_of([&] { session.close(); });
  EXPECT_TRUE(error == "ValueError: Live recording did not contain any processed frames." ||
              error == "ValueError: Live recording encoder failed to finalize the video.")
      << error;
  EXPECT_TRUE(testsupport::files_in(dir / "recordings").empty());
  EXPECT_EQ(testsupport::error_of([&] { session.close(); }),
            "LiveRecordingStateError: Live recording is already closed without a finalized video.");
  EXPECT_EQ(testsupport::error_of([&] { session.write(frame(0)); }), "LiveRecordingStateError: Live recording is already closed.");
}

TEST(LiveRecordingSession, AFileThatTakesTheFinalNameMeanwhileIsLeftAlone) {
  testsupport::TempDir dir;
  LiveRecordingOptions o = options(dir);
  fs::path taken;
  o.process_factory = [&](const std::vector<std::string>& argv) -> std::unique_ptr<EncoderProcess> {
    const fs::path partial = argv.back();
    taken = partial.parent_path() / (partial.stem().stem().string() + ".mp4");
    return std::make_unique<WatchedEncoder>(launch_encoder_process(argv),
                                            [&] { std::ofstream(taken) << "someone else's"; });
  };
  LiveRecordingSession session(o);
  EXPECT_EQ(taken, session.output_path());
  for (int i = 0; i < 3; ++i) session.write(frame(i));
  EXPECT_EQ(testsupport::error_of([&] { session.close(); }), "ValueError: Live recording output already exists.");
  EXPECT_EQ(testsupport::read_file(taken), "someone else's");
  EXPECT_FALSE(fs::exists(session.partial_output_path()));
}

TEST(LiveRecordingSession, EncodersThatMisbehave) {
  testsupport::TempDir dir;
  {
    SCOPED_TRACE("an encoder that fails");
    ScopedVar mode("FAKE_FFMPEG_MODE", "fail");
    LiveRecordingSession session(options(dir, fake_ffmpeg()));
    session.write(frame(0));
    EXPECT_EQ(testsupport::error_of([&] { session.close(); }),
              "ValueError: Live recording encoder failed to finalize the video.");
  }
  {
    SCOPED_TRACE("an encoder that exits at once");
    ScopedVar mode("FAKE_FFMPEG_MODE", "exit");
    const fs::path marker = dir / "exited";
    ScopedVar notes("FAKE_FFMPEG_DIR", dir.path().string());
    LiveRecordingSession session(options(dir, fake_ffmpeg()));
    ASSERT_TRUE(eventually([&] { return fs::exists(marker) && !testsupport::read_file(marker).empty(); }));
    const long pid = std::stol(testsupport::read_file(marker));
    ASSERT_TRUE(eventually([&] { return has_ended(pid); }));
    EXPECT_EQ(testsupport::error_of([&] { session.write(frame(0)); }),
              "ValueError: Live recording encoder stopped unexpectedly.");
    EXPECT_EQ(session.frames_written(), 0);
  }
  {
    SCOPED_TRACE("an encoder that ignores SIGTERM");
    ScopedVar mode("FAKE_FFMPEG_MODE", "ignore-term");
    LiveRecordingOptions o = options(dir, fake_ffmpeg());
    o.finalize_timeout_sec = 0.2;
    LiveRecordingSession aborted(o);
    const auto start = std::chrono::steady_clock::now();
    aborted.abort();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "killed after its stop wait";
    LiveRecordingSession closed(o);
    closed.write(frame(0));
    EXPECT_EQ(testsupport::error_of([&] { closed.close(); }),
              "ValueError: Live recording encoder timed out while finalizing.");
  }
  EXPECT_TRUE(testsupport::files_in(dir / "recordings").empty()) << "no partial file stays";

  // Encoders that wrote what they were given and then cannot finish: it is kept, unfinished.
  for (const char* mode : {"write-then-fail", "stall-after-input"}) {
    SCOPED_TRACE(mode);
    ScopedVar fake_mode("FAKE_FFMPEG_MODE", mode);
    LiveRecordingOptions o = options(dir, fake_ffmpeg());
    o.output_dir = (dir / mode).string();
    o.finalize_timeout_sec = 0.5;
    LiveRecordingSession session(o);
    for (int i = 0; i < 3; ++i) session.write(frame(i));
    const std::string cause = mode == std::string("write-then-fail") ? "encoder failed to finalize the video."
                                                                      : "encoder timed out while finalizing.";
    EXPECT_EQ(testsupport::error_of([&] { session.close(); }),
              "ValueError: Live recording " + cause + " The unfinished recording was kept as " +
                  unfinished_of(session).string() + ".");
    EXPECT_EQ(testsupport::files_in(o.output_dir), std::vector<std::string>{unfinished_of(session).filename().string()});
    EXPECT_EQ(fs::file_size(unfinished_of(session)), 3U * kSize.area() * 3);
  }

  std::vector<std::string> log;
  LiveRecordingOptions inputless = options(dir);
  inputless.process_factory = [&](const std::vector<std::string>&) {
    return std::unique_ptr<EncoderProcess>(std::make_unique<InputlessEncoder>(log));
  };
  EXPECT_EQ(testsupport::error_of([&] { LiveRecordingSession session(inputless); }),
            "ValueError: Live recording encoder did not expose an input stream.");
  EXPECT_EQ(log, std::vector<std::string>{"terminate"}) << "stopped without closing an input it does not have";

  EXPECT_EQ(testsupport::error_of([&] { LiveRecordingSession session(options(dir, dir / "no-such-ffmpeg")); })
                .rfind("OSError: ", 0),
            0U);
  EXPECT_TRUE(testsupport::files_in(dir / "recordings").empty());
}

// Whatever ends a recording before it is finished, what was written plays: an encoder killed (as
// the processor's end kills it) once the fragments of the frames it was given are on disk, and a
// finishing copy that fails. Either way closing keeps it under its unfinished name.
TEST(LiveRecordingSession, ARecordingThatCannotBeFinishedPlaysUnfinished) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    bool kill_encoder;
  };
  for (const Case& c : {Case{"the encoder killed", true}, Case{"the copy fails", false}}) {
    SCOPED_TRACE(c.name);
    LiveRecordingOptions o = options(dir);
    o.output_dir = (dir / c.name).string();
    EncoderProcess* encoder = nullptr;
    o.process_factory = [&](const std::vector<std::string>& argv) -> std::unique_ptr<EncoderProcess> {
      if (encoder != nullptr) return launch_encoder_process({"false"});  // the finishing copy
      auto started = launch_encoder_process(argv);
      encoder = started.get();
      return started;
    };
    LiveRecordingSession session(o);
    constexpr int kFrames = 150;  // 10 s at 15 fps
    for (int i = 0; i < kFrames; ++i) session.write(frame(i));
    // What the encoder holds back of the frames it was given (its look-ahead, the fragment it
    // fills) is at most a few seconds.
    const long long at_least = kFrames - 4 * 15;
    if (c.kill_encoder) {
      long long playing = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((playing = playable_frames(session.partial_output_path())) < at_least &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ASSERT_GE(playing, at_least) << "it plays while it is written";
      encoder->kill();
      EXPECT_GE(playable_frames(session.partial_output_path()), playing) << "and once its encoder was killed";
    }
    EXPECT_EQ(testsupport::error_of([&] { session.close(); }),
              "ValueError: Live recording encoder failed to finalize the video. The unfinished recording was kept as " +
                  unfinished_of(session).string() + ".");
    EXPECT_EQ(testsupport::files_in(o.output_dir), std::vector<std::string>{unfinished_of(session).filename().string()});
    EXPECT_GE(playable_frames(unfinished_of(session)), c.kill_encoder ? at_least : kFrames);
  }
}

TEST(LiveRecordingSession, AnEncoderWhoseFileStillChangesIsGivenMoreTimeUpToTheLimit) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    int changes;
    std::optional<int> status;
    double limit;
    std::size_t waits;  // 0: any number, each with a changed file
    bool saved;
  };
  const Case cases[] = {
      {"changes three times, then exits", 3, 0, ENCODER_FINALIZE_LIMIT_SEC, 4, true},
      {"stalls at once", 0, std::nullopt, ENCODER_FINALIZE_LIMIT_SEC, 1, false},
      {"changes once, then stalls", 1, std::nullopt, ENCODER_FINALIZE_LIMIT_SEC, 2, false},
      {"never stops changing", -1, std::nullopt, 1.0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinishScript script;
    script.changes = c.changes;
    script.status = c.status;
    LiveRecordingOptions o = options(dir);
    o.output_dir = (dir / c.name).string();
    o.finalize_timeout_sec = 0.1;
    o.finalize_limit_sec = c.limit;
    FinishScript copy;  // the finishing copy: writes its file, then exits
    copy.changes = 1;
    copy.status = 0;
    o.process_factory = [&, launched = 0](const std::vector<std::string>& argv) mutable -> std::unique_ptr<EncoderProcess> {
      return std::make_unique<ScriptedEncoder>(argv.back(), launched++ == 0 ? script : copy);
    };
    LiveRecordingSession session(o);
    for (int i = 0; i < 2; ++i) session.write(frame(i));
    const std::string error = testsupport::error_of([&] { session.close(); });
    if (c.saved) {
      EXPECT_EQ(error, "no error");
      EXPECT_EQ(testsupport::files_in(o.output_dir), std::vector<std::string>{session.output_path().filename().string()});
      EXPECT_FALSE(script.stopped);
    } else {
      EXPECT_EQ(error, "ValueError: Live recording encoder timed out while finalizing. The unfinished recording was kept as " +
                           unfinished_of(session).string() + ".");
      EXPECT_EQ(testsupport::files_in(o.output_dir), std::vector<std::string>{unfinished_of(session).filename().string()});
      EXPECT_TRUE(script.stopped);
    }
    if (c.waits != 0) {
      EXPECT_EQ(script.waits.size(), c.waits);
    }
    double total = 0;
    for (const double wait : script.waits) {
      EXPECT_LE(wait, 0.1);
      total += wait;
    }
    EXPECT_LE(total, c.limit) << "never waits past the limit";
  }
}
