// Opening live sessions: the source normaliser, "Test Connection" against a scripted one-shot
// processor (and once against the system's camera permission), and the session start's refusals
// and job, with scripted camera permission and virtual-camera activation.
#include "live_control/live_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "../processor_client/client_fixture.h"
#include "live_control/live_control_file.h"
#include "system/env.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using client_test::Client;
using State = VirtualCameraActivation::State;

// The same words are expected from the normaliser's table and from "Test Connection", so changing
// them in one place only fails a test in this file.
constexpr char kWebcamRefusal[] = "Webcam source must be a non-negative camera index.";

TEST(LiveSources, Normalising) {
  struct Case {
    std::string type;
    std::optional<std::string> url;
    // Holds the normalised request or the refusal text; a plain string in the table selects the
    // refusal.
    std::variant<LiveSourceRequest, std::string> expected;
  };
  const auto source = [](std::string type, std::string url) { return LiveSourceRequest{type, url}; };
  // A webcam index is parsed and printed again, so " 007 " becomes "7" and "+3" becomes "3". The
  // limit is that of an unsigned 32-bit number: 4294967295 passes and 4294967296 is refused. An
  // absent or blank webcam URL means camera 0, whereas for RTSP it is a refusal of its own.
  const std::vector<Case> cases = {
      {" \tWebCam\u3000", std::nullopt, source("webcam", "0")},
      {"webcam", "  ", source("webcam", "0")},
      {"webcam", " 007 ", source("webcam", "7")},
      {"webcam", "+3", source("webcam", "3")},
      {"webcam", "4294967295", source("webcam", "4294967295")},
      {"webcam", "4294967296", kWebcamRefusal},
      {"webcam", "-1", kWebcamRefusal},
      {"webcam", "+", kWebcamRefusal},
      {"webcam", "1.5", kWebcamRefusal},
      {"webcam", "1 2", kWebcamRefusal},
      {"RTSP", std::nullopt, "Enter an RTSP URL before testing the connection."},
      {"rtsp", " \n", "Enter an RTSP URL before testing the connection."},
      {"rtsp", " RTSPS://Cam.Local/Live ", source("rtsp", "RTSPS://Cam.Local/Live")},
      {"rtsp", "http://cam.local/live", "RTSP source must start with rtsp:// or rtsps://."},
      {"file", "/dev/video0", "Unsupported live source type."},
      {"", "0", "Unsupported live source type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.url.value_or("(absent)"));
    const auto normalized = normalize_live_source({c.type, c.url});
    // Stops the test here on a mismatch, because the std::get calls below would throw on the other
    // alternative.
    ASSERT_EQ(normalized.index(), c.expected.index());
    if (const auto* refusal = std::get_if<std::string>(&normalized)) {
      EXPECT_EQ(*refusal, std::get<std::string>(c.expected));
    } else {
      const auto& got = std::get<LiveSourceRequest>(normalized);
      const auto& want = std::get<LiveSourceRequest>(c.expected);
      EXPECT_EQ(got.source_type, want.source_type);
      EXPECT_EQ(got.url, want.url);
    }
  }
}

// Camera permission and activation as a test scripts them, with what they were asked.
struct ScriptedSystem {
  // Empty means permission is granted. When set, it is returned whatever source type is asked
  // about, RTSP included.
  std::optional<CameraAuthorizationFailure> camera;
  VirtualCameraActivation activation{State::ready, "ready"};
  // The source types exactly as they reached the permission check, in order, so a test can tell a
  // normalised type from one passed on as sent.
  std::vector<std::string> camera_checks;
  int activations = 0;

  // The callbacks hold a pointer to this object and read its members when called, so it must
  // outlive the services, and a test may change `camera` or `activation` between calls. The
  // default limit of 3 seconds keeps the timeout case short.
  LiveSessionServices services(std::chrono::milliseconds probe_limit = std::chrono::seconds(3)) {
    LiveSessionServices s;
    s.authorize_camera = [this](std::string_view type) {
      camera_checks.emplace_back(type);
      return camera;
    };
    s.activate_virtual_camera = [this] {
      ++activations;
      return activation;
    };
    s.probe_limit = probe_limit;
    return s;
  }
};

// The scripted one-shot processor takes its script from this folder and leaves there what it was
// given, so a missing "oneshot-seen.json" shows that no probe ran.
fs::path engine_of(const Client& client) { return client.dir() / "resources/services/local-processor/engine"; }

TEST(LiveSources, TestConnectionReadsTheProbesLastResult) {
  struct Case {
    const char* name;
    Json script;
    BackendStatus expected;
  };
  // Written to both streams, this is more than a usual pipe buffer. A caller that drained one
  // stream only, or waited for the exit before reading, would leave the child blocked until the
  // limit and turn this success into a timeout.
  const std::string talk(100'000, 'x');
  // A line counts as a result only when its "ok" is a boolean, and the last such line decides.
  // With ok true the status is "reachable" whatever the line said; with ok false "invalid" is
  // passed on, while "busy" becomes "unavailable". Without a result, trimmed standard error serves
  // as the message, and a fixed text follows if that is empty too.
  const std::vector<Case> cases = {
      {"event then result",
       {{{"line", {{"type", "event"}, {"event", "started"}, {"operation", "probe_live_source"}}}},
        {{"line", {{"ok", true}, {"status", "whatever"}}}}},
       {true, "reachable", "Live source is reachable."}},
      {"two results, the later counts",
       {{{"line", {{"ok", true}, {"message", "first"}}}},
        {{"line", {{"ok", false}, {"status", "invalid"}, {"message", "Bad source."}}}}},
       {false, "invalid", "Bad source."}},
      {"a result ending in a carriage return", {{{"text", R"({"ok": true, "message": "Up."})" "\r"}}},
       {true, "reachable", "Up."}},
      {"ok as a number is no result", {{{"line", {{"ok", 1}, {"message", "x"}}}}},
       {false, "unavailable", "Live source probe returned no result."}},
      {"standard error only", {{{"stderr", "  camera stack says no \n"}}}, {false, "unavailable", "camera stack says no"}},
      {"any other status", {{{"line", {{"ok", false}, {"status", "busy"}}}}},
       {false, "unavailable", "Live source is not reachable."}},
      {"more output than a pipe holds",
       {{{"text", talk}}, {{"stderr", talk}}, {{"line", {{"ok", true}, {"message", "Talkative."}}}}},
       {true, "reachable", "Talkative."}},
      {"still running at the limit", {{{"sleep", 30}}}, {false, "unavailable", "Live source probe timed out."}},
  };
  Client client;
  ScriptedSystem system;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the probe starts. Each case overwrites the one before.
    std::ofstream(engine_of(client) / "oneshot-script.json") << c.script.dump();
    const auto start = std::chrono::steady_clock::now();
    const BackendStatus reply =
        validate_live_source_blocking(client.shell(), {"rtsp", " rtsp://cam/x "}, system.services());
    EXPECT_EQ(reply.ok, c.expected.ok);
    EXPECT_EQ(reply.status, c.expected.status);
    EXPECT_EQ(reply.message, c.expected.message);
    // The limit is 3 seconds and the last script sleeps for 30, so finishing within 6 proves that
    // the probe was given up and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  }
  // What the probe was given: the compact sorted request on its input, the engine folder and no
  // accelerator demand.
  const Json seen = Json::parse(testsupport::read_file(engine_of(client) / "oneshot-seen.json"));
  EXPECT_EQ(seen["argv"], Json({"--request", "-"}));
  // Compared as text, so member order and the lack of spaces count. The URL arrives trimmed, and
  // timeout_ms is 5000 although the services limit the wait to 3 seconds: the two values are
  // independent.
  EXPECT_EQ(seen["input"], R"({"operation":"probe_live_source","source_type":"rtsp","timeout_ms":5000,"url":"rtsp://cam/x"})");
  EXPECT_EQ(seen["env"]["VELLUMO_ENGINE_PATH"], engine_of(client).string());
  EXPECT_FALSE(seen["env"].contains("VELLUMO_REQUIRE_COREML"));
  // The permission callback is asked once per case even for RTSP; deciding which types need a
  // camera is left to the callback.
  EXPECT_EQ(system.camera_checks, std::vector<std::string>(cases.size(), "rtsp"));
}

// Refusals are checked in the order they arise: the source itself, then camera permission, then
// whether a probe is configured, then whether it can be started.
TEST(LiveSources, TestConnectionRefusalsStartNoProcess) {
  Client client;
  const fs::path seen = engine_of(client) / "oneshot-seen.json";
  ScriptedSystem system;
  const auto validate = [&](Client& c, const LiveSourceRequest& request) {
    return validate_live_source_blocking(c.shell(), request, system.services());
  };

  // A malformed source is refused before the permission check, so the user is not asked about a
  // camera that could not be used.
  BackendStatus reply = validate(client, {"webcam", "-1"});
  EXPECT_EQ(reply.status, "invalid");
  EXPECT_EQ(reply.message, kWebcamRefusal);
  EXPECT_TRUE(system.camera_checks.empty());

  system.camera = CameraAuthorizationFailure::denied();
  reply = validate(client, {" WebCam ", "2"});
  EXPECT_EQ(reply.status, "denied");
  EXPECT_EQ(reply.message, CameraAuthorizationFailure::denied().message);
  EXPECT_EQ(system.camera_checks, std::vector<std::string>{" WebCam "}) << "asked with the type as sent";
  EXPECT_FALSE(fs::exists(seen));
  // The scripted check refuses RTSP as well while this is set, which would hide the configuration
  // refusals below.
  system.camera.reset();

  // This client's configuration holds a schema version and nothing else, so there is no probe to
  // run and the reply says so without trying to start one.
  Client not_packaged(client_test::scripted_worker(), R"({"schema_version": 2})");
  reply = validate(not_packaged, {"rtsp", "rtsp://cam/x"});
  EXPECT_EQ(reply.status, "unavailable");
  EXPECT_EQ(reply.message, "Local processor is not configured for live source probing.");

  const testsupport::TempDir other;
  // The processor path names a plain text file, so the failure comes from the start itself. Its
  // reason is appended to the message, which is why only the beginning is compared.
  Client not_runnable(other.write("VellumoProcessor", "not a program"));
  reply = validate(not_runnable, {"rtsp", "rtsp://cam/x"});
  EXPECT_EQ(reply.status, "unavailable");
  EXPECT_TRUE(reply.message->starts_with("Failed to start live source probe: ")) << *reply.message;
}

// The live job's payload as every start builds it, seen on starts the normaliser refuses.
// "Test Connection" for a webcam asks the system's camera permission, whose decision is a file
// the user's data folder holds: a FIFO in its place is a refusal at once, not a wait, named as a
// damaged file, and the next test answers as well.
TEST(LiveSources, AWebcamTestAnswersAtOnceWhateverStandsForTheCameraDecision) {
  const testsupport::TempDir data;
  // Set before the check runs, so that the decision file is looked for in this temporary folder
  // and not in the user's own.
  vsys::env::ScopedVar folder("VELLUMO_USER_DATA_DIR", data.path().string());
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // check that simply opened the file would hang.
  ASSERT_EQ(::mkfifo((data / "camera-permission.json").c_str(), 0600), 0);
  Client client;
  // The second attempt shows that the first left nothing held that would block or change the next
  // answer.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // No services are passed, so the default ones run and the real permission check is exercised.
    const BackendStatus reply = validate_live_source_blocking(client.shell(), {"webcam", "0"});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.status, "denied");
    EXPECT_EQ(reply.message, "The camera permission file " + (data / "camera-permission.json").string() +
                                 " is damaged, so camera access stays turned off for Vellumo. Remove that file, then "
                                 "try again.");
  }
  EXPECT_FALSE(fs::exists(engine_of(client) / "oneshot-seen.json")) << "no probe runs without the camera";
}

// An unsupported source type makes each start end in a refusal, whose job still carries the full
// payload. That lets the payload rules be checked without running a worker.
TEST(LiveSessions, TheJobPayloadTakesEachMemberFromTheRequestOrThePayload) {
  struct Case {
    const char* name;
    // The request's own recording folder, which competes with the payload's
    // "recording_output_dir".
    std::optional<std::string> folder;
    Json payload;
    Json expected;  // the members that differ from an empty payload's
  };
  const Json gallery = "/staff";
  // A snake-case member wins by being present, even when null, and values are not validated:
  // "fast" stays as preview_fps. Only a missing frame rate becomes 4; an explicit null stays null.
  // The request's folder is tested for blankness but not trimmed, so " \t" gives way to "/p" while
  // " /rec " is kept with its spaces.
  const std::vector<Case> cases = {
      {"no payload", std::nullopt, nullptr, Json::object()},
      {"not an object", std::nullopt, Json::array({1}), Json::object()},
      {"the front end's names",
       std::nullopt,
       {{"enterprisePayload", {{"a", 1}}}, {"staffGalleryDir", gallery}, {"previewFps", 2}, {"recordingOutputDir", "/p"}},
       {{"enterprise_payload", {{"a", 1}}}, {"staff_gallery_dir", gallery}, {"preview_fps", 2}, {"recording_output_dir", "/p"}}},
      {"snake case first, null included",
       std::nullopt,
       {{"enterprise_payload", nullptr}, {"enterprisePayload", {{"a", 1}}}, {"preview_fps", "fast"}, {"previewFps", 3}},
       {{"preview_fps", "fast"}}},
      {"previewFps null stays null", std::nullopt, {{"previewFps", nullptr}}, {{"preview_fps", nullptr}}},
      {"a blank folder takes the payload's", " \t", {{"recording_output_dir", "/p"}}, {{"recording_output_dir", "/p"}}},
      {"a folder as sent", " /rec ", {{"recording_output_dir", "/p"}}, {{"recording_output_dir", " /rec "}}},
  };
  Client client;
  ScriptedSystem system;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveSessionRequest request{" Files ", std::nullopt, {{"k", 1}}, c.payload, c.folder, true};
    const ProcessingJob job = start_live_session_blocking(client.shell(), client.jobs(), request, system.services());
    // The refused job reports the type as sent, blanks included, and an absent URL as an empty
    // string.
    Json expected = {{"source_type", " Files "}, {"url", ""},
                     {"enterprise_payload", nullptr}, {"staff_gallery_dir", nullptr},
                     {"recording_output_dir", nullptr}, {"virtual_camera_enabled", true}, {"preview_fps", 4}};
    // Overlays the case's members on these defaults by name, so a case lists only what it changes.
    expected.update(c.expected);
    EXPECT_EQ(job.payload, expected);
    EXPECT_EQ(job.settings, Json({{"k", 1}}));
    EXPECT_TRUE(std::regex_match(job.job_id, std::regex("invalid-[0-9]{13,}"))) << job.job_id;
    EXPECT_EQ(job.status, "invalid");
    EXPECT_EQ(job.message, "Unsupported live source type.");
    EXPECT_EQ(job.operation, "redact_stream");
    EXPECT_EQ(job.media_id, "live");
  }
  // The request asks for the virtual camera, yet a refused source stops the start before
  // activation or permission is reached.
  EXPECT_EQ(system.activations, 0);
  EXPECT_TRUE(system.camera_checks.empty());
}

TEST(LiveSessions, StartingChecksTheCameraThenPermissionThenStartsTheJob) {
  Client client;
  ScriptedSystem system;
  // Passed as the session's settings, which is how the script reaches the worker; it keeps the job
  // running until the cancellation at the end.
  const Json hold = client_test::script({{{"wait_for_cancel", 30}}});
  const auto start = [&](std::string type, std::string url, bool camera) {
    LiveSessionRequest request{type, url, hold, {{"previewFps", 2}}, std::nullopt, camera};
    return start_live_session_blocking(client.shell(), client.jobs(), request, system.services());
  };
  const auto no_files = [&] { return testsupport::files_in(client_test::isolated_runtime_dir() / "Vellumo").empty(); };

  // An activation refusal comes before the source is rewritten, so the job shows the type and URL
  // as sent. The permission refusal further down shows "webcam" and "7" instead.
  system.activation = {State::needs_approval, "Approve Vellumo Camera in System Settings, then try again."};
  ProcessingJob job = start(" RTSP ", " rtsp://cam/x ", true);
  EXPECT_TRUE(std::regex_match(job.job_id, std::regex("blocked-[0-9]{13,}"))) << job.job_id;
  EXPECT_EQ(job.status, "awaiting_approval");
  EXPECT_EQ(job.message, system.activation.message);
  EXPECT_EQ(job.payload["source_type"], " RTSP ");
  EXPECT_EQ(job.payload["url"], " rtsp://cam/x ");
  EXPECT_EQ(system.activations, 1);
  EXPECT_TRUE(system.camera_checks.empty()) << "the camera comes before permission";

  system.activation = {State::ready, "ready"};
  system.camera = CameraAuthorizationFailure::pending();
  job = start(" WebCam ", " 007", true);
  EXPECT_TRUE(job.job_id.starts_with("blocked-"));
  EXPECT_EQ(job.status, "pending");
  EXPECT_EQ(job.payload["source_type"], "webcam");
  EXPECT_EQ(job.payload["url"], "7");
  // One entry after two starts: the first never got as far as permission. The type is the
  // normalised one here, unlike in "Test Connection", which passes it on as sent.
  EXPECT_EQ(system.camera_checks, std::vector<std::string>{"webcam"});
  EXPECT_TRUE(no_files());
  EXPECT_TRUE((**client.jobs().jobs->lock()).empty()) << "refusals leave no record";

  system.camera.reset();
  job = start("rtsp", "rtsp://cam/x", false);
  // Still the count from the two refused starts above.
  EXPECT_EQ(system.activations, 2) << "a session without the camera never activates it";
  // Everything below needs a running job and its control file, so the test stops here if the start
  // was refused.
  ASSERT_EQ(job.status, "running") << job.message.value_or("");
  EXPECT_TRUE(std::regex_match(job.job_id, std::regex("local-[0-9]{13,}"))) << job.job_id;
  // A running job nests these members under "request", while a refused job has them at the top
  // level of its payload.
  EXPECT_EQ(job.payload["request"]["source_type"], "rtsp");
  EXPECT_EQ(job.payload["request"]["preview_fps"], 2);

  // The session's first control file: private, complete, not recording.
  const fs::path control = client_test::isolated_runtime_dir() / "Vellumo" / (job.job_id + ".recording.json");
  // lstat does not follow a symbolic link, so the mode checked is that of the entry itself.
  struct stat info {};
  ASSERT_EQ(::lstat(control.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = testsupport::read_file(control);
  // The whole text must match, so an added member, another order or a space fails. The revision is
  // two numbers joined by a hyphen.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"recording":false,"virtual_camera":false,"virtual_camera_revision":"[0-9]+-[0-9]+"\})")))
      << text;

  // Cancelling is a request: the reply says "cancelling" and the job turns "cancelled" later. The
  // control file must be gone once that end is seen.
  EXPECT_EQ(request_processing_job_cancellation(client.jobs(), job.job_id).status, "cancelling");
  EXPECT_EQ(client.wait_for_end(job.job_id).status, "cancelled");
  EXPECT_FALSE(fs::exists(control));
}

}  // namespace
}  // namespace vellumo
