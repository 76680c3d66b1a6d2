// The live frame loop and its settings revisions, on a scripted capture, scripted engines and
// a test clock: limits, preview pacing, background blur, hand-drawn regions, the privacy guard,
// cancellation and every kind of revision.
#include "process_media/live.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "job_test_support.h"
#include "live_test_support.h"
#include "loopback_rtsp.h"
#include "portrait_test_support.h"
#include "process_media/preview_encoding.h"
#include "process_media/worker_state.h"

namespace fs = std::filesystem;
using namespace veilcore;
using job_test_support::ProtocolCapture;

using namespace live_test_support;

// The script gives a frame, a failed read and two more frames, so a limit of 3 is met on the
// fourth read. The failed read costs one pause of 0.1 s and does not count towards
// frames_processed.
TEST_F(LiveLoop, RunsToItsFrameLimitWithProgressAndResult) {
  source.reads = frames(2);
  source.reads.insert(source.reads.begin() + 1, cv::Mat());  // a failed read between frames
  source.reads.push_back(square_frame());
  const Outcome outcome = run(request({{"max_frames", 3}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  // The result is copied so that the one field that depends on real time can be checked loosely
  // and erased. What remains is compared whole, so an added or missing field fails as well as a
  // wrong value.
  Json result = outcome.result;
  EXPECT_GE(result["processing_time_sec"].get<double>(), 0.0);
  result.erase("processing_time_sec");
  EXPECT_EQ(result, Json::parse(R"({"ok": true, "status": "complete", "operation": "redact_stream",
      "source_type": "rtsp", "source": "rtsp://127.0.0.1:9/live", "frames_processed": 3, "regions_processed": 3,
      "live_track_permissions": false, "tracking_epoch": 1,
      "background_blur": {"enabled": false, "strength": 50, "model": "portrait_segmentation.enc", "provider": null},
      "recordings": [], "message": "Live stream stopped."})"));
  EXPECT_EQ(clock.pauses, std::vector<double>{0.1});
  EXPECT_EQ(source.released, 1);
  const auto progress = events("progress");
  ASSERT_EQ(progress.size(), 3U);
  // These two events are compared as text instead of as parsed values, which also pins the order
  // of the keys and how numbers are written, such as 0.0 in place of 0.
  EXPECT_EQ(protocol_json(progress[0]),
            R"({"type": "event", "event": "progress", "operation": "redact_stream", "item_operation": "redact_stream", )"
            R"("progress": 0.0, "message": "Opening live source"})");
  EXPECT_EQ(protocol_json(progress[1]),
            R"({"type": "event", "event": "progress", "operation": "redact_stream", "item_operation": "redact_stream", )"
            R"("progress": 1.0, "source_type": "rtsp", "source": "rtsp://127.0.0.1:9/live", "width": 320, )"
            R"("height": 240, "fps": 16.0, "message": "Initializing live model"})");
  EXPECT_EQ(progress[2]["message"], "Live stream started");
  // One engine, readied for the job with its tracks emptied, then three frames.
  EXPECT_EQ(engines.script->calls,
            (std::vector<std::string>{"1 initialize standard", "1 prepare_for_config standard", "1 reset_tracking",
                                      "1 set_detection_threshold 0.30", "1 process_frame", "1 process_frame",
                                      "1 process_frame"}));
}

// Each case scripts its reads as a list of flags and checks three outcomes together: how the
// stream ended, how many pauses it took and that the source was released once, whether the job
// returned or raised.
TEST_F(LiveLoop, FrameAndFailureLimits) {
  struct Case {
    const char* name;
    Json limits;
    std::vector<bool> reads;  // true: a frame, false: a failed read
    std::int64_t frames;      // processed; -1: the stream is lost
    std::size_t pauses;
  };
  // Pauses fall between retries, not after the failure that reaches the limit: five failures in a
  // row give four pauses, and a limit of one gives none. The case with one failure allowed has
  // processed a frame by then, yet it still ends as a lost stream. It also spells the key as
  // maxFailures, so both spellings must be accepted.
  const std::vector<Case> cases = {
      {"a negative frame limit ends after one frame", {{"max_frames", -2}}, {true, true, true}, 1, 0},
      {"0 failures means 5: four in a row then a frame go on",
       {{"max_failures", 0}, {"max_frames", 2}}, {false, false, false, false, true, true}, 2, 4},
      {"the fifth failure in a row ends it without a pause", {{"max_frames", 2}},
       {false, false, false, false, false, true}, -1, 4},
      {"one failure allowed ends at the first", {{"maxFailures", 1}}, {true, false, true}, -1, 0},
      {"a negative failure limit ends at the first", {{"max_failures", -3}}, {false, true}, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new script per case also sets the released counter back to zero, which the check for
    // exactly one release below relies on. The pauses are kept by the clock and have to be cleared
    // separately.
    source = SourceScript{};
    clock.pauses.clear();
    for (bool frame : c.reads) source.reads.push_back(frame ? square_frame() : cv::Mat());
    const Outcome outcome = run(request(c.limits));
    if (c.frames < 0) {
      EXPECT_EQ(outcome.error, LIVE_STREAM_LOST_MESSAGE);
    } else {
      ASSERT_TRUE(outcome.error.empty()) << outcome.error;
      EXPECT_EQ(outcome.result["frames_processed"], c.frames);
    }
    EXPECT_EQ(clock.pauses.size(), c.pauses);
    EXPECT_EQ(source.released, 1);
  }
  // A limit that is not a number is reported by its field name. It neither falls back to the
  // default nor ends up as a lost stream.
  EXPECT_EQ(run(request({{"max_failures", "many"}})).error, "The live request's max_failures must be a whole number.");
}

// The number of previews shows the spacing in force. Of 64 frames, 16 previews mean one in four,
// or 0.25 s, and 11 mean one in six, or 0.375 s. The first frame is counted among them, since
// frames 1, 5, 9 and so on up to 61 make 16.
TEST_F(LiveLoop, PreviewsArePacedCappedAndAlwaysStartWithTheFirstFrame) {
  // Regions over the whole picture make every processed frame black, whatever the background.
  engines.script->regions = {cv::Rect(0, 0, kSmall.width, kSmall.height)};
  const cv::Mat black(kSmall, CV_8UC3, cv::Scalar::all(0));
  ProcessorWorkerState worker([this] { return portrait_test_support::downloading_service(portrait_model()); });
  struct Case {
    Json preview_fps, preview_quality;
    bool background_blur;
    std::size_t previews;  // of 64 frames, 1/16 s apart
    int quality;
  };
  // A request for 10 a second at quality 90 is held to 16 previews at 70, and to 11 at 60 with
  // background blur on. Asking for 0.1 a second would leave one preview in under four seconds, so
  // the second one shows a lower bound on the rate. Zeros give the same outcome as the capped
  // request, while 2 a second at quality 40 is within the limits and is kept: every eighth frame,
  // 8 previews.
  const Case cases[] = {
      {10, 90, false, 16, 70}, {10, 90, true, 11, 60}, {0.1, 40, false, 2, 40},
      {0, 0, false, 16, 70},   {2, 40, true, 8, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Json({c.preview_fps, c.preview_quality, c.background_blur}).dump());
    source = SourceScript{};
    source.reads = frames(64);
    // Captured events pile up over the cases, so each case counts from where the previous one
    // stopped.
    const std::size_t before = events("live_frame").size();
    Json settings = Json::object();
    if (c.background_blur) settings = {{"live", {{"backgroundBlur", {{"enabled", true}}}}}};
    const Outcome outcome = run(request({{"max_frames", 64},
                                         {"preview_fps", c.preview_fps},
                                         {"previewQuality", c.preview_quality},
                                         {"settings", settings}}),
                                &worker);
    ASSERT_TRUE(outcome.error.empty()) << outcome.error;
    const auto previews = events("live_frame");
    ASSERT_EQ(previews.size() - before, c.previews);
    // The expected text comes from the same encoder with the quality that should be in force.
    // Comparing the encoded strings therefore checks the quality cap and the blackened picture in
    // one step.
    const std::string expected = *_encoded_preview_src(black, c.quality, LIVE_PREVIEW_MAX_DIMENSION);
    for (std::size_t i = before; i < previews.size(); ++i) EXPECT_EQ(previews[i]["frame_src"], expected) << i;
    // Pacing must not hold back the opening picture: the first preview of each case is sent once
    // one frame has been processed.
    EXPECT_EQ(previews[before]["frames_processed"], 1);
  }
  // These values come from the first case's first preview, where no time has passed inside the
  // processing by the test clock and the scripted engine has reported no people.
  const Json first = events("live_frame").front();
  EXPECT_EQ(first["fps"], 16.0);  // one frame in 1/16 s
  EXPECT_EQ(first["latency_ms"], 0.0);
  EXPECT_EQ(first["people"], Json::array());
  EXPECT_EQ(first["people_count"], 0);
  EXPECT_EQ(first["tracking_epoch"], 1);
  EXPECT_EQ(first["width"], 320);
}

TEST_F(LiveLoop, HandDrawnRegionsFollowTheFrameSize) {
  // The source reports no size: the regions wait for the first frame, and are laid out again
  // whenever a frame of another size arrives.
  source.reported = cv::Size(0, 0);
  source.reads = frames(2);
  for (const cv::Mat& frame : frames(2, kLarge)) source.reads.push_back(frame);
  const Json regions = Json::parse(R"([{"x": 0.25, "y": 0.25, "width": 0.5, "height": 0.5}])");
  const Outcome outcome = run(request({{"max_frames", 4}, {"manual_regions", regions}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  const auto progress = events("progress");
  EXPECT_EQ(progress[1]["width"], 0);
  EXPECT_EQ(progress[1]["height"], 0);
  const auto& configs = engines.script->frame_configs;
  ASSERT_EQ(configs.size(), 4U);
  // The fractions become opposite corners in pixels, not a corner and a size. On 320x240, x runs
  // from 0.25 * 320 = 80 to 0.75 * 320 = 240, and y from 60 to 180. On the frames of twice that
  // size each number doubles.
  const Json small = Json::parse(R"([{"type": "rect", "points": [[80, 60], [240, 180]]}])");
  const Json large = Json::parse(R"([{"type": "rect", "points": [[160, 120], [480, 360]]}])");
  EXPECT_EQ(configs[0]["manual_blur_regions"], small);
  EXPECT_EQ(configs[1]["manual_blur_regions"], small);
  EXPECT_EQ(configs[2]["manual_blur_regions"], large);
  EXPECT_EQ(configs[3]["manual_blur_regions"], large);
}

// Losing the detector is fatal when the settings depend on detection, either through track
// permissions or because faces are wanted. With only hands as targets the stream goes on. The last
// three cases repeat the first three with background blur on, which must not weaken the rule.
TEST_F(LiveLoop, ALostDetectorStopsTheStreamBeforeTheFrameIsShown) {
  struct Case {
    const char* name;
    Json settings;
    bool stops;
  };
  const Case cases[] = {
      {"track permissions on", {{"live", {{"trackPermissions", {{"enabled", true}}}}}}, true},
      {"permissions off, faces asked for", Json::object(), true},
      {"permissions off, nothing to detect", {{"detection", {{"targets", {"hand"}}}}}, false},
      {"track permissions on, background blur",
       {{"live", {{"trackPermissions", {{"enabled", true}}}, {"backgroundBlur", {{"enabled", true}}}}}}, true},
      {"permissions off, faces asked for, background blur", {{"live", {{"backgroundBlur", {{"enabled", true}}}}}},
       true},
      {"permissions off, nothing to detect, background blur",
       {{"detection", {{"targets", {"hand"}}}}, {"live", {{"backgroundBlur", {{"enabled", true}}}}}}, false},
  };
  ProcessorWorkerState worker([this] { return portrait_test_support::downloading_service(portrait_model()); });
  clock.step = 1.0;  // every frame is due for a preview
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source = SourceScript{};
    source.reads = frames(4);
    engines.script->detector_available = true;
    int processed = 0;
    // The detector disappears while the third frame is being processed, not between frames, so the
    // loop has to look again after processing and before it sends the preview. The hook holds this
    // case's counter by reference, which is why each case installs its own.
    engines.script->while_processing = [&] {
      if (++processed == 3) engines.script->detector_available = false;
    };
    const std::size_t before = events("live_frame").size();
    const Outcome outcome = run(request({{"max_frames", 4}, {"settings", c.settings}}), &worker);
    EXPECT_EQ(outcome.error, c.stops ? LIVE_DETECTION_UNAVAILABLE_MESSAGE : "");
    // Frames 1 and 2 are shown. A count of 3 in a stopping case would mean that the frame
    // processed as the detector was lost had been sent out.
    EXPECT_EQ(events("live_frame").size() - before, c.stops ? 2U : 4U);
    EXPECT_EQ(source.released, 1);
  }
}

TEST_F(LiveLoop, CancellingDuringAnOutageIsNoticedBeforeTheNextRetry) {
  // No frames are scripted, so the reads fail from the start. The cancel file appears during the
  // second pause, and a count of two reads proves that the loop looked for it after that pause and
  // before a third read. The limit of 1000 failures keeps the loss of the stream from ending the
  // job first.
  clock.on_pause = [this](int pause) {
    if (pause == 2) dir.write("job.cancel", "cancel");
  };
  const Outcome outcome = run(request({{"max_failures", 1000}}));
  EXPECT_TRUE(outcome.cancelled) << outcome.error;
  EXPECT_EQ(source.reads_done, 2);
  EXPECT_EQ(source.released, 1);
}

// Opening a FIFO for reading normally waits until something opens it for writing. A control file
// read in that way would stop the frames for as long as nobody wrote.
TEST_F(LiveLoop, AFifoInPlaceOfTheControlFileNeverHoldsTheLoop) {
  const fs::path control = dir / "job.recording.json";
  ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0);
  source.reads = frames(3);
  // The job runs on its own thread so that a blocked loop can be noticed from here. The future
  // returned by std::async waits for its job when it is destroyed, so a hung job has to be
  // released below; simply leaving the test would hang as well.
  auto job = std::async(std::launch::async, [&] { return run(request({{"max_frames", 3}})); });
  if (job.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the loop waits on the FIFO";
    // Writers that come and go let a waiting open through, so the job can end.
    while (job.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      // With O_NONBLOCK, opening for writing fails at once if no reader is waiting, so this thread
      // cannot get stuck itself. When it succeeds, closing it again gives the reader an end of
      // file.
      const int fd = ::open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  const Outcome outcome = job.get();
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(outcome.result["frames_processed"], 3);
}

TEST_F(LiveLoop, BackgroundBlurSegmentsEveryOtherFrameAndWhenTheSizeChanges) {
  // The counter is shared with the portrait service, which adds to it with each segmentation,
  // including the one at warm-up that is subtracted further down.
  auto runs = std::make_shared<int>(0);
  ProcessorWorkerState worker(
      [&] { return portrait_test_support::downloading_service(portrait_model(), false, runs); });
  source.reads = frames(3);
  for (const cv::Mat& frame : frames(3, kLarge)) source.reads.push_back(frame);
  const Json settings = {{"live", {{"backgroundBlur", {{"enabled", true}, {"strength", 30}}}}}};
  // Turned off by a revision before the last frame.
  source.before_read = [&](int read) {
    if (read == 6) {
      write_control({{"settings_revision", "r1"}, {"settings", {{"live", {{"backgroundBlur", {{"enabled", false}}}}}}}});
    }
  };
  const Outcome outcome = run(request({{"max_frames", 6}, {"settings", settings}}), &worker);
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  const int warm_up = 1;
  // Frames 1 and 3 by the stride, 4 because its size differs, 5 by the stride; 6 has no blur.
  EXPECT_EQ(*runs - warm_up, 4);
  EXPECT_EQ(engines.script->render_frames, 5);
  std::vector<Json> ready = events("live_background_blur");
  // Download notices may come in any number, so they are dropped. What is left must be a single
  // ready event, which shows that the change of frame size did not prepare the model again.
  std::erase_if(ready, [](const Json& event) { return event["status"] == "downloading"; });
  ASSERT_EQ(ready.size(), 1U);
  EXPECT_EQ(protocol_json(ready[0]),
            R"({"type": "event", "event": "live_background_blur", "operation": "redact_stream", "status": "ready", )"
            R"("feature": "background_blur", "model": "portrait_segmentation.enc", "provider": "CPUExecutionProvider", )"
            R"("strength": 30, "message": "Portrait segmentation is ready for live background blur."})");
  // The job began with a strength of 30 and the revision does not mention one, yet the result says
  // 50. A revision replaces the earlier settings as a whole, and what it leaves out returns to its
  // default.
  EXPECT_EQ(outcome.result["background_blur"],
            Json::parse(R"({"enabled": false, "strength": 50, "model": "portrait_segmentation.enc", "provider": null})"));
}

// A model that is missing at the start is an ordinary result with the status "unavailable", not a
// raised error. It is settled before the source is opened and before the first progress event, so
// no unblurred background can be shown.
TEST_F(LiveLoop, BackgroundBlurThatCannotBePreparedEndsTheJobBeforeTheSourceOpens) {
  ProcessorWorkerState worker([&] { return portrait_test_support::downloading_service(portrait_model(), true); });
  const Outcome outcome = run(request({{"settings", {{"live", {{"backgroundBlur", {{"enabled", true}}}}}}}}), &worker);
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(outcome.result["status"], "unavailable");
  EXPECT_EQ(outcome.result["message"].get<std::string>().rfind("Background blur is unavailable: ", 0), 0U);
  EXPECT_EQ(source.opened, 0);
  EXPECT_TRUE(events("progress").empty());
}

// Each case writes control files at chosen reads and compares the sequence of events, the final
// epoch, the tracker resets and the number of engines made. The control file stays in place
// between reads, so the loop meets the same revision again on later frames and must not repeat it.
TEST_F(LiveLoop, SettingsRevisions) {
  const Json face_blur = {{"blur", {{"intensity", 40}}}};
  const Json permissions_on = {{"live", {{"trackPermissions", {{"enabled", true}, {"epoch", 2}}}}},
                               {"detection", {{"identityPolicy", {{"track:1", "unblur"}, {"person_2", "unblur"}}}}}};
  const Json ultra = {{"detection", {{"model", "ultra"}}}};
  // The defaults describe a revision that leaves tracking alone: epoch 1, no reset and the one
  // engine made at the start. The epoch and the resets are compared only when no error is
  // expected, so the zeros in the failing case are never looked at.
  struct Case {
    const char* name;
    std::vector<std::pair<int, Json>> controls;  // written before read n
    bool worker_state = false;
    bool loading_fails = false;  // engines fail to load once the first control is written
    // "<status> <epoch> <reset> <model changed>" of each live_settings event, other events by name
    std::vector<std::string> events;
    std::string error;
    std::int64_t epoch = 1;
    int resets_after_start = 0;
    int engines_made = 1;
  };
  // A model change raises the epoch to 2 although its settings name no epoch. A revision id counts
  // as used once its settings have been tried, even if they could not be read: in the last case
  // the good settings sent at read 3 under the same id are ignored. An id that arrives without
  // settings stays open, so the second case can still apply r1 at read 4.
  const std::vector<Case> cases = {
      {"applied once however often it is read",
       {{2, {{"settings_revision", "r1"}, {"settings", face_blur}}}},
       false, false,
       {"applying_settings 1 false false", "settings_applied 1 false false"}, ""},
      {"a revision without settings is not marked",
       {{2, {{"settings_revision", "r1"}}}, {4, {{"settings_revision", "r1"}, {"settings", face_blur}}}},
       false, false,
       {"applying_settings 1 false false", "settings_applied 1 false false"}, ""},
      {"track permissions raise the epoch and reset the tracker",
       {{2, {{"settings_revision", "r1"}, {"settings", permissions_on}}}},
       false, false,
       {"applying_settings 2 true false", "settings_applied 2 true false"}, "", 2, 1},
      {"a model change with a worker state takes the worker's engine",
       {{2, {{"settingsRevision", "r1"}, {"settings", ultra}}}},
       true, false,
       {"applying_settings 2 true true", "model_loading", "model_ready", "settings_applied 2 true true"}, "", 2, 1, 2},
      {"a model change without one prepares the engine in force",
       {{2, {{"settings_revision", "r1"}, {"settings", ultra}}}},
       false, false,
       {"applying_settings 2 true true", "settings_applied 2 true true"}, "", 2, 1},
      {"a failure after a tracker reset stops the stream",
       {{2, {{"settings_revision", "r1"}, {"settings", ultra}}}},
       true, true,
       {"applying_settings 2 true true", "model_loading"}, LIVE_TRACKING_RESET_FAILED_MESSAGE, 0, 0, 2},
      {"settings that cannot be read keep the epoch",
       {{2, {{"settings_revision", "r1"},
             {"settings", {{"live", {{"trackPermissions", {{"enabled", true}}}}},
                           {"detection", {{"identityPolicy", "everyone"}}}}}}},
        {3, {{"settings_revision", "r1"}, {"settings", face_blur}}}},
       false, false,
       {"settings_failed 1 false -"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source = SourceScript{};
    source.reads = frames(5);
    fs::remove(dir / "job.recording.json");
    engines.script->initialize_error.clear();
    // The count covers one case. A total of 2 therefore means the engine from the start plus one
    // for the new model, and 1 means that the existing engine was kept.
    engines.script->engines_made = 0;
    std::size_t calls_at_start = 0;
    source.before_read = [&](int read) {
      // Preparing the engine resets the tracker once by itself. Taking the length of the call list
      // at the first read leaves that reset out of the count below.
      if (read == 1) calls_at_start = engines.script->calls.size();
      for (const auto& [at, control] : c.controls) {
        if (at != read) continue;
        write_control(control);
        // The error is set only now, after the engine for the start has loaded, so it strikes the
        // load that the revision asks for.
        if (c.loading_fails) engines.script->initialize_error = "model file is damaged";
      }
    };
    // Each case with a worker gets a new one, since an engine kept from the previous case would
    // change the number made.
    std::optional<ProcessorWorkerState> worker;
    if (c.worker_state) worker.emplace();
    const std::size_t lines_before = protocol.objects().size();
    const Outcome outcome = run(request({{"max_frames", 5}}), worker ? &*worker : nullptr);
    EXPECT_EQ(outcome.error, c.error);

    std::vector<std::string> seen;
    const auto lines = protocol.objects();
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
      const Json& line = lines[i];
      const std::string name = line.value("event", "");
      if (name == "live_settings") {
        // One event becomes one string, such as "applying_settings 2 true true". A failure event
        // has no model_changed field and gets a dash in its place, so the absence of the field is
        // checked too.
        seen.push_back(line["status"].get<std::string>() + " " + line["tracking_epoch"].dump() + " " +
                       line["tracking_reset"].dump() + " " +
                       (line.contains("model_changed") ? line["model_changed"].dump() : "-"));
      } else if (name == "model_loading" || name == "model_ready") {
        // The worker's own engine for the job's settings comes before the stream starts.
        if (line["detection_model"] == "ultra") seen.push_back(name);
      }
    }
    EXPECT_EQ(seen, c.events);
    if (c.error.empty()) {
      EXPECT_EQ(outcome.result["tracking_epoch"], c.epoch);
      int resets = 0;
      for (std::size_t i = calls_at_start; i < engines.script->calls.size(); ++i) {
        resets += engines.script->calls[i].ends_with(" reset_tracking") ? 1 : 0;
      }
      EXPECT_EQ(resets, c.resets_after_start);
    }
    EXPECT_EQ(engines.script->engines_made, c.engines_made);
    EXPECT_EQ(source.released, 1);
    if (worker) worker->close();
  }
}

TEST_F(LiveLoop, ARevisionDropsTrackBoundChoicesAndKeepsIdentities) {
  source.reads = frames(3);
  source.before_read = [&](int read) {
    if (read != 2) return;
    write_control({{"settings_revision", "r1"},
                   {"settings",
                    {{"live", {{"trackPermissions", {{"enabled", true}, {"epoch", 2}}}}},
                     {"detection", {{"identityPolicy", {{"track:1", "unblur"}, {"person_2", "unblur"}}}}}}}});
  };
  const Outcome outcome = run(request({{"max_frames", 3}}));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(outcome.result["live_track_permissions"], true);
  const auto& configs = engines.script->frame_configs;
  ASSERT_EQ(configs.size(), 3U);
  // The revision starts a new tracking epoch, so the choice tied to track number 1 is dropped,
  // while the one for person_2 outlives the change. The second frame already runs with both
  // effects; the first still has a configuration without retain_lost_tracks.
  EXPECT_EQ(configs[1]["identity_policy"], Json({{"person_2", "unblur"}}));
  EXPECT_EQ(configs[1]["retain_lost_tracks"], true);
  EXPECT_FALSE(configs[0].contains("retain_lost_tracks"));
}

// The same missing model that ends a job at its start only rejects the revision here. The settings
// in force stay, all four frames are processed and the result still has background blur off.
TEST_F(LiveLoop, PortraitModelUnavailableDuringARevisionKeepsTheStreamGoing) {
  ProcessorWorkerState worker([&] { return portrait_test_support::downloading_service(portrait_model(), true); });
  source.reads = frames(4);
  source.before_read = [&](int read) {
    if (read == 2) {
      write_control({{"settings_revision", "r1"}, {"settings", {{"live", {{"backgroundBlur", {{"enabled", true}}}}}}}});
    }
  };
  const Outcome outcome = run(request({{"max_frames", 4}}), &worker);
  ASSERT_TRUE(outcome.error.empty()) << outcome.error;
  EXPECT_EQ(outcome.result["frames_processed"], 4);
  EXPECT_EQ(outcome.result["background_blur"]["enabled"], false);
  const auto settings = events("live_settings");
  // The control file is still there for frames 3 and 4, so a second event would mean that the
  // failed revision had been tried again. There is no applying_settings event either.
  ASSERT_EQ(settings.size(), 1U) << "reported once, not retried";
  EXPECT_EQ(settings[0]["reason"], "unavailable");
  EXPECT_EQ(settings[0]["message"].get<std::string>().rfind("Background blur is unavailable: ", 0), 0U);
}

// The real worker, engine and models on a loopback RTSP stream of a still picture with one
// face-like white block: previews are redacted and small, the tracked person is listed, a
// revision renamed into the control file is applied, and the cancel file ends the job.
TEST(LiveStreamWorker, StreamsRedactedPreviewsAppliesARevisionAndEndsOnItsCancelFile) {
  testsupport::TempDir dir;
  // The plain grey picture with the face at its centre makes the place to check predictable in the
  // reduced previews.
  cv::Mat picture(540, 960, CV_8UC3, cv::Scalar::all(40));
  testsupport::draw_fixture_face(picture, testsupport::FixtureFace::bare, {480, 270});
  const fs::path png = dir / "face.png";
  ASSERT_TRUE(cv::imwrite(png.string(), picture));
  testsupport::LoopbackRtspServer rtsp(testsupport::LoopbackRtspServer::still_image_source(png.string(), 10));
  job_test_support::WorkerProcess worker(
      {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}});

  const fs::path control = dir / "job.recording.json";
  const fs::path cancel = dir / "job.cancel";
  const Json live = {{"trackPermissions", {{"enabled", true}, {"epoch", 1}}}};
  const Json request = {{"operation", "redact_stream"},
                        {"source_type", "rtsp"},
                        {"url", rtsp.url()},
                        {"timeout_ms", 10000},
                        {"cancel_file", cancel.string()},
                        {"recording_control_file", control.string()},
                        {"preview_fps", 4},
                        {"settings", {{"live", live}}}};
  int previews = 0;
  // -1 means that the revision has not been applied yet. The settings_applied event sets it to 0,
  // and from then on it counts previews.
  int previews_after_revision = -1;
  bool people_seen = false;
  // This is called for each line the worker prints and drives the job in three steps: send the
  // revision once a person is tracked, wait until it is applied, then cancel two previews later.
  // Each step depends on an answer from the worker, so no fixed waiting times are needed.
  const auto steer = [&](const Json& line) {
    const std::string event = line.value("event", "");
    if (event == "live_frame") {
      ++previews;
      for (const Json& person : line["people"]) {
        people_seen = people_seen || person["policy_key"].get<std::string>().rfind("track:", 0) == 0;
      }
      // The first condition keeps the counter at -1 until the revision is applied. After that it
      // passes 2 exactly once, so the cancel file is written a single time.
      if (previews_after_revision >= 0 && ++previews_after_revision == 2) dir.write("job.cancel", "cancel");
      // Normally the revision goes out after three previews with a tracked person among them. The
      // twelfth preview sends it in any case, so that a run in which nobody is tracked still ends
      // and fails on the people_seen check instead of on the time limit.
      if (previews == 12 || (people_seen && previews >= 3 && !fs::exists(control))) {
        if (fs::exists(control)) return;
        dir.write("control.tmp", Json{{"settings_revision", "1700000000000-1"},
                                      {"settings", {{"live", live}, {"blur", {{"intensity", 80}}}}}}
                                     .dump());
        // The text is written under another name and then renamed, because a rename replaces the
        // file in one step. The worker can then see either no control file or a complete one, not
        // half of the JSON.
        fs::rename(dir / "control.tmp", control);
      }
    } else if (event == "live_settings" && line["status"] == "settings_applied") {
      previews_after_revision = 0;
    }
  };
  const std::vector<Json> lines = worker.run("live-1", request, std::chrono::seconds(90), steer);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["status"], "cancelled") << lines.back().dump();

  EXPECT_EQ(job_test_support::progress_values(lines), (std::vector<std::string>{"0.0", "1.0", "2.0"}));
  std::vector<std::string> settings_statuses;
  int checked = 0;
  for (const Json& line : lines) {
    if (line.value("event", "") == "live_settings") settings_statuses.push_back(line["status"]);
    if (line.value("event", "") != "live_frame") continue;
    const cv::Mat preview = job_test_support::decode_data_url(line["frame_src"]);
    // The 960x540 picture is reduced by 3/4, which gives 720x405 with its longer side at 720.
    ASSERT_EQ(preview.size(), cv::Size(720, 405));
    cv::Mat original;
    cv::resize(picture, original, preview.size(), 0, 0, cv::INTER_AREA);
    // The face centre is scaled like the preview: 480 * 3 / 4 = 360 and 270 * 3 / 4 = 202 in whole
    // numbers. The 60x70 box around it starts at (330, 167).
    const cv::Rect face(480 * 3 / 4 - 30, 270 * 3 / 4 - 35, 60, 70);
    cv::Mat change;
    cv::absdiff(original(face), preview(face), change);
    const cv::Scalar mean = cv::mean(change);
    // An unredacted preview would differ from the reduced original by little more than its
    // encoding losses. An average change above 20 levels per channel means that the face area was
    // really altered.
    EXPECT_GT((mean[0] + mean[1] + mean[2]) / 3.0, 20.0) << "the face shows in preview " << checked;
    ++checked;
  }
  // Without this lower bound the loop above would also pass if no preview had arrived at all.
  EXPECT_GE(checked, 3);
  EXPECT_TRUE(people_seen);
  EXPECT_EQ(settings_statuses, (std::vector<std::string>{"applying_settings", "settings_applied"}));
}

// The loop on a 30 fps loopback stream whose frames carry the moment they were made, its engine
// slowed to about 8 frames a second, and what that engine saw.
class LiveStreamOnRtsp : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  // The stamp and the age are read from the picture itself and stay empty when they cannot be
  // read, so the checks skip those frames. A watched count of 0 means that there was no second
  // reader to compare with.
  struct Processed {
    Clock::time_point done;
    std::optional<std::int64_t> stamp;
    std::optional<std::chrono::milliseconds> age;
    std::size_t watched = 0;  // frames ffmpeg alone had read of the same camera by then
  };

  // Runs the job until it raises; `after_frame` runs on the job's thread after each frame.
  std::string run(Json extra, const std::function<void()>& after_frame) {
    // The watcher's count and the frame's age are taken before the sleep, so they describe the
    // moment of hand-over and not the 120 ms of pretended work. The entry is stored before
    // after_frame runs, because the callbacks use processed.size() and running().
    engines.script->seeing = [&](const cv::Mat& frame) {
      const std::size_t watched = watcher ? watcher->seen() : 0;
      const auto stamp = testsupport::frame_stamp_ms(frame);
      const auto age = testsupport::frame_age(frame);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      processed.push_back({Clock::now(), stamp, age, watched});
      after_frame();
    };
    Json request{{"operation", "redact_stream"},
                 {"source_type", "rtsp"},
                 {"url", rtsp.url()},
                 {"cancel_file", (dir / "job.cancel").string()},
                 {"recording_control_file", (dir / "job.recording.json").string()}};
    // The extra fields are merged last, so a test can add to the basic request or override it.
    request.update(extra);
    try {
      _redact_stream_job(request, nullptr);
    } catch (const std::exception& raised) {
      return raised.what();
    }
    // A normal return gives a text that matches no expected message, so a job that ends without
    // raising fails the comparison in the test.
    return "no error";
  }
  // Needs at least one processed frame. It measures from the end of the first frame to the end of
  // the latest, so the extra second of a slow first frame is counted in.
  Clock::duration running() const { return processed.back().done - processed.front().done; }

  testsupport::TempDir dir;
  ProtocolCapture protocol;
  job_test_support::FixedDevice device;
  job_test_support::ScriptedEngines engines;
  testsupport::LoopbackRtspServer rtsp{testsupport::LoopbackRtspServer::Stamped{{320, 240}, 30}};
  std::vector<Processed> processed;
  // Not owned: the test that sets it keeps the watcher alive until run() has returned.
  const testsupport::StampedStreamWatcher* watcher = nullptr;
};

// Recording from its first frame, which takes a second more as a model's warm-up does; after
// 20 s the stream's server goes away. The loop works on the present frame throughout, says the
// loss at once, and the recording holds the frames it processed for as long as it ran.
TEST_F(LiveStreamOnRtsp, ASlowLoopShowsThePresentRecordsWhatItProcessedAndSaysALostSourceAtOnce) {
  // A second, independent reader of the same stream gives the yardstick for how far the camera has
  // got, whatever the speed of the machine.
  const testsupport::StampedStreamWatcher alone(rtsp.url(), {320, 240});
  ASSERT_TRUE(alone.wait_for(1, std::chrono::seconds(30))) << "ffmpeg alone reads the camera";
  watcher = &alone;
  const fs::path recordings = dir / "recordings";
  // The control file exists before the job starts, so recording is already asked for when the
  // first frame arrives.
  dir.write("job.recording.json", Json{{"recording", true}, {"output_dir", recordings.string()}}.dump());
  std::optional<Clock::time_point> warmed_up, stopped_at;
  const std::string error = run(Json::object(), [&] {
    if (processed.size() == 1) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      warmed_up = Clock::now();
    }
    // The check on stopped_at makes the server stop only once, although this callback keeps
    // running for any frames that still come through.
    if (!stopped_at && running() >= std::chrono::seconds(20)) {
      rtsp.stop();
      stopped_at = Clock::now();
    }
  });
  const Clock::time_point ended = Clock::now();
  EXPECT_EQ(error, LIVE_STREAM_LOST_MESSAGE);
  ASSERT_TRUE(stopped_at) << "the stream ended before its server did";
  EXPECT_LT(ended - *stopped_at, std::chrono::seconds(10)) << "the loss is said at once, not after a backlog";

  // The frames processed in the last 5 s were made well under two seconds earlier, however
  // loaded the machine is.
  std::chrono::milliseconds oldest{0};
  int aged = 0;
  for (const Processed& frame : processed) {
    if (frame.done < *stopped_at - std::chrono::seconds(5) || !frame.age) continue;
    oldest = std::max(oldest, *frame.age);
    ++aged;
  }
  // Five seconds at about 8 frames a second give some 40 frames. Asking for more than 20 leaves
  // room for slow moments and unreadable stamps, but not for a check based on a handful.
  EXPECT_GT(aged, 20);
  // A loop that worked through the frames in order would fail this clearly. In 20 s the camera
  // makes about 600 frames and the loop handles about 167, so it would be showing pictures more
  // than 14 s old.
  EXPECT_LT(oldest, std::chrono::milliseconds(1500));

  // Each frame the loop took was the newest the camera had sent, give or take the frames in
  // flight: by the stamps' order, ffmpeg alone had read only a few frames after it by the time the
  // loop's frame was handed over (the two read on their own, and a loaded machine delays the
  // hand-over by a frame or two). A decoder that holds a frame per processor is a dozen behind.
  const std::vector<std::int64_t> seen = alone.stamps();
  std::vector<long long> behind;
  for (const Processed& frame : processed) {
    if (!frame.stamp || frame.watched == 0 || frame.done >= *stopped_at) continue;
    // The position of the frame's stamp in the watcher's ordered list is compared with the last
    // position the watcher had reached at hand-over. With 100 frames watched and the stamp at
    // index 97, the loop is 100 - 1 - 97 = 2 frames behind. A negative number means that the loop
    // was ahead of the watcher.
    const auto at = std::lower_bound(seen.begin(), seen.end(), *frame.stamp) - seen.begin();
    behind.push_back(static_cast<long long>(frame.watched) - 1 - at);
  }
  ASSERT_GT(behind.size(), 40U);
  std::sort(behind.begin(), behind.end());
  // The middle and the ninth tenth are checked, not the worst value, so that a single stall does
  // not decide the outcome. Three frames at 30 a second are a tenth of a second.
  EXPECT_LE(behind[behind.size() / 2], 3) << "the median frame; all: " << testing::PrintToString(behind);
  EXPECT_LE(behind[behind.size() * 9 / 10], 5) << "nine in ten; all: " << testing::PrintToString(behind);

  std::optional<Json> saved;
  for (const Json& line : protocol.objects()) {
    if (line.value("event", "") == "live_recording" && line["status"] == "saved") saved = line;
  }
  ASSERT_TRUE(saved) << protocol.text().substr(0, 2000);
  EXPECT_EQ(saved->at("message"), "Live recording saved because the live session stopped.");
  EXPECT_EQ(saved->at("recording_fps"), 30.0) << "the source's rate, as the loop had none yet";
  // It ran from its first frame's end at least until the server went, and at most until the job
  // ended (the encoder finishing the file after its time).
  const double recorded = saved->at("recording_time_sec").get<double>();
  // Recording time is compared with the clock from the end of the slow first frame. The lower
  // bound gives up one second for the start and the end, and the upper one is the whole remaining
  // life of the job.
  EXPECT_GT(recorded, std::chrono::duration<double>(*stopped_at - *warmed_up).count() - 1.0);
  EXPECT_LT(recorded, std::chrono::duration<double>(ended - *warmed_up).count());

  const std::string file = saved->at("output_path").get<std::string>();
  const vsys::RunResult probe = vsys::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                   "stream=duration", "-of", "csv=p=0", file},
                                                  std::chrono::seconds(30));
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // The file is marked as 30 frames a second while the loop handles about 8. Written one for one,
  // 20 s of frames would play in under 6 s, so the duration shows that the timing was kept. For a
  // recording of 20 s the tolerance is about 0.63 s.
  EXPECT_NEAR(std::stod(probe.out), recorded, 1.0 / 30 + 0.03 * recorded) << "it plays as long as it ran";
  // A set, so a picture that appears several times in the file counts once.
  std::set<std::int64_t> in_file;
  cv::VideoCapture reader(file, cv::CAP_FFMPEG);
  for (cv::Mat frame; reader.read(frame);) {
    if (const auto stamp = testsupport::frame_stamp_ms(frame)) in_file.insert(*stamp);
  }
  std::size_t kept = 0;
  for (const Processed& frame : processed) kept += frame.stamp && in_file.count(*frame.stamp) ? 1 : 0;
  // Half is enough, since stamps may not survive the video encoding in a readable form. Doubling
  // the count avoids the rounding of a division.
  EXPECT_GE(kept * 2, processed.size()) << "of " << processed.size() << " frames processed";
}

// The server hangs after 8 s with its connection open: the loss is said within the failure
// limit's reads of at most their timeout each, counted from the last frame read, not after the
// frames a slow loop left behind.
TEST_F(LiveStreamOnRtsp, ASourceThatStopsSendingIsSaidLostAfterItsReadTimeouts) {
  // Stays empty if the source is lost before the freeze. The assertion below checks for that
  // before the value is used.
  std::optional<Clock::time_point> frozen_at;
  // A read timeout a busy machine's stall at the start never reaches, and still a small bound.
  const std::string error = run({{"timeout_ms", 3000}, {"max_failures", 3}}, [&] {
    if (!frozen_at && running() >= std::chrono::seconds(8)) {
      rtsp.freeze();
      frozen_at = Clock::now();
    }
  });
  const Clock::time_point ended = Clock::now();
  EXPECT_EQ(error, LIVE_STREAM_LOST_MESSAGE);
  ASSERT_TRUE(frozen_at) << "the source was lost before it froze, after " << processed.size() << " frames";
  // Three reads of at most 3 s with two pauses of 0.1 s between them, and the frame in work.
  EXPECT_LT(ended - *frozen_at, std::chrono::milliseconds(9200 + 1000));
}
