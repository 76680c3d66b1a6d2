// The video frame preview with scripted engines over a lossless sliding-texture clip: which
// source its detections come from, what it reports, and what it refuses.
#include "process_media/preview_video_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>
#include <opencv2/videoio.hpp>

#include "job_test_support.h"
#include "process_media/preview_frame_cache.h"
#include "process_media/process_media.h"
#include "process_media/review_propagation.h"
#include "process_media/worker_state.h"
#include "video_detection_cache.h"

namespace fs = std::filesystem;
using job_test_support::decode_data_url;
using job_test_support::ProtocolCapture;
using veilcore::Json;

namespace {

// At the clip's 10 frames per second this makes 1400 ms. With the stride of 3 used below, frames
// 3, 6 and 9 are among the sampled ones, and frame 11 is not.
constexpr int kFrames = 14;
// The box the scripted detector reports, with its centre at (130, 110). The carried box further
// down is measured against that centre.
const cv::Rect kFace(100, 80, 60, 60);

// Shortens the expected values: whether records were carried, over how many frames, how many steps
// used optical flow, how many fell back, and the method name.
Json summary(bool propagated, long long frames, long long flow, long long fallback, const char* method) {
  return veilcore::_propagation_summary(propagated, frames, flow, fallback, method);
}

// Holds one clip, a fixed device, captured protocol output and scripted engines for each test. The
// worker state is left to the tests, because what survives in it from one request to the next is
// what most of them check.
class PreviewVideoFrameJob : public ::testing::Test {
 protected:
  // The clip is written into dir_, so dir_ has to stay declared before clip_: members are built in
  // the order of their declaration.
  PreviewVideoFrameJob() : clip_(job_test_support::moving_texture_clip(dir_, kFrames)) {
    engines_.script->regions = {kFace};
  }

  // The detection settings of every request, the export's included, so they share signatures.
  Json request(Json fields = Json::object()) const {
    Json asked = {{"operation", "preview_video_frame"},
                  {"input_path", clip_.string()},
                  {"settings", {{"detection", {{"frameStride", 3}}}}}};
    // A field given here replaces the whole top-level value. Passing "settings" would therefore
    // drop the stride and with it the shared signature.
    for (auto& [key, value] : fields.items()) asked[key] = value;
    return asked;
  }

  // Starts from request(), so the archive this export leaves behind is found by the previews of
  // the same test.
  Json export_request() const {
    Json asked = request();
    asked["operation"] = "redact_video";
    asked["settings"]["export"] = {{"outputFolder", (dir_ / "out").string()}};
    return asked;
  }

  // Counts over the whole test, exports and previews alike. Tests note the value and compare it
  // later to prove that no further detection ran.
  int detector_runs() const { return job_test_support::calls_of(*engines_.script, "process_image"); }

  // Runs one preview on `state`; with `events`, the events it wrote.
  Json preview(veilcore::ProcessorWorkerState& state, const Json& asked, std::vector<std::string>* events = nullptr) {
    // The capture keeps growing through a test, so the position before the call marks where this
    // preview's own events begin.
    const std::size_t before = protocol_.objects().size();
    Json result = veilcore::execute_request(asked, &state);
    if (events) *events = job_test_support::events_since(protocol_, before);
    return result;
  }

  testsupport::TempDir dir_;
  fs::path clip_;
  job_test_support::FixedDevice device_;
  ProtocolCapture protocol_;
  job_test_support::ScriptedEngines engines_;
};

// The events of a preview that has to detect while its state already holds a loaded model. A first
// detection also reports "model_loading" before "model_ready", so this list does not fit it.
const std::vector<std::string> kDetectorPath = {"5.0 Opening video review frame", "20.0 Initializing identity model",
                                                "model_ready", "50.0 Matching identities in frame",
                                                "100.0 Video frame ready for review"};

}  // namespace

TEST(RequestedVideoFrameIndex, FrameIndexWinsThenTimestampRoundedHalfToEvenWithinTheVideo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. A time becomes a frame by ms *
  // fps / 1000, so 1000 ms at 29.97 is 29.97 and gives 30. Results stay within the video: -3 gives
  // 0, and 10000 of 300 frames gives 299.
  const struct {
    Json request;
    double fps;
    // A total of 0 means the length is unknown and lifts the upper limit, so 10000 stays 10000.
    // The index is still held to the int range: the row with 1e300 for both time and rate gives
    // the largest int, not an error.
    std::int64_t total;
    // Holds either the expected index or the text of the expected error. Null falls through to the
    // next source, whereas a value that is no finite number is refused.
    std::variant<int, std::string> index;
  } cases[] = {
      {{{"frame_index", 12}, {"timestamp_ms", 5000}}, 30.0, 300, 12},
      {{{"frame_index", 2.5}}, 30.0, 300, 2},
      {{{"frame_index", 3.5}}, 30.0, 300, 4},
      {{{"frame_index", "7"}}, 30.0, 300, 7},
      {{{"frame_index", -3}}, 30.0, 300, 0},
      {{{"frame_index", 10000}}, 30.0, 300, 299},
      {{{"frame_index", 10000}}, 30.0, 0, 10000},
      {{{"frame_index", nullptr}, {"timestamp_ms", 1000}}, 30.0, 300, 30},
      {Json::object(), 30.0, 300, 0},
      {{{"timestamp_ms", nullptr}}, 30.0, 300, 0},
      {{{"timestamp_ms", 0}}, 30.0, 300, 0},
      {{{"timestamp_ms", false}}, 30.0, 300, 0},
      {{{"timestamp_ms", ""}}, 30.0, 300, 0},
      {{{"timestamp_ms", -500}}, 30.0, 300, 0},
      {{{"timestamp_ms", 1000}}, 29.97, 300, 30},
      {{{"timestamp_ms", "50"}}, 30.0, 300, 2},  // 1.5 frames, to the even 2
      {{{"timestamp_ms", 1e300}}, 1e300, 0, std::numeric_limits<int>::max()},
      {{{"frame_index", "abc"}}, 30.0, 300, "frame_index must be a finite number."},
      {{{"frame_index", nan}}, 30.0, 300, "frame_index must be a finite number."},
      {{{"frame_index", inf}}, 30.0, 300, "frame_index must be a finite number."},
      {{{"frame_index", {1}}}, 30.0, 300, "frame_index must be a finite number."},
      {{{"timestamp_ms", "abc"}}, 30.0, 300, "timestamp_ms must be a finite number."},
      {{{"timestamp_ms", nan}}, 30.0, 300, "timestamp_ms must be a finite number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // get_if gives null when the row holds a message, so the same table serves both the accepted
    // and the refused requests.
    if (const int* index = std::get_if<int>(&c.index)) {
      EXPECT_EQ(veilcore::_requested_video_frame_index(c.request, c.fps, c.total), *index);
    } else {
      testsupport::expect_error<vsys::ValueError>(
          [&] { veilcore::_requested_video_frame_index(c.request, c.fps, c.total); }, std::get<std::string>(c.index));
    }
  }
}

TEST_F(PreviewVideoFrameJob, WhatTheCaptureDoesNotReportFallsBackToTheDecodedFrame) {
  // Lets the test replace what a capture reports and counts how many captures were opened and
  // released.
  job_test_support::WatchedCaptures captures;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A property missing from a row's map keeps the clip's own value: 10 frames per second, 14
  // frames, 320x240. A rate of zero, below zero or NaN is replaced by 30.
  const struct {
    std::map<int, double> reported;
    double fps;
    // Width and height fall back separately: the last row keeps the reported 640 and takes only
    // the height, 240, from the decoded frame.
    int width, height;
    // A frame count that cannot be used becomes 0, and the duration is then null, since 0 ms would
    // read as an empty video.
    std::int64_t total;
    Json duration_ms;
  } cases[] = {
      {{}, 10.0, 320, 240, kFrames, 1400.0},
      {{{cv::CAP_PROP_FPS, 0.0}, {cv::CAP_PROP_FRAME_COUNT, 0.0}}, 30.0, 320, 240, 0, nullptr},
      {{{cv::CAP_PROP_FPS, nan}, {cv::CAP_PROP_FRAME_COUNT, -7.0}}, 30.0, 320, 240, 0, nullptr},
      // No video has that many frames: a count that says nothing.
      {{{cv::CAP_PROP_FPS, -25.0}, {cv::CAP_PROP_FRAME_COUNT, 1e30}}, 30.0, 320, 240, 0, nullptr},
      {{{cv::CAP_PROP_FRAME_COUNT, -1e15}}, 10.0, 320, 240, 0, nullptr},
      {{{cv::CAP_PROP_FRAME_WIDTH, 0.0}, {cv::CAP_PROP_FRAME_HEIGHT, nan}}, 10.0, 320, 240, kFrames, 1400.0},
      {{{cv::CAP_PROP_FRAME_WIDTH, 640.0}, {cv::CAP_PROP_FRAME_HEIGHT, -1.0}}, 10.0, 640, 240, kFrames, 1400.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    // Must be set before the call, because the capture is opened and queried inside it.
    captures.watch.reported = c.reported;
    // No worker state is passed, so each row opens the clip again and cannot be answered from a
    // frame the row before it left in a cache.
    const Json result = veilcore::process_preview_video_frame(request({{"frame_index", 6}}));
    EXPECT_EQ(result["source_fps"], c.fps);
    EXPECT_EQ(result["source_width"], c.width);
    EXPECT_EQ(result["source_height"], c.height);
    EXPECT_EQ(result["total_frames"], c.total);
    EXPECT_EQ(result["duration_ms"], c.duration_ms);
    // Frame 6 at the clip's true 10 frames per second is 600 ms. Working it out from the fallback
    // rate of 30 would give 200 ms.
    EXPECT_DOUBLE_EQ(result["timestamp_ms"].get<double>(), 600.0) << "the frame's own time, whatever the rate says";
    EXPECT_EQ(decode_data_url(result["source_data_url"]).size(), cv::Size(320, 240));
  }
  EXPECT_EQ(captures.watch.opened, captures.watch.released);
}

TEST_F(PreviewVideoFrameJob, AVariableRateVideoReportsEachFramesOwnTime) {
  // 30 fps for 1 s, then 10 fps, read on a 30 fps grid: frame 40 is 1.333 s in, where the frame
  // of 1.3 s is shown, and the result tells that frame's own time.
  const fs::path clip = dir_ / "phone.mp4";
  // The filter keeps each frame of the first second and every third one after it, which turns 30
  // frames per second into 10. The "vfr" mode keeps the gaps; a constant rate would fill them with
  // repeated frames.
  testsupport::make_media({"-f", "lavfi", "-i",
                           "testsrc=size=160x120:rate=30:duration=3,select='lt(t\\,1)+gte(t\\,1)*not(mod(n\\,3))'",
                           "-fps_mode", "vfr", "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()});
  Json asked = request({{"frame_index", 40}});
  asked["input_path"] = clip.string();
  const Json result = veilcore::process_preview_video_frame(asked);
  EXPECT_EQ(result["source_fps"], 30.0);
  // The frames after the first second lie at 1.0, 1.1, 1.2, 1.3 and so on. The one on screen at
  // 1.333 s is that of 1.3 s, and the tolerance of 1 ms leaves room for the container's time base.
  EXPECT_NEAR(result["timestamp_ms"].get<double>(), 1300.0, 1.0);
}

TEST_F(PreviewVideoFrameJob, ReturnsBothFramesAndReviewRecordsAndReusesThemForTheSameFrame) {
  veilcore::ProcessorWorkerState state;
  std::vector<std::string> events;
  // The content signature is handed back unchanged in preview_cache, which is checked below.
  const Json first = preview(state, request({{"frame_index", 4}, {"preview_content_signature", "v2"}}), &events);
  EXPECT_EQ(events, (std::vector<std::string>{"5.0 Opening video review frame", "20.0 Initializing identity model",
                                              "model_loading", "model_ready", "50.0 Matching identities in frame",
                                              "100.0 Video frame ready for review"}));
  // Pins the order of the fields as well as their names: the JSON type keeps them as they were
  // inserted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "status", "operation", "input_path", "frame_index", "timestamp_ms",
                                            "duration_ms", "source_fps", "source_width", "source_height",
                                            "total_frames", "source_data_url", "preview_data_url", "detections",
                                            "regions_processed", "preview_cache"}));
  EXPECT_EQ(first["frame_index"], 4);
  EXPECT_EQ(first["timestamp_ms"], 400.0);
  EXPECT_EQ(first["regions_processed"], 1);
  // The whole object is compared so that an added or lost field shows up. The detection signature
  // is copied from the result itself, because its value is pinned in the signature's own test.
  EXPECT_EQ(first["preview_cache"],
            (Json{{"frame_reused", false},
                  {"detections_reused", false},
                  {"detection_source", "detector"},
                  {"detection_frame_index", nullptr},
                  {"detection_propagation", summary(false, 0, 0, 0, "detector")},
                  {"detection_signature", first["preview_cache"]["detection_signature"]},
                  {"content_signature", "v2"}}));
  const cv::Mat source = decode_data_url(first["source_data_url"]);
  const cv::Mat redacted = decode_data_url(first["preview_data_url"]);
  ASSERT_EQ(source.size(), cv::Size(320, 240));
  // The L1 norm adds up the channels, so the limit of 20 is the mean change of a pixel over its
  // channels together. It shows that the face area really was redacted in the preview picture.
  EXPECT_GT(cv::norm(source(kFace), redacted(kFace), cv::NORM_L1) / kFace.area(), 20.0);
  ASSERT_EQ(first["detections"].size(), 1u);
  // The request leaves Selective Blur off, so the record is listed but carries the reason why no
  // policy can be set for it.
  EXPECT_EQ(first["detections"][0]["disabled_reason"], "Turn on Selective Blur to set an object policy.");

  // Asks for the same frame without the content signature: neither the reuse of the frame nor that
  // of its detections depends on that field.
  const Json again = preview(state, request({{"frame_index", 4}}), &events);
  EXPECT_EQ(events, (std::vector<std::string>{"5.0 Opening video review frame", "45.0 Updating reviewed identities",
                                              "100.0 Video frame ready for review"}));
  EXPECT_EQ(again["preview_cache"]["frame_reused"], true);
  EXPECT_EQ(again["preview_cache"]["detections_reused"], true);
  EXPECT_EQ(again["preview_cache"]["detection_source"], "review_frame_cache");
  EXPECT_EQ(again["preview_cache"]["detection_propagation"], summary(false, 0, 0, 0, "review_frame_cache"));
  // One detector run for two previews: the second took its detections from the review-frame cache.
  EXPECT_EQ(detector_runs(), 1);
}

TEST_F(PreviewVideoFrameJob, AfterAStridedExportFramesComeFromTheArchiveExactOrCarried) {
  veilcore::ProcessorWorkerState state;
  ASSERT_EQ(veilcore::execute_request(export_request(), &state)["status"], "complete");
  // Noted after the export, so that the equal counts further down prove the reviews add no
  // detector run.
  const int exported = detector_runs();
  // The flag counts as set for the text "yes", as it does for 1 and true in the tests below.
  const auto required = [&](int frame) {
    return request({{"frame_index", frame}, {"require_completed_detection_cache", "yes"}});
  };
  std::vector<std::string> events;
  const Json exact = preview(state, required(9), &events);
  EXPECT_EQ(events, (std::vector<std::string>{"5.0 Opening video review frame",
                                              "45.0 Loading completed video detections",
                                              "100.0 Video frame ready for review"}));
  EXPECT_EQ(exact["preview_cache"]["detection_source"], "completed_video");
  // Frame 9 is a multiple of the stride 3, so the archive holds it and nothing has to be carried.
  EXPECT_EQ(exact["preview_cache"]["detection_frame_index"], 9);
  EXPECT_EQ(exact["preview_cache"]["detection_propagation"], summary(false, 0, 0, 0, "exact_sample"));

  // Frame 11 is no sample. It takes the records of frame 9, the sample before it, and carries them
  // forward over 2 frames, both by optical flow and none by the fallback.
  const Json carried = preview(state, required(11));
  EXPECT_EQ(carried["preview_cache"]["detection_source"], "completed_video");
  EXPECT_EQ(carried["preview_cache"]["detection_frame_index"], 9);
  EXPECT_EQ(carried["preview_cache"]["detection_propagation"], summary(true, 2, 2, 0, "optical_flow"));
  // The texture moved by (-6, -4) since the sample.
  const Json& box = carried["detections"][0]["raw_bbox"];
  // The centre moves with the texture, from (130, 110) to (124, 106). The middle of the box is
  // compared, not its corners, so small changes in its size do not matter.
  EXPECT_NEAR((box[0].get<double>() + box[2].get<double>()) / 2.0, 130.0 - 6.0, 0.5);
  EXPECT_NEAR((box[1].get<double>() + box[3].get<double>()) / 2.0, 110.0 - 4.0, 0.5);

  // Detections that came from the archive satisfy the requirement on a repeat too, so the
  // review-frame cache may answer. The sample's index is then null, though the records are the
  // same.
  const Json repeated = preview(state, required(11), &events);
  EXPECT_EQ(events[1], "45.0 Updating reviewed identities");
  EXPECT_EQ(repeated["preview_cache"]["detection_source"], "review_frame_cache");
  EXPECT_EQ(repeated["preview_cache"]["detection_frame_index"], nullptr);
  EXPECT_EQ(repeated["detections"], carried["detections"]);
  EXPECT_EQ(detector_runs(), exported);

  // An archive whose first sample is frame 3 carries its records back to frame 1.
  const std::string input_signature = veilcore::_image_file_signature(clip_.string());
  // Files an archive by hand under a made-up detection signature. The input signature must be that
  // of the real clip, or the preview would not find the archive.
  auto archive = state.video_detection_cache()->begin(input_signature, "late-start");
  archive->append(3, Json::array({{{"class_name", "face"}, {"raw_bbox", {100, 80, 160, 140}}, {"track_id", 2}}}));
  state.video_detection_cache()->commit(archive);
  Json early = required(1);
  // A signature given in the request is taken as it stands, which leads this preview to the
  // archive made above and not to the export's.
  early["preview_detection_signature"] = "late-start";
  // Frame 1 has no sample at or before it, so the first one after it, frame 3, is carried back
  // over 2 frames.
  const Json before_first = preview(state, early);
  EXPECT_EQ(before_first["preview_cache"]["detection_source"], "completed_video");
  EXPECT_EQ(before_first["preview_cache"]["detection_frame_index"], 3);
  EXPECT_EQ(before_first["preview_cache"]["detection_propagation"], summary(true, 2, 2, 0, "optical_flow"));
  EXPECT_EQ(detector_runs(), exported);
}

TEST_F(PreviewVideoFrameJob, DetectionsOfAnEarlierPreviewGiveWayToTheArchiveOfAnExport) {
  veilcore::ProcessorWorkerState state;
  // Fills the review-frame cache with detections of the preview's own making, before there is any
  // archive.
  EXPECT_EQ(preview(state, request({{"frame_index", 6}}))["preview_cache"]["detection_source"], "detector");
  ASSERT_EQ(veilcore::execute_request(export_request(), &state)["status"], "complete");
  const int exported = detector_runs();
  const Json asked = request({{"frame_index", 6}, {"require_completed_detection_cache", true}});
  const Json reviewed = preview(state, asked);
  // The decoded picture is kept while its detections are replaced. Frame 6 is a sample of the
  // stride 3, so the archive's records fit it exactly.
  EXPECT_EQ(reviewed["preview_cache"]["frame_reused"], true);
  EXPECT_EQ(reviewed["preview_cache"]["detection_source"], "completed_video");
  EXPECT_EQ(reviewed["preview_cache"]["detection_frame_index"], 6);
  // The cache remembers which archive sample its detections came from. That origin is what lets
  // the next request accept them although a completed run is required.
  EXPECT_EQ(state.video_preview_cache().detection_origin().sample_index, 6);
  EXPECT_EQ(preview(state, asked)["preview_cache"]["detection_source"], "review_frame_cache");
  EXPECT_EQ(detector_runs(), exported);
}

TEST_F(PreviewVideoFrameJob, CacheRulesRefuseToDetectWhereOnlyACompletedRunWillDo) {
  veilcore::ProcessorWorkerState state;
  const Json frame = request({{"frame_index", 2}});
  preview(state, frame);  // the review-frame cache holds this frame's detections now
  const int before = detector_runs();

  Json required = frame;
  // The cache holds detections for this very frame, but they came from a preview and not from a
  // completed run, so they must not satisfy the requirement.
  required["require_completed_detection_cache"] = 1;
  testsupport::expect_error<vsys::ValueError>(
      [&] { preview(state, required); },
      "The completed detection cache for this video is no longer available. Process the video again before "
      "reviewing people.");
  // Without a worker state there is no archive to look in, and the answer is the same refusal, not
  // a quiet new detection.
  testsupport::expect_error<vsys::ValueError>(
      [&] { veilcore::process_preview_video_frame(required); },
      "The completed detection cache for this video is no longer available. Process the video again before "
      "reviewing people.");

  const std::string input_signature = veilcore::_image_file_signature(clip_.string());
  // An archive committed with no frame in it is found but has nothing to carry, which gives a
  // message of its own.
  state.video_detection_cache()->commit(state.video_detection_cache()->begin(input_signature, "empty"));
  required["preview_detection_signature"] = "empty";
  testsupport::expect_error<vsys::ValueError>(
      [&] { preview(state, required); },
      "The completed detection cache does not contain this review frame. Process the video again before reviewing "
      "people.");

  // "person_3" is a number given out by one run, and a new detection could give it to somebody
  // else. A rule of this kind therefore needs the completed run even though the request does not
  // ask for it.
  Json chosen = request({{"frame_index", 5}, {"identity_policy", {{"person_3", "unblur"}}}});
  testsupport::expect_error<vsys::ValueError>(
      [&] { preview(state, chosen); },
      "The completed detection cache for these Selective Blur rules is no longer available. Reset the custom rules, "
      "process the video again, then review it.");
  // None of the refusals above may have run the detector first.
  EXPECT_EQ(detector_runs(), before);

  // Rules that name staff refer to the staff folder and not to the numbering of a run, so this
  // preview may detect for itself.
  chosen["identity_policy"] = {{"staff:alice", "unblur"}, {"body_staff:bob", "blur"}};
  std::vector<std::string> events;
  EXPECT_EQ(preview(state, chosen, &events)["status"], "complete");
  EXPECT_EQ(events, kDetectorPath);
  EXPECT_EQ(detector_runs(), before + 1);
}

TEST_F(PreviewVideoFrameJob, FailuresReportAndCacheNothing) {
  job_test_support::WatchedCaptures captures;
  // Each request starts as a valid one and is spoiled in one place, so the message can only come
  // from that place.
  Json no_input = request();
  no_input.erase("input_path");
  Json missing = request();
  missing["input_path"] = (dir_ / "missing.mkv").string();
  Json cancelled = request();
  // The file is empty: its existence alone cancels the job.
  cancelled["cancel_file"] = dir_.write("cancel", "").string();
  // The last case reports a count of 0 on purpose. With the true 14 frames the index 40 would be
  // held to 13 and read without trouble; with an unknown length it reaches the reader and fails
  // there.
  const struct {
    const char* name;
    Json request;
    std::map<int, double> reported;
    const char* status;
    std::string message;
    std::vector<std::string> progress;
    int opened;
  } cases[] = {
      {"no input path", no_input, {}, "failed", "The request has no input_path.", {}, 0},
      {"cancel before the start", cancelled, {}, "cancelled", "Processing cancelled.", {}, 0},
      {"video that does not open", missing, {}, "failed", "Failed to open video: " + (dir_ / "missing.mkv").string(),
       {"5.0"}, 1},
      {"frame past the end", request({{"frame_index", 40}}), {{cv::CAP_PROP_FRAME_COUNT, 0.0}}, "failed",
       "Failed to read video frame 40: " + clip_.string(), {"5.0"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the counters of the case before, so opened and released count this job alone.
    captures.watch = {};
    captures.watch.reported = c.reported;
    // Runs through the worker's loop, which turns the thrown errors into the result lines examined
    // here.
    const auto lines = job_test_support::run_worker_jobs(protocol_, {c.request});
    const Json result = job_test_support::result_lines(lines).at(0);
    EXPECT_EQ(result["status"], c.status);
    EXPECT_EQ(result["message"], c.message);
    EXPECT_EQ(job_test_support::progress_values(lines), c.progress);
    EXPECT_EQ(captures.watch.opened, c.opened);
    // Whatever was opened must be released on the failing paths too, including the one where the
    // video did not open.
    EXPECT_EQ(captures.watch.released, c.opened);
  }

  // Detection asked for but no detector ran: nothing is cached, so the next request detects.
  veilcore::ProcessorWorkerState state;
  engines_.script->detector_available = false;
  testsupport::expect_error<vsys::ValueError>([&] { preview(state, request({{"frame_index", 3}})); },
                                              "No detector could run, so the output was not written.");
  // Caching the empty outcome would make the next request look like a frame without faces and
  // leave them uncovered.
  EXPECT_EQ(state.video_preview_cache().detections(), nullptr);
  engines_.script->detector_available = true;
  const Json retried = preview(state, request({{"frame_index", 3}}));
  // The decoded frame had been stored before the detection failed, so the retry reuses it and
  // repeats only the detection.
  EXPECT_EQ(retried["preview_cache"]["frame_reused"], true);
  EXPECT_EQ(retried["preview_cache"]["detections_reused"], false);
}

TEST(PreviewVideoFrameWorker, ReviewsEveryFrameOfAStridedExportWithTheShippedModelsWithoutDetectingAgain) {
  testsupport::TempDir dir;
  // Two faces (white squares, as the stand-in models see them) crossing a dark 1280x720 clip.
  const fs::path clip = dir / "walk.mp4";
  // The larger square moves right by 12 pixels a frame and the smaller one left by 8. They stay at
  // different heights and do not overlap, so two tracks are expected throughout.
  testsupport::make_media({"-f", "lavfi", "-i", "color=c=0x202020:s=1280x720:r=10:d=1.2", "-f", "lavfi", "-i",
                           "color=c=white:s=80x80:r=10", "-f", "lavfi", "-i", "color=c=white:s=64x64:r=10",
                           "-filter_complex",
                           "[0][1]overlay=x='200+12*n':y=300:shortest=1[a];[a][2]overlay=x='900-8*n':y=200:shortest=1",
                           "-frames:v", "12", "-c:v", "libx264", "-pix_fmt", "yuv420p", clip.string()});
  // The worker is a separate process with a runtime folder of its own, and a work folder
  // configured on the machine is unset for it.
  job_test_support::WorkerProcess worker(
      {{"XDG_RUNTIME_DIR", dir.mkdir("runtime").string()}, {"VELLUMO_COREML_WORK_DIR", std::nullopt}});
  // Two white squares are one person to the stand-in embedder; this review is about tracks.
  const Json settings = {{"detection", {{"frameStride", 3}, {"selectiveBlur", true}, {"skipEmbeddings", true}}},
                         {"export", {{"outputFolder", dir.mkdir("out").string()}}}};
  // run() gives back the lines of the job, and the last of them is the result.
  const Json exported =
      worker.run("export", {{"operation", "redact_video"}, {"input_path", clip.string()}, {"settings", settings}})
          .back();
  ASSERT_EQ(exported["status"], "complete") << exported.dump();
  // Makes sure that the reviews read an archive written by this very export.
  ASSERT_EQ(exported["detection_cache"]["source"], "created") << exported.dump();

  const auto review = [&](int frame) {
    return Json{{"operation", "preview_video_frame"},
                {"input_path", clip.string()},
                {"frame_index", frame},
                {"require_completed_detection_cache", true},
                {"settings", settings}};
  };
  for (int frame = 0; frame < 12; ++frame) {
    SCOPED_TRACE(frame);
    // The frames are reviewed in rising order in one worker, so the review-frame cache holds frame
    // 11 when the loop ends. The last part of the test relies on that.
    const Json result = worker.run("review-" + std::to_string(frame), review(frame)).back();
    ASSERT_EQ(result["status"], "complete") << result.dump();
    EXPECT_EQ(result["preview_cache"]["detection_source"], "completed_video");
    // Whole-number division gives the sample at or before the frame: 11 / 3 * 3 = 9.
    EXPECT_EQ(result["preview_cache"]["detection_frame_index"], frame / 3 * 3);
    for (const char* url : {"source_data_url", "preview_data_url"}) {
      // The pictures of a 1280x720 clip are sent at three quarters of its size, 960x540.
      EXPECT_EQ(decode_data_url(result[url]).size(), cv::Size(960, 540)) << url;
    }
    // Both people must be there on carried frames as well as on sampled ones.
    ASSERT_EQ(result["detections"].size(), 2u) << result["detections"].dump();
    for (const Json& record : result["detections"]) {
      EXPECT_EQ(record["selection_scope"], "track") << record.dump();
      EXPECT_EQ(record["selectable"], true) << record.dump();
    }
  }

  const auto lines = worker.run("again", review(11));  // the frame the review-frame cache holds
  EXPECT_EQ(lines.back()["preview_cache"]["detection_source"], "review_frame_cache");
  std::vector<std::string> events;
  for (const Json& line : lines) {
    // The result line has no "event" field, so only the events are collected. "started" has no
    // message, which leaves the trailing space in the expected text.
    if (line.contains("event")) events.push_back(line["event"].get<std::string>() + " " + line.value("message", ""));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"started ", "progress Opening video review frame",
                                              "progress Updating reviewed identities",
                                              "progress Video frame ready for review"}));
}
