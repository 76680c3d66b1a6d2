#include "process_media/video.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "ffmpeg_locator.h"
#include "job_test_support.h"
#include "media_files.h"
#include "process_media/encoder.h"
#include "system/atomic_file.h"
#include "system/env.h"
#include "system/process.h"
#include "system/unique_fd.h"
#include "test_frames.h"
#include "veilcore/app/services/face_blur_service_lite.h"
#include "veilcore/app/ui/output_quality.h"
#include "veilcore/app/utils/digest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veilcore::Json;

namespace {

// Video jobs run through the worker loop, with scripted engines in place of the real one.
class VideoJobs : public testing::Test {
 protected:
  VideoJobs() { engines.script->regions = {cv::Rect(8, 8, 16, 16)}; }

  std::vector<Json> run(const std::vector<Json>& requests) {
    return job_test_support::run_worker_jobs(protocol, requests, "job-");
  }
  static std::vector<Json> results(const std::vector<Json>& lines) { return job_test_support::result_lines(lines); }

  static std::vector<Json> events(const std::vector<Json>& lines, const std::string& job_id, const std::string& name) {
    std::vector<Json> out;
    for (const Json& line : lines) {
      if (line.value("event", "") == name && line.value("job_id", "") == job_id) out.push_back(line);
    }
    return out;
  }

  Json request(const fs::path& input, Json detection = Json::object()) const {
    return Json{{"operation", "redact_video"},
                {"input_path", input.string()},
                {"settings", {{"detection", std::move(detection)}, {"export", {{"outputFolder", (dir / "out").string()}}}}}};
  }

  int frames_detected() const {
    return static_cast<int>(std::count_if(engines.script->calls.begin(), engines.script->calls.end(),
                                          [](const std::string& call) { return call.ends_with("process_frame"); }));
  }

  // Entries of the output folder, so a left-behind partial file shows.
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    if (!fs::exists(dir / "out")) return names;
    for (const auto& entry : fs::directory_iterator(dir / "out")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir dir;
  job_test_support::ProtocolCapture protocol;
  job_test_support::ScriptedEngines engines;
  job_test_support::FixedDevice device;
};

const std::vector<std::string> kTestPattern = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1"};
const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"};

using testsupport::joined;

// Decoded frames of a video, in order.
std::vector<cv::Mat> decoded(const fs::path& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
  for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
  return frames;
}

// Waits up to `limit` for `done`; false when it never held.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The process ids a stand-in encoder noted, and whether any of them still runs.
std::vector<long long> noted_pids(const fs::path& folder) {
  std::vector<long long> pids;
  std::ifstream in(folder / "pids");
  for (long long pid; in >> pid;) pids.push_back(pid);
  return pids;
}
bool any_running(const std::vector<long long>& pids) {
  return std::any_of(pids.begin(), pids.end(), [](long long pid) { return vsys::writer_is_alive({pid, 0}); });
}

// A real worker process whose encoder stalls before reading, noting into `notes`.
vsys::ProcessOptions stalled_encoder_worker(const fs::path& notes, const fs::path& runtime) {
  vsys::ProcessOptions options;
  options.argv = {(testsupport::binary_dir() / "processor" / "VellumoProcessor").string(), "--worker"};
  options.env_overrides = {{"XDG_RUNTIME_DIR", runtime.string()},
                           {"VELLUMO_COREML_WORK_DIR", std::nullopt},
                           {"VELLUMO_USER_DATA_DIR", (notes / "user").string()},
                           {veilcore::FFMPEG_PATH_ENV, testsupport::fake_program("ffmpeg").string()},
                           {"FAKE_FFMPEG_MODE", "sleep-before-reading"},
                           {"FAKE_FFMPEG_DIR", notes.string()}};
  options.pipe_stdin = true;
  return options;
}

// The ffmpeg stand-in as the export's encoder while this lives, misbehaving as `mode` says and
// noting what it did in `notes`.
struct StandInEncoder {
  explicit StandInEncoder(const char* misbehaviour)
      : ffmpeg(veilcore::FFMPEG_PATH_ENV, testsupport::fake_program("ffmpeg").string()),
        mode("FAKE_FFMPEG_MODE", misbehaviour),
        folder("FAKE_FFMPEG_DIR", notes.path().string()) {}
  testsupport::TempDir notes;
  vsys::env::ScopedVar ffmpeg;
  vsys::env::ScopedVar mode;
  vsys::env::ScopedVar folder;
};

// ffmpeg and ffprobe as they are, where the export finds them while this lives; the probe
// first runs `before_probe`, a line of shell that sees its arguments.
struct ToolsAsTheyAre {
  explicit ToolsAsTheyAre(const std::string& before_probe) {
    const auto ffmpeg = vsys::find_program("ffmpeg");
    const auto ffprobe = vsys::find_program("ffprobe");
    EXPECT_TRUE(ffmpeg && ffprobe);
    if (!ffmpeg || !ffprobe) return;
    folder.script("ffmpeg", "exec " + ffmpeg->string() + " \"$@\"");
    folder.script("ffprobe", before_probe + "\nexec " + ffprobe->string() + " \"$@\"");
    found.emplace(veilcore::FFMPEG_PATH_ENV, (folder / "ffmpeg").string());
  }
  testsupport::TempDir folder;
  std::optional<vsys::env::ScopedVar> found;
};

using testsupport::mean_change;

}  // namespace

TEST_F(VideoJobs, EveryContainerBecomesAnMp4WithEveryFrameAndTheSourceAudio) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int width, height;
    std::vector<std::string> streams;
  } cases[] = {
      {"clip.mp4", joined({kTestPattern, kTone, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}}), 64, 48,
       {"video:h264", "audio:aac"}},
      {"camera.mov", joined({kTestPattern, kTone, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"}}), 64,
       48, {"video:h264", "audio:aac"}},
      {"nosound.mkv", joined({kTestPattern, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}}), 64, 48, {"video:h264"}},
      {"web.webm", joined({kTestPattern, kTone, {"-c:v", "libvpx-vp9", "-c:a", "libopus"}}), 64, 48,
       {"video:h264", "audio:opus"}},
      {"old.avi", joined({kTestPattern, kTone, {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}}), 64, 48,
       {"video:h264", "audio:aac"}},
      {"odd.mp4",
       joined({{"-f", "lavfi", "-i", "testsrc=size=65x49:rate=10:duration=1"}, {"-c:v", "libx264", "-pix_fmt", "yuv444p"}}),
       66, 50, {"video:h264"}},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back((dir / c.name).string());
    testsupport::make_media(args);
    requests.push_back(request(dir / c.name));
  }
  const auto done = results(run(requests));
  ASSERT_EQ(done.size(), std::size(cases));
  for (std::size_t i = 0; i < done.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(done[i]["status"], "complete") << c.name << " " << done[i].dump();
    EXPECT_EQ(done[i]["frames_written"], 10) << c.name;
    EXPECT_EQ(done[i]["frames_processed"], 10) << c.name;
    EXPECT_EQ(done[i]["regions_processed"], 10) << c.name;
    const fs::path output = done[i]["output_path"].get<std::string>();
    EXPECT_EQ(output.extension(), ".mp4");
    const auto info = testsupport::probe_media(output);
    EXPECT_EQ(info.frames, 10) << c.name;
    EXPECT_EQ(info.width, c.width) << c.name;
    EXPECT_EQ(info.height, c.height) << c.name;
    EXPECT_EQ(info.streams, c.streams) << c.name;
  }
  EXPECT_EQ(outputs(), (std::vector<std::string>{"camera_blurred.mp4", "clip_blurred.mp4", "nosound_blurred.mp4",
                                                 "odd_blurred.mp4", "old_blurred.mp4", "web_blurred.mp4"}));
}

TEST_F(VideoJobs, TheResultAndTheEventsDescribeTheExport) {
  testsupport::make_media(joined({kTestPattern, {"-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "clip.mp4").string()}}));
  const auto lines = run({request(dir / "clip.mp4", {{"frameStride", 3}})});
  const Json result = results(lines).at(0);
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "status", "operation", "input_path", "output_path",
                                            "frames_processed", "frames_written", "regions_processed", "total_frames",
                                            "frame_stride", "processing_time_sec", "processing_fps", "source_fps",
                                            "remaining_sec", "detection_cache", "preview_detection_signature",
                                            "timeline_analysis", "job_id"}));
  // Frames 0, 3, 6 and 9 go to the detector; the others are carried by optical flow.
  EXPECT_EQ(result["frames_processed"], 4);
  EXPECT_EQ(result["frames_written"], 10);
  EXPECT_EQ(result["regions_processed"], 4);
  EXPECT_EQ(result["total_frames"], 10);
  EXPECT_EQ(result["source_fps"], 10.0);
  EXPECT_EQ(result["detection_cache"], (Json{{"available", true}, {"source", "created"}, {"sampled_frames", 4}}));
  EXPECT_EQ(result["timeline_analysis"]["sampled_frames"], 4);
  EXPECT_EQ(frames_detected(), 4);

  std::vector<std::string> stages;
  for (const Json& event : events(lines, "job-1", "progress")) {
    stages.push_back(std::to_string(static_cast<int>(event["progress"].get<double>())) + " " +
                     event["message"].get<std::string>());
  }
  ASSERT_GE(stages.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + 4),
            (std::vector<std::string>{"1 Opening video", "3 Starting encoder", "5 Initializing model",
                                      "10 Processing video frames"}));
  EXPECT_EQ(stages.back(), "100 Video complete");
  const auto previews = events(lines, "job-1", "video_preview");
  ASSERT_FALSE(previews.empty());
  EXPECT_TRUE(previews[0].contains("timeline_analysis"));
  EXPECT_EQ(previews[0]["frames_written"], 1);
}

TEST_F(VideoJobs, StrideThreeHidesWhatStrideOneHidesOnStaticContent) {
  engines.script->regions = {cv::Rect(40, 30, 40, 40)};
  engines.script->blur_regions = true;
  const fs::path still = dir / "still.png";
  cv::imwrite(still.string(), testsupport::textured_frame({160, 120}));
  testsupport::make_media({"-loop", "1", "-framerate", "10", "-i", still.string(), "-frames:v", "10", "-c:v", "libx264",
                           "-pix_fmt", "yuv444p", "-qp", "0", (dir / "static.mkv").string()});
  Json one = request(dir / "static.mkv", {{"frameStride", 1}});
  one["output_path"] = (dir / "one.mp4").string();
  Json three = request(dir / "static.mkv", {{"frameStride", 3}});
  three["output_path"] = (dir / "three.mp4").string();
  const auto done = results(run({one, three}));
  ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
  ASSERT_EQ(done.at(1)["status"], "complete") << done[1].dump();
  EXPECT_EQ(done[1]["frames_processed"], 4);

  const cv::Mat source = cv::imread(still.string());
  const auto by_one = decoded(dir / "one.mp4");
  const auto by_three = decoded(dir / "three.mp4");
  ASSERT_EQ(by_one.size(), 10u);
  ASSERT_EQ(by_three.size(), 10u);
  const cv::Rect inside(48, 38, 24, 24);
  const cv::Rect far(110, 0, 50, 120);
  for (std::size_t f = 0; f < 10; ++f) {
    // Hidden in every frame, by either stride, and the same far from the person.
    EXPECT_GT(mean_change(by_one[f], source, inside), 8.0) << f;
    EXPECT_GT(mean_change(by_three[f], source, inside), 8.0) << f;
    EXPECT_LT(mean_change(by_three[f], by_one[f], far), 3.0) << f;  // codec noise only
  }
}

TEST_F(VideoJobs, AReExportReusesTheArchiveWithoutAnyEngine) {
  testsupport::make_media(joined({kTestPattern, {"-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "clip.mp4").string()}}));
  Json again = request(dir / "clip.mp4");
  again["force_reprocess"] = true;
  const auto lines = run({request(dir / "clip.mp4"), again});
  const auto done = results(lines);
  ASSERT_EQ(done.at(1)["status"], "complete") << done[1].dump();
  EXPECT_EQ(done[0]["detection_cache"]["source"], "created");
  EXPECT_EQ(done[1]["detection_cache"], (Json{{"available", true}, {"source", "reused"}, {"sampled_frames", 10}}));
  EXPECT_EQ(done[1]["regions_processed"], 10);
  EXPECT_EQ(frames_detected(), 10);  // all by the first export
  // The engine was made and readied once, for the first export; the second never touched it.
  EXPECT_EQ(engines.script->engines_made, 1);
  EXPECT_EQ(std::count(engines.script->calls.begin(), engines.script->calls.end(), "1 reset_tracking"), 1);
  EXPECT_TRUE(events(lines, "job-2", "model_ready").empty());
  EXPECT_EQ(events(lines, "job-2", "progress").at(2)["message"], "Loading completed video detections");
  EXPECT_EQ(testsupport::probe_media(done[1]["output_path"].get<std::string>()).frames, 10);
}

TEST_F(VideoJobs, FailuresLeaveNoOutputAndKeepAnEarlierOne) {
  testsupport::make_media(joined({kTestPattern, {"-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "clip.mp4").string()}}));
  // A video whose frames change size half way.
  for (const auto& [name, size, offset] : {std::tuple{"a.ts", "64x48", "0"}, std::tuple{"b.ts", "80x60", "0.5"}}) {
    testsupport::make_media({"-f", "lavfi", "-i", std::string("testsrc=size=") + size + ":rate=10:duration=0.5", "-c:v",
                             "libx264", "-pix_fmt", "yuv420p", "-output_ts_offset", offset, "-f", "mpegts",
                             (dir / name).string()});
  }
  {
    std::ofstream joined_ts(dir / "ab.ts", std::ios::binary);
    joined_ts << testsupport::read_file(dir / "a.ts") << testsupport::read_file(dir / "b.ts");
  }
  testsupport::make_media({"-i", (dir / "ab.ts").string(), "-c", "copy", (dir / "resized.mkv").string()});
  dir.write("out/clip_blurred.mp4", "earlier");

  Json cancelled = request(dir / "clip.mp4");
  cancelled["force_reprocess"] = true;
  cancelled["cancel_file"] = (dir / "cancel").string();
  Json undetected = request(dir / "clip.mp4");
  undetected["force_reprocess"] = true;
  Json over_budget = request(dir / "clip.mp4");
  over_budget["force_reprocess"] = true;
  over_budget["max_frames"] = 9;
  const auto resized = results(run({request(dir / "resized.mkv")}));
  int frames = 0;
  engines.script->while_processing = [&] {
    if (++frames == 4) std::ofstream(dir / "cancel") << "cancel";
  };
  const auto first = results(run({cancelled}));
  engines.script->while_processing = nullptr;
  engines.script->detector_available = false;
  const auto second = results(run({undetected}));
  engines.script->detector_available = true;
  const auto third = results(run({over_budget}));

  EXPECT_EQ(resized.at(0)["status"], "failed");
  EXPECT_EQ(resized[0]["message"], "Video frame size changed during decoding.");
  EXPECT_EQ(first.at(0)["status"], "cancelled");
  EXPECT_EQ(frames, 4);
  EXPECT_EQ(second.at(0)["message"], "No detector could run, so the output was not written.");
  EXPECT_EQ(third.at(0)["message"], "video exceeds max_frames; no partial output was produced");
  EXPECT_EQ(outputs(), (std::vector<std::string>{"clip_blurred.mp4"}));
  EXPECT_EQ(testsupport::read_file(dir / "out/clip_blurred.mp4"), "earlier");
}

TEST_F(VideoJobs, RequestsThatCannotRunSayWhy) {
  dir.write("notes.mp4", "not a video");
  dir.write("out/kept_blurred.mp4", "kept");
  Json skipped = request(dir / "kept.mp4");
  skipped["settings"]["export"]["skipAlreadyProcessed"] = true;
  skipped["cancel_file"] = dir.write("cancel-now", "").string();
  // Pictures, which the capture would read as a stream of one frame and no length.
  cv::imwrite((dir / "photo.png").string(), testsupport::textured_frame({64, 48}));
  cv::imwrite((dir / "photo.jpg").string(), testsupport::textured_frame({64, 48}));
  std::vector<Json> requests = {request(dir / "notes.mp4"), skipped, request(dir / "photo.png"),
                                request(dir / "photo.jpg")};
  for (const Json& budget : {Json(true), Json(0), Json(-1), Json(2.5), Json("3")}) {
    Json bad = request(dir / "notes.mp4");
    bad["max_frames"] = budget;
    requests.push_back(bad);
  }
  const auto done = results(run(requests));
  EXPECT_EQ(done.at(0)["message"], "Failed to open video: " + (dir / "notes.mp4").string());
  EXPECT_EQ(done.at(1), (Json{{"ok", true},
                              {"status", "skipped"},
                              {"operation", "redact_video"},
                              {"input_path", (dir / "kept.mp4").string()},
                              {"output_path", (dir / "out/kept_blurred.mp4").string()},
                              {"frames_processed", 0},
                              {"regions_processed", 0},
                              {"total_frames", 0},
                              {"message", "Output already exists."},
                              {"job_id", "job-2"}}));
  EXPECT_EQ(done.at(2)["message"], "Failed to open video: " + (dir / "photo.png").string());
  EXPECT_EQ(done.at(3)["message"], "Failed to open video: " + (dir / "photo.jpg").string());
  ASSERT_EQ(done.size(), 9u);
  for (std::size_t i = 4; i < done.size(); ++i) {
    EXPECT_EQ(done[i]["message"], "max_frames must be a positive integer") << requests[i]["max_frames"].dump();
  }
}

// Frames too large for the encoder's pipe, so a stand-in that stops reading stalls the export.
const std::vector<std::string> kLargeFrames = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=6", "-c:v",
                                               "libx264", "-pix_fmt", "yuv420p"};

TEST_F(VideoJobs, CancelEndsAStalledEncoderWithinTwoSecondsAndLeavesNothing) {
  testsupport::make_media(joined({kLargeFrames, {(dir / "clip.mp4").string()}}));
  const struct {
    const char* mode;
    const char* marker;  // the stand-in is stuck once this appears
  } cases[] = {{"sleep-before-reading", "started"}, {"read-all-then-sleep", "drained"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    StandInEncoder encoder(c.mode);
    const testsupport::TempDir& notes = encoder.notes;
    Json cancelled = request(dir / "clip.mp4");
    cancelled["force_reprocess"] = true;
    cancelled["cancel_file"] = (notes / "cancel").string();

    std::chrono::steady_clock::time_point cancelled_at{};
    std::thread canceller([&] {
      if (!eventually([&] { return fs::exists(notes / c.marker); })) return;
      std::this_thread::sleep_for(300ms);  // the job is inside its wait by now
      cancelled_at = std::chrono::steady_clock::now();
      std::ofstream(notes / "cancel") << "cancel";
    });
    const auto done = results(run({cancelled}));
    const auto answered_at = std::chrono::steady_clock::now();
    canceller.join();

    ASSERT_NE(cancelled_at, std::chrono::steady_clock::time_point{}) << "the stand-in never got stuck";
    EXPECT_EQ(done.at(0)["status"], "cancelled") << done[0].dump();
    EXPECT_LT(answered_at - cancelled_at, 2s);
    EXPECT_TRUE(outputs().empty()) << testing::PrintToString(outputs());
    const auto pids = noted_pids(notes.path());
    EXPECT_EQ(pids.size(), 2u);
    // Killed with its group and reaped; its own child is gone once the system reaped it.
    EXPECT_TRUE(eventually([&] { return !any_running(pids); }, 2s)) << testing::PrintToString(pids);
  }
}

TEST_F(VideoJobs, AFailingEncoderFailsTheJobWithItsLastWordsAndKeepsTheEarlierOutput) {
  testsupport::make_media(joined({kLargeFrames, {(dir / "clip.mp4").string()}}));
  const struct {
    const char* mode;
    std::function<void(const std::string&)> says;
    bool at_once;
  } cases[] = {
      {"die-after-frames",
       [](const std::string& message) {
         EXPECT_EQ(message, "Video encoder failed: stand-in encoder gave up after 10 frames");
       },
       true},
      // It exits with 0; its own lines, a warning and its errors, say why. They name the partial
      // file it wrote; the user is told of the output.
      {"no-room-for-trailer",
       [&](const std::string& message) {
         EXPECT_TRUE(message.starts_with("Video encoder failed: [rawvideo @ ")) << message;
         EXPECT_NE(message.find("\n[error] Error writing trailer of file:" + (dir / "out/clip_blurred.mp4").string() +
                                ": No space left on device\n"),
                   std::string::npos)
             << message;
         EXPECT_TRUE(message.ends_with(": No space left on device\nThere is not enough space in " +
                                       (dir / "out").string() + "."))
             << message;
         EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 3) << message;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    StandInEncoder encoder(c.mode);
    dir.write("out/clip_blurred.mp4", "earlier");
    Json again = request(dir / "clip.mp4");
    again["force_reprocess"] = true;
    const int detected_before = frames_detected();
    const auto done = results(run({again}));

    EXPECT_EQ(done.at(0)["status"], "failed");
    c.says(done[0]["message"].get<std::string>());
    // Of 60 frames, hardly more than the dead encoder took and the writer's queue held.
    if (c.at_once) {
      EXPECT_LT(frames_detected() - detected_before, 30);
    }
    EXPECT_EQ(outputs(), std::vector<std::string>{"clip_blurred.mp4"});
    EXPECT_EQ(testsupport::read_file(dir / "out/clip_blurred.mp4"), "earlier");
  }
}

// The real encoder on a full disk: its own lines stay, and the reason is named after them.
TEST_F(VideoJobs, AFullOutputFolderIsNamedAsTheReasonTheEncoderFailed) {
  testsupport::make_media(joined({kTestPattern, {"-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "clip.mp4").string()}}));
  const fs::path full = dir.mkdir("full");
  const fs::path output = full / "clip_blurred.mp4";
  Json asked = request(dir / "clip.mp4");
  asked["output_path"] = output.string();
  const auto run = job_test_support::run_in_full_folder(
      full, {(testsupport::binary_dir() / "processor" / "VellumoProcessor").string(), "--worker"},
      Json{{"type", "process"}, {"job_id", "full"}, {"request", asked}}.dump() + "\n",
      {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}});
  if (!run.out) GTEST_SKIP() << run.skipped;
  const std::string message = job_test_support::result_message(*run.out, "full");
  EXPECT_TRUE(message.starts_with("Video encoder failed: ")) << message;
  EXPECT_NE(message.find(": No space left on device\n"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("\nThere is not enough space in " + full.string() + ".")) << message;
}

namespace {

// The export's decoder among this process's children (the ffmpeg that writes its frames to its
// standard output); 0 when there is none.
long long decoder_pid() {
  for (const auto& child : testsupport::children_of()) {
    if (!child.argv.empty() && child.argv.back() == "pipe:1") return child.pid;
  }
  return 0;
}

bool is_child(long long pid) {
  const auto children = testsupport::children_of();
  return std::any_of(children.begin(), children.end(), [&](const auto& child) { return child.pid == pid; });
}

// Bytes the decoder wrote that the job has not read yet: its frames' and its frame lines' pipes.
long unread_output(long long decoder) {
  long unread = 0;
  for (const int fd : {1, 2}) {
    const std::string path = "/proc/" + std::to_string(decoder) + "/fd/" + std::to_string(fd);
    const vsys::UniqueFd pipe(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int bytes = 0;
    if (pipe.get() >= 0 && ::ioctl(pipe.get(), FIONREAD, &bytes) == 0) unread += bytes;
  }
  return unread;
}

}  // namespace

TEST_F(VideoJobs, ADecoderThatDoesNotFinishWellFailsTheJobAndKeepsTheEarlierOutput) {
  testsupport::make_media(joined({kLargeFrames, {(dir / "clip.mp4").string()}}));
  // ffmpeg as it is, but as the decoder it exits with 3 once it has sent every frame.
  testsupport::TempDir tools;
  const auto real_ffmpeg = vsys::find_program("ffmpeg");
  ASSERT_TRUE(real_ffmpeg);
  tools.script("ffmpeg", "for a; do :; done\n[ \"$a\" = pipe:1 ] || exec " + real_ffmpeg->string() + " \"$@\"\n" +
                             real_ffmpeg->string() + " \"$@\"\nexit 3");
  const struct {
    const char* name;
    int signal;  // sent to the decoder while the job works on its third frame
    bool exits_with_3;
  } cases[] = {
      {"killed, as the out-of-memory killer does", SIGKILL, false},
      {"told to stop by someone else, which it does with status 255", SIGTERM, false},
      {"exits with 3 after its last frame", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<vsys::env::ScopedVar> ffmpeg;
    if (c.exits_with_3) ffmpeg.emplace(veilcore::FFMPEG_PATH_ENV, (tools / "ffmpeg").string());
    dir.write("out/clip_blurred.mp4", "earlier");
    Json again = request(dir / "clip.mp4");
    again["force_reprocess"] = true;
    int frames = 0;
    long long decoder = 0;
    engines.script->while_processing = [&] {
      if (++frames != 3 || c.signal == 0) return;
      if ((decoder = decoder_pid()) > 0) ::kill(static_cast<pid_t>(decoder), c.signal);
    };
    const auto done = results(run({again}));
    engines.script->while_processing = nullptr;

    if (c.signal != 0) {
      EXPECT_GT(decoder, 0) << "the decoder was not found";
      EXPECT_LT(frames, 60);
    }
    EXPECT_EQ(done.at(0)["status"], "failed") << done[0].dump();
    EXPECT_EQ(done[0]["message"], "video decoder failed");
    EXPECT_EQ(outputs(), std::vector<std::string>{"clip_blurred.mp4"});
    EXPECT_EQ(testsupport::read_file(dir / "out/clip_blurred.mp4"), "earlier");
  }
}

TEST_F(VideoJobs, AStoppedDecoderFailsTheJobOnceSilentPastItsLimitAndACancelMeanwhileLandsAtOnce) {
  testsupport::make_media(joined({kLargeFrames, {(dir / "clip.mp4").string()}}));
  // The limit that decides the case is set only once the decoder is stopped at frame 3: a decoder
  // slowed by a busy machine meets only the run-up's, which no slowness reaches.
  constexpr auto kRunUpLimit = 60s;
  const auto default_limit = veilcore::set_decoder_silence_limit(kRunUpLimit);
  const struct {
    const char* name;
    std::chrono::milliseconds limit;  // from the stop on
    bool cancelled;
  } cases[] = {{"silent past its limit", 1s, false}, {"cancelled while it is stopped", 60s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veilcore::set_decoder_silence_limit(kRunUpLimit);
    dir.write("out/clip_blurred.mp4", "earlier");
    Json again = request(dir / "clip.mp4");
    again["force_reprocess"] = true;
    again["cancel_file"] = (dir / "cancel").string();
    int frames = 0;
    long long decoder = 0;
    bool drained = false;
    std::thread canceller;
    engines.script->while_processing = [&] {
      if (++frames != 3 || (decoder = decoder_pid()) <= 0) return;
      ::kill(static_cast<pid_t>(decoder), SIGSTOP);
      veilcore::set_decoder_silence_limit(c.limit);
      if (!c.cancelled) return;
      canceller = std::thread([&] {
        // Once the job has taken what the decoder had sent, it can only wait on it.
        drained = eventually([&] { return unread_output(decoder) == 0; }, 60s);
        std::ofstream(dir / "cancel") << "cancel";
      });
    };
    const auto done = results(run({again}));
    if (canceller.joinable()) canceller.join();
    engines.script->while_processing = nullptr;
    fs::remove(dir / "cancel");

    ASSERT_GT(decoder, 0) << "the decoder was not found";
    EXPECT_LT(frames, 60);
    EXPECT_FALSE(is_child(decoder)) << "the stopped decoder outlived its job";
    if (c.cancelled) {
      EXPECT_TRUE(drained) << "the job never took what the stopped decoder had sent";
      // Answered as a cancel, not as the decoder's failure its limit would have brought.
      EXPECT_EQ(done.at(0)["status"], "cancelled") << done[0].dump();
    } else {
      EXPECT_EQ(done.at(0)["status"], "failed") << done[0].dump();
      EXPECT_EQ(done[0]["message"], "video decoder failed");
    }
    EXPECT_EQ(outputs(), std::vector<std::string>{"clip_blurred.mp4"});
    EXPECT_EQ(testsupport::read_file(dir / "out/clip_blurred.mp4"), "earlier");
  }
  veilcore::set_decoder_silence_limit(default_limit);
}

TEST_F(VideoJobs, AContainerRateItsFrameTimesContradictIsNoGridAndTheNextJobStillRuns) {
  // MJPEG at 25 fps whose header says each frame lasts 833 ns: the container claims 30000 fps,
  // which on the encoder's grid would fill every 40 ms between two frames with 1200 copies.
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=4", "-c:v", "mjpeg",
                           (dir / "whole.mkv").string()});
  std::string bytes = testsupport::read_file(dir / "whole.mkv");
  const std::string default_duration("\x23\xE3\x83\x84", 4);  // the element's id and a size of 4
  const auto at = bytes.find(default_duration);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at + default_duration.size(), 4, std::string("\x00\x00\x03\x41", 4));
  dir.write("damaged.mkv", bytes);
  testsupport::make_media(joined({kTestPattern, {"-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "next.mp4").string()}}));

  const auto done = results(run({request(dir / "damaged.mkv"), request(dir / "next.mp4")}));
  ASSERT_EQ(done.size(), 2u);
  ASSERT_EQ(done[0]["status"], "complete") << done[0].dump();
  EXPECT_NEAR(done[0]["source_fps"].get<double>(), 25.0, 0.01);
  EXPECT_EQ(done[0]["frames_written"], 100);
  EXPECT_EQ(done[0]["total_frames"], 100);
  EXPECT_EQ(testsupport::probe_media(done[0]["output_path"].get<std::string>()).frames, 100);
  EXPECT_EQ(done[1]["status"], "complete") << done[1].dump();
}

TEST_F(VideoJobs, SigtermMidExportEndsTheProcessorByItAndLeavesNothingBehind) {
  testsupport::make_media(joined({kLargeFrames, {(dir / "clip.mp4").string()}}));
  testsupport::TempDir notes;
  testsupport::TempDir runtime;
  // What a processor killed while it wrote another output into the folder left there.
  const fs::path stray =
      dir.write("out/other.partial-" + vsys::writer_tag({testsupport::dead_pid(), 0}) + "-0123456789abcdef.mp4", "x");
  // A worker whose encoder stalls, so the export is surely under way when the signal comes.
  auto options = stalled_encoder_worker(notes.path(), runtime.path());
  options.pipe_stdout = true;
  vsys::ChildProcess worker(options);
  std::string said;
  std::thread listener([&, fd = worker.stdout_fd()] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  });
  const std::string line =
      Json{{"type", "process"}, {"job_id", "t1"}, {"request", request(dir / "clip.mp4")}}.dump() + "\n";
  ASSERT_TRUE(worker.write_stdin(line.data(), line.size()));
  ASSERT_TRUE(eventually([&] { return fs::exists(notes / "started"); }, 60s));
  std::vector<long long> children;
  ASSERT_TRUE(eventually([&] {
    children.clear();
    for (const auto& child : testsupport::children_of(worker.pid())) children.push_back(child.pid);
    return children.size() == 2;  // the encoder and the decoder
  }));
  // The dead writer's partial went when the export began to write into the folder.
  EXPECT_FALSE(fs::exists(stray));

  worker.signal(SIGTERM);
  const auto status = worker.wait_for(20s);
  if (!status) worker.kill_and_wait();
  listener.join();
  ASSERT_TRUE(status) << "the processor did not end";
  EXPECT_EQ(*status, -SIGTERM);
  EXPECT_NE(said.find("\"started\""), std::string::npos) << said;
  EXPECT_EQ(said.find("\"ok\""), std::string::npos) << "an interrupted job has no result: " << said;
  EXPECT_TRUE(outputs().empty()) << testing::PrintToString(outputs());
  // Its children went with it: the encoder's group (the stand-in's own child too) and the decoder.
  EXPECT_TRUE(eventually([&] { return !any_running(children) && !any_running(noted_pids(notes.path())); }, 5s));
  const auto left = testsupport::files_in(runtime / "Vellumo");
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& name) {
    return name.starts_with("vellumo-coreml-");
  })) << testing::PrintToString(left);
}

TEST_F(VideoJobs, IntraOnlySourcesAreNotDecodedTwiceForTheirFrameSize) {
  // The probe notes what it was asked.
  testsupport::TempDir notes;
  const ToolsAsTheyAre tools("echo \"$*\" >> " + (notes / "asked").string());
  testsupport::make_media(joined({kTestPattern, {"-c:v", "mjpeg", (dir / "intra.mkv").string()}}));
  testsupport::make_media(
      joined({kTestPattern, {"-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "gop.mp4").string()}}));
  const auto size_probes = [&] {
    std::ifstream in(notes / "asked");
    std::vector<std::string> probed;
    for (std::string line; std::getline(in, line);) {
      if (line.find("-skip_frame nokey") == std::string::npos) continue;
      probed.push_back(fs::path(line.substr(line.rfind(' ') + 1)).filename().string());
    }
    return probed;
  };

  const auto done = results(run({request(dir / "intra.mkv"), request(dir / "gop.mp4")}));
  ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
  ASSERT_EQ(done.at(1)["status"], "complete") << done[1].dump();
  EXPECT_EQ(size_probes(), std::vector<std::string>{"gop.mp4"});
  EXPECT_EQ(done[0]["frames_written"], 10);
}

TEST_F(VideoJobs, AKilledExportLeavesNoEncoderRunningAndNothingTheNextRunsDoNotClean) {
  testsupport::make_media(joined({kLargeFrames, {(dir / "clip.mp4").string()}}));
  testsupport::TempDir notes;
  testsupport::TempDir runtime;
  // A worker whose encoder stalls, killed mid-export as the host kills a hung worker.
  auto options = stalled_encoder_worker(notes.path(), runtime.path());
  options.stdout_null = true;
  {
    vsys::ChildProcess worker(options);
    const std::string line =
        Json{{"type", "process"}, {"job_id", "k1"}, {"request", request(dir / "clip.mp4")}}.dump() + "\n";
    ASSERT_TRUE(worker.write_stdin(line.data(), line.size()));
    ASSERT_TRUE(eventually([&] { return fs::exists(notes / "started"); }, 60s));
    worker.kill_and_wait();
  }
  // The encoder goes with its worker: left alive, it would still write the partial file once the
  // host had cleared it away. (What the stand-in started of its own is the test's to end.)
  const auto pids = noted_pids(notes.path());
  ASSERT_FALSE(pids.empty());
  EXPECT_TRUE(eventually([&] { return !any_running({pids.front()}); }, 10s)) << pids.front();
  for (const long long pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  const auto left = outputs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(vsys::partial_writer(left[0]).has_value()) << left[0];
  const auto work_folders = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(runtime / "Vellumo")) {
      if (entry.path().filename().string().starts_with("vellumo-coreml-")) names.push_back(entry.path().filename());
    }
    return names;
  };
  EXPECT_EQ(work_folders().size(), 1u);

  // The next worker's start-up removes the dead one's work folder, and keeps its own until it ends.
  options.env_overrides.erase(veilcore::FFMPEG_PATH_ENV);
  const auto next = vsys::run_capture(options.argv, 60s, "", options);
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_TRUE(work_folders().empty()) << testing::PrintToString(work_folders());
  // The next export of the same output removes the dead export's partial file.
  const auto done = results(run({request(dir / "clip.mp4")}));
  ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
  EXPECT_EQ(outputs(), std::vector<std::string>{"clip_blurred.mp4"});
}

namespace {

// When the picture first turns white (its mean luma above 200), in seconds, as ffprobe reads it.
std::optional<double> flash_time(const fs::path& video) {
  const auto probe = vsys::run_capture({"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=" + video.string() + ",signalstats",
                                        "-show_entries", "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of",
                                        "csv=p=0"},
                                       60s);
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma != std::string::npos && std::stod(line.substr(comma + 1)) > 200) return std::stod(line.substr(0, comma));
  }
  return std::nullopt;
}

// When the sound first starts after the opening silence, in seconds.
std::optional<double> beep_time(const fs::path& video) {
  const auto run = vsys::run_capture({"ffmpeg", "-hide_banner", "-nostats", "-i", video.string(), "-af",
                                      "silencedetect=noise=-30dB:d=0.5", "-f", "null", "-"},
                                     60s);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto at = run.err.find("silence_end: ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(run.err.substr(at + 13));
}

// 30 fps for 3 s, then 10 fps for 3 s, as phones and screen recorders write; a white flash and a
// 1 kHz beep both at 4.0 s.
void make_variable_rate_clip(const fs::path& path) {
  testsupport::make_media({"-f", "lavfi", "-i",
                           "testsrc=size=160x120:rate=30:duration=6,select='lt(t\\,3)+gte(t\\,3)*not(mod(n\\,3))',"
                           "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='between(t\\,3.99\\,4.01)'",
                           "-f", "lavfi", "-i", "aevalsrc='if(between(t\\,4\\,4.1)\\,sin(2*PI*1000*t)\\,0)':s=48000:d=6",
                           "-fps_mode", "vfr", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", path.string()});
}

// A recording at 30 fps with two pauses that hold no frames, as a screen recorder writes them:
// frames 36 to 53 and 90 to 113 of `picture` (a lavfi graph at 30 fps) are left out, so of five
// seconds 108 remain, a mean of 21.6 fps. `after` filters the frames that remain.
bool paused(int n) { return (n >= 36 && n < 54) || (n >= 90 && n < 114); }
std::vector<std::string> screen_recording(const std::string& picture, const std::string& after = "") {
  return {"-f", "lavfi", "-i", picture + ",select='not(between(n\\,36\\,53))*not(between(n\\,90\\,113))'" + after,
          "-fps_mode", "vfr", "-c:v", "libx264", "-pix_fmt", "yuv420p"};
}

// The frame of the 30 fps clock that a player shows at slot `n` of the recording's 30 fps grid.
int shown_at(int n) {
  while (paused(n)) --n;
  return n;
}

// Where the white square is in a frame.
cv::Rect white_area(const cv::Mat& frame) {
  cv::Mat gray;
  cv::Mat mask;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  cv::threshold(gray, mask, 200, 255, cv::THRESH_BINARY);
  return cv::boundingRect(mask);
}

}  // namespace

TEST_F(VideoJobs, AVariableRateClipKeepsPictureAndSoundInStep) {
  make_variable_rate_clip(dir / "phone.mp4");
  // The flash is what the engine finds, so the timeline says when it was.
  engines.script->regions = {cv::Rect(4, 4, 8, 8)};
  engines.script->regions_on = [](const cv::Mat& image) { return cv::mean(image)[0] > 200; };
  const auto done = results(run({request(dir / "phone.mp4")}));
  ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
  const fs::path output = done[0]["output_path"].get<std::string>();
  const double period = 1.0 / done[0]["source_fps"].get<double>();

  const auto source_flash = flash_time(dir / "phone.mp4");
  const auto source_beep = beep_time(dir / "phone.mp4");
  const auto flash = flash_time(output);
  const auto beep = beep_time(output);
  ASSERT_TRUE(source_flash && source_beep && flash && beep);
  EXPECT_NEAR(*source_flash, 4.0, 0.001);
  EXPECT_NEAR(*flash, *source_flash, period);
  EXPECT_NEAR(*beep - *flash, *source_beep - *source_flash, period + 0.020);
  // The grid is the fast stretch's rate, not the mean: the slow stretch's frames hold three
  // slots each, its last one slot, as a last frame does.
  EXPECT_EQ(done[0]["source_fps"], 30.0);
  EXPECT_EQ(done[0]["frames_written"], 178);
  EXPECT_EQ(testsupport::probe_media(output).frames, 178);
  EXPECT_EQ(done[0]["frames_processed"], 120);
  const Json detections = done[0]["timeline_analysis"]["detections"];
  ASSERT_EQ(detections.size(), 1u) << detections.dump();
  EXPECT_EQ(detections[0]["start_frame"], 120);  // the output's frame at 4.0 s
  EXPECT_EQ(detections[0]["start_ms"], 4000.0);
  EXPECT_EQ(detections[0]["end_ms"], 4100.0);
}

TEST_F(VideoJobs, EveryFrameOfAScreenRecordingIsShownInItsPlace) {
  // Each frame of a recording with pauses carries its number in a strip of eight squares, white
  // for a set bit.
  const std::vector<std::string> recording = screen_recording(
      "color=c=gray:s=160x120:r=30:d=5",
      ",format=gray,geq=lum='if(lt(Y\\,20)\\,255*mod(floor(N/pow(2\\,floor(X/20)))\\,2)\\,128)'");
  // Slot n of the output shows the last frame at or before n / 30 s.
  std::vector<int> expected;
  for (int n = 0, shown = -1; n < 150; ++n) expected.push_back(paused(n) ? shown : ++shown);
  ASSERT_EQ(expected.back(), 107);
  const struct {
    const char* name;
    std::vector<std::string> output;
  } cases[] = {
      {"an MP4 from 0 s", {(dir / "screen.mp4").string()}},
      // A clock ten hours on, as a camcorder's stream may keep: its times need all their digits.
      {"an MPEG-TS ten hours into its clock", {"-output_ts_offset", "36000", (dir / "screen.ts").string()}},
  };
  engines.script->regions = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = recording;
    args.insert(args.end(), c.output.begin(), c.output.end());
    testsupport::make_media(args);
    const auto lines = run({request(c.output.back())});
    const auto done = results(lines);
    ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
    EXPECT_FALSE(done[0].contains("message")) << done[0].dump();
    EXPECT_EQ(done[0]["source_fps"], 30.0);
    EXPECT_EQ(done[0]["frames_written"], 150);
    std::vector<int> numbers;
    for (const cv::Mat& frame : decoded(done[0]["output_path"].get<std::string>())) {
      int number = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (frame.at<cv::Vec3b>(10, 20 * bit + 10)[1] > 128) number |= 1 << bit;
      }
      numbers.push_back(number);
    }
    EXPECT_EQ(numbers, expected);
    // The timeline lasts the recording's five seconds while it is read and once it is done.
    const auto previews = events(lines, "job-1", "video_preview");
    ASSERT_FALSE(previews.empty());
    EXPECT_EQ(previews[0]["timeline_analysis"]["duration_ms"], 5000.0);
    EXPECT_EQ(done[0]["timeline_analysis"]["duration_ms"], 5000.0);
  }
}

// The export knows a frame by the output's frame that shows it, and so do its timeline and a
// review of it: after a pause they are not the decoded frames' count.
TEST(ScreenRecordings, APersonSeenOnlyAfterAPauseIsTimedAndReviewedWhereTheOutputShowsThem) {
  testsupport::TempDir dir;
  // A white square, a face to the shipped models, moving 4 px a frame from the first frame after
  // the first pause (54, at 1.8 s) to the last before the second (89), which that pause holds
  // until 3.8 s. The real models look at every frame: four seconds hold both pauses and no more.
  const fs::path clip = dir / "screen.mp4";
  auto args = screen_recording("color=c=0x202020:s=320x240:r=30:d=4[bg];color=c=white:s=48x48:r=30[sq];"
                               "[bg][sq]overlay=x='20+4*(n-54)':y=96:enable='between(n\\,54\\,89)':shortest=1");
  args.push_back(clip.string());
  testsupport::make_media(args);
  job_test_support::WorkerProcess worker(
      {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}});
  const Json settings = {{"export", {{"outputFolder", dir.mkdir("out").string()}}}};
  const Json exported =
      worker.run("export", {{"operation", "redact_video"}, {"input_path", clip.string()}, {"settings", settings}}).back();
  ASSERT_EQ(exported["status"], "complete") << exported.dump();
  ASSERT_EQ(exported["source_fps"], 30.0);
  ASSERT_EQ(exported["frames_written"], 120);
  const Json detections = exported["timeline_analysis"]["detections"];
  ASSERT_EQ(detections.size(), 1u) << detections.dump();
  EXPECT_EQ(detections[0]["start_frame"], 54);
  EXPECT_NEAR(detections[0]["start_ms"].get<double>(), 1800.0, 1000.0 / 30);
  EXPECT_EQ(detections[0]["end_frame"], 114);
  EXPECT_NEAR(detections[0]["end_ms"].get<double>(), 3800.0, 1000.0 / 30);

  // A frame with the square moving, the last slot the second pause holds it over, and the slots
  // on either side of the square: the first pause's last and the first after the second.
  for (const int slot : {53, 60, 113, 114}) {
    SCOPED_TRACE(slot);
    const Json review = worker
                            .run("review-" + std::to_string(slot), {{"operation", "preview_video_frame"},
                                                                    {"input_path", clip.string()},
                                                                    {"frame_index", slot},
                                                                    {"require_completed_detection_cache", true},
                                                                    {"settings", settings}})
                            .back();
    ASSERT_EQ(review["status"], "complete") << review.dump();
    EXPECT_NEAR(review["timestamp_ms"].get<double>(), 1000.0 * shown_at(slot) / 30, 1.0);
    // Every frame was detected: a held one has the records of the slot it first showed at.
    EXPECT_EQ(review["preview_cache"]["detection_frame_index"], shown_at(slot));
    EXPECT_EQ(review["preview_cache"]["detection_propagation"]["method"], "exact_sample");
    const cv::Rect square = white_area(job_test_support::decode_data_url(review["source_data_url"]));
    if (shown_at(slot) < 54 || shown_at(slot) > 89) {
      EXPECT_TRUE(square.empty());
      EXPECT_EQ(review["detections"].size(), 0u) << review["detections"].dump();
      continue;
    }
    ASSERT_NEAR(square.x, 20 + 4 * (shown_at(slot) - 54), 4);
    ASSERT_EQ(review["detections"].size(), 1u) << review["detections"].dump();
    const Json& box = review["detections"][0]["raw_bbox"];
    EXPECT_NEAR((box[0].get<double>() + box[2].get<double>()) / 2.0, square.x + square.width / 2.0, 2.0);
    EXPECT_NEAR((box[1].get<double>() + box[3].get<double>()) / 2.0, square.y + square.height / 2.0, 2.0);
  }

  // Exported again, every frame finds its detections in the archive under the same number.
  const Json again = worker
                         .run("again", {{"operation", "redact_video"},
                                        {"input_path", clip.string()},
                                        {"force_reprocess", true},
                                        {"settings", settings}})
                         .back();
  ASSERT_EQ(again["status"], "complete") << again.dump();
  EXPECT_EQ(again["detection_cache"]["source"], "reused");
  EXPECT_EQ(again["timeline_analysis"]["detections"], detections);
}

TEST_F(VideoJobs, AConstantRateClipGetsTheSameEncoderAndEveryFrameOnce) {
  // ffmpeg as it is, noting the arguments it was started with.
  testsupport::TempDir tools;
  const auto real_ffmpeg = vsys::find_program("ffmpeg");
  ASSERT_TRUE(real_ffmpeg);
  // The decoder, which writes to its standard output, is not noted.
  tools.script("ffmpeg", "for a; do :; done; [ \"$a\" = pipe:1 ] || for a; do echo \"$a\"; done > " +
                             (tools / "arguments").string() + "; exec " + real_ffmpeg->string() + " \"$@\"");
  vsys::env::ScopedVar ffmpeg(veilcore::FFMPEG_PATH_ENV, (tools / "ffmpeg").string());
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           (dir / "steady.mp4").string()});
  const auto done = results(run({request(dir / "steady.mp4")}));
  ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
  EXPECT_EQ(done[0]["frames_written"], 50);
  EXPECT_EQ(testsupport::probe_media(done[0]["output_path"].get<std::string>()).frames, 50);

  std::vector<std::string> arguments;
  std::ifstream in(tools / "arguments");
  for (std::string line; std::getline(in, line);) arguments.push_back(line);
  ASSERT_FALSE(arguments.empty());
  const auto expected = veilcore::build_video_ffmpeg_command(
      (tools / "ffmpeg").string(), {.width = 64,
                                    .height = 48,
                                    .fps = 25.0,
                                    .input_path = "file:" + (dir / "steady.mp4").string(),
                                    .output_path = arguments.back(),
                                    .crf = static_cast<double>(veilcore::BlurConfig{}.video_output_crf),
                                    // An untagged SD picture, as players take it.
                                    .colour = veilcore::VideoOutputColour{"smpte170m", "smpte170m", "smpte170m",
                                                                          "bt601"}});
  EXPECT_EQ(arguments, std::vector<std::string>(expected.begin() + 1, expected.end()));
  const Json timeline = done[0]["timeline_analysis"];
  EXPECT_EQ(timeline["duration_ms"], 2000.0);
  EXPECT_EQ(timeline["detections"][0]["end_ms"], 2000.0);
}

TEST_F(VideoJobs, RepeatedFrameTimesKeepEveryFrameInItsOrder) {
  // Frame n shows a white bar at x = 2n, so every frame is known by its bar.
  testsupport::make_media({"-f", "lavfi", "-i",
                           "color=c=black:s=64x48:r=30:d=1,format=gray,geq=lum='if(between(X\\,2*N\\,2*N+1)\\,255\\,0)'",
                           "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", (dir / "even.mkv").string()});
  // Frame 5 gets the time of frame 4.
  testsupport::make_media({"-i", (dir / "even.mkv").string(), "-c", "copy", "-bsf:v",
                           "setts=ts='if(eq(N\\,5)\\,PREV_OUTPTS\\,PTS)'", (dir / "repeated.mkv").string()});
  engines.script->regions = {};
  const auto done = results(run({request(dir / "repeated.mkv")}));
  ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
  EXPECT_EQ(done[0]["frames_written"], 30);
  const auto exported = decoded(done[0]["output_path"].get<std::string>());
  ASSERT_EQ(exported.size(), 30u);
  for (std::size_t f = 0; f < exported.size(); ++f) {
    cv::Mat gray;
    cv::Mat columns;
    cv::cvtColor(exported[f], gray, cv::COLOR_BGR2GRAY);
    cv::reduce(gray, columns, 0, cv::REDUCE_AVG, CV_32F);
    cv::Point brightest;
    cv::minMaxLoc(columns, nullptr, nullptr, nullptr, &brightest);
    EXPECT_NEAR(brightest.x, 2.0 * static_cast<double>(f), 1.0) << f;
  }
}

namespace {

// The chapters ffprobe reads in a file, by their titles.
std::vector<std::string> chapter_titles(const fs::path& file) {
  const auto probe = vsys::run_capture({"ffprobe", "-v", "error", "-show_chapters", "-of", "json", file.string()}, 60s);
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  std::vector<std::string> titles;
  for (const Json& chapter : Json::parse(probe.out).value("chapters", Json::array())) {
    titles.push_back(chapter.value("tags", Json::object()).value("title", ""));
  }
  return titles;
}

// Moves the tags box of an MP4 ffmpeg wrote (its udta, which holds the cover art and the
// chapter list) ahead of the tracks, as some taggers write it: readers then find the cover
// first. The index stays valid, as the box keeps its size and the media come before it.
void move_tags_ahead_of_tracks(const fs::path& mp4) {
  const auto moved = vsys::run_capture({"/usr/bin/python3", "-c", R"(
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
def boxes(start, end):
    while start < end:
        size, kind = struct.unpack('>I4s', data[start:start + 8])
        yield start, size, kind
        start += size
for at, size, kind in list(boxes(0, len(data))):
    if kind == b'moov':
        kids = [bytes(data[a:a + s]) for a, s, k in boxes(at + 8, at + size)]
        kids.sort(key=lambda box: box[4:8] != b'udta')
        data[at + 8:at + size] = b''.join(kids)
open(sys.argv[1], 'wb').write(data)
)", mp4.string()}, 60s);
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
}

// How ffmpeg's idet filter reads the frames one by one: counts of "TFF", "BFF", "Progressive"
// and "Undetermined".
std::map<std::string, int> field_reading(const fs::path& video) {
  const auto run = vsys::run_capture({"ffmpeg", "-hide_banner", "-nostats", "-i", video.string(), "-vf", "idet", "-an",
                                      "-f", "null", "-"},
                                     60s);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, int> counts;
  const auto at = run.err.find("Single frame detection:");
  if (at == std::string::npos) return counts;
  std::istringstream words(run.err.substr(at + 23, run.err.find('\n', at) - at - 23));
  for (std::string name; words >> name;) words >> counts[name.substr(0, name.size() - 1)];
  return counts;
}

}  // namespace

TEST_F(VideoJobs, ATaggedMusicVideoExportsItsVideoWithoutItsCoverOrItsChapters) {
  testsupport::make_media(joined({kTestPattern, kTone, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                                        (dir / "video.mp4").string()}}));
  testsupport::make_media({"-f", "lavfi", "-i", "color=c=red:s=100x100", "-frames:v", "1", (dir / "cover.png").string()});
  const fs::path tags = dir.write("tags.txt",
                                  ";FFMETADATA1\ntitle=Bob at 42 Elm St\n"
                                  "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=Alice arrives\n"
                                  "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Bob at 42 Elm St\n");
  const fs::path tagged = dir / "tagged.mp4";
  testsupport::make_media({"-i", (dir / "video.mp4").string(), "-i", (dir / "cover.png").string(), "-f", "ffmetadata",
                           "-i", tags.string(), "-map", "0", "-map", "1", "-map_metadata", "2", "-map_chapters", "2",
                           "-c", "copy", "-disposition:v:1", "attached_pic", tagged.string()});
  move_tags_ahead_of_tracks(tagged);
  const auto first = vsys::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                        "stream=width:stream_disposition=attached_pic", "-of", "csv=p=0",
                                        tagged.string()},
                                       60s);
  ASSERT_EQ(first.out, "100,1\n") << "the cover comes first";
  ASSERT_EQ(chapter_titles(tagged), (std::vector<std::string>{"Alice arrives", "Bob at 42 Elm St"}));

  const auto done = results(run({request(tagged)}));
  ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
  EXPECT_FALSE(done[0].contains("message")) << done[0].dump();
  EXPECT_EQ(done[0]["total_frames"], 10);
  EXPECT_EQ(done[0]["frames_written"], 10);
  EXPECT_EQ(done[0]["source_fps"], 10.0);
  EXPECT_EQ(done[0]["timeline_analysis"]["duration_ms"], 1000.0);
  const fs::path output = done[0]["output_path"].get<std::string>();
  const auto info = testsupport::probe_media(output);
  EXPECT_EQ(info.frames, 10);
  EXPECT_EQ(cv::Size(info.width, info.height), cv::Size(64, 48));
  EXPECT_EQ(info.streams, (std::vector<std::string>{"video:h264", "audio:aac"}));
  EXPECT_EQ(chapter_titles(output), std::vector<std::string>{});

  // Reviewed as exported: the video's frames, not the cover.
  veilcore::ReviewCapture review(tagged.string());
  ASSERT_TRUE(review.is_opened());
  EXPECT_EQ(review.capture().get(cv::CAP_PROP_FRAME_COUNT), 10);
  EXPECT_EQ(review.capture().get(cv::CAP_PROP_FPS), 10);
  int frames = 0;
  for (cv::Mat frame; review.capture().read(frame); ++frames) EXPECT_EQ(frame.size(), cv::Size(64, 48));
  EXPECT_EQ(frames, 10);

  // A sound file whose only picture is its cover is no video.
  const fs::path song = dir / "song.mp4";
  testsupport::make_media({"-i", (dir / "video.mp4").string(), "-i", (dir / "cover.png").string(), "-map", "0:a",
                           "-map", "1", "-c", "copy", "-disposition:v:0", "attached_pic", song.string()});
  const auto refused = results(run({request(song)}));
  EXPECT_EQ(refused.at(0)["status"], "failed");
  EXPECT_EQ(refused[0]["message"], "Failed to open video: " + song.string());
}

TEST_F(VideoJobs, AnInterlacedCamcorderClipComesOutProgressiveWithEveryFrameAtItsRate) {
  // 25 frames a second, each woven of two fields a 50th of a second apart, top field first.
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=50:duration=2", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=2", "-vf", "tinterlace=mode=interleave_top,fieldorder=tff",
                           "-c:v", "libx264", "-flags", "+ilme+ildct", "-top", "1", "-pix_fmt", "yuv420p", "-c:a",
                           "aac", (dir / "camcorder.mts").string()});
  ASSERT_GE(field_reading(dir / "camcorder.mts")["TFF"], 45);
  engines.script->regions = {};
  const auto done = results(run({request(dir / "camcorder.mts")}));
  ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
  EXPECT_EQ(done[0]["frames_written"], 50);
  EXPECT_EQ(done[0]["source_fps"], 25.0);
  const fs::path output = done[0]["output_path"].get<std::string>();
  EXPECT_EQ(testsupport::probe_media(output).frames, 50);
  auto fields = field_reading(output);
  EXPECT_GE(fields["Progressive"], 45);
  EXPECT_LE(fields["TFF"] + fields["BFF"], 5);
}

TEST_F(VideoJobs, ASourceThatRepeatsFramesByEmptyPacketsHasATimelineOfItsOwnLength) {
  // Six seconds at 10 fps in an AVI: a second of frames, four seconds of one picture held by
  // empty packets, a second of frames. Only 20 frames are coded, the container counts 60.
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=6,select='lt(t\\,1)+gte(t\\,5)'",
                           "-fps_mode", "vfr", "-c:v", "mpeg4", (dir / "held.avi").string()});
  ASSERT_EQ(testsupport::probe_media(dir / "held.avi").frames, 20);
  const auto done = results(run({request(dir / "held.avi")}));
  ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
  EXPECT_FALSE(done[0].contains("message")) << done[0].dump();
  EXPECT_EQ(done[0]["total_frames"], 60);
  EXPECT_EQ(done[0]["frames_processed"], 20);
  EXPECT_EQ(done[0]["frames_written"], 60);
  const Json timeline = done[0]["timeline_analysis"];
  EXPECT_EQ(timeline["duration_ms"], 6000.0);
  ASSERT_EQ(timeline["detections"].size(), 1u) << timeline.dump();
  EXPECT_EQ(timeline["detections"][0]["start_ms"], 0.0);
  EXPECT_EQ(timeline["detections"][0]["end_frame"], 60);
  EXPECT_EQ(timeline["detections"][0]["end_ms"], 6000.0);
}

namespace {

// The processor's own engine, noting the digest of every frame it is asked to detect.
class NotingEngine : public veilcore::FrameEngine {
 public:
  explicit NotingEngine(std::shared_ptr<std::set<std::string>> detected) : detected_(std::move(detected)) {}
  void initialize(const Json& detection_model) override { engine_.initialize(detection_model); }
  std::vector<std::string> prepare_for_config(const veilcore::BlurConfigDict& config) override {
    return engine_.prepare_for_config(config);
  }
  void reset_tracking() override { engine_.reset_tracking(); }
  void set_detection_threshold(double threshold) override { engine_.set_detection_threshold(threshold); }
  void close() override { engine_.close(); }
  veilcore::FrameResult process_image(const cv::Mat& image, const veilcore::BlurConfigDict& config) override {
    return engine_.process_image(image, config);
  }
  veilcore::FrameResult process_frame(const cv::Mat& frame, const veilcore::BlurConfigDict& config, bool use_tracking,
                                      const std::optional<cv::Mat>& render_frame) override {
    detected_->insert(pixel_digest(frame));
    return engine_.process_frame(frame, config, use_tracking, render_frame);
  }
  veilcore::UndrawnFrame process_frame_undrawn(const cv::Mat& frame, const veilcore::BlurConfigDict& config,
                                               bool use_tracking, const std::optional<cv::Mat>& render_frame) override {
    detected_->insert(pixel_digest(frame));
    return engine_.process_frame_undrawn(frame, config, use_tracking, render_frame);
  }
  void stage_frame(const cv::Mat& frame) override { engine_.stage_frame(frame); }

  static std::string pixel_digest(const cv::Mat& frame) {
    const cv::Mat whole = frame.isContinuous() ? frame : frame.clone();
    return veilcore::sha1_hex(
        std::string_view(reinterpret_cast<const char*>(whole.data), whole.total() * whole.elemSize()));
  }

 private:
  veilcore::FaceBlurServiceLite engine_;
  std::shared_ptr<std::set<std::string>> detected_;
};

// Three white squares (the synthetic face detector's faces) drifting over a dim texture at
// their own speeds, so moved boxes follow measured motion and a square leaves the picture.
std::vector<cv::Mat> drifting_squares(int frames, cv::Size size) {
  const cv::Mat texture = testsupport::textured_frame(size) * 0.35;
  std::vector<cv::Mat> out;
  for (int n = 0; n < frames; ++n) {
    cv::Mat frame = texture.clone();
    cv::rectangle(frame, cv::Rect(30 + 4 * n, 40 + n, 40, 40), cv::Scalar::all(255), cv::FILLED);
    cv::rectangle(frame, cv::Rect(200 - 2 * n, 120, 36, 44), cv::Scalar::all(255), cv::FILLED);
    cv::rectangle(frame, cv::Rect(250 + 3 * n, 30 + 2 * n, 32, 32), cv::Scalar::all(255), cv::FILLED);
    out.push_back(frame);
  }
  return out;
}

}  // namespace

// What the export hands its encoder for a fixed clip and settings, frame by frame, and which
// frames went to the detector, against the reference kept beside this test: it was made once,
// before the export's stages ran side by side, so a change of how frames look or of which frames
// are detected shows here as a differing line.
TEST(VideoExportFrames, TheEncoderGetsTheFramesOfTheReference) {
  const cv::Size size(320, 240);
  const auto frames = drifting_squares(24, size);
  testsupport::TempDir dir;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "frame%03zu.png", n);
    ASSERT_TRUE(cv::imwrite((dir / name).string(), frames[n]));
  }
  // Lossless and already BGR, so decoding gives back exactly the pixels drawn.
  testsupport::make_media({"-framerate", "10", "-i", (dir / "frame%03d.png").string(), "-c:v", "ffv1", "-pix_fmt",
                           "bgr0", (dir / "squares.mkv").string()});
  std::map<std::string, std::size_t> frame_of;
  for (std::size_t n = 0; n < frames.size(); ++n) frame_of[NotingEngine::pixel_digest(frames[n])] = n;

  const struct {
    const char* name;
    Json detection;
    Json blur;
    Json manual_regions;
  } cases[] = {
      {"stride 3, gaussian", {{"frameStride", 3}}, Json::object(), Json::array()},
      {"stride 1, pixelated", {{"frameStride", 1}}, {{"blurType", "pixelated"}}, Json::array()},
      {"stride 2, solid, a manual region",
       {{"frameStride", 2}},
       {{"blurType", "solid"}},
       Json::array({{{"x", 0.55}, {"y", 0.6}, {"width", 0.3}, {"height", 0.25}}})},
  };
  std::string actual;
  for (const auto& c : cases) {
    job_test_support::ProtocolCapture protocol;
    StandInEncoder encoder("capture");
    const testsupport::TempDir& notes = encoder.notes;
    auto detected = std::make_shared<std::set<std::string>>();
    const auto previous = veilcore::set_frame_engine_factory([detected] { return std::make_unique<NotingEngine>(detected); });
    Json request{{"operation", "redact_video"},
                 {"input_path", (dir / "squares.mkv").string()},
                 {"output_path", (notes / "out.mp4").string()},
                 {"settings", {{"detection", c.detection}, {"blur", c.blur}}},
                 {"manual_regions", c.manual_regions}};
    Json result;
    try {
      result = veilcore::process_video(request);
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
    veilcore::set_frame_engine_factory(previous);
    EXPECT_EQ(result.value("status", ""), "complete") << c.name << " " << result.dump();

    const std::string bytes = testsupport::read_file(notes / "frames");
    const std::size_t frame_bytes = static_cast<std::size_t>(size.area()) * 3;
    ASSERT_EQ(bytes.size(), frame_bytes * frames.size()) << c.name;
    actual += std::string("# ") + c.name + "\n";
    for (std::size_t n = 0; n < frames.size(); ++n) {
      const bool went_to_detector = detected->count(NotingEngine::pixel_digest(frames[n])) > 0;
      actual += std::to_string(n) + (went_to_detector ? " detected " : " moved ") +
                veilcore::sha1_hex(std::string_view(bytes).substr(n * frame_bytes, frame_bytes)) + "\n";
    }
    // Nothing but the clip's own frames went to the detector.
    for (const auto& digest : *detected) EXPECT_TRUE(frame_of.count(digest)) << c.name;
  }
  EXPECT_EQ(actual, testsupport::read_file(testsupport::source_dir() /
                                           "processor/tests/process_media/video_encoder_frames.txt"));
}

namespace {

// The clockwise turn of a rotation as ffprobe gives it (counterclockwise, -180..180].
int turn_of(double rotation) { return static_cast<int>(std::lround(rotation + 360.0)) % 360; }

}  // namespace

// Phones store portrait video as landscape frames and a display rotation. The export and the
// review frames see and draw what players and ffmpeg show, and the output needs no rotation.
TEST(PhoneVideos, RotatedClipsAreExportedAndReviewedUprightWithTheSquareHidden) {
  testsupport::TempDir dir;
  // Stored 320x240 with a white square (a face to the shipped models) near its top right corner.
  testsupport::make_media({"-f", "lavfi", "-i",
                           "color=c=0x202020:s=320x240:r=10:d=1,drawbox=x=248:y=16:w=48:h=48:color=white:t=fill", "-c:v",
                           "libx264", "-pix_fmt", "yuv420p", (dir / "stored.mp4").string()});
  job_test_support::WorkerProcess worker(
      {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}});
  const Json settings = {{"blur", {{"blurType", "solid"}}}, {"export", {{"outputFolder", dir.mkdir("out").string()}}}};
  // ffprobe's display matrix rotation 90, and -90 (270); the player turns them back.
  for (const int rotation : {90, 270}) {
    SCOPED_TRACE(rotation);
    const std::string name = "phone" + std::to_string(rotation);
    const fs::path clip = dir / (name + ".mp4");
    testsupport::make_media({"-i", (dir / "stored.mp4").string(), "-c", "copy", "-metadata:s:v:0",
                             "rotate=" + std::to_string(rotation), clip.string()});
    const auto source = testsupport::probe_media(clip);
    ASSERT_TRUE(source.rotation);
    ASSERT_EQ(turn_of(*source.rotation), rotation);
    testsupport::make_media({"-i", clip.string(), "-frames:v", "1", (dir / (name + ".png")).string()});
    const cv::Mat played = cv::imread((dir / (name + ".png")).string());
    ASSERT_EQ(played.size(), cv::Size(240, 320));
    const cv::Rect square = white_area(played);
    ASSERT_NEAR(square.width, 48, 2);
    ASSERT_NEAR(square.height, 48, 2);
    // Away from the square: the half of the picture it is not in.
    const cv::Rect far = square.y < 160 ? cv::Rect(0, 200, 240, 120) : cv::Rect(0, 0, 240, 120);

    const Json exported =
        worker.run("export-" + name, {{"operation", "redact_video"}, {"input_path", clip.string()}, {"settings", settings}})
            .back();
    ASSERT_EQ(exported["status"], "complete") << exported.dump();
    const fs::path output = exported["output_path"].get<std::string>();
    const auto info = testsupport::probe_media(output);
    EXPECT_EQ(info.rotation, std::nullopt);
    EXPECT_EQ(cv::Size(info.width, info.height), played.size());
    const auto frames = decoded(output);
    ASSERT_EQ(frames.size(), 10u);
    const cv::Rect inside(square.x + 8, square.y + 8, square.width - 16, square.height - 16);
    EXPECT_GT(mean_change(frames[0], played, inside), 100.0) << "the square is hidden where it is shown";
    EXPECT_LT(mean_change(frames[0], played, far), 4.0) << "and the rest is the picture as shown";

    const Json review = worker
                            .run("review-" + name, {{"operation", "preview_video_frame"},
                                                    {"input_path", clip.string()},
                                                    {"frame_index", 0},
                                                    {"settings", settings}})
                            .back();
    ASSERT_EQ(review["status"], "complete") << review.dump();
    EXPECT_EQ(review["source_width"], 240);
    EXPECT_EQ(review["source_height"], 320);
    const cv::Mat shown = job_test_support::decode_data_url(review["source_data_url"]);
    ASSERT_EQ(shown.size(), played.size());
    EXPECT_LT(mean_change(shown, played, cv::Rect(0, 0, 240, 320)), 4.0);
    ASSERT_EQ(review["detections"].size(), 1u) << review["detections"].dump();
    const Json& box = review["detections"][0]["raw_bbox"];
    EXPECT_NEAR((box[0].get<double>() + box[2].get<double>()) / 2.0, square.x + square.width / 2.0, 4.0);
    EXPECT_NEAR((box[1].get<double>() + box[3].get<double>()) / 2.0, square.y + square.height / 2.0, 4.0);
  }
}

TEST_F(VideoJobs, StreamsThatStartApartStayApartWithinAFrame) {
  testsupport::make_media(joined({kTestPattern, {"-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "picture.mp4").string()}}));
  testsupport::make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", (dir / "sound.m4a").string()});
  // A broadcast-like stream (a key frame every second, its headers with each) whose first 40 %
  // were cut off: its first picture is made at the first key frame left, after its first sound.
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10",
                           "-x264-params", "repeat-headers=1", "-c:a", "aac", (dir / "broadcast.ts").string()});
  const std::string broadcast = testsupport::read_file(dir / "broadcast.ts");
  dir.write("joined_late.ts", broadcast.substr(broadcast.size() / 188 * 2 / 5 * 188));
  const std::string picture = (dir / "picture.mp4").string();
  const std::string sound = (dir / "sound.m4a").string();
  const struct {
    const char* name;
    std::vector<std::string> inputs;  // the late stream second, 0.5 s after the other; none: made above
    double video_after_sound;         // 0: the cut stream's own, more than a frame
  } cases[] = {
      {"late_video.mp4", {"-i", sound, "-itsoffset", "0.5", "-i", picture, "-map", "1:v", "-map", "0:a"}, 0.5},
      {"late_video.ts", {"-i", sound, "-itsoffset", "0.5", "-i", picture, "-map", "1:v", "-map", "0:a"}, 0.5},
      {"late_sound.mp4", {"-i", picture, "-itsoffset", "0.5", "-i", sound, "-map", "0:v", "-map", "1:a"}, -0.5},
      {"joined_late.ts", {}, 0.0},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) {
    if (!c.inputs.empty()) testsupport::make_media(joined({c.inputs, {"-c", "copy", (dir / c.name).string()}}));
    requests.push_back(request(dir / c.name));
  }
  const auto done = results(run(requests));
  ASSERT_EQ(done.size(), std::size(cases));
  const double frame = 0.1;  // at 10 fps
  for (std::size_t i = 0; i < done.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(done[i]["status"], "complete") << done[i].dump();
    const auto source = testsupport::probe_media(dir / c.name);
    // When the first picture is shown, not when the first packet starts.
    const double apart = source.first_picture - source.starts.at("audio");
    if (c.video_after_sound != 0.0) {
      EXPECT_NEAR(apart, c.video_after_sound, 0.05);
    } else {
      EXPECT_GT(apart, 1.5 * frame);
    }
    EXPECT_EQ(done[i]["frames_written"], source.frames);
    EXPECT_FALSE(done[i].contains("message")) << "a stream joined late has not ended early: " << done[i].dump();
    const auto output = testsupport::probe_media(done[i]["output_path"].get<std::string>());
    EXPECT_EQ(output.frames, source.frames);
    EXPECT_NEAR(output.first_picture - output.starts.at("audio"), apart, frame);
  }
}

TEST_F(VideoJobs, ASourceCutShortIsSavedWithEveryFrameItHoldsAndSaysSo) {
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=3", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           "-movflags", "+faststart", (dir / "full.mp4").string()});
  // A stream has no index: what it declares is how far its sound and picture reach.
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           (dir / "stream.ts").string()});
  // Whole files whose video is the shorter stream: the sound runs on past the picture, or starts
  // before it. Neither declares a frame count, so only the video's own length tells them whole.
  for (const char* name : {"sound_runs_on.mkv", "sound_runs_on.ts"}) {
    testsupport::make_media({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                             "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                             (dir / name).string()});
  }
  testsupport::make_media({"-itsoffset", "1", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=2", "-f",
                           "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                           "-c:a", "aac", (dir / "late_video.mkv").string()});
  // FLV declares its length only for the whole file.
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=30:duration=3", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           (dir / "full.flv").string()});
  // A download or a copy that stopped a third of the way. The MP4's index, at its front, still
  // promises every frame, as the FLV's header does its length; what is left of a stream declares
  // only itself, so it is saved as whole, with its pictures at their own times (the frames it
  // lost at its cut held over).
  for (const auto& [full, cut] : {std::pair{"full.mp4", "cut.mp4"}, std::pair{"stream.ts", "cut_stream.ts"},
                                  std::pair{"full.flv", "cut_flash.flv"}}) {
    const std::string bytes = testsupport::read_file(dir / full);
    dir.write(cut, bytes.substr(0, bytes.size() / 3));
  }
  const struct {
    const char* name;
    long long whole;  // the frames of a whole file; 0 for a cut one, -1 for one that cannot tell
  } cases[] = {{"cut.mp4", 0},           {"cut_stream.ts", -1},   {"stream.ts", 75},
               {"sound_runs_on.mkv", 50}, {"sound_runs_on.ts", 50}, {"late_video.mkv", 50},
               {"cut_flash.flv", 0}};
  std::vector<Json> requests;
  for (const auto& c : cases) requests.push_back(request(dir / c.name));
  const auto done = results(run(requests));
  ASSERT_EQ(done.size(), std::size(cases));
  for (std::size_t i = 0; i < done.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(done[i]["status"], "complete") << done[i].dump();
    const auto written = done[i]["frames_written"].get<long long>();
    const auto total = done[i]["total_frames"].get<long long>();
    EXPECT_EQ(testsupport::probe_media(done[i]["output_path"].get<std::string>()).frames, written);
    if (c.whole != 0) {
      if (c.whole > 0) {
        EXPECT_EQ(written, c.whole);
      }
      EXPECT_FALSE(done[i].contains("message")) << done[i].dump();
      continue;
    }
    EXPECT_LT(written, total - 1);
    EXPECT_GT(written, 10);
    EXPECT_EQ(done[i]["message"], "The source ended after " + std::to_string(written) + " of " + std::to_string(total) +
                                      " frames; the saved video is shorter.");
    // The result ends with it; the worker adds the job's id after it.
    std::vector<std::string> keys;
    for (const auto& item : done[i].items()) keys.push_back(item.key());
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"timeline_analysis", "message", "job_id"}));
  }
  // The cut stream gives every frame ffmpeg gives, held over the gap its lost frames left.
  EXPECT_GE(done[1]["frames_written"].get<long long>(), testsupport::probe_media(dir / "cut_stream.ts").frames);
}

TEST_F(VideoJobs, AnOutputNameOfTheLengthsTheFileSystemTakesIsWritten) {
  testsupport::make_media(joined({kTestPattern, {"-c:v", "libx264", "-pix_fmt", "yuv420p", (dir / "clip.mp4").string()}}));
  const std::string name = std::string(246, 'n') + ".mp4";
  Json asked = request(dir / "clip.mp4");
  asked["output_path"] = (dir / "out" / name).string();
  const auto done = results(run({asked}));
  ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
  EXPECT_EQ(outputs(), std::vector<std::string>{name});
  EXPECT_EQ(testsupport::probe_media(dir / "out" / name).frames, 10);
}

// Sources of 640x360 at 25 fps, exported to the container their name asks for.
TEST_F(VideoJobs, EachContainerGetsTheVideoAndASoundItHoldsOrIsRefusedAtOnce) {
  const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=1"};
  const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1.5"};
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
  const std::string alone = (dir / "picture.mp4").string();
  const std::string sound = (dir / "sound.m4a").string();
  testsupport::make_media(joined({picture, h264, {alone}}));
  testsupport::make_media(joined({tone, {"-c:a", "aac", sound}}));
  const struct {
    const char* source;
    std::vector<std::string> making;
    const char* output;
    std::vector<std::string> streams;  // empty: refused before anything is read
  } cases[] = {
      // What ffmpeg prints of the source is no error of the encoder's.
      {"titled.mp4",
       joined({picture, tone, h264, {"-c:a", "aac", "-metadata", "title=Backup notes: No space left on device"}}),
       "titled.mp4", {"video:h264", "audio:aac"}},
      // AVI keeps no start offset: its late start is filled.
      {"late.mp4", {"-i", sound, "-itsoffset", "0.5", "-i", alone, "-map", "1:v", "-map", "0:a", "-c", "copy"},
       "late.avi", {"video:h264", "audio:aac"}},
      {"opus.mkv", joined({picture, tone, h264, {"-c:a", "libopus"}}), "opus.mov", {"video:h264", "audio:aac"}},
      {"pcm.mov", joined({picture, tone, h264, {"-c:a", "pcm_s16le"}}), "pcm.mov", {"video:h264", "audio:pcm_s16le"}},
      {"web.mp4", joined({picture, h264}), "web.webm", {}},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) {
    testsupport::make_media(joined({c.making, {(dir / c.source).string()}}));
    Json asked = request(dir / c.source);
    asked["output_path"] = (dir / "out" / c.output).string();
    requests.push_back(asked);
  }
  const auto lines = run(requests);
  const auto done = results(lines);
  ASSERT_EQ(done.size(), std::size(cases));
  for (std::size_t i = 0; i < done.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.output);
    const fs::path output = dir / "out" / c.output;
    if (c.streams.empty()) {
      EXPECT_EQ(done[i]["message"], "Cannot export to " + output.string() +
                                        ": a WebM file cannot hold the H.264 video the export writes; choose .mp4, "
                                        ".mov, .mkv or .avi.");
      EXPECT_TRUE(events(lines, "job-" + std::to_string(i + 1), "progress").empty());
      EXPECT_FALSE(fs::exists(output));
      continue;
    }
    EXPECT_EQ(done[i]["status"], "complete") << done[i].dump();
    if (done[i]["status"] != "complete") continue;
    const auto info = testsupport::probe_media(output);
    EXPECT_EQ(info.streams, c.streams);
    EXPECT_EQ(info.frames, 25);
    EXPECT_EQ(done[i]["frames_written"], 25);
  }
}

TEST_F(VideoJobs, ASourceThatChangesDuringTheExportFailsAndNothingIsSaved) {
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=2", "-c:v", "libx264",
                           "-pix_fmt", "yuv420p", (dir / "other.mp4").string()});
  const fs::path clip = dir / "clip.mp4";
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"replaced by another file", [&] { fs::copy_file(dir / "other.mp4", dir / "next.mp4"); fs::rename(dir / "next.mp4", clip); }},
      {"written to in place", [&] { std::ofstream(clip, std::ios::app) << "more"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=2", "-f", "lavfi", "-i",
                             "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                             clip.string()});
    dir.write("out/clip_blurred.mp4", "earlier");
    Json again = request(clip);
    again["force_reprocess"] = true;
    int frames = 0;
    engines.script->while_processing = [&] {
      if (++frames == 10) c.change();
    };
    const auto done = results(run({again}));
    engines.script->while_processing = nullptr;
    EXPECT_EQ(frames, 50);
    EXPECT_EQ(done.at(0)["status"], "failed");
    EXPECT_EQ(done[0]["message"], "The source video changed during the export, so nothing was saved: " + clip.string());
    EXPECT_EQ(outputs(), std::vector<std::string>{"clip_blurred.mp4"});
    EXPECT_EQ(testsupport::read_file(dir / "out/clip_blurred.mp4"), "earlier");
  }
}

TEST_F(VideoJobs, ACancelWhileTheOutputIsReadBackCommitsNothing) {
  // The read-back of the written file sees the cancel come, and waits.
  testsupport::TempDir notes;
  const ToolsAsTheyAre tools("case \"$*\" in *.partial-*) : > " + (notes / "cancel").string() +
                             "; exec sleep 30;; esac");
  testsupport::make_media(joined({kTestPattern, kTone, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                                        (dir / "clip.mp4").string()}}));
  dir.write("out/clip_blurred.mp4", "earlier");
  Json cancelled = request(dir / "clip.mp4");
  cancelled["force_reprocess"] = true;
  cancelled["cancel_file"] = (notes / "cancel").string();
  const auto done = results(run({cancelled}));
  EXPECT_TRUE(fs::exists(notes / "cancel")) << "the read-back was never asked for";
  EXPECT_EQ(done.at(0)["status"], "cancelled") << done[0].dump();
  EXPECT_EQ(outputs(), std::vector<std::string>{"clip_blurred.mp4"});
  EXPECT_EQ(testsupport::read_file(dir / "out/clip_blurred.mp4"), "earlier");
}

// The real thing: the processor and ffmpeg writing onto a file system that fills, where the
// test may mount one (a private tmpfs in a namespace of its own).
TEST(VideoExportOnAFullDisk, FailsSayingWhyAndKeepsTheEarlierOutput) {
  if (vsys::run_capture({"unshare", "-rm", "true"}, 10s).exit_code != 0) {
    GTEST_SKIP() << "no mount namespace may be made here";
  }
  testsupport::TempDir dir;
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10:duration=2", "-c:v", "libx264",
                           "-pix_fmt", "yuv420p", (dir / "clip.mp4").string()});
  const fs::path full = dir.mkdir("full");
  const fs::path notes = dir.mkdir("notes");
  const fs::path asked = dir.write("request.json", Json{{"operation", "redact_video"},
                                                       {"input_path", (dir / "clip.mp4").string()},
                                                       {"output_path", (full / "clip_blurred.mp4").string()}}
                                                      .dump());
  // 64 KiB, of which the earlier output and a filler leave 8 free.
  const std::string script = R"(mount -t tmpfs -o size=64k vellumo-full "$1" || exit 77
printf 'earlier complete export' > "$1/clip_blurred.mp4"
head -c 53248 /dev/zero > "$1/filler"
"$2" --request "$3" > "$4/protocol" 2> "$4/log"
ls -A "$1" > "$4/listing"
cat "$1/clip_blurred.mp4" > "$4/kept")";
  vsys::ProcessOptions options;
  options.env_overrides = {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}};
  const auto ran = vsys::run_capture({"unshare", "-rm", "sh", "-c", script, "sh", full.string(),
                                      (testsupport::binary_dir() / "processor" / "VellumoProcessor").string(),
                                      asked.string(), notes.string()},
                                     120s, "", options);
  if (ran.exit_code == 77) GTEST_SKIP() << "no tmpfs may be mounted here: " << ran.err;
  ASSERT_EQ(ran.exit_code, 0) << ran.err;

  std::istringstream protocol(testsupport::read_file(notes / "protocol"));
  Json result;
  for (std::string line; std::getline(protocol, line);) result = Json::parse(line);
  EXPECT_EQ(result["status"], "failed") << result.dump() << testsupport::read_file(notes / "log");
  const std::string message = result.value("message", "");
  EXPECT_TRUE(message.starts_with("Video encoder failed: ")) << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_EQ(testsupport::read_file(notes / "listing"), "clip_blurred.mp4\nfiller\n");
  const std::string kept = testsupport::read_file(notes / "kept");
  EXPECT_TRUE(kept == "earlier complete export") << kept.size() << " bytes in its place";
}

namespace {

// One picture at every size: coloured patches and a white square (a face to the shipped models)
// on a dark ground, placed by fractions of the frame.
struct Patch {
  const char* name;
  cv::Rect2d area;
  cv::Scalar bgr;
};
// Colours the shipped models take for nothing (their pure red is a head, their white a face).
const Patch kPatches[] = {
    {"orange", {0.05, 0.10, 0.25, 0.30}, {30, 120, 230}},
    {"yellow", {0.35, 0.10, 0.25, 0.30}, {40, 200, 220}},
    {"grey", {0.05, 0.55, 0.25, 0.35}, {128, 128, 128}},
};
const cv::Rect2d kFaceArea{0.70, 0.50, 0.15, 0.30};

// The middle half of a part of a frame of `size`, where neither chroma nor blur edges reach.
cv::Rect inner(const cv::Rect2d& part, cv::Size size) {
  const cv::Rect whole(static_cast<int>(part.x * size.width), static_cast<int>(part.y * size.height),
                       static_cast<int>(part.width * size.width), static_cast<int>(part.height * size.height));
  return {whole.x + whole.width / 4, whole.y + whole.height / 4, whole.width / 2, whole.height / 2};
}

cv::Mat patch_picture(cv::Size size) {
  cv::Mat picture(size, CV_8UC3, cv::Scalar::all(32));
  for (const auto& patch : kPatches) {
    const cv::Rect2d& a = patch.area;
    cv::rectangle(picture, cv::Rect(static_cast<int>(a.x * size.width), static_cast<int>(a.y * size.height),
                                    static_cast<int>(a.width * size.width), static_cast<int>(a.height * size.height)),
                  patch.bgr, cv::FILLED);
  }
  const cv::Rect2d& f = kFaceArea;
  cv::rectangle(picture, cv::Rect(static_cast<int>(f.x * size.width), static_cast<int>(f.y * size.height),
                                  static_cast<int>(f.width * size.width), static_cast<int>(f.height * size.height)),
                cv::Scalar::all(255), cv::FILLED);
  return picture;
}

// The largest channel difference between the mean colours of an area of two frames.
double colour_distance(const cv::Mat& a, const cv::Mat& b, cv::Rect area) {
  const cv::Scalar x = cv::mean(a(area));
  const cv::Scalar y = cv::mean(b(area));
  return std::max({std::abs(x[0] - y[0]), std::abs(x[1] - y[1]), std::abs(x[2] - y[2])});
}

// Width to height of a video as shown: its pixels' declared shape times its size (square pixels
// where none is declared).
double shown_shape(const testsupport::MediaInfo& info) {
  int num = 1, den = 1;
  if (std::sscanf(info.sample_aspect.c_str(), "%d:%d", &num, &den) != 2 || num <= 0 || den <= 0) num = den = 1;
  return static_cast<double>(info.width) * num / (static_cast<double>(info.height) * den);
}

// The first frame as a player shows its colours: ffmpeg's decoding by the file's own tags, at
// its stored size.
cv::Mat played_first_frame(const fs::path& video, const fs::path& png) {
  testsupport::make_media({"-i", video.string(), "-frames:v", "1", "-pix_fmt", "rgb24", png.string()});
  return cv::imread(png.string());
}

}  // namespace

// Sources of the shapes users have, each exported and reviewed by the real worker: the output
// shows in a player as the source did there (its colours, its display shape, HDR brought into
// SDR), is tagged so every player shows it so, and has its face hidden.
TEST(SourcesAsPlayersShowThem, ColoursShapesAndHdrComeOutAsTheSourceShowedWithTheFaceHidden) {
  testsupport::TempDir dir;
  const std::string zscale_pq = "zscale=tin=709:pin=709:min=gbr:rin=full:t=smpte2084:p=2020:m=2020_ncl:r=limited:npl=100";
  const std::vector<std::string> hevc_hdr = {"-c:v", "libx265", "-x265-params", "log-level=error", "-colorspace",
                                             "bt2020nc", "-color_primaries", "bt2020", "-color_range", "tv"};
  const struct {
    const char* name;
    cv::Size stored;
    std::vector<std::string> coding;
    const char* colorspace;  // the output's matrix tag
    double shape;            // width to height as shown
    double tolerance;        // per channel, of each patch's mean colour
  } cases[] = {
      {"bt709_sd.mp4", {720, 576},
       {"-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-colorspace", "bt709", "-color_primaries",
        "bt709", "-color_trc", "bt709", "-color_range", "tv", "-c:v", "libx264"},
       "bt709", 5.0 / 4.0, 5.0},
      // Android: BT.601 in full range at an HD size, which players take for BT.709 untagged.
      {"android_full_range.mp4", {1280, 720},
       {"-vf", "scale=out_color_matrix=bt601:out_range=pc,format=yuv420p", "-colorspace", "smpte170m",
        "-color_primaries", "smpte170m", "-color_trc", "smpte170m", "-color_range", "pc", "-c:v", "libx264"},
       "smpte170m", 16.0 / 9.0, 5.0},
      {"untagged_hd.mp4", {1280, 720}, {"-vf", "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v", "libx264"},
       "bt709", 16.0 / 9.0, 5.0},
      {"pal_16x9.mp4", {720, 576}, {"-vf", "setsar=64/45,format=yuv420p", "-c:v", "libx264"}, "smpte170m", 16.0 / 9.0, 5.0},
      // A DVD's MPEG-2 declares only its display's shape.
      {"dvd_16x9.mpg", {720, 576}, {"-vf", "format=yuv420p", "-c:v", "mpeg2video", "-q:v", "2", "-aspect", "16:9"},
       "smpte170m", 16.0 / 9.0, 6.0},
      {"phone_pq.mp4", {640, 360},
       joined({{"-vf", zscale_pq + ",format=yuv420p10le", "-color_trc", "smpte2084"}, hevc_hdr}), "bt709", 16.0 / 9.0, 30.0},
      {"phone_hlg.mp4", {640, 360},
       joined({{"-vf", std::string(zscale_pq).replace(zscale_pq.find("t=smpte2084"), 11, "t=arib-std-b67") +
                           ",format=yuv420p10le",
                "-color_trc", "arib-std-b67"},
               hevc_hdr}),
       "bt709", 16.0 / 9.0, 30.0},
  };
  job_test_support::WorkerProcess worker(
      {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}});
  const Json settings = {{"blur", {{"blurType", "solid"}}}, {"export", {{"outputFolder", dir.mkdir("out").string()}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat picture = patch_picture(c.stored);
    const fs::path png = dir / (std::string(c.name) + ".png");
    ASSERT_TRUE(cv::imwrite(png.string(), picture));
    const fs::path clip = dir / c.name;
    testsupport::make_media(joined({{"-loop", "1", "-framerate", "10", "-t", "1", "-i", png.string()}, c.coding,
                                    {clip.string()}}));

    const Json exported =
        worker.run(std::string("export-") + c.name,
                   {{"operation", "redact_video"}, {"input_path", clip.string()}, {"settings", settings}})
            .back();
    ASSERT_EQ(exported["status"], "complete") << exported.dump();
    EXPECT_EQ(exported["frames_written"], 10);
    const fs::path output = exported["output_path"].get<std::string>();
    const auto info = testsupport::probe_media(output);
    EXPECT_EQ(cv::Size(info.width, info.height), c.stored) << "the pixels as stored, their shape declared";
    EXPECT_NEAR(shown_shape(info), c.shape, 0.01);
    EXPECT_EQ(info.color_space, c.colorspace);
    EXPECT_EQ(info.color_range, "tv");
    EXPECT_NE(info.color_primaries, "unknown");
    EXPECT_NE(info.color_transfer, "unknown");

    const cv::Mat shown = played_first_frame(output, dir / (std::string(c.name) + ".out.png"));
    ASSERT_EQ(shown.size(), c.stored);
    for (const auto& patch : kPatches) {
      EXPECT_LE(colour_distance(shown, picture, inner(patch.area, c.stored)), c.tolerance) << patch.name;
    }
    const cv::Rect face = inner(kFaceArea, c.stored);
    EXPECT_GT(mean_change(shown, picture, face), 100.0) << "the face is hidden";

    // The review frame shows the picture at its display shape and in its display colours.
    const Json review = worker
                            .run(std::string("review-") + c.name, {{"operation", "preview_video_frame"},
                                                                   {"input_path", clip.string()},
                                                                   {"frame_index", 3},
                                                                   {"settings", settings}})
                            .back();
    ASSERT_EQ(review["status"], "complete") << review.dump();
    const cv::Mat reviewed = job_test_support::decode_data_url(review["source_data_url"]);
    EXPECT_NEAR(static_cast<double>(reviewed.cols) / reviewed.rows, c.shape, 0.01);
    cv::Mat unstretched;
    cv::resize(reviewed, unstretched, c.stored, 0, 0, cv::INTER_AREA);
    for (const auto& patch : kPatches) {
      EXPECT_LE(colour_distance(unstretched, picture, inner(patch.area, c.stored)), c.tolerance + 3.0) << patch.name;
    }
    EXPECT_EQ(review["detections"].size(), 1u) << review["detections"].dump();
  }
}

// AV1 decoders give OpenCV no time for some of their frames, and Flash video declares no frame
// count: both keep every frame once, in step with their sound, and are not said to be short.
TEST_F(VideoJobs, AV1AndFlashVideoKeepEveryFrameOnceInStepAndAreWholeFiles) {
  const std::vector<std::string> picture_and_sound = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30:duration=3",
                                                      "-f", "lavfi", "-i", "sine=frequency=440:duration=3"};
  const struct {
    const char* name;
    std::vector<std::string> coding;
  } cases[] = {
      {"libaom.mp4", {"-c:v", "libaom-av1", "-cpu-used", "8", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
      {"svt.mkv", {"-c:v", "libsvtav1", "-preset", "12", "-pix_fmt", "yuv420p", "-c:a", "libopus"}},
      {"whole.flv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) {
    testsupport::make_media(joined({picture_and_sound, c.coding, {(dir / c.name).string()}}));
    requests.push_back(request(dir / c.name));
  }
  const auto done = results(run(requests));
  ASSERT_EQ(done.size(), std::size(cases));
  for (std::size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(done[i]["status"], "complete") << done[i].dump();
    const auto source = testsupport::probe_media(dir / cases[i].name);
    EXPECT_EQ(done[i]["frames_written"], source.frames);
    EXPECT_FALSE(done[i].contains("message")) << done[i].dump();
    const auto output = testsupport::probe_media(done[i]["output_path"].get<std::string>());
    EXPECT_EQ(output.frames, source.frames);
    EXPECT_NEAR(output.first_picture - output.starts.at("audio"), source.first_picture - source.starts.at("audio"),
                1.0 / 30.0);
  }
}

// Interlaced frames whose stream's header does not say so: a DV camcorder clip (its field order
// unknown) and a broadcast that turns interlaced after a progressive start.
TEST_F(VideoJobs, InterlacedFramesTheHeaderDoesNotAnnounceComeOutProgressive) {
  // A pattern moving sideways, so every woven frame combs.
  const std::vector<std::string> woven = {"-f", "lavfi", "-i", "testsrc=size=720x576:rate=50,scroll=h=0.004", "-vf",
                                          "tinterlace=mode=interleave_top,setfield=tff", "-r", "25"};
  testsupport::make_media(joined({woven, {"-frames:v", "50", "-c:v", "dvvideo", "-pix_fmt", "yuv420p",
                                          (dir / "camcorder.avi").string()}}));
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=720x576:rate=25,scroll=h=0.008", "-frames:v", "25",
                           "-c:v", "mpeg2video", "-q:v", "3", (dir / "start.ts").string()});
  testsupport::make_media(joined({woven, {"-frames:v", "25", "-c:v", "mpeg2video", "-q:v", "3", "-flags",
                                          "+ildct+ilme", "-top", "1", "-output_ts_offset", "1",
                                          (dir / "rest.ts").string()}}));
  dir.write("broadcast.ts", testsupport::read_file(dir / "start.ts") + testsupport::read_file(dir / "rest.ts"));
  engines.script->regions = {};
  const struct {
    const char* name;
    int woven_frames;  // as idet reads the source
  } cases[] = {{"camcorder.avi", 50}, {"broadcast.ts", 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source_fields = field_reading(dir / c.name);
    ASSERT_GE(source_fields["TFF"] + source_fields["BFF"], c.woven_frames);
    const auto done = results(run({request(dir / c.name)}));
    ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
    const fs::path output = done[0]["output_path"].get<std::string>();
    // idet errs on a frame or two.
    auto fields = field_reading(output);
    EXPECT_LE(fields["TFF"] + fields["BFF"], 2) << testing::PrintToString(fields);
    const auto order = vsys::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=field_order", "-of", "default=nw=1:nk=1", output.string()},
                                         60s);
    EXPECT_EQ(order.out, "progressive\n");
  }
}

namespace {

// The export's encoder among this process's children (the ffmpeg that reads its frames from its
// standard input); 0 when there is none.
long long encoder_pid() {
  for (const auto& child : testsupport::children_of()) {
    const auto& argv = child.argv;
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == "-i" && argv[i + 1] == "-") return child.pid;
    }
  }
  return 0;
}

}  // namespace

TEST_F(VideoJobs, ASilentEncoderFailsTheJobOncePastItsLimitAndLeavesNothing) {
  testsupport::make_media(joined({kLargeFrames, {(dir / "clip.mp4").string()}}));
  const struct {
    const char* name;
    const char* stand_in;  // the encoder, when not ffmpeg itself
  } cases[] = {{"stopped while it takes frames", nullptr}, {"stuck after its last frame", "read-all-then-sleep"}};
  const auto default_limit = veilcore::set_encoder_silence_limit(1s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StandInEncoder> stand_in;
    if (c.stand_in) stand_in.emplace(c.stand_in);
    dir.write("out/clip_blurred.mp4", "earlier");
    Json again = request(dir / "clip.mp4");
    again["force_reprocess"] = true;
    int frames = 0;
    long long encoder = 0;
    engines.script->while_processing = [&] {
      if (++frames != 3 || (encoder = encoder_pid()) <= 0 || c.stand_in) return;
      ::kill(static_cast<pid_t>(encoder), SIGSTOP);
    };
    const auto done = results(run({again}));
    engines.script->while_processing = nullptr;

    ASSERT_GT(encoder, 0) << "the encoder was not found";
    EXPECT_EQ(done.at(0)["status"], "failed") << done[0].dump();
    EXPECT_EQ(done[0]["message"], "video encoder failed");
    EXPECT_FALSE(is_child(encoder)) << "the silent encoder outlived its job";
    if (stand_in) {
      const auto pids = noted_pids(stand_in->notes.path());
      EXPECT_TRUE(eventually([&] { return !any_running(pids); }, 5s)) << testing::PrintToString(pids);
    }
    EXPECT_EQ(outputs(), std::vector<std::string>{"clip_blurred.mp4"});
    EXPECT_EQ(testsupport::read_file(dir / "out/clip_blurred.mp4"), "earlier");
  }
  veilcore::set_encoder_silence_limit(default_limit);
}

namespace {

// Zeroes `share` of `file`'s bytes from `from` (a share of its size), as a failing disk or a
// broken copy leaves them.
void zero_bytes(const fs::path& file, double from, double share) {
  std::string bytes = testsupport::read_file(file);
  const auto start = static_cast<std::size_t>(bytes.size() * from);
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(start), static_cast<std::size_t>(bytes.size() * share), '\0');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The frames ffmpeg itself decodes of a video.
long long decodable_frames(const fs::path& video) {
  const auto run = vsys::run_capture({"ffprobe", "-v", "quiet", "-select_streams", "v:0", "-count_frames",
                                      "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", video.string()},
                                     60s);
  return std::atoll(run.out.c_str());
}

}  // namespace

TEST_F(VideoJobs, FramesADamagedSourceCannotGiveAreSaidAndAMostlyDamagedOneIsNotSaved) {
  const std::vector<std::string> clip = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v", "120",
                                         "-c:v", "libx264", "-g", "30", "-pix_fmt", "yuv420p"};
  const struct {
    const char* name;
    double from, share;  // of its bytes, zeroed
    bool saved;
  } cases[] = {{"middle.mp4", 0.45, 0.12, true}, {"middle.mkv", 0.45, 0.12, true}, {"mostly.mp4", 0.1, 0.6, false}};
  engines.script->regions = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir / c.name;
    testsupport::make_media(joined({clip, {source.string()}}));
    zero_bytes(source, c.from, c.share);
    const long long unreadable = 120 - decodable_frames(source);
    ASSERT_GT(unreadable, 0) << "the damage spared every frame";
    const std::string earlier = dir / "out" / (source.stem().string() + "_blurred.mp4");
    dir.write("out/" + source.stem().string() + "_blurred.mp4", "earlier");
    Json again = request(source);
    again["force_reprocess"] = true;
    const auto done = results(run({again}));
    if (c.saved) {
      ASSERT_EQ(done.at(0)["status"], "complete") << done[0].dump();
      EXPECT_EQ(done[0]["message"], std::to_string(unreadable) + " frames of " + c.name +
                                        " could not be read; the picture before them was kept in their place.");
      EXPECT_EQ(done[0]["frames_unreadable"], unreadable);
      // The pictures before the lost ones fill their slots.
      EXPECT_EQ(done[0]["frames_written"], 120);
      EXPECT_EQ(testsupport::probe_media(earlier).frames, 120);
    } else {
      EXPECT_EQ(done.at(0)["status"], "failed") << done[0].dump();
      EXPECT_EQ(done[0]["message"], std::to_string(unreadable) + " of 120 frames of " + c.name +
                                        " could not be read, so nothing was saved.");
      EXPECT_EQ(testsupport::read_file(earlier), "earlier");
    }
  }
  EXPECT_EQ(outputs(), (std::vector<std::string>{"middle_blurred.mp4", "mostly_blurred.mp4"}));
}

// A whole file with B-frames is whole in every container, however its container measures its
// length (FLV's counts the reorder delay in); the same file cut a third of the way is shorter.
TEST_F(VideoJobs, AWholeFileWithBFramesIsNeverCalledShortAndACutOneIs) {
  const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=3"};
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-bf", "3", "-pix_fmt", "yuv420p"};
  const struct {
    const char* name;
    std::vector<std::string> coding;
  } files[] = {
      {"bframes.flv", h264},
      {"bframes.mp4", joined({h264, {"-movflags", "+faststart"}})},
      {"bframes.mkv", h264},
      {"bframes.avi", {"-c:v", "mpeg4", "-bf", "2", "-q:v", "4"}},
      {"bframes.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-auto-alt-ref", "1",
                        "-lag-in-frames", "16"}},
  };
  std::vector<Json> requests;
  for (const auto& file : files) {
    testsupport::make_media(joined({picture, file.coding, {(dir / file.name).string()}}));
    const std::string bytes = testsupport::read_file(dir / file.name);
    dir.write(std::string("cut_") + file.name, bytes.substr(0, bytes.size() / 3));
    requests.push_back(request(dir / file.name));
    requests.push_back(request(dir / (std::string("cut_") + file.name)));
  }
  const auto done = results(run(requests));
  ASSERT_EQ(done.size(), requests.size());
  for (std::size_t i = 0; i < done.size(); ++i) {
    const bool cut = i % 2 == 1;
    SCOPED_TRACE(requests[i]["input_path"].get<std::string>());
    ASSERT_EQ(done[i]["status"], "complete") << done[i].dump();
    if (!cut) {
      EXPECT_EQ(done[i]["frames_written"], testsupport::probe_media(requests[i]["input_path"].get<std::string>()).frames);
      EXPECT_FALSE(done[i].contains("message")) << done[i].dump();
      continue;
    }
    ASSERT_TRUE(done[i].contains("message")) << done[i].dump();
    EXPECT_NE(done[i]["message"].get<std::string>().find("the saved video is shorter."), std::string::npos);
  }
}

// The clocks recorders write, exported: every frame at the source's rate, the output as long as
// ffmpeg plays the source, its sound with its picture, and the result's count and timeline over
// the whole of it.
TEST_F(VideoJobs, EveryClockARecorderWritesIsExportedAtItsRateForTheLengthFfmpegPlays) {
  const auto piece = [&](const std::string& name, const std::string& filter, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=30:duration=2", "-f", "lavfi",
                                     "-i", "sine=frequency=440:duration=2", "-vf", filter, "-c:v", "libx264", "-pix_fmt",
                                     "yuv420p", "-g", "15", "-c:a", "aac"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((dir / name).string());
    testsupport::make_media(args);
    return dir / name;
  };
  const auto joined_files = [&](const std::string& name, const fs::path& a, const fs::path& b) {
    dir.write(name, testsupport::read_file(a) + testsupport::read_file(b));
    return dir / name;
  };
  const fs::path first = piece("first.ts", "null");
  // A recorder's jitter: two stamps a millisecond after the frame before, in a 720p MP4.
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-frames:v", "150", "-vf",
                           "settb=1/1000,setpts='if(eq(N,11)+eq(N,40),PREV_OUTPTS+1,round(N*1000/30))'", "-fps_mode",
                           "passthrough", "-enc_time_base:v", "1/1000", "-c:v", "libx264", "-preset", "ultrafast",
                           "-pix_fmt", "yuv420p", (dir / "jitter.mp4").string()});
  const struct {
    const char* name;
    fs::path file;
    double fps;
    long long frames;
  } cases[] = {
      {"recordings joined", joined_files("joined.ts", first, piece("again.ts", "negate")), 30.0, 120},
      {"a clock that jumps five minutes",
       joined_files("jump.ts", first, piece("later.ts", "negate", {"-output_ts_offset", "300"})), 30.0, 120},
      {"a clock that steps back a second",
       joined_files("back.ts", first, piece("back.ts", "negate", {"-output_ts_offset", "1"})), 30.0, 120},
      {"two jitters of a millisecond", dir / "jitter.mp4", 30.0, 150},
      {"packed B-frames", testsupport::sample_video("Megamind.avi", dir.path()), 2997.0 / 125.0, 270},
      {"repeated frames left out", testsupport::sample_video("tree.avi", dir.path()), 15.0, 444},
  };
  std::vector<Json> requests;
  for (const auto& c : cases) requests.push_back(request(c.file));
  const auto done = results(run(requests));
  ASSERT_EQ(done.size(), std::size(cases));
  for (std::size_t i = 0; i < done.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(done[i]["status"], "complete") << done[i].dump();
    EXPECT_FALSE(done[i].contains("message")) << done[i].dump();
    EXPECT_NEAR(done[i]["source_fps"].get<double>(), c.fps, 0.01);
    EXPECT_EQ(done[i]["frames_written"], c.frames);
    EXPECT_GE(done[i]["total_frames"].get<long long>(), c.frames);
    const double length = static_cast<double>(c.frames) / c.fps;
    EXPECT_NEAR(done[i]["timeline_analysis"]["duration_ms"].get<double>(), length * 1000.0, 1000.0 / c.fps);
    const auto output = testsupport::probe_media(done[i]["output_path"].get<std::string>());
    EXPECT_EQ(output.frames, c.frames);
    EXPECT_NEAR(output.ends.at("video") - output.starts.at("video"), length, 1.0 / c.fps);
    // The recordings' sound plays with their picture, to its end.
    if (c.file.extension() == ".ts") {
      ASSERT_TRUE(output.ends.count("audio"));
      EXPECT_NEAR(output.ends.at("audio"), output.ends.at("video"), 0.1);
    }
  }
}
