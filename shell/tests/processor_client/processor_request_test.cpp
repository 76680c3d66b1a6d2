/*
 * Pins down how a job request is checked and turned into the JSON object sent to the local
 * processor. The checks run from the outside in: first which operations may start at all, then how
 * the input path is picked from a free-form payload, and last the exact members of the built
 * object. The builder tests call the functions directly with hand-made payloads, so they need
 * neither a worker nor a stored job. A payload may be an object, an array or null, and the cases
 * cover each of these.
 */
#include "processor_client/processor_request.h"

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace {

using client_test::Client;
using vellumo::Json;
using vellumo::ProcessingJobRequest;

// Compared as a whole with the blocked job's message, so a change of wording has to be made in
// both places.
constexpr const char* kSidecar =
    "Native processing sidecar is not configured in this build. Configure VELLUMO_NATIVE_ENGINE=enabled with the "
    "processing sidecar before running local jobs.";

TEST(ProcessorRequest, OnlyTheFiveExportAndPreviewOperationsAreAccepted) {
  Client client;
  // Besides operations that exist for other entry points, the list holds near misses: other letter
  // case, a trailing space and the empty string. They show that the name is matched exactly, with
  // no trimming or case folding.
  for (const char* operation : {"redact_stream", "prepare_model", "probe_live_source", "Redact_Image", "redact_image ", ""}) {
    const ProcessingJobRequest request{operation, "m", Json{{"s", 1}}, Json{{"input_path", "/a.png"}}};
    const auto job = vellumo::create_processing_job(client.shell(), client.jobs(), request);
    EXPECT_FALSE(job.ok) << operation;
    // rfind with position 0 can match only at the start, so a result of 0 means the id begins with
    // this prefix.
    EXPECT_EQ(job.job_id.rfind("blocked-", 0), 0u) << job.job_id;
    EXPECT_EQ(job.operation, operation);
    EXPECT_EQ(job.status, "blocked");
    EXPECT_EQ(job.progress, 0.0);
    EXPECT_EQ(job.media_id, "m");
    // A blocked answer hands back the caller's settings and payload unchanged, so the page can
    // still tell which request was refused.
    EXPECT_EQ(job.settings, request.settings);
    EXPECT_EQ(job.payload, request.payload);
    EXPECT_EQ(job.message, kSidecar);
  }
  // The refusal happens before anything is stored: the job table stays empty and no worker is
  // started.
  EXPECT_TRUE(client.jobs().jobs->lock().value()->empty());
  EXPECT_FALSE(client.worker());
  for (const char* operation : {"redact_image", "redact_video", "redact_batch", "preview_image", "preview_video_frame"}) {
    EXPECT_TRUE(vellumo::accepted_processing_operation(operation)) << operation;
  }
}

// The presence of input_path decides, not its usefulness. With 42 or null there, the text under
// path is not used and the result is nullopt, while an empty string counts as a found path and is
// returned as "".
TEST(ProcessorRequest, TheInputPathIsTextUnderInputPathElsePath) {
  const struct {
    Json payload;
    std::optional<std::string> input;
  } cases[] = {
      {Json{{"input_path", "/a.png"}, {"path", "/b.png"}}, "/a.png"},
      {Json{{"path", "/b.png"}}, "/b.png"},
      {Json{{"input_path", ""}}, ""},
      {Json{{"input_path", 42}, {"path", "/b.png"}}, std::nullopt},
      {Json{{"input_path", nullptr}, {"path", "/b.png"}}, std::nullopt},
      {Json::array({"/a.png"}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vellumo::job_input_path(c.payload), c.input) << c.payload;
}

TEST(ProcessorRequest, ARequestHasExactlyItsMembersSortedAndNullWithoutASource) {
  // Mixes members that are copied, one that is renamed (kind becomes media_kind), one that is
  // dropped (unknown) and one that the caller may not set (recording_control_file).
  const Json payload = {{"input_path", "/in/a.mp4"},
                        {"items", Json::array({Json{{"path", "/x"}}})},
                        {"frame_index", 12},
                        {"timestamp_ms", 400.5},
                        {"kind", "video"},
                        {"recording_control_file", "/elsewhere.json"},
                        {"output_path", nullptr},
                        {"unknown", true}};
  const ProcessingJobRequest request{"redact_video", "m", nullptr, payload};
  // The last argument is the recording control file. It is nullopt here, so the built member is
  // null although the payload carries a path under that name.
  const Json built = vellumo::build_local_processor_request("redact_video", "/in/a.mp4", request, payload,
                                                             "/run/local-1.cancel", std::nullopt);
  const Json expected = {{"cancel_file", "/run/local-1.cancel"},
                         {"enterprise_payload", nullptr},
                         {"frame_index", 12},
                         {"identity_policy", nullptr},
                         {"input_path", "/in/a.mp4"},
                         {"items", payload["items"]},
                         {"manual_regions", nullptr},
                         {"media_kind", "video"},
                         {"operation", "redact_video"},
                         {"output_path", nullptr},
                         {"preview_content_signature", nullptr},
                         {"preview_detection_signature", nullptr},
                         {"preview_fps", nullptr},
                         {"preview_output_path", nullptr},
                         {"recording_control_file", nullptr},
                         {"recording_output_dir", nullptr},
                         {"require_completed_detection_cache", nullptr},
                         {"settings", nullptr},
                         {"source_type", nullptr},
                         {"staff_gallery_dir", nullptr},
                         {"timestamp_ms", 400.5},
                         {"url", nullptr}};
  EXPECT_EQ(built, expected);
  EXPECT_EQ(built.size(), 22u);
  // Comparing objects says nothing about the text order, so the start of the dumped line is
  // checked too: keys come out sorted and absent values are written as null.
  EXPECT_EQ(built.dump().rfind(R"({"cancel_file":"/run/local-1.cancel","enterprise_payload":null,)", 0), 0u);
}

// A media_kind that is present wins even as null, so kind "video" beside it is ignored. Only when
// media_kind is absent does kind supply the value.
TEST(ProcessorRequest, MediaKindPrefersItsOwnMemberEvenWhenNull) {
  const struct {
    Json payload;
    Json media_kind;
  } cases[] = {
      {Json{{"media_kind", nullptr}, {"kind", "video"}}, nullptr},
      {Json{{"media_kind", "image"}, {"kind", "video"}}, "image"},
      {Json{{"kind", "video"}}, "video"},
      {Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    const ProcessingJobRequest request{"redact_batch", std::nullopt, Json{{"k", 1}}, c.payload};
    const Json built = vellumo::build_local_processor_request("redact_batch", std::nullopt, request, c.payload,
                                                               "/c", std::nullopt);
    EXPECT_EQ(built["media_kind"], c.media_kind) << c.payload;
    EXPECT_EQ(built["settings"], Json({{"k", 1}}));
    EXPECT_EQ(built["input_path"], nullptr);
  }
}

TEST(ProcessorRequest, ControlFilesReachOnlyLiveRequestsAndPathsAreMendedToUtf8) {
  const ProcessingJobRequest request{"redact_stream", std::nullopt, nullptr, nullptr};
  // The builder itself accepts redact_stream; the refusal of that name belongs to
  // create_processing_job.
  const Json live = vellumo::build_local_processor_request("redact_stream", std::nullopt, request, nullptr,
                                                            "/run/bad\xff.cancel", "/run/local-1.recording.json");
  EXPECT_EQ(live["recording_control_file"], "/run/local-1.recording.json");
  // The byte ff can't occur in UTF-8, and it is replaced by the three bytes EF BF BD, the
  // replacement character U+FFFD. The path in the request can therefore differ from the one on
  // disk.
  EXPECT_EQ(live["cancel_file"], "/run/bad\xEF\xBF\xBD.cancel");
  // The same control file is passed for a still image and must be left out, since the operation
  // decides whether it is sent.
  const Json other = vellumo::build_local_processor_request("redact_image", "/a", request, nullptr, "/c",
                                                             "/run/local-1.recording.json");
  EXPECT_EQ(other["recording_control_file"], nullptr);
  EXPECT_EQ(vellumo::payload_value(Json{{"a", Json::array({1, 2})}}, "a"), Json::array({1, 2}));
  // Looking up a name in an array gives null instead of throwing, so callers needn't check the
  // payload's type first.
  EXPECT_EQ(vellumo::payload_value(Json::array({1}), "a"), nullptr);
}

}  // namespace
