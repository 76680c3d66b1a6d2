// The camera extension's twin as a separate process in an install tree of the test's own, with
// the reader, the chain helper as the app and the test producer on the real library, all under
// one runtime folder: the placeholder, an impostor refused, the registered producer's pixels,
// and each process killed in turn.
#include "extension_world.h"
#include "system/atomic_file.h"
#include "system/process.h"

namespace {

using namespace extension_world;

TEST_F(CameraExtension, AnInformationDictionaryWithoutAUsableSinkUuidNamesTheKeyAndPublishesNothing) {
  const json complete = json::parse(testsupport::read_file(settings().extension.install_path.parent_path() / "Info.json"));
  auto without_sink = complete;
  without_sink.erase("VellumoCameraSinkUUID");
  auto not_a_uuid = complete;
  not_a_uuid["VellumoCameraSinkUUID"] = "not-a-uuid";
  for (const json& info : {without_sink, not_a_uuid}) {
    SCOPED_TRACE(info.dump());
    const fs::path copy = tree_.copy(camera_tools::extension_twin_program(), "broken/VellumoCameraExtension");
    vsys::write_file_atomically(copy.parent_path() / "Info.json", info.dump(), 0644);
    vsys::ProcessOptions options;
    options.env_overrides["XDG_RUNTIME_DIR"] = tree_.runtime().string();
    const auto result = vsys::run_capture({copy.string()}, 10s, "", options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Vellumo Camera is missing its required VellumoCameraSinkUUID value."), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(tree_.runtime() / "Vellumo" / "camera-bus.sock"));
  }
}

TEST_F(CameraExtension, OnlyTheRegisteredProcessorFeedsTheCameraAndEveryKillIsSurvived) {
  auto ext = extension();
  auto first_reader = reader();
  const auto first = first_reader->wait_for("frame");
  ASSERT_TRUE(first);
  EXPECT_TRUE(is_placeholder(*first)) << "with no producer, the placeholder";

  // An unregistered copy of the producer: the broker has no name for it.
  const fs::path impostor_copy = tree_.copy(camera_tools::test_producer_program(), "Downloads/VellumoProcessor");
  auto impostor = producer(impostor_copy);
  const auto refused = open(*impostor);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["ok"], false);
  EXPECT_EQ((*refused)["message"],
            "Vellumo Camera refused this process as its producer: the camera extension takes frames only from the "
            "installed Vellumo processor that the running installed Vellumo app registered.");
  const auto refusal = ext->wait_for_log("Producer authorization pid=" + std::to_string(impostor->process().pid()));
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find(" signingID=unknown allowed=false reason=Vellumo Camera authorization is unavailable. "
                          "brokerStatus=2"),
            std::string::npos)
      << *refusal;
  const auto after_refusal = first_reader->wait_for("frame");
  ASSERT_TRUE(after_refusal);
  EXPECT_TRUE(is_placeholder(*after_refusal));

  // The installed processor, registered by the app: the sink stayed free for it.
  auto genuine = producer(settings().processor.install_path);
  auto app = app_registering(*genuine);
  const auto opened = open(*genuine);
  ASSERT_TRUE(opened);
  ASSERT_EQ((*opened)["ok"], true) << (*opened)["message"];
  const auto admitted = ext->wait_for_log("Producer authorization pid=" + std::to_string(genuine->process().pid()));
  ASSERT_TRUE(admitted);
  EXPECT_NE(admitted->find(" signingID=com.orvenlab.vellumo.local-processor allowed=true reason=authorized brokerStatus=0"),
            std::string::npos)
      << *admitted;
  const auto pattern = frame_where(*first_reader, shows_pattern);
  ASSERT_TRUE(pattern) << "the reader never saw the producer's pattern";
  bool known = false;
  for (std::uint64_t k = 0; k < 200 && !known; ++k) {
    known = (*pattern)["checksum"] == camera_tools::letterboxed_pattern_checksum_640x480(k);
  }
  EXPECT_TRUE(known) << "the pixels of one of the producer's frames";

  // A killed producer: its last frame shows for half a second, then the placeholder.
  kill(*genuine);
  EXPECT_TRUE(frame_where(*first_reader, is_placeholder)) << "the placeholder came back";
  ASSERT_TRUE(app->process().write_stdin("stop\n", 5));
  ASSERT_TRUE(app->wait_for("unregistered"));

  // A second authorised producer gets the sink the killed one held.
  auto second = producer(settings().processor.install_path);
  auto second_app = app_registering(*second);
  const auto reopened = open(*second);
  ASSERT_TRUE(reopened);
  ASSERT_EQ((*reopened)["ok"], true) << (*reopened)["message"];
  ASSERT_TRUE(frame_where(*first_reader, shows_pattern));

  // A killed reader is its stop: the next reader starts from the placeholder though frames flow.
  const int first_reader_pid = first_reader->process().pid();
  kill(*first_reader);
  // The extension hears of it asynchronously.
  ASSERT_TRUE(ext->wait_for_log("process " + std::to_string(first_reader_pid) + " left the camera bus"));
  auto next_reader = reader();
  const auto fresh = next_reader->wait_for("frame");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(is_placeholder(*fresh)) << "no frame left over from the earlier reader's streaming";
  EXPECT_TRUE(frame_where(*next_reader, shows_pattern));

  // A killed extension: the producer's sends answer disconnected, the reader sees its bus go, and
  // the next extension replaces the socket left behind.
  kill(*ext);
  EXPECT_TRUE(next_reader->wait_for("closed"));
  const auto send = camera_tools::first_failed_send(*second);
  ASSERT_TRUE(send) << "the producer stopped sending, or never heard";
  EXPECT_EQ((*send)["status"], -4) << send->dump();
  EXPECT_EQ((*send)["message"], "Vellumo Camera disconnected.");
  EXPECT_TRUE(second->process().running());
  ext = extension();
  ASSERT_TRUE(ext);

  ext->process().signal(SIGTERM);
  EXPECT_EQ(ext->process().wait_for(5s), 0);
  ASSERT_TRUE(second_app->process().write_stdin("stop\n", 5));
  EXPECT_TRUE(second_app->wait_for("unregistered"));
  second.reset();
  impostor.reset();
  EXPECT_TRUE(fs::is_empty(tree_.runtime() / "Vellumo")) << "no socket or name is left in the runtime folder";
}

}  // namespace
