// The processor client with the real VellumoProcessor of this build, installed in a temporary
// resource tree as the app's is, driven through the command surface as the page drives it.
#include <gtest/gtest.h>
#include <signal.h>

#include <opencv2/imgcodecs.hpp>

#include "camera_processes.h"
#include "client_fixture.h"
#include "code_identity/fake/injected_settings.h"
#include "code_identity/manifest.h"
#include "commands/command_table.h"
#include "dialogs/approved_media_paths.h"
#include "frame_summary.h"
#include "host/exit_handler.h"
#include "identity_tree.h"
#include "live_control/macos_virtual_camera.h"
#include "loopback_rtsp.h"
#include "media_files.h"
#include "system/atomic_file.h"
#include "system/paths.h"
#include "test_frames.h"

namespace {

using client_test::eventually;
using vellumo::Json;
namespace fs = std::filesystem;

// The app as run() builds it, on the recording shell with its loop on a thread of its own.
class Surface {
 public:
  // With `resources`, the app's resources are that tree, whose runtime folder the caller chose.
  explicit Surface(std::optional<fs::path> resources = std::nullopt) {
    ::signal(SIGPIPE, SIG_IGN);
    // A caller who brings a resource tree has also set up the runtime folder, so neither is
    // touched here.
    if (!resources) {
      client_test::isolated_runtime_dir();
      client_test::install_processor(dir_ / "resources", client_test::real_processor());
    }
    // Set before the shell runs, so that each wait in the processor client uses the short
    // intervals from the start.
    jobs_->timing = std::make_shared<const vellumo::ProcessorClientTiming>(client_test::short_polls());
    webshell::Builder builder;
    // The jobs object is shared between the shell's state and this class, which lets a test look
    // behind the commands at the worker and the stored jobs.
    builder.state->manage(jobs_);
    vellumo::follow_macos_virtual_camera_returns(*jobs_);
    builder.state->manage(std::make_shared<vellumo::ApprovedMediaPaths>());
    builder.invoke_handler = vellumo::make_command_dispatcher(vellumo::default_command_bodies());
    shell_ = std::make_shared<webshell::FakeWebShell>(std::move(builder), webshell::Context{},
                                                      resources.value_or(dir_ / "resources"), dir_ / "data");
    // run() blocks until the app exits, so it gets its own thread. The wait below keeps the
    // constructor from returning before the loop takes commands.
    loop_ = std::thread([this] { shell_->run(vellumo::handle_exit_request); });
    shell_->wait_until([](const webshell::FakeWebShell& s) { return s.running(); });
  }
  // The order matters: the worker is stopped first, then the exit is asked for unless a test has
  // already caused it, and then the loop is joined. Destroying a thread that is still joinable
  // would terminate the whole test program.
  ~Surface() {
    if (const auto worker = this->worker()) client_test::Client::stop(*worker);
    if (!shell_->exit_code()) shell_->request_exit(0);  // held until the processor client stops
    loop_.join();
  }

  const testsupport::TempDir& dir() const { return dir_; }
  webshell::FakeWebShell& shell() { return *shell_; }
  const vellumo::ProcessingJobs& jobs() const { return *jobs_; }

  // A command as the page calls it; its reply.
  Json call(const std::string& name, const Json& args) {
    auto outcome = shell_->invoke(name, args.dump());
    // The wait has a limit so that a command that never answers fails the test by name instead of
    // hanging it. The null returned makes the caller's checks fail as well.
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": no answer";
      return nullptr;
    }
    const auto answer = outcome.get();
    EXPECT_TRUE(answer.resolved) << name << ": " << answer.text;
    return Json::parse(answer.text);
  }

  Json create(const std::string& operation, const Json& payload) {
    // Wraps the arguments the way the page sends them, with one fixed media id, since the tests
    // tell jobs apart by job id.
    return call("create_processing_job", {{"request", {{"operation", operation}, {"mediaId", "m"}, {"payload", payload}}}});
  }
  Json job(const std::string& id) { return call("get_processing_job", {{"jobId", id}}); }

  // Polls as the page does until `done` holds; the snapshots seen on the way, the last one last.
  std::vector<Json> poll(const std::string& id, const std::function<bool(const Json&)>& done,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<Json> seen;
    // The result of the wait is dropped on purpose: after a timeout the last snapshot is returned
    // as it is, and the caller's own check fails and prints it. Callers use back(), which relies
    // on the condition having run at least once.
    eventually([&] {
      seen.push_back(job(id));
      return done(seen.back());
    }, limit);
    return seen;
  }
  // The job once it has ended and let go of the worker.
  Json until_end(const std::string& id) {
    const Json ended =
        poll(id, [](const Json& j) { return vellumo::terminal_status(j["status"].get<std::string>()); }).back();
    // A job can read as ended while it still occupies the worker, and a start in that gap would be
    // blocked. Waiting here lets tests start the next job straight away.
    eventually([&] { return vellumo::active_processing_job_id(*jobs_) != id; });
    return ended;
  }

  std::optional<vellumo::LocalProcessorWorker> worker() {
    const auto slot = jobs_->worker->lock();
    // There are two ways to have no worker: the lock could not be taken, or the slot is empty. The
    // three stars below go through the lock result, the guard and the optional.
    if (!slot || !**slot) return std::nullopt;
    return ***slot;
  }

  // The job's error tail as one text, as a failed job's message has it.
  std::string tail(const std::string& id) {
    std::string text;
    // Copies the lines under the lock and joins them after it is released. An id without a record
    // makes at() throw.
    const auto lines = (**jobs_->jobs->lock()).at(id)->stderr_tail;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    return text;
  }

  // Tells whether the page may load the file. The scope's entries are compared with the canonical
  // path, and canonical throws for a missing file, so the output has to exist too.
  bool admitted(const fs::path& file) {
    for (const auto& f : shell_->asset_scope().files()) {
      if (f == fs::canonical(file)) return true;
    }
    return false;
  }

 private:
  // Declared first and so destroyed last: the folder outlives the shell and the jobs that use
  // files in it.
  testsupport::TempDir dir_;
  std::shared_ptr<vellumo::ProcessingJobs> jobs_ = std::make_shared<vellumo::ProcessingJobs>();
  std::shared_ptr<webshell::FakeWebShell> shell_;
  std::thread loop_;
};

fs::path write_photo(const fs::path& path) {
  // The image writer doesn't create folders, so the parent has to be made first.
  fs::create_directories(path.parent_path());
  // A white block of 100 x 120 pixels on a dark background of 320 x 240.
  cv::Mat frame = testsupport::blob_frame({320, 240}, {{cv::Rect(110, 60, 100, 120), cv::Scalar::all(255)}},
                                          cv::Scalar(40, 60, 80));
  EXPECT_TRUE(cv::imwrite(path.string(), frame));
  return path;
}

fs::path write_clip(const fs::path& path, const std::string& source) {
  fs::create_directories(path.parent_path());
  // The clip is generated from a source description such as size, rate and duration, so a test can
  // work out the frame count in advance.
  testsupport::make_media({"-f", "lavfi", "-i", source, "-pix_fmt", "yuv420p", path.string()});
  return path;
}

bool mid_job(const Json& job) {
  // is_number comes before get<int>, because the member may not hold a number before the first
  // frames are reported. Progress must lie strictly between 0 and 1, so that the test acts on a
  // job that is really under way.
  return job["status"] == "running" && job["framesProcessed"].is_number() && job["framesProcessed"].get<int>() > 0 &&
         job["progress"].get<double>() > 0 &&
         job["progress"].get<double>() < 1;
}

// Runs an image, a video, a batch and a preview one after another on one worker. For each it
// checks the final snapshot, the files, and that the page was given access to them.
TEST(RealProcessor, ExportsABatchAndAPreviewCompleteWithProgressAndOpenTheirFiles) {
  Surface app;
  const fs::path photo = write_photo(app.dir() / "in/photo.png");
  const fs::path clip = write_clip(app.dir() / "in/clip.mp4", "testsrc=size=160x120:rate=10:duration=2");

  const Json image_payload = {{"input_path", photo.string()}, {"output_path", (app.dir() / "out/photo.png").string()}};
  const Json started = app.create("redact_image", image_payload);
  EXPECT_EQ(started["status"], "running");
  // The stored payload wraps the page's own payload under "request" and keeps "result" null until
  // the processor has answered.
  EXPECT_EQ(started["payload"], Json({{"request", image_payload}, {"result", nullptr}}));
  const Json image = app.until_end(started["jobId"]);
  EXPECT_EQ(image["status"], "complete") << image;
  EXPECT_EQ(image["progress"], 1.0);
  EXPECT_EQ(image["payload"]["request"], image_payload);
  EXPECT_EQ(image["payload"]["result"]["output_path"], (app.dir() / "out/photo.png").string());
  EXPECT_TRUE(app.admitted(app.dir() / "out/photo.png"));
  // Kept for the last line of the test, which shows that all four jobs ran in the same process.
  const auto pid = app.worker()->pid;
  EXPECT_EQ((**app.worker()->processing_device->lock())->provider, "CPUExecutionProvider");

  const Json video = app.until_end(
      app.create("redact_video", {{"input_path", clip.string()}, {"output_path", (app.dir() / "out/clip.mp4").string()}})
          ["jobId"]);
  EXPECT_EQ(video["status"], "complete") << video;
  // The clip has 10 frames a second for 2 seconds, so 20 frames are read, written and expected in
  // the finished file.
  EXPECT_EQ(video["framesProcessed"], 20);
  EXPECT_EQ(video["framesWritten"], 20);
  EXPECT_EQ(video["totalFrames"], 20);
  EXPECT_EQ(testsupport::probe_media(app.dir() / "out/clip.mp4").frames, 20);
  // Guards against a loop that checks nothing: without a single preview event the checks inside
  // would pass unseen.
  bool preview_forwarded = false;
  for (const auto& e : app.shell().events()) {
    if (e.event != "vellumo-video-preview") continue;
    const Json preview = Json::parse(e.json);
    // The image job ran earlier in the same shell, so this also shows that it sent no video
    // previews.
    EXPECT_EQ(preview["job_id"], video["jobId"]);
    EXPECT_EQ(preview["preview_data_url"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
    preview_forwarded = true;
  }
  EXPECT_TRUE(preview_forwarded);

  const Json batch_payload = {
      {"items", Json::array({Json{{"input_path", photo.string()}, {"output_path", (app.dir() / "batch/a.png").string()}},
                             Json{{"input_path", clip.string()}, {"output_path", (app.dir() / "batch/b.mp4").string()}}})}};
  const auto batch_polls = app.poll(app.create("redact_batch", batch_payload)["jobId"],
                                    [](const Json& j) { return vellumo::terminal_status(j["status"].get<std::string>()); });
  const Json batch = batch_polls.back();
  // The poll above stops at the final status, which may come before the worker is free for the
  // preview job.
  app.until_end(batch["jobId"]);  // and let go of the worker
  EXPECT_EQ(batch["status"], "complete") << batch;
  EXPECT_EQ(batch["batchTotal"], 2);
  // The index counts from 0, so 1 is the second and last of the two items.
  EXPECT_EQ(batch["batchIndex"], 1);
  EXPECT_EQ(batch["progress"], 1.0);
  EXPECT_EQ(batch["payload"]["result"]["results"].size(), 2u);
  EXPECT_TRUE(app.admitted(app.dir() / "batch/a.png"));
  EXPECT_TRUE(app.admitted(app.dir() / "batch/b.mp4"));

  const fs::path preview_file = app.dir() / "previews/photo-preview.jpg";
  const Json preview = app.until_end(
      app.create("preview_image", {{"input_path", photo.string()}, {"preview_output_path", preview_file.string()}})
          ["jobId"]);
  EXPECT_EQ(preview["status"], "complete") << preview;
  // A preview is asked for with preview_output_path, but its result names the file as output_path,
  // like an export.
  EXPECT_EQ(preview["payload"]["result"]["output_path"], preview_file.string());
  EXPECT_TRUE(app.admitted(preview_file));

  EXPECT_EQ(app.worker()->pid, pid);
}

// Cancels a video that is clearly under way. The job must end as cancelled, leave neither the
// output nor a partial file, and keep the worker fit for the next job.
TEST(RealProcessor, ACancelledExportEndsCancelledWithItsFilesGone) {
  Surface app;
  // 40 seconds at 25 frames a second make about 1000 frames, long enough to catch the job in the
  // middle and well above the 900 checked below.
  const fs::path clip = write_clip(app.dir() / "in/long.mp4", "testsrc=size=320x240:rate=25:duration=40");
  const fs::path output = app.dir() / "out/long.mp4";
  const std::string id = app.create("redact_video", {{"input_path", clip.string()}, {"output_path", output.string()}})["jobId"];
  // If the job never reached its middle, the last snapshot fails the assertion and is printed with
  // it.
  const Json moving = app.poll(id, mid_job).back();
  ASSERT_TRUE(mid_job(moving)) << moving;
  EXPECT_GT(moving["framesProcessed"].get<int>(), 0);
  EXPECT_GT(moving["totalFrames"].get<int>(), 900);

  const Json cancelling = app.call("cancel_processing_job", {{"jobId", id}});
  // The reply comes at once and only confirms the request; the final status needs the processor to
  // stop first.
  EXPECT_EQ(cancelling["status"], "cancelling");
  EXPECT_EQ(cancelling["message"], "Cancellation requested.");
  const Json cancelled = app.until_end(id);
  EXPECT_EQ(cancelled["status"], "cancelled") << cancelled;
  EXPECT_EQ(cancelled["message"], "Processing cancelled.");
  EXPECT_FALSE(fs::exists(client_test::isolated_runtime_dir() / "Vellumo" / (id + ".cancel")));
  EXPECT_FALSE(fs::exists(output));
  // Looks for other files next to the output as well, since a partial file would have a different
  // name.
  EXPECT_TRUE(testsupport::files_beside(output).empty());

  const auto pid = app.worker()->pid;
  const fs::path photo = write_photo(app.dir() / "in/photo.png");
  // This request names no output path, and the export completes all the same.
  const Json next = app.until_end(app.create("redact_image", {{"input_path", photo.string()}})["jobId"]);
  EXPECT_EQ(next["status"], "complete") << next;
  EXPECT_EQ(app.worker()->pid, pid);
}

// The worker is killed from outside in the middle of an export. Its job has to fail with a
// message, and the next job has to start a new process without help from the page.
TEST(RealProcessor, AKilledWorkerFailsItsJobAndTheNextJobGetsANewOne) {
  Surface app;
  const fs::path clip = write_clip(app.dir() / "in/long.mp4", "testsrc=size=320x240:rate=25:duration=40");
  const std::string id = app.create("redact_video", {{"input_path", clip.string()},
                                                     {"output_path", (app.dir() / "out/long.mp4").string()}})["jobId"];
  ASSERT_TRUE(mid_job(app.poll(id, mid_job).back()));
  // A copy taken before the kill, because the slot is emptied afterwards and the pid is still
  // needed for the checks.
  const auto worker = app.worker();
  ASSERT_TRUE(worker);
  ::kill(static_cast<pid_t>(worker->pid), SIGKILL);

  const Json failed = app.until_end(id);
  EXPECT_EQ(failed["status"], "failed") << failed;
  EXPECT_FALSE(failed["ok"].get<bool>());
  // The processor's log lines are its tail; only without any does the fixed sentence stand.
  const std::string tail = app.tail(id);
  // The expected text follows the client's own rule: a tail of nothing but spaces and line breaks
  // counts as empty and gives the fixed sentence, any other tail is the message itself.
  EXPECT_EQ(failed["message"], tail.find_first_not_of(" \n") == std::string::npos ? "Local processor worker failed." : tail);
  // The encoder leads a group of its own: the killed worker's group empties at once.
  EXPECT_TRUE(eventually(
      [&] { return vellumo::wait_for_macos_process_group_exit(static_cast<std::int32_t>(worker->pid)); }));
  // The slot is cleared by the part that waits for the process, which may finish after the job has
  // been marked as failed.
  EXPECT_TRUE(eventually([&] { return !app.worker(); }));

  const fs::path photo = write_photo(app.dir() / "in/photo.png");
  const Json next = app.until_end(app.create("redact_image", {{"input_path", photo.string()}})["jobId"]);
  EXPECT_EQ(next["status"], "complete") << next;
  ASSERT_TRUE(app.worker());
  EXPECT_NE(app.worker()->pid, worker->pid);
}

// The warm-up starts the worker and readies the model but is not a job, so nothing is stored for
// it. A later export has to find the same process, or the warm-up would have been for nothing.
TEST(RealProcessor, AWarmUpReadiesTheModelOnTheWorkerThatExportsUse) {
  Surface app;
  const Json ready = app.call("prepare_processing_model", {{"settings", Json::object()}});
  EXPECT_EQ(ready, (Json{{"ok", true}, {"status", "ready"}, {"message", "Standard model is ready."}}));
  EXPECT_TRUE((**app.jobs().jobs->lock()).empty());
  ASSERT_TRUE(app.worker());
  const auto reported = **app.worker()->processing_device->lock();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->kind, "cpu");
  EXPECT_EQ(reported->name, "CPU");
  // The snapshot command must report the device that the worker itself announced, not a default.
  EXPECT_EQ(app.call("get_runtime_snapshot", Json::object())["processingDevice"],
            (Json{{"kind", "cpu"}, {"name", "CPU"}, {"provider", reported->provider}}));
  const auto pid = app.worker()->pid;

  const fs::path clip = write_clip(app.dir() / "in/long.mp4", "testsrc=size=320x240:rate=25:duration=40");
  const std::string id = app.create("redact_video", {{"input_path", clip.string()},
                                                     {"output_path", (app.dir() / "out/long.mp4").string()}})["jobId"];
  ASSERT_TRUE(mid_job(app.poll(id, mid_job).back()));
  // Compared while the export is running, so it is the export itself that uses the warmed-up
  // worker.
  EXPECT_EQ(app.worker()->pid, pid);
  // The worker does one thing at a time. A warm-up during a job is turned down at once, not
  // queued, and it doesn't disturb the job.
  EXPECT_EQ(app.call("prepare_processing_model", {{"settings", Json::object()}}),
            (Json{{"ok", false}, {"status", "busy"}, {"message", "A local processing job is already running."}}));
  EXPECT_EQ(app.call("cancel_processing_job", {{"jobId", id}})["status"], "cancelling");
  EXPECT_EQ(app.until_end(id)["status"], "cancelled");
}

// The exit is held back while the processor client cancels the job and shuts the worker down. Only
// then may the app end, with the exit code that was first asked for.
TEST(RealProcessor, QuittingDuringAnExportEndsTheAppOnlyOnceTheJobAndTheWorkerAreGone) {
  Surface app;
  const fs::path clip = write_clip(app.dir() / "in/long.mp4", "testsrc=size=320x240:rate=25:duration=40");
  const fs::path output = app.dir() / "out/long.mp4";
  const std::string id = app.create("redact_video", {{"input_path", clip.string()}, {"output_path", output.string()}})["jobId"];
  ASSERT_TRUE(mid_job(app.poll(id, mid_job).back()));
  // This copy keeps the child's handle after the app has emptied its slot, so the exit code can
  // still be read at the end.
  const auto worker = app.worker();
  ASSERT_TRUE(worker);

  app.shell().request_exit(3);
  // Stops at the first snapshot that isn't "running" any more, which should be the state between
  // the request and the job's end.
  const auto statuses = app.poll(id, [](const Json& j) { return j["status"] != "running"; });
  EXPECT_EQ(statuses.back()["status"], "cancelling");
  EXPECT_EQ(statuses.back()["message"], "Stopping processing before Vellumo closes.");
  // The job is still being cancelled here, so the shutdown can't count as complete; the same check
  // is true after the exit.
  EXPECT_FALSE(vellumo::processor_shutdown_complete(app.jobs()));
  // Polling for the exit has a limit of its own, as the processor has to stop the export first.
  ASSERT_TRUE(app.shell().wait_until([](const auto& s) { return s.exit_code().has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(app.shell().exit_code(), 3);
  EXPECT_EQ(app.shell().exit_requests().front(), (webshell::FakeWebShell::ExitRecord{3, true}));

  // The processor's own end of the job, then its clean exit on the shutdown command.
  const auto job = vellumo::get_processing_job(app.jobs(), id);
  EXPECT_EQ(job.status, "cancelled");
  EXPECT_EQ(job.message, "Processing cancelled.");
  // An exit code of 0 shows that the process ended by itself; a killed one would not report 0.
  EXPECT_EQ((*worker->child->lock())->poll(), 0);
  EXPECT_FALSE(app.worker());
  EXPECT_TRUE(vellumo::processor_shutdown_complete(app.jobs()));
  EXPECT_TRUE(vellumo::wait_for_macos_process_group_exit(static_cast<std::int32_t>(worker->pid)));
  EXPECT_FALSE(fs::exists(output));
}

// Checks the answers for sources that don't exist. The addresses are local ones where nothing is
// expected to answer: port 1 of this machine and a webcam with a very high number.
TEST(RealProcessor, TestConnectionFindsNothingWhereNoSourceIs) {
  Surface app;
  const auto validate = [&](const char* type, const char* url) {
    return app.call("validate_live_source", {{"request", {{"sourceType", type}, {"url", url}}}});
  };
  EXPECT_EQ(validate("rtsp", "rtsp://127.0.0.1:1/x"),
            (Json{{"ok", false}, {"status", "unavailable"}, {"message", "RTSP source is not reachable."}}));
  EXPECT_EQ(validate("webcam", "99"),
            (Json{{"ok", false}, {"status", "unavailable"}, {"message", "Webcam source 99 is not available."}}));
  EXPECT_FALSE(app.worker()) << "a probe never starts the worker";
}

// The events of one front-end name from `from` on, parsed.
std::vector<Json> events_named(const webshell::FakeWebShell& shell, const std::string& name, std::size_t& from) {
  std::vector<Json> out;
  // Works on one snapshot of the events, while the shell's own thread may go on adding more.
  const auto all = shell.events();
  // Leaves from at the end of the snapshot, so a later call with the same variable sees only newer
  // events. Events with other names are passed over for good.
  for (; from < all.size(); ++from) {
    if (all[from].event == name) out.push_back(Json::parse(all[from].json));
  }
  return out;
}

// Waits for an event of that name (and, where given, that "status"); the event.
Json await_event(const webshell::FakeWebShell& shell, const std::string& name, const std::string& status = "",
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Starts with the first event of the whole run, so an event that came before the call is found
  // too. To see a repeated status, a test needs its own starting position.
  std::size_t from = 0;
  Json found;
  eventually([&] {
    for (Json& event : events_named(shell, name, from)) {
      if (status.empty() || event.value("status", "") == status) {
        found = std::move(event);
        return true;
      }
    }
    return false;
  }, limit);
  // Still null when the time ran out; callers test for that or compare a member.
  return found;
}

// The app's processor installed where the camera broker trusts it, the camera extension's twin
// beside it and this test as the app; a session on the loopback stream, steered through the
// command surface as the page steers it, and an extension restarted under it.
TEST(RealProcessor, ALiveSessionOnTheLoopbackStreamIsSteeredThroughTheCommandSurface) {
  testsupport::TempDir dir;
  camera_tools::IdentityTree tree(dir.path());
  // A copy, because the path of the app is changed below before the settings are put to use.
  auto settings = tree.settings();
  const fs::path program = settings.processor.install_path;
  // The tree takes a path relative to its root, so the root is made canonical first to match the
  // install path.
  tree.copy(client_test::real_processor(), fs::relative(program, fs::canonical(dir.path())));
  fs::copy_file(camera_tools::producer_library(), program.parent_path() / camera_tools::producer_library().filename(),
                fs::copy_options::overwrite_existing);
  tree.install_extension(camera_tools::extension_twin_program());
  // This test is the app whose broker the extension asks: it trusts this program as the app.
  settings.app.install_path = vsys::executable_path();
  // The manifest is computed from the settings, so the programs have to be in place and the app
  // path set before this line.
  code_identity::write_manifest(settings.manifest_path, code_identity::manifest_for(settings));
  // The same settings are needed in two processes: they are set directly in this one and written
  // to a file beside the extension for the other.
  code_identity::inject_identity_settings(settings);
  vsys::write_file_atomically(settings.extension.install_path.parent_path() / "identity-settings.json",
                              code_identity::to_json(settings).dump(), 0644);
  // Two levels up from the program, past its runtime folder. Two more levels up from here lie the
  // resources that the app is given below.
  const fs::path local_processor = program.parent_path().parent_path();
  std::ofstream(local_processor / "processor-build.json") << client_test::kBuildDescription;
  fs::create_directories(local_processor / "engine");
  fs::create_symlink(testsupport::source_dir() / "processor" / "veilcore", local_processor / "engine" / "veilcore");
  // Both variables are set before the app is built and are declared before it, so they still hold
  // while it shuts down.
  const vsys::env::ScopedVar runtime("XDG_RUNTIME_DIR", tree.runtime().string());
  const vsys::env::ScopedVar data("VELLUMO_USER_DATA_DIR", dir.mkdir("data").string());

  // Declared before the app, so the stream is still there when the app ends its session.
  testsupport::LoopbackRtspServer rtsp;
  Surface app(local_processor.parent_path().parent_path());
  EXPECT_EQ(app.call("validate_live_source", {{"request", {{"sourceType", "rtsp"}, {"url", rtsp.url()}}}}),
            (Json{{"ok", true}, {"status", "reachable"}, {"message", "RTSP source is reachable."}}));

  // The source type has spaces and capitals and the address a leading space; the session must
  // start all the same.
  const Json started = app.call(
      "start_live_session",
      {{"request", {{"sourceType", " RTSP "}, {"url", " " + rtsp.url()}, {"payload", {{"previewFps", 4}}}}}});
  ASSERT_EQ(started["status"], "running") << started;
  const std::string id = started["jobId"];
  const fs::path control = tree.runtime() / "Vellumo" / (id + ".recording.json");
  EXPECT_TRUE(fs::exists(control));
  // Takes the arguments by value, so adding the session id doesn't change the caller's object.
  const auto steer = [&](const std::string& command, Json args) {
    args["sessionId"] = id;
    return app.call(command, args);
  };
  // Waits for the first frame, so that the commands below meet a session that is already
  // delivering.
  ASSERT_EQ(await_event(app.shell(), "vellumo-live-frame")["job_id"], id);

  // The reply only says that the change was asked for. The event awaited next is the session's
  // word that it took effect.
  EXPECT_EQ(app.call("update_live_session_settings",
                     {{"request", {{"sessionId", id}, {"settings", Json::object()}, {"payload", Json::object()}}}})["status"],
            "settings_requested");
  EXPECT_EQ(await_event(app.shell(), "vellumo-live-status", "settings_applied")["event"], "live_settings");

  const fs::path recordings = dir.mkdir("recordings");
  EXPECT_EQ(steer("start_live_recording", {{"recordingFolder", recordings.string()}})["status"], "recording_requested");
  const Json recording = await_event(app.shell(), "vellumo-live-recording", "recording");
  ASSERT_FALSE(recording.is_null());
  // Counts from the events present now, so only frames that arrive during the recording are
  // counted. Three of them make sure that the file has something in it.
  std::size_t frames_from = app.shell().events().size();
  std::size_t frames = 0;
  eventually([&] {
    frames += events_named(app.shell(), "vellumo-live-frame", frames_from).size();
    return frames >= 3;
  });
  EXPECT_EQ(steer("stop_live_recording", Json::object())["status"], "stop_requested");
  // The stop is also just a request. The folder is listed only after "saved", when the file should
  // have its final name.
  const Json saved = await_event(app.shell(), "vellumo-live-recording", "saved");
  ASSERT_FALSE(saved.is_null());
  const auto names = testsupport::files_in(recordings);
  ASSERT_EQ(names.size(), 1u) << "no partial file stays";
  EXPECT_TRUE(names[0].starts_with("Vellumo-recording-") && names[0].ends_with(".mp4")) << names[0];
  EXPECT_GT(testsupport::probe_media(recordings / names[0]).frames, 0);

  EXPECT_EQ(steer("set_live_virtual_camera", {{"enabled", true}}),
            (Json{{"ok", true}, {"status", "start_requested"}, {"message", "Starting Vellumo Camera."}}));
  EXPECT_FALSE(await_event(app.shell(), "vellumo-live-virtual-camera", "broadcasting", std::chrono::seconds(20)).is_null());

  // The extension killed and, once the session has said its camera failed, started again by
  // someone else: the app sees the camera back and the session starts it again, untouched.
  const auto extensions = camera_tools::processes_running(settings.extension.install_path);
  ASSERT_EQ(extensions.size(), 1u) << "the app started the extension";
  // Taken before the kill, so the camera events from the first start aren't mixed into the
  // sequence checked below.
  std::size_t from = app.shell().events().size();
  ASSERT_EQ(::kill(extensions[0], SIGKILL), 0);
  std::vector<Json> camera_events;
  // Adds to the same list on each call and goes on from the same position, so the two waits
  // together give the whole sequence without gaps or repeats.
  const auto collect_until = [&](const std::string& status) {
    eventually([&] {
      for (Json& event : events_named(app.shell(), "vellumo-live-virtual-camera", from)) camera_events.push_back(event);
      return !camera_events.empty() && camera_events.back()["status"] == status;
    }, std::chrono::seconds(30));
  };
  collect_until("failed");
  // The old process has to be gone before a new one is started in its place.
  eventually([&] { return camera_tools::has_exited(extensions[0]); });
  camera_tools::ChainProcess restarted({settings.extension.install_path.string()}, tree.runtime(), false, true);
  ASSERT_TRUE(restarted.wait_for_log("on the camera bus")) << "the restarted extension published its device";
  camera_tools::ChainProcess reader({camera_tools::reader_program().string(), "--seconds", "60"}, tree.runtime());
  ASSERT_TRUE(reader.wait_for("ready"));
  collect_until("broadcasting");
  std::vector<std::string> statuses;
  for (const Json& event : camera_events) statuses.push_back(event["status"]);
  // The exact list proves that the session came back by itself: no command was sent between the
  // kill and "broadcasting".
  ASSERT_EQ(statuses, (std::vector<std::string>{"failed", "starting", "broadcasting"}));
  EXPECT_EQ(camera_events[0]["message"], "Vellumo Camera disconnected.");
  // The restarted extension shows the processed frames: 1280 x 720 frames, not its placeholder.
  bool processed = false;
  // The first frames may still show the placeholder, so up to 150 are read until one has another
  // checksum.
  for (int i = 0; i < 150 && !processed; ++i) {
    const auto frame = reader.wait_for("frame");
    ASSERT_TRUE(frame);
    processed = (*frame)["checksum"] != camera_tools::placeholder_checksum();
  }
  EXPECT_TRUE(processed) << "the restarted extension never showed the session's frames";

  const Json stopping = steer("stop_live_session", Json::object());
  EXPECT_EQ(stopping["ok"], true);
  EXPECT_EQ(stopping["status"], "cancelling");
  EXPECT_EQ(app.until_end(id)["status"], "cancelled");
  // The control file belongs to the session and has to go with it, like the cancel file of an
  // export.
  EXPECT_FALSE(fs::exists(control));
}

}  // namespace
