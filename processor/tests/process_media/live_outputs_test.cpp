// The live job's outputs following its control file: recordings with real ffmpeg (and a broken
// one), the virtual camera on the fixture producer library, and, end to end, the worker feeding
// the camera test host while its reader watches.
#include "process_media/live_outputs.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "camera_processes.h"
#include "fakes/fixture_producer_client.h"
#include "live_test_support.h"
#include "loopback_rtsp.h"
#include "media_files.h"
#include "live_recording.h"
#include "process_media/events.h"
#include "system/atomic_file.h"
#include "system/env.h"
#include "system/process.h"
#include "veilcore/app/utils/digest.h"

using namespace live_test_support;
using testsupport::FixtureProducer;
using vsys::env::ScopedVar;

namespace {

// The loop with its virtual camera on the fixture library.
class LiveOutputs : public LiveLoop {
 protected:
  LiveOutputs() {
    VirtualCameraBackends backends;
    backends.producer_candidates = [] { return std::vector<fs::path>{testsupport::fixture_producer_library()}; };
    previous_backends_ = set_virtual_camera_backends(std::move(backends));
  }
  ~LiveOutputs() override { set_virtual_camera_backends(previous_backends_); }

  // "<status>" of each live_recording and live_virtual_camera event, in order.
  std::vector<std::string> output_events() const {
    std::vector<std::string> out;
    for (const Json& line : protocol.objects()) {
      const std::string event = line.value("event", "");
      if (event == "live_recording") out.push_back("recording " + line["status"].get<std::string>());
      if (event == "live_virtual_camera") out.push_back("camera " + line["status"].get<std::string>());
    }
    return out;
  }
  std::vector<Json> recording_events(const std::string& status) const {
    std::vector<Json> out;
    for (const Json& event : events("live_recording")) {
      if (event["status"] == status) out.push_back(event);
    }
    return out;
  }

  // Control documents written before the given reads.
  void controls(std::vector<std::pair<int, Json>> at) {
    source.before_read = [this, at = std::move(at)](int read) {
      for (const auto& [n, control] : at) {
        if (n == read) write_control(control);
      }
    };
  }

  fs::path folder() const { return dir / "recordings"; }
  Json recording(bool on) const { return Json{{"recording", on}, {"output_dir", folder().string()}}; }

  FixtureProducer fixture;

 private:
  VirtualCameraBackends previous_backends_;
};

}  // namespace

TEST_F(LiveOutputs, RecordingsFollowTheControlAndTheEndOfTheStream) {
  source.reads = frames(10);
  controls({{3, recording(true)}, {6, recording(false)}, {8, recording(true)}});
  const Outcome outcome = run(request({{"max_frames", 10}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(output_events(), (std::vector<std::string>{"recording recording", "recording saved",
                                                       "recording recording", "recording saved"}));
  const auto started = recording_events("recording");
  const auto saved = recording_events("saved");
  // Frames 3, 4, 5 and then 8, 9, 10: a recording's first frame is the one its control came with.
  EXPECT_EQ(saved[0]["message"], "Live recording saved.");
  EXPECT_EQ(saved[1]["message"], "Live recording saved because the live session stopped.");
  const Json& recordings = outcome.result["recordings"];
  ASSERT_EQ(recordings.size(), 2U);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(started[i]["recording_fps"], 16.0) << "a frame every 1/16 s before it";
    EXPECT_EQ(started[i]["partial_output_path"], saved[i]["partial_output_path"]);
    EXPECT_EQ(started[i]["output_path"], recordings[i]["output_path"]);
    EXPECT_EQ(recordings[i]["frames_written"], 3);
    EXPECT_EQ(recordings[i], Json({{"output_path", saved[i]["output_path"]},
                                   {"frames_written", saved[i]["frames_written"]},
                                   {"recording_fps", saved[i]["recording_fps"]},
                                   {"recording_time_sec", saved[i]["recording_time_sec"]}}));
    const auto info = testsupport::probe_media(recordings[i]["output_path"].get<std::string>());
    EXPECT_EQ(info.frames, 3);
    EXPECT_EQ(info.streams, std::vector<std::string>{"video:h264"});
  }
  EXPECT_EQ(testsupport::files_in(folder()).size(), 2U) << "no partial file stays";
}

// What the loop did over its last seconds sets a recording's rate, not its average since the
// session started: a warm-up or an earlier slow spell would make it a slideshow.
TEST_F(LiveOutputs, TheRecordingRateIsTheLoopsOwnOverItsLastSeconds) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> steps;  // from read n on, seconds per frame
    int reads;                                  // the recording starts with the last
    double fps;
  };
  const std::vector<Case> cases = {
      {"16 a second", {{1, 1.0 / 16}}, 4, 16.0},
      {"above 60 gives 60", {{1, 1.0 / 128}}, 4, 60.0},
      {"below 1 gives 1", {{1, 2.0}}, 4, 1.0},
      {"a first frame that took 5 s counts for nothing", {{1, 5.0}, {2, 1.0 / 25}}, 10, 25.0},
      {"only the last 3 s count", {{1, 1.0}, {11, 1.0 / 20}}, 80, 20.0},
      {"from the first frame, the source's rate", {{1, 1.0 / 4}}, 1, 16.0},
      // A stall in the window (a source hiccup, a model loaded by a settings change) and a warm-up
      // of slow frames say nothing of the loop's pace.
      {"a 1 s stall", {{1, 1.0 / 30}, {60, 1.0}, {61, 1.0 / 30}}, 100, 30.0},
      {"a 2 s stall", {{1, 1.0 / 30}, {60, 2.0}, {61, 1.0 / 30}}, 100, 30.0},
      {"a 5 s stall", {{1, 1.0 / 30}, {60, 5.0}, {61, 1.0 / 30}}, 100, 30.0},
      {"a stall among the window's few frames", {{1, 1.0 / 30}, {60, 5.0}, {61, 1.0 / 30}}, 62, 30.0},
      {"a warm-up of slow frames", {{1, 0.25}, {9, 1.0 / 30}}, 40, 30.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source = SourceScript{};
    source.reads = frames(c.reads);
    fs::remove(dir / "job.recording.json");
    const std::size_t before = recording_events("recording").size();
    source.before_read = [&](int read) {
      for (const auto& [from, step] : c.steps) {
        if (read == from) clock.step = step;
      }
      if (read == c.reads) write_control(recording(true));
    };
    ASSERT_TRUE(run(request({{"max_frames", c.reads}})).error.empty());
    const auto started = recording_events("recording");
    ASSERT_EQ(started.size(), before + 1);
    EXPECT_NEAR(started.back()["recording_fps"].get<double>(), c.fps, c.fps * 1e-6);
  }
}

// The wall clock stepped 2 minutes ahead or back mid-recording, as a time correction or a
// resume does: the recording, the previews and the job's time go by the monotonic clock alone.
TEST_F(LiveOutputs, AStepOfTheWallClockChangesNoRecordingAndNoPace) {
  struct Seen {
    Json saved, result;
    std::size_t previews;
  };
  const auto run_with_wall_step = [&](double step) {
    source = SourceScript{};
    source.reads = frames(24);
    double offset = 0.0;
    source.before_read = [&](int read) {
      if (read == 1) write_control(recording(true));
      if (read == 12) offset = step;
    };
    const LiveClocks previous = set_live_clocks(
        LiveClocks{[&] { return 1.7e9 + clock.now + offset; }, [this] { return clock.now; }, {}});
    const std::size_t previews_before = events("live_frame").size();
    const Outcome outcome = run(request({{"max_frames", 24}}));
    set_live_clocks(previous);
    EXPECT_TRUE(outcome.error.empty()) << outcome.error;
    return Seen{recording_events("saved").back(), outcome.result, events("live_frame").size() - previews_before};
  };
  const Seen steady = run_with_wall_step(0.0);
  EXPECT_EQ(steady.saved["frames_written"], 24);
  EXPECT_EQ(steady.previews, 6U);  // 4 a second for 1.5 s
  for (const double step : {120.0, -120.0}) {
    SCOPED_TRACE(step);
    const Seen stepped = run_with_wall_step(step);
    EXPECT_EQ(stepped.saved["frames_written"], steady.saved["frames_written"]);
    EXPECT_EQ(stepped.saved["recording_time_sec"], steady.saved["recording_time_sec"]);
    EXPECT_EQ(testsupport::probe_media(stepped.saved["output_path"].get<std::string>()).frames, 24);
    EXPECT_EQ(stepped.previews, steady.previews);
    EXPECT_EQ(stepped.result["processing_time_sec"], steady.result["processing_time_sec"]);
  }
}

// The loop slows from 16 frames a second to 4, then races at 64: a recording declared at 16
// holds one frame for each sixteenth of a second it ran, the last frame repeated while none came
// and surplus ones dropped.
TEST_F(LiveOutputs, ARecordingKeepsTheClockOfItsDeclaredRateWhateverTheLoopsRate) {
  source.reads = frames(20);
  source.before_read = [&](int read) {
    if (read == 1) write_control(recording(true));
    if (read == 6) clock.step = 0.25;
    if (read == 11) clock.step = 1.0 / 64;
  };
  const Outcome outcome = run(request({{"max_frames", 20}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  const Json saved = recording_events("saved").front();
  EXPECT_EQ(saved["recording_fps"], 16.0);
  // Frames 1 to 5 fill 5 intervals, 6 to 10 come a quarter second apart (4 intervals each), and
  // 11 to 20 all land in the two and a half intervals after: 5 + 20 + 2 intervals begun.
  EXPECT_EQ(saved["frames_written"], 27);
  EXPECT_EQ(testsupport::probe_media(saved["output_path"].get<std::string>()).frames, 27);
}

TEST_F(LiveOutputs, AFailedRecordingRequestIsNotRetriedUntilItChanges) {
  source.reads = frames(9);
  const fs::path not_a_folder = dir.write("taken", "a file");
  controls({{2, {{"recording", true}}},
            {4, recording(true)},
            {5, recording(false)},
            {6, {{"recording", true}, {"output_dir", not_a_folder.string()}}},
            {8, {{"recording", false}, {"output_dir", not_a_folder.string()}}},
            {9, {{"recording", true}, {"output_dir", not_a_folder.string()}}}});
  const Outcome outcome = run(request({{"max_frames", 9}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(output_events(), (std::vector<std::string>{"recording failed", "recording recording", "recording saved",
                                                       "recording failed", "recording failed"}));
  const auto failed = recording_events("failed");
  EXPECT_EQ(failed[0]["message"], "Choose a recording folder before recording.");
  EXPECT_EQ(failed[1]["message"].get<std::string>().rfind("Live recording could not start: ", 0), 0U);
  EXPECT_EQ(failed[2]["message"], failed[1]["message"]) << "switched off and on again, so tried again";
  EXPECT_EQ(outcome.result["recordings"].size(), 1U);
}

TEST_F(LiveOutputs, AFrameOfAnotherSizeEndsTheRecordingWithWhatItHas) {
  source.reads = frames(4);
  for (const cv::Mat& frame : frames(3, kLarge)) source.reads.push_back(frame);
  write_control(recording(true));
  const Outcome outcome = run(request({{"max_frames", 7}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(output_events(), (std::vector<std::string>{"recording recording", "recording saved"}));
  const Json saved = recording_events("saved").front();
  EXPECT_EQ(saved["message"], "Live recording stopped: Live frame dimensions changed during recording.");
  EXPECT_EQ(saved["frames_written"], 4);
  ASSERT_EQ(outcome.result["recordings"].size(), 1U);
  EXPECT_EQ(testsupport::probe_media(saved["output_path"].get<std::string>()).frames, 4);
  EXPECT_EQ(outcome.result["frames_processed"], 7) << "the stream goes on";
}

TEST_F(LiveOutputs, ABrokenEncoderDropsItsRecording) {
  ScopedVar ffmpeg("VELLUMO_FFMPEG_PATH", testsupport::fake_program("ffmpeg").string());
  ScopedVar mode("FAKE_FFMPEG_MODE", "exit");
  source.reads = frames(5);
  write_control(recording(true));
  const Outcome outcome = run(request({{"max_frames", 5}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(output_events(), (std::vector<std::string>{"recording recording", "recording failed"}))
      << "and no new start while the request stands";
  // The encoder is gone by the first write or during it.
  const Json failed = recording_events("failed").front();
  EXPECT_EQ(failed["message"].get<std::string>().rfind("Live recording stopped: ", 0), 0U) << failed.dump();
  EXPECT_TRUE(failed.contains("partial_output_path"));
  EXPECT_TRUE(outcome.result["recordings"].empty());
  EXPECT_TRUE(testsupport::files_in(folder()).empty());
}

TEST_F(LiveOutputs, ACancelledStreamStillSavesItsRecording) {
  source.reads = frames(6);
  write_control(recording(true));
  source.before_read = [&](int read) {
    if (read == 4) dir.write("job.cancel", "cancel");
  };
  EXPECT_TRUE(run(request()).cancelled);
  const auto saved = recording_events("saved");
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0]["message"], "Live recording saved because the live session stopped.");
  // Written during read 4, the cancel file is seen at the start of the fifth pass.
  EXPECT_EQ(testsupport::probe_media(saved[0]["output_path"].get<std::string>()).frames, 4);
}

TEST_F(LiveOutputs, TheEndOfTheStreamReportsTheStoppedCameraThenTheSavedRecording) {
  source.reads = frames(3);
  write_control({{"recording", true}, {"output_dir", folder().string()}, {"virtual_camera", true}});
  const Outcome outcome = run(request({{"max_frames", 3}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(output_events(), (std::vector<std::string>{"camera starting", "camera broadcasting", "recording recording",
                                                       "camera stopped", "recording saved"}));
}

// The app gone mid-recording: no line can be written any more, yet the recording is saved.
TEST_F(LiveOutputs, ReportsThatCannotBeWrittenNeverCostTheRecording) {
  source.reads = frames(10);
  write_control({{"recording", true}, {"output_dir", folder().string()}, {"virtual_camera", true}});
  const int unwritable = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unwritable, 0);
  int capture = -1;
  source.before_read = [&](int read) {
    if (read == 3) capture = set_protocol_stream_fd(unwritable);
  };
  const Outcome outcome = run(request({{"max_frames", 10}}));
  set_protocol_stream_fd(capture);
  ::close(unwritable);
  EXPECT_EQ(outcome.error.rfind("Could not write to the protocol stream: ", 0), 0U) << outcome.error;
  const auto names = testsupport::files_in(folder());
  ASSERT_EQ(names.size(), 1U);
  EXPECT_TRUE(names[0].starts_with("Vellumo-recording-") && names[0].find(".partial") == std::string::npos) << names[0];
  EXPECT_GT(testsupport::probe_media(folder() / names[0]).frames, 2);
  EXPECT_EQ(fixture.calls().closes, 1) << "the camera was stopped";
  EXPECT_EQ(source.released, 1);
}

// Moving the index to the front can outlast the first wait on a slow folder.
TEST_F(LiveOutputs, AnEncoderThatStillWritesAfterTheFirstWaitIsWaitedFor) {
  ScopedVar ffmpeg("VELLUMO_FFMPEG_PATH", testsupport::fake_program("ffmpeg").string());
  ScopedVar mode("FAKE_FFMPEG_MODE", "keep-writing");
  ScopedVar seconds("FAKE_FFMPEG_SECONDS", "15");
  source.reads = frames(3);
  write_control(recording(true));
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = run(request({{"max_frames", 3}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(ENCODER_FINALIZE_TIMEOUT_SEC));
  EXPECT_EQ(output_events(), (std::vector<std::string>{"recording recording", "recording saved"}));
  const Json saved = recording_events("saved").front();
  EXPECT_EQ(saved["message"], "Live recording saved because the live session stopped.");
  EXPECT_EQ(testsupport::files_in(folder()),
            std::vector<std::string>{fs::path(saved["output_path"].get<std::string>()).filename().string()});
  EXPECT_GT(fs::file_size(saved["output_path"].get<std::string>()), 3U * kSmall.area() * 3) << "all it wrote";
}

TEST_F(LiveOutputs, TheVirtualCameraStartsBroadcastsAndStops) {
  source.reads = frames(8);
  controls({{2, {{"virtual_camera", true}}}, {5, {{"virtual_camera", false}}}, {7, {{"virtual_camera", true}}}});
  const Outcome outcome = run(request({{"max_frames", 8}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(output_events(),
            (std::vector<std::string>{"camera starting", "camera broadcasting", "camera stopped", "camera starting",
                                      "camera broadcasting", "camera stopped"}));
  const auto camera = events("live_virtual_camera");
  EXPECT_EQ(protocol_json(camera[1]),
            R"({"type": "event", "event": "live_virtual_camera", "operation": "redact_stream", "status": "broadcasting", )"
            R"("width": 320, "height": 240, "message": "Vellumo Camera is broadcasting processed live video."})");
  EXPECT_EQ(camera[2]["message"], "Vellumo Camera stopped.");
  EXPECT_EQ(camera[5]["message"], "Vellumo Camera stopped because the live session ended.");
  const auto calls = fixture.calls();
  EXPECT_EQ(calls.probes, 2);
  EXPECT_EQ(calls.opens, 2);
  EXPECT_EQ(calls.open_fps, 16.0) << "the source's rate";
  EXPECT_EQ(calls.sends, 5);  // frames 2, 3, 4, 7, 8
  EXPECT_EQ(calls.send_length, 1280U * 720U * 3U);
  EXPECT_EQ(calls.closes, 2);
}

TEST_F(LiveOutputs, AFailingCameraIsReportedOnceWhileTheStreamRunsOn) {
  fixture.script(FixtureProducer::with(VLCM_NOT_INSTALLED));
  source.reads = frames(6);
  controls({{2, {{"virtual_camera", true}, {"virtual_camera_revision", "r1"}}},
            {5, {{"virtual_camera", true}, {"virtual_camera_revision", "r2"}}}});
  const Outcome outcome = run(request({{"max_frames", 6}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(outcome.result["frames_processed"], 6);
  EXPECT_EQ(output_events(), (std::vector<std::string>{"camera failed", "camera failed"}))
      << "once per request: the raised revision asks again";
  EXPECT_EQ(events("live_virtual_camera")[0]["message"], "Vellumo Camera is not installed.");
  EXPECT_EQ(fixture.calls().probes, 2);
}

TEST_F(LiveOutputs, DroppedFramesKeepBroadcastingAndADeliveryErrorStopsTheCamera) {
  fixture.script(FixtureProducer::with(0, "", VLCM_DROPPED));
  source.reads = frames(8);
  source.before_read = [&](int read) {
    if (read == 1) write_control({{"virtual_camera", true}, {"virtual_camera_revision", "r1"}});
    if (read == 4) fixture.script(FixtureProducer::with(0, "", VLCM_DISCONNECTED, "The camera went away."));
    if (read == 7) {
      fixture.script({});
      write_control({{"virtual_camera", true}, {"virtual_camera_revision", "r2"}});
    }
  };
  const Outcome outcome = run(request({{"max_frames", 8}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(output_events(), (std::vector<std::string>{"camera starting", "camera broadcasting", "camera failed",
                                                       "camera starting", "camera broadcasting", "camera stopped"}));
  EXPECT_EQ(events("live_virtual_camera")[2]["message"], "The camera went away.");
  EXPECT_EQ(fixture.calls().sends, 2) << "frames 7 and 8 after the new start";
}

TEST_F(LiveOutputs, ACameraSwitchedOffBeforeItsFirstFrameStillStops) {
  source.reads = frames(4);
  write_control({{"virtual_camera", true}});
  // Switched off while the first frame is processed: it never reaches the camera.
  engines.script->while_processing = [&] {
    if (source.reads_done == 1) write_control({{"virtual_camera", false}});
  };
  const Outcome outcome = run(request({{"max_frames", 4}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(output_events(), (std::vector<std::string>{"camera starting", "camera stopped"}));
  EXPECT_EQ(fixture.calls().sends, 0);
}

// What the recording and the virtual camera get, frame by frame, with background blur on, from
// the processor's own engine and portrait model, against the reference kept beside this test: it
// was made once, while the matte, the composite and detection ran one after another, so a change
// of how a live frame looks, or of the order the outputs see frames in, shows as a differing line.
TEST_F(LiveOutputs, BackgroundBlurredFramesReachTheOutputsAsInTheReference) {
  const cv::Size size(960, 540);  // above the composite's work size, so its scaling runs too
  const cv::Mat texture = testsupport::textured_frame(size) * 0.35;
  for (int n = 0; n < 9; ++n) {
    cv::Mat frame = texture.clone();
    // A bright figure, a person to the synthetic portrait model, with a fixture face on it, and
    // a second face on the background; they move at their own speeds.
    frame(cv::Rect(300 + 9 * n, 100, 260, 440)).setTo(cv::Scalar(205, 195, 215));
    testsupport::draw_fixture_face(frame, testsupport::FixtureFace::bare, {430 + 9 * n, 210});
    testsupport::draw_fixture_face(frame, testsupport::FixtureFace::bare, {150 + 7 * n, 330 - 4 * n});
    source.reads.push_back(frame);
  }
  source.reported = size;
  const auto previous_engines = set_frame_engine_factory({});  // the processor's own
  ProcessorWorkerState worker([] {
    return std::make_shared<PortraitSegmentationService>(testsupport::source_dir() /
                                                         "processor/veilcore/assets/models/onnx" / MODEL_FILENAME);
  });
  const testsupport::TempDir notes;
  ScopedVar ffmpeg("VELLUMO_FFMPEG_PATH", testsupport::fake_program("ffmpeg").string());
  ScopedVar mode("FAKE_FFMPEG_MODE", "capture");
  ScopedVar kept("FAKE_FFMPEG_DIR", notes.path().string());
  write_control({{"recording", true}, {"output_dir", folder().string()}, {"virtual_camera", true}});
  const Json settings = {{"live", {{"backgroundBlur", {{"enabled", true}, {"strength", 50}}}}}};
  const Json regions = Json::parse(R"([{"x": 0.7, "y": 0.1, "width": 0.2, "height": 0.3}])");
  const Outcome outcome =
      run(request({{"max_frames", 9}, {"settings", settings}, {"manual_regions", regions}}), &worker);
  set_frame_engine_factory(previous_engines);
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_GT(outcome.result["regions_processed"].get<int>(), 0);

  const std::string recorded = testsupport::read_file(notes / "frames");
  const std::size_t frame_bytes = static_cast<std::size_t>(size.area()) * 3;
  ASSERT_EQ(recorded.size(), frame_bytes * source.reads.size());
  const auto camera = fixture.calls();
  ASSERT_EQ(camera.sends, static_cast<int>(source.reads.size()));
  std::string actual;
  for (std::size_t n = 0; n < source.reads.size(); ++n) {
    char camera_digest[17];
    std::snprintf(camera_digest, sizeof camera_digest, "%016llx",
                  static_cast<unsigned long long>(camera.send_digests[n]));
    actual += std::to_string(n + 1) + " recording " +
              sha1_hex(std::string_view(recorded).substr(n * frame_bytes, frame_bytes)) + " camera " + camera_digest +
              "\n";
  }
  EXPECT_EQ(actual, testsupport::read_file(testsupport::source_dir() /
                                           "processor/tests/process_media/live_background_blur_frames.txt"));
}

// The worker on a loopback RTSP stream of a still picture with one face-like block and the
// camera test host publishing the camera, all under one runtime folder; the job is steered
// through its control file.
class LiveOutputsWorker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.wait_for("ready")); }

  static fs::path face_picture(const testsupport::TempDir& dir) {
    cv::Mat picture(540, 960, CV_8UC3, cv::Scalar::all(40));
    testsupport::draw_fixture_face(picture, testsupport::FixtureFace::bare, {480, 270});
    const fs::path png = dir / "face.png";
    EXPECT_TRUE(cv::imwrite(png.string(), picture));
    return png;
  }
  void steer(const Json& document) const {
    dir.write("control.tmp", document.dump());
    fs::rename(dir / "control.tmp", control);
  }
  Json request() const {
    return {{"operation", "redact_stream"},
            {"source_type", "rtsp"},
            {"url", rtsp.url()},
            {"timeout_ms", 10000},
            {"cancel_file", (dir / "job.cancel").string()},
            {"recording_control_file", control.string()}};
  }

  testsupport::TempDir dir;
  const fs::path runtime = dir.mkdir("runtime");
  const fs::path control = dir / "job.recording.json";
  const fs::path recordings = dir / "recordings";
  testsupport::LoopbackRtspServer rtsp{testsupport::LoopbackRtspServer::still_image_source(face_picture(dir).string(), 10)};
  camera_tools::ChainProcess host{{camera_tools::test_host_program().string()}, runtime};
  job_test_support::WorkerProcess worker{{{"XDG_RUNTIME_DIR", runtime.string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}}};
};

// Recording and the virtual camera switched on and off while the test host's reader watches
// the source stream.
TEST_F(LiveOutputsWorker, RecordsAndFeedsTheCameraTestHost) {
  camera_tools::ChainProcess reader(
      {camera_tools::reader_program().string(), "--seconds", "60", "--probe", "560,360", "--probe", "590,360"}, runtime);
  ASSERT_TRUE(reader.wait_for("ready"));
  // Each step waits for the event the previous control brought, then writes the next control.
  int previews = 0;
  int step = 0;
  const auto on_line = [&](const Json& line) {
    const std::string event = line.value("event", "");
    const std::string status = line.value("status", "");
    if (event == "live_frame") ++previews;
    if (step == 0 && previews >= 2) {
      steer({{"recording", true}, {"output_dir", recordings.string()}, {"virtual_camera", true}});
      step = 1;
    } else if (step == 1 && event == "live_virtual_camera" && status == "broadcasting") {
      previews = 0;
      step = 2;
    } else if (step == 2 && previews >= 4) {
      steer({{"recording", false}, {"output_dir", recordings.string()}, {"virtual_camera", false}});
      step = 3;
    } else if (step == 3 && event == "live_recording" && status == "saved") {
      dir.write("job.cancel", "cancel");
      step = 4;
    }
  };
  const std::vector<Json> lines = worker.run("live-outputs", request(), std::chrono::seconds(90), on_line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["status"], "cancelled") << lines.back().dump();

  std::vector<std::string> camera;
  std::optional<Json> saved;
  for (const Json& line : lines) {
    if (line.value("event", "") == "live_virtual_camera") camera.push_back(line["status"]);
    if (line.value("event", "") == "live_recording" && line["status"] == "saved") saved = line;
  }
  EXPECT_EQ(camera, (std::vector<std::string>{"starting", "broadcasting", "stopped"}));
  ASSERT_TRUE(saved);
  const auto info = testsupport::probe_media(saved->at("output_path").get<std::string>());
  EXPECT_EQ(info.frames, saved->at("frames_written").get<long long>());
  EXPECT_GT(info.frames, 0);
  EXPECT_EQ(info.streams, std::vector<std::string>{"video:h264"});
  EXPECT_EQ(testsupport::files_in(recordings).size(), 1U) << "no partial file stays";

  // The reader saw the camera's frames: 1280x720 BGRA with the face's edge smeared, the dark
  // just outside it (40 unredacted) lighter and the white just inside (252) darker.
  int frames_read = 0;
  while (const auto line = reader.next(std::chrono::milliseconds(500))) {
    if (!line->contains("checksum")) continue;
    ++frames_read;
    EXPECT_EQ((*line)["width"], 1280);
    EXPECT_EQ((*line)["height"], 720);
    EXPECT_EQ((*line)["format"], "BGRA");
    const Json probe = Json::parse((*line)["probe"].dump());
    EXPECT_GT(probe[0][4].get<int>(), 100) << "the face shows unredacted: " << probe.dump();
    EXPECT_LT(probe[1][4].get<int>(), 220) << "the face shows unredacted: " << probe.dump();
  }
  EXPECT_GT(frames_read, 0);
}

// The app going away mid-recording with the camera on: every line the worker still writes
// fails, and the session's end still saves what was recorded under its final name.
TEST_F(LiveOutputsWorker, TheAppGoneMidRecordingLeavesASavedRecording) {
  steer({{"recording", true}, {"output_dir", recordings.string()}, {"virtual_camera", true}});
  bool broadcasting = false;
  bool recording = false;
  int previews = 0;
  const auto on_line = [&](const Json& line) {
    const std::string event = line.value("event", "");
    const std::string status = line.value("status", "");
    broadcasting = broadcasting || (event == "live_virtual_camera" && status == "broadcasting");
    recording = recording || (event == "live_recording" && status == "recording");
    if (broadcasting && recording && event == "live_frame" && ++previews == 3) worker.hang_up();
  };
  worker.run("live-gone", request(), std::chrono::seconds(90), on_line);
  ASSERT_EQ(previews, 3) << "recording and broadcasting before the hang-up";
  ASSERT_TRUE(worker.wait_for_exit(std::chrono::seconds(60))) << "the worker ends once it cannot write";

  const auto names = testsupport::files_in(recordings);
  ASSERT_EQ(names.size(), 1U);
  EXPECT_TRUE(names[0].starts_with("Vellumo-recording-") && names[0].find(".partial") == std::string::npos) << names[0];
  const auto info = testsupport::probe_media(recordings / names[0]);
  EXPECT_GT(info.frames, 0);
  EXPECT_EQ(info.streams, std::vector<std::string>{"video:h264"});
}

// A loopback RTSP source that slows down: 20 frames a second for 6 s, then 1 a second. The worker
// starts recording while the frames come fast, at the rate its loop had over its last seconds
// (the source's frames are not queued for it, so on a busy machine it processes fewer of them),
// and stops 2.5 s into the slow part; the file plays as long as recording_time_sec says it ran,
// within one frame interval and 3 % (written once each, the slow part's frames would play for a
// fraction of its time).
TEST(LiveRecordingWorker, ARecordingPlaysAsLongAsItRanWhileTheSourceSlowsDown) {
  const testsupport::TempDir dir;
  const fs::path source = dir / "slowing.mkv";
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=20:duration=6", "-f", "lavfi", "-i",
                           "testsrc2=size=320x240:rate=1:duration=40", "-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]",
                           "-map", "[v]", "-fps_mode", "vfr", "-c:v", "mjpeg", "-q:v", "5", source.string()});
  testsupport::LoopbackRtspServer rtsp("filesrc location=\"" + source.string() + "\" ! matroskademux ! jpegdec");
  const fs::path control = dir / "job.recording.json";
  const fs::path recordings = dir / "recordings";
  const auto steer = [&](const Json& document) {
    dir.write("control.tmp", document.dump());
    fs::rename(dir / "control.tmp", control);
  };
  job_test_support::WorkerProcess worker{
      {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}}};
  const Json request{{"operation", "redact_stream"},       {"source_type", "rtsp"},
                     {"url", rtsp.url()},                   {"timeout_ms", 10000},
                     {"cancel_file", (dir / "job.cancel").string()}, {"recording_control_file", control.string()}};

  // Previews come at most 4 a second, so a second between two of them is the slow part.
  using Clock = std::chrono::steady_clock;
  int step = 0;
  Clock::time_point last_preview, slow_since;
  const auto on_line = [&](const Json& line) {
    const std::string event = line.value("event", "");
    const std::string status = line.value("status", "");
    const Clock::time_point now = Clock::now();
    const bool preview = event == "live_frame";
    const bool slow = preview && last_preview != Clock::time_point{} && now - last_preview >= std::chrono::milliseconds(700);
    if (preview) last_preview = now;
    if (step == 0 && preview && line.value("frames_processed", 0) >= 10) {
      steer({{"recording", true}, {"output_dir", recordings.string()}});
      step = 1;
    } else if (step == 1 && event == "live_recording" && status == "recording") {
      step = 2;
    } else if (step == 2 && slow) {
      slow_since = now;
      step = 3;
    } else if (step == 3 && now - slow_since >= std::chrono::milliseconds(2500)) {
      steer({{"recording", false}, {"output_dir", recordings.string()}});
      step = 4;
    } else if (step == 4 && event == "live_recording" && status == "saved") {
      dir.write("job.cancel", "cancel");
      step = 5;
    }
  };
  const std::vector<Json> lines = worker.run("slowing", request, std::chrono::seconds(90), on_line);
  ASSERT_EQ(step, 5) << (lines.empty() ? "no lines" : lines.back().dump());
  std::optional<Json> saved;
  for (const Json& line : lines) {
    if (line.value("event", "") == "live_recording" && line["status"] == "saved") saved = line;
  }
  ASSERT_TRUE(saved);
  const std::string file = saved->at("output_path").get<std::string>();
  const vsys::RunResult probe = vsys::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "stream=duration", "-of", "csv=p=0", file},
                                                  std::chrono::seconds(30));
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const double plays = std::stod(probe.out);
  const double ran = saved->at("recording_time_sec").get<double>();
  const double interval = 1.0 / saved->at("recording_fps").get<double>();
  EXPECT_NEAR(plays, ran, interval + 0.03 * ran) << saved->dump();
  EXPECT_EQ(testsupport::probe_media(file).frames, saved->at("frames_written").get<long long>());
}

// The processor killed some 10 s into a recording (a crash, the out-of-memory killer): its
// encoder goes with it, and the file left plays up to its last few seconds; the next session
// that records into that folder keeps it under the recording's unfinished name.
TEST(LiveRecordingWorker, AKilledProcessorLeavesARecordingThatPlays) {
  const testsupport::TempDir dir;
  testsupport::LoopbackRtspServer rtsp{testsupport::LoopbackRtspServer::Stamped{{320, 240}, 30}};
  const fs::path recordings = dir / "recordings";
  const fs::path control = dir / "job.recording.json";
  dir.write("job.recording.json", Json{{"recording", true}, {"output_dir", recordings.string()}}.dump());
  job_test_support::WorkerProcess worker{
      {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}}};
  const Json request{{"operation", "redact_stream"},
                     {"source_type", "rtsp"},
                     {"url", rtsp.url()},
                     {"timeout_ms", 10000},
                     {"cancel_file", (dir / "job.cancel").string()},
                     {"recording_control_file", control.string()}};
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> recording_since;
  double recording_fps = 0;
  double ran = 0;
  int previews = 0;
  constexpr int kPreviews = 30;  // at most 4 a second
  worker.run("killed", request, std::chrono::seconds(120), [&](const Json& line) {
    const std::string event = line.value("event", "");
    if (event == "live_recording" && line.value("status", "") == "recording") {
      recording_since = Clock::now();
      recording_fps = line["recording_fps"].get<double>();
    } else if (recording_since && event == "live_frame" && ++previews == kPreviews) {
      ran = std::chrono::duration<double>(Clock::now() - *recording_since).count();
      worker.kill();
    }
  });
  ASSERT_EQ(previews, kPreviews);
  const auto plays_sec = [&](const fs::path& file) {
    return static_cast<double>(testsupport::probe_media(file).frames) / recording_fps;
  };
  const auto left = testsupport::files_in(recordings);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_TRUE(vsys::partial_writer(left[0])) << left[0] << " is the killed writer's partial file";
  EXPECT_GE(plays_sec(recordings / left[0]), ran - 5.0) << "recorded for " << ran << " s";

  LiveRecordingOptions next;
  next.ffmpeg_exe = *vsys::find_program("ffmpeg");
  next.output_dir = recordings.string();
  next.width = 320;
  next.height = 240;
  LiveRecordingSession(std::move(next)).abort();
  const auto kept = testsupport::files_in(recordings);
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_TRUE(kept[0].ends_with(".unfinished.mp4") && left[0].starts_with(kept[0].substr(0, kept[0].find('.'))))
      << kept[0];
  EXPECT_GE(plays_sec(recordings / kept[0]), ran - 5.0);
}

// Ctrl+C in the terminal a processor runs a live job from: the terminal signals its whole
// process group, the recording's encoder with it. The session ends as a cancel ends it, so the
// recording is saved under its final name and plays, and the processor ends by that signal.
TEST(LiveRecordingWorker, CtrlCInTheTerminalSavesTheRecordingAsACancelDoes) {
  const testsupport::TempDir dir;
  cv::Mat picture(240, 320, CV_8UC3, cv::Scalar::all(40));
  const fs::path png = dir / "still.png";
  ASSERT_TRUE(cv::imwrite(png.string(), picture));
  testsupport::LoopbackRtspServer rtsp(testsupport::LoopbackRtspServer::still_image_source(png.string(), 10));
  const fs::path recordings = dir / "recordings";
  const fs::path control = dir / "job.recording.json";
  dir.write("job.recording.json", Json{{"recording", true}, {"output_dir", recordings.string()}}.dump());
  dir.write("request.json", Json{{"operation", "redact_stream"},
                                 {"source_type", "rtsp"},
                                 {"url", rtsp.url()},
                                 {"timeout_ms", 10000},
                                 {"cancel_file", (dir / "job.cancel").string()},
                                 {"recording_control_file", control.string()}}
                                .dump());
  vsys::ProcessOptions options;
  options.argv = {(testsupport::binary_dir() / "processor" / "VellumoProcessor").string(), "--request",
                  (dir / "request.json").string()};
  options.env_overrides = {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}};
  options.new_process_group = true;  // the terminal's foreground group: signal() reaches all of it
  options.pipe_stdout = true;
  vsys::ChildProcess processor(options);

  std::string said;
  int previews_recorded = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool recording = false;
  while (previews_recorded < 3 && std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{processor.stdout_fd(), POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(processor.stdout_fd(), chunk, sizeof chunk);
    if (n <= 0) break;
    said.append(chunk, static_cast<std::size_t>(n));
    recording = recording || said.find("\"status\": \"recording\"") != std::string::npos;
    if (recording) {
      previews_recorded = 0;
      for (std::size_t at = said.find("\"status\": \"recording\""); (at = said.find("\"live_frame\"", at)) != std::string::npos; ++at) {
        ++previews_recorded;
      }
    }
  }
  ASSERT_GE(previews_recorded, 3) << said;
  processor.signal(SIGINT);
  const auto status = processor.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the processor did not end";
  for (char chunk[65536]; ;) {
    const ssize_t n = ::read(processor.stdout_fd(), chunk, sizeof chunk);
    if (n <= 0) break;
    said.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(*status, -SIGINT);
  EXPECT_NE(said.find("\"status\": \"saved\""), std::string::npos) << said;

  const auto names = testsupport::files_in(recordings);
  ASSERT_EQ(names.size(), 1U) << testing::PrintToString(names);
  EXPECT_TRUE(names[0].starts_with("Vellumo-recording-") && names[0].find(".partial") == std::string::npos) << names[0];
  const auto info = testsupport::probe_media(recordings / names[0]);
  EXPECT_GT(info.frames, 0);
  EXPECT_EQ(info.streams, std::vector<std::string>{"video:h264"});
}
