// Steering a live session on a scripted worker through its real control file: every reply of
// the steering commands, the members each rewrite owns and keeps, failed writes (a file-size
// limit makes them fail while the file still reads), the broker registration around the
// virtual camera, and the bookkeeping of the processor's recording files.
#include "live_control/live_steering.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

#include "../processor_client/client_fixture.h"
#include "live_control/live_control_file.h"
#include "live_control/live_recordings.h"
#include "live_control/live_sessions.h"
#include "media_files.h"
#include "system/atomic_file.h"

namespace vellumo {
namespace {

namespace fs = std::filesystem;
using client_test::Client;
using client_test::FileSizeLimit;
using client_test::RecordingBroker;

// A running live session on the scripted worker, which holds it until it is cancelled.
class Steering : public ::testing::Test {
 protected:
  // Activation and permission both say yes, so the start depends only on the worker. The session
  // begins with the virtual camera off, which the camera tests rely on for their first "on". The
  // control file's path follows from the job id.
  Steering() {
    LiveSessionServices services;
    services.authorize_camera = [](std::string_view) { return std::nullopt; };
    services.activate_virtual_camera = [] { return VirtualCameraActivation{VirtualCameraActivation::State::ready, ""}; };
    LiveSessionRequest request{"rtsp", "rtsp://cam/x", client_test::script({{{"wait_for_cancel", 60}}}), nullptr,
                               std::nullopt, false};
    session_ = start_live_session_blocking(client_.shell(), client_.jobs(), request, services).job_id;
    control_ = client_test::isolated_runtime_dir() / "Vellumo" / (session_ + ".recording.json");
  }
  // Stops the job and waits for its end while client_ still exists, since members are destroyed
  // after this body. It also runs for sessions that a test has already ended.
  ~Steering() override {
    stop_live_session(client_.jobs(), session_);
    client_.wait_for_end(session_);
  }

  // Read afresh on each call, so a value taken before a command can be compared with one taken
  // after it. Parsing throws on a damaged document, so tests that damage the file rewrite it
  // through a command first.
  Json control() const { return Json::parse(testsupport::read_file(control_)); }
  // Gives access to what the job's public copy does not show here, such as the recording folder
  // and the active recording. `at` throws if the session is not in the table.
  LocalJobRecord& record() { return *(**client_.jobs().jobs->lock()).at(session_); }
  BackendStatus settings(Json settings, Json payload = nullptr) {
    return update_live_session_settings(client_.jobs(), {session_, std::move(settings), std::move(payload)});
  }
  BackendStatus recording(const std::optional<std::string>& folder, bool on) {
    return update_live_recording_control(client_.jobs(), session_, folder, on);
  }
  // The broker's calls are handed in, so registrations land in broker_ and can be counted, and its
  // `status` can be set to make one fail.
  BackendStatus camera(bool on) { return update_live_virtual_camera_control(client_.jobs(), session_, on, broker_.calls()); }
  std::int32_t worker_pid() const { return static_cast<std::int32_t>(client_.worker()->pid); }

  Client client_;
  RecordingBroker broker_;
  std::string session_;
  fs::path control_;
};

// An absent message compares unequal to the expected text and is reported as a failed check;
// dereferencing it would not be.
void expect_reply(const BackendStatus& reply, bool ok, const std::string& status, const std::string& message) {
  EXPECT_EQ(reply.ok, ok);
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.message, message);
}

// Three refusals in a fixed order: an unknown id, then a job that is not a running live session,
// then a session without a control file.
TEST_F(Steering, OnlyARunningLiveSessionWithAControlFileIsSteered) {
  {
    // The lock is held for this block alone, because the commands below look in the same table.
    auto table = client_.jobs().jobs->lock();
    const auto add = [&](const std::string& id, const std::string& operation, const std::string& status, bool file) {
      auto record = std::make_shared<LocalJobRecord>();
      record->job = processing_job(true, id, operation, status, "m", nullptr, nullptr, "");
      // The made-up records point at the real session's control file, so a command that wrongly
      // accepted one of them would change the bytes compared at the end.
      if (file) record->control_file = control_;
      (**table)[id] = std::move(record);
    };
    // Each record misses one condition only: "export" is not a live operation, "stopping" is no
    // longer running, and "fileless" has no control file.
    add("export", "redact_image", "running", true);
    add("stopping", "redact_stream", "cancelling", true);
    add("fileless", "redact_stream", "running", false);
  }
  struct Case {
    const char* command;
    std::function<BackendStatus(const std::string&)> run;
    std::string inactive;
    std::string unavailable;
  };
  // The recording start is given "/", a folder that exists, so its refusals cannot come from the
  // folder check.
  const std::vector<Case> cases = {
      {"settings", [&](const std::string& id) { return update_live_session_settings(client_.jobs(), {id, nullptr, nullptr}); },
       "Start a live preview before changing live settings.", "Live settings control is unavailable for this session."},
      {"recording start", [&](const std::string& id) { return update_live_recording_control(client_.jobs(), id, "/", true); },
       "Start a live preview before recording.", "Live recording control is unavailable for this session."},
      {"recording stop",
       [&](const std::string& id) { return update_live_recording_control(client_.jobs(), id, std::nullopt, false); },
       "Start a live preview before recording.", "Live recording control is unavailable for this session."},
      {"camera", [&](const std::string& id) {
         return update_live_virtual_camera_control(client_.jobs(), id, true, broker_.calls());
       },
       "Start a live preview before changing Vellumo Camera.", "Live output control is unavailable for this session."},
  };
  const std::string before = testsupport::read_file(control_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    expect_reply(c.run("local-1"), false, "not_found", "The active live session was not found.");
    expect_reply(c.run("export"), false, "inactive", c.inactive);
    expect_reply(c.run("stopping"), false, "inactive", c.inactive);
    expect_reply(c.run("fileless"), false, "unavailable", c.unavailable);
  }
  EXPECT_EQ(testsupport::read_file(control_), before);
  // The camera command refuses before it reaches the broker, so no process is registered for a
  // session that cannot be steered.
  EXPECT_TRUE(broker_.registered.empty());

  // Stopping answers with a job and not a status reply, so an unknown id shows as a job whose `ok`
  // is false.
  const ProcessingJob unknown = stop_live_session(client_.jobs(), "local-1");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.message, "Processing job was not found.");
}

TEST_F(Steering, SettingsRewritesKeepTheOtherMembersAndFailedWritesChangeNothing) {
  Json start = control();
  // A member that none of the commands owns; it has to survive each rewrite of the document.
  start["kept"] = {{"by", "someone"}};
  // The write returns something that tests false on success, so ASSERT_FALSE means the document
  // was written.
  ASSERT_FALSE(write_live_control(control_, start));

  expect_reply(settings({{"blur", 1}}), true, "settings_requested", "Applying live settings.");
  Json first = control();
  EXPECT_EQ(first["settings"], Json({{"blur", 1}}));
  // Written as null although no payload was given: a settings request always states both of its
  // members.
  EXPECT_EQ(first["enterprise_payload"], nullptr);
  EXPECT_EQ(first["kept"], start["kept"]);
  EXPECT_EQ(first["recording"], false);
  EXPECT_EQ(first["virtual_camera"], false);
  // The processor takes a changed camera revision as a new request, so a settings rewrite has to
  // leave it alone.
  EXPECT_EQ(first["virtual_camera_revision"], start["virtual_camera_revision"]);
  EXPECT_EQ(client_.job(session_).settings, Json({{"blur", 1}}));

  // The front end's name wins here.
  expect_reply(settings(nullptr, {{"enterprise_payload", {{"x", 1}}}, {"enterprisePayload", {{"x", 2}}}}), true,
               "settings_requested", "Applying live settings.");
  const Json second = control();
  EXPECT_EQ(second["enterprise_payload"], Json({{"x", 2}}));
  // The earlier {"blur": 1} is not carried over. A request replaces both settings and payload, and
  // whatever it leaves null ends up null.
  EXPECT_EQ(second["settings"], nullptr);
  const std::regex revision("([0-9]+)-([0-9]+)");
  std::smatch a, b;
  // Named strings are needed because the match results point into the text they were made from.
  const std::string ra = first["settings_revision"], rb = second["settings_revision"];
  ASSERT_TRUE(std::regex_match(ra, a, revision));
  ASSERT_TRUE(std::regex_match(rb, b, revision));
  // The part after the hyphen is a counter: if the first request ended in "-4", the next one ends
  // in "-5". The part before it is not compared.
  EXPECT_EQ(std::stoull(b[2]), std::stoull(a[2]) + 1);

  const std::string on_disk = testsupport::read_file(control_);
  {
    // Confined to this block so that the limit is lifted before the file is rewritten further
    // down.
    const FileSizeLimit limit;
    const BackendStatus failed = settings({{"blur", 9}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_TRUE(failed.message->starts_with("Failed to update live settings control: ")) << *failed.message;
  }
  EXPECT_EQ(testsupport::read_file(control_), on_disk) << "the previous document stays whole";
  // Still the null from the second request, not {"blur": 9}: the job's settings change only if the
  // control file did, so the two cannot disagree after a failed write.
  EXPECT_EQ(client_.job(session_).settings, nullptr);
  struct stat info {};
  // Checked after several rewrites, since replacing a file could lose the private mode it was
  // first created with.
  ASSERT_EQ(::lstat(control_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A damaged document starts over, and a symbolic link put in its place is replaced, not followed.
  const testsupport::TempDir elsewhere;
  const fs::path target = elsewhere.write("target.json", "damaged");
  fs::remove(control_);
  fs::create_symlink(target, control_);
  expect_reply(settings(nullptr), true, "settings_requested", "Applying live settings.");
  // Writing through the link would have put the new document here, outside the session's own
  // folder.
  EXPECT_EQ(testsupport::read_file(target), "damaged");
  EXPECT_FALSE(fs::is_symlink(control_));
  EXPECT_EQ(control()["recording"], false);
  // A damaged document is replaced by one holding only "recording": false plus the members this
  // command owns. The camera's members are not invented again, so readers must cope with their
  // absence.
  EXPECT_FALSE(control().contains("virtual_camera"));
}

TEST_F(Steering, RecordingStartAndStop) {
  const testsupport::TempDir dir;
  const fs::path folder = dir.mkdir("recordings");
  fs::create_directory_symlink(folder, dir / "link");
  const fs::path file = dir.write("file.txt", "x");

  // Blank and absent folders share one message, which asks for a choice; a path that is no folder
  // gets another, which says the choice is unavailable.
  expect_reply(recording(" \t", true), false, "invalid", "Choose a recording folder before recording.");
  expect_reply(recording(std::nullopt, true), false, "invalid", "Choose a recording folder before recording.");
  expect_reply(recording(file.string(), true), false, "invalid", "The selected recording folder is not available.");
  expect_reply(recording((dir / "missing").string(), true), false, "invalid",
               "The selected recording folder is not available.");
  // The folder is checked before anything is written, so a refused start leaves no trace in the
  // document.
  EXPECT_FALSE(control().contains("output_dir"));

  // A link is chosen so that the two stored forms differ: the processor is given the trimmed path
  // as chosen, while the record keeps the resolved folder.
  const std::string chosen = (dir / "link").string();
  expect_reply(recording("  " + chosen + " ", true), true, "recording_requested", "Starting processed live recording.");
  EXPECT_EQ(control()["recording"], true);
  EXPECT_EQ(control()["output_dir"], chosen);
  EXPECT_EQ(record().recording_output_dir, fs::canonical(folder));

  expect_reply(recording(std::nullopt, false), true, "stop_requested", "Finalizing processed live recording.");
  EXPECT_EQ(control()["recording"], false);
  // The member stays in the document as null and is not removed.
  EXPECT_EQ(control()["output_dir"], nullptr);
  EXPECT_EQ(record().recording_output_dir, fs::canonical(folder)) << "kept until the job ends";
  // Stopping twice is not an error: the second request gets the same reply as the first.
  expect_reply(recording(std::nullopt, false), true, "stop_requested", "Finalizing processed live recording.");

  // Lasts to the end of the test body and is gone before the fixture stops the session. The folder
  // used here is valid, so the failure can only come from the write.
  const FileSizeLimit limit;
  const BackendStatus failed = recording(folder.string(), true);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_TRUE(failed.message->starts_with("Failed to update live recording control: ")) << *failed.message;
}

TEST_F(Steering, TheVirtualCameraIsRegisteredBeforeItIsAskedForAndUnregisteredAfter) {
  const std::int32_t pid = worker_pid();
  const std::string initial = control()["virtual_camera_revision"];

  expect_reply(camera(true), true, "start_requested", "Starting Vellumo Camera.");
  const std::string on = control()["virtual_camera_revision"];
  EXPECT_EQ(control()["virtual_camera"], true);
  // The process registered is the worker itself, the one that will ask for the camera.
  EXPECT_EQ(broker_.registered, std::vector<std::int32_t>{pid});

  {
    // Already on: the failed write keeps the registration the camera is using.
    const FileSizeLimit limit;
    const BackendStatus failed = camera(true);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_TRUE(failed.message->starts_with("Failed to update Vellumo Camera control: ")) << *failed.message;
    // Two registrations now: the worker is registered before each write, even when the camera is
    // already on and the write then fails.
    EXPECT_EQ(broker_.registered.size(), 2u);
    EXPECT_TRUE(broker_.unregistered.empty());
    // Off fails too, and stays registered: nothing was asked of the processor.
    EXPECT_EQ(camera(false).status, "failed");
    EXPECT_TRUE(broker_.unregistered.empty());
  }
  expect_reply(camera(true), true, "start_requested", "Starting Vellumo Camera.");
  // The flag alone cannot express a repeated request, so every accepted one gets a fresh revision
  // for the processor to notice.
  EXPECT_NE(control()["virtual_camera_revision"], on) << "the same flag again is a new request";
  EXPECT_NE(on, initial);

  expect_reply(camera(false), true, "stop_requested", "Stopping Vellumo Camera.");
  EXPECT_EQ(control()["virtual_camera"], false);
  // Exactly one entry, from the "off" that succeeded; the failed one above added none.
  EXPECT_EQ(broker_.unregistered, std::vector<std::int32_t>{pid});

  {
    // Off before: a failed "on" withdraws the registration it just made.
    const FileSizeLimit limit;
    // What the document said before decides the clean-up. It said off, so nobody uses the
    // registration just made and it is taken back; in the failed "on" further up it said on, and
    // the registration stayed.
    EXPECT_EQ(camera(true).status, "failed");
  }
  // The first entry comes from the successful stop, the second from the withdrawn registration.
  EXPECT_EQ(broker_.unregistered, (std::vector<std::int32_t>{pid, pid}));
  EXPECT_EQ(control()["virtual_camera"], false);

  // A refused registration asks nothing of the processor.
  const std::string before = testsupport::read_file(control_);
  // Makes the scripted broker refuse. As registration precedes the write, the control file must
  // stay byte for byte the same.
  broker_.status = 3;
  expect_reply(camera(true), false, "failed", "Vellumo processor could not be verified.");
  EXPECT_EQ(testsupport::read_file(control_), before);

  try {
    // The exception leaves this block while the lock is held, which marks the lock as failed.
    // Later camera commands then answer "unavailable" and do not act on a state that may be half
    // changed; even switching off is refused.
    const auto held = client_.jobs().camera_control->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  expect_reply(camera(false), false, "failed", "Vellumo Camera control is unavailable.");
  EXPECT_EQ(testsupport::read_file(control_), before);
}

TEST_F(Steering, TheCamerasReturnRaisesTheRevisionOnlyOfSessionsThatAskForIt) {
  const std::string off = control()["virtual_camera_revision"];
  // This call reads each session's own control file to see whether the camera is asked for; here
  // the flag is false, so the revision stays.
  raise_live_virtual_camera_revisions(client_.jobs());
  EXPECT_EQ(control()["virtual_camera_revision"], off) << "a session without the camera is left alone";

  expect_reply(camera(true), true, "start_requested", "Starting Vellumo Camera.");
  Json asked = control();
  raise_live_virtual_camera_revisions(client_.jobs());
  Json raised = control();
  EXPECT_NE(raised["virtual_camera_revision"], asked["virtual_camera_revision"]) << "a new request of the processor";
  // With the revision taken out of both copies, comparing whole documents shows that no other
  // member was added, lost or changed.
  raised.erase("virtual_camera_revision");
  asked.erase("virtual_camera_revision");
  EXPECT_EQ(raised, asked) << "and nothing else changes";
  EXPECT_EQ(broker_.registered.size(), 1u) << "the worker stays registered as it was";
}

TEST_F(Steering, RecordingEventsSetAndClearTheActiveRecording) {
  const testsupport::TempDir dir;
  // Resolved first, because the record holds the canonical folder and a temporary directory may
  // itself be reached through a link.
  const fs::path folder = fs::canonical(dir.mkdir("rec"));
  const fs::path foreign = dir.mkdir("foreign");
  // Events are checked against the folder this request puts in the record, so without it no event
  // would be accepted.
  ASSERT_EQ(recording(folder.string(), true).status, "recording_requested");
  // Builds the line a processor would print. The final and the partial path are both given, so
  // each case can spoil one and keep the other right.
  const auto event = [&](const std::string& status, const fs::path& final_path, const fs::path& partial) {
    return Json{{"type", "event"}, {"event", "live_recording"}, {"status", status}, {"operation", "redact_stream"},
                {"output_path", final_path.string()}, {"partial_output_path", partial.string()}};
  };
  // Returns a copy, so each call shows the record as it is at that moment.
  const auto active = [&] { return record().active_recording; };
  const fs::path final_path = folder / "Vellumo-recording-20260101-120000.mp4";
  // Named as processors name it: tagged with its writer.
  const fs::path partial =
      folder / ("Vellumo-recording-20260101-120000.partial-" + vsys::writer_tag() + "-0123456789abcdef.mp4");

  struct Refused {
    const char* name;
    Json line;
  };
  // A recording is believed only if both files lie in the chosen folder, the final name is a
  // recording's, and the partial name is the same stem plus a writer's tag. Each row breaks one of
  // these, except the last, whose path is a number and must be ignored without an exception. Paths
  // accepted here can later be deleted, hence the strictness.
  const std::vector<Refused> refused = {
      {"another folder", event("recording", foreign / final_path.filename(), foreign / partial.filename())},
      {"the partial elsewhere", event("recording", final_path, foreign / partial.filename())},
      {"a wrong partial name", event("recording", final_path, folder / "Vellumo-recording-x.partial.mp4")},
      {"another recording's partial",
       event("recording", final_path,
             folder / ("Vellumo-recording-x.partial-" + vsys::writer_tag() + "-0123456789abcdef.mp4"))},
      {"a partial without its writer", event("recording", final_path,
                                             folder / "Vellumo-recording-20260101-120000.partial-x-0123456789abcdef.mp4")},
      {"not a recording name", event("recording", folder / "clip.mp4", folder / "clip.partial.mp4")},
      {"paths that are no text", Json{{"type", "event"}, {"event", "live_recording"}, {"status", "recording"},
                                      {"output_path", 1}, {"partial_output_path", partial.string()}}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    apply_processor_message(client_.jobs(), session_, r.line);
    EXPECT_FALSE(active());
  }

  // A real file, so that its removal by the "failed" event can be observed.
  std::ofstream(partial) << "partial";
  apply_processor_message(client_.jobs(), session_, event("recording", final_path, partial));
  ASSERT_TRUE(active());
  EXPECT_EQ(active()->final_path, final_path);
  EXPECT_EQ(active()->partial_path, partial);

  // The partial path is the right one here and only the final path differs, so events are matched
  // to the active recording by final path.
  apply_processor_message(client_.jobs(), session_, event("saved", folder / "Vellumo-recording-other.mp4", partial));
  EXPECT_TRUE(active()) << "a saved event of another file leaves it";
  EXPECT_TRUE(fs::exists(partial));
  apply_processor_message(client_.jobs(), session_, event("failed", final_path, partial));
  EXPECT_FALSE(active());
  EXPECT_FALSE(fs::exists(partial)) << "the failed recording's partial file is removed";
}

TEST(LiveRecordings, OnlyPartialRecordingFilesAreCleanedUp) {
  const testsupport::TempDir dir;
  // The flag says whether the file is removed. The prefix, the ".partial" part and the .mp4 ending
  // must all fit, with or without a writer's tag. A finishing, finished or unfinished recording
  // may be the user's only copy and stays.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Vellumo-recording-a.partial.mp4", true},
      {"Vellumo-recording-a.partial-" + vsys::writer_tag() + "-0123456789abcdef.mp4", true},
      {"Vellumo-recording-a.finishing.partial-" + vsys::writer_tag() + "-0123456789abcdef.mp4", false},
      {"Vellumo-recording-a.mp4", false},
      {"other.partial.mp4", false},
      {"Vellumo-recording-a.partial.mov", false},
      {"Vellumo-recording-a.unfinished.mp4", false},
  };
  for (const auto& [name, removed] : cases) {
    SCOPED_TRACE(name);
    const fs::path file = dir.write(name, "x");
    cleanup_live_recording_partial(file);
    EXPECT_EQ(fs::exists(file), !removed);
  }
  const auto start = std::chrono::steady_clock::now();
  // A file that is already gone is a quiet success, and returns at once without waiting for it to
  // appear.
  cleanup_live_recording_partial(dir / "Vellumo-recording-gone.partial.mp4");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Keeping a recording means renaming its partial file to the same stem with ".unfinished.mp4", so
// that ordinary partial clean-up no longer applies to it.
TEST(LiveRecordings, ARecordingCutShortIsKeptUnfinished) {
  const testsupport::TempDir dir;
  const std::string stem = "Vellumo-recording-20260101-120000-000-0123456789abcdef";
  const std::string partial = stem + ".partial.mp4";
  const std::string unfinished = stem + ".unfinished.mp4";
  struct Case {
    const char* name;
    std::string file;  // holding "frames", or nothing when `empty`
    bool empty;
    bool taken;  // another file holds the unfinished name
    bool kept;
    std::vector<std::string> after;
  };
  // Only a partial with content is kept. An empty one is deleted, as there is nothing to play. If
  // the unfinished name is taken, nothing is overwritten and the partial stays too. An unfinished
  // recording or a foreign file is left as it is, and the result is empty.
  const std::vector<Case> cases = {
      {"a partial that holds frames", partial, false, false, true, {unfinished}},
      {"a writer's partial that holds frames", stem + ".partial-" + vsys::writer_tag() + "-0123456789abcdef.mp4", false,
       false, true, {unfinished}},
      {"an empty partial", partial, true, false, false, {}},
      {"the unfinished name taken", partial, false, true, false, {partial, unfinished}},
      {"an unfinished recording", unfinished, false, false, false, {unfinished}},
      {"not a recording", "clip.partial.mp4", false, false, false, {"clip.partial.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.mkdir(c.name);
    // Opening the stream creates the file, so the empty case gets a file of zero bytes and not a
    // missing one.
    std::ofstream(folder / c.file) << (c.empty ? "" : "frames");
    if (c.taken) std::ofstream(folder / unfinished) << "someone else's";
    EXPECT_EQ(keep_unfinished_live_recording(folder / c.file),
              c.kept ? std::optional<fs::path>(folder / unfinished) : std::nullopt);
    auto names = testsupport::files_in(folder);
    // The directory's order is not fixed. The expected lists are sorted as well: ".partial.mp4"
    // comes before ".unfinished.mp4".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.after);
    if (c.kept || c.taken) {
      // Confirms that the kept file holds the partial's frames, and that a file already under that
      // name still has its own content.
      EXPECT_EQ(testsupport::read_file(folder / unfinished), c.taken ? "someone else's" : "frames");
    }
  }
}

// The worker gets no chance to report, so the host alone has to notice its death and rescue the
// file named by the last recording event.
TEST_F(Steering, AWorkerThatDiesMidRecordingLeavesItUnfinished) {
  const testsupport::TempDir dir;
  const fs::path folder = fs::canonical(dir.mkdir("rec"));
  ASSERT_EQ(recording(folder.string(), true).status, "recording_requested");
  const std::string stem = "Vellumo-recording-20260101-120000-000-0123456789abcdef";
  // What a processor leaves while it records: fragmented MP4 under its writer-tagged name.
  const fs::path partial = folder / (stem + ".partial-" + vsys::writer_tag() + "-0123456789abcdef.mp4");
  // The test writes the video itself: 20 frames at 10 per second with a key frame every 10, so two
  // fragments. The fragment flags put the header first, which is what lets a recording that was
  // never finished still be played.
  testsupport::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "20", "-c:v", "libx264",
                           "-g", "10", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4",
                           partial.string()});
  apply_processor_message(client_.jobs(), session_,
                          Json{{"type", "event"}, {"event", "live_recording"}, {"status", "recording"},
                               {"operation", "redact_stream"}, {"output_path", (folder / (stem + ".mp4")).string()},
                               {"partial_output_path", partial.string()}});
  // Without an active recording in the record nothing would be kept at the end, so the kill below
  // would prove nothing.
  ASSERT_TRUE(record().active_recording);
  // A negative id signals the whole process group, which takes any children of the worker along.
  // SIGKILL cannot be caught, so no "failed" or "saved" event can be sent first.
  ASSERT_EQ(::kill(-worker_pid(), SIGKILL), 0);
  EXPECT_EQ(client_.wait_for_end(session_).status, "failed");
  // The job's end may be visible before the file is renamed, so this polls instead of checking
  // once.
  EXPECT_TRUE(client_test::eventually([&] { return fs::exists(folder / (stem + ".unfinished.mp4")); }));
  // One name only: the partial was moved, not copied.
  EXPECT_EQ(testsupport::files_in(folder), std::vector<std::string>{stem + ".unfinished.mp4"});
  EXPECT_EQ(testsupport::probe_media(folder / (stem + ".unfinished.mp4")).frames, 20) << "it plays";
}

TEST(LiveControlFile, RevisionsOfOneKindNeverRepeat) {
  // One set per kind, because a settings revision and a camera revision are not required to differ
  // from each other.
  std::set<std::string> settings, cameras;
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(settings.insert(next_live_settings_revision()).second);
    EXPECT_TRUE(cameras.insert(next_live_virtual_camera_revision()).second);
  }
  const testsupport::TempDir dir;
  // An empty file, valid JSON that is not an object, a document cut off midway, and a bare word.
  // Each reads as a fresh document with recording off, so damage can never be taken for a request
  // to record.
  for (const char* text : {"", "[1]", "{\"recording\": tr", "recording"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_live_control(dir.write("c.json", text)), Json({{"recording", false}}));
  }
  EXPECT_EQ(read_live_control(dir / "missing.json"), Json({{"recording", false}}));
  // A folder in the file's place cannot be read as text and gives the same default, not an error.
  EXPECT_EQ(read_live_control(dir.mkdir("folder.json")), Json({{"recording", false}}));
}

}  // namespace
}  // namespace vellumo
