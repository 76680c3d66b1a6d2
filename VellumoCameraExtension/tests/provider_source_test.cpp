// The provider and the device: the identity read from the information dictionary, what is
// published on the bus, the property sets, the queues the streams run on, and the hook from the
// sink to the source.
#include <gtest/gtest.h>

#include <filesystem>

#include "constants.h"
#include "extension_fixture.h"
#include "provider_source.h"
#include "testsupport.h"

namespace {

using namespace extension_tests;
using camera_bus::Property;

// A complete dictionary that the tests below damage one key at a time. The device UUID is in lower
// case on purpose, because the publishing test expects it back in upper case.
nlohmann::json info() {
  return {{"VellumoCameraDeviceUUID", "157a284f-1830-4dfd-8479-5388c931c467"},
          {"VellumoCameraSourceUUID", "5E0B7D1C-3A42-4F6B-9C8E-2D71A6F0B394"},
          {"VellumoCameraSinkUUID", "C93F5A28-7E16-4B0D-A5C4-81E2F6D9037B"}};
}

// Gives each test its own bus folder, so a provider in one test cannot meet the socket of another.
// The member order matters: folder_ is built from dir_, and the temporary directory is destroyed
// last.
class ProviderSource : public ::testing::Test {
 protected:
  // The folder has to be in the options before a test constructs a provider, because the provider
  // publishes from within its constructor.
  ProviderSource() { fixture_.services.providerOptions.folder = folder_; }
  // Its existence is how the tests tell whether anything was published.
  std::filesystem::path socket() const { return folder_ / "camera-bus.sock"; }

  testsupport::TempDir dir_;
  std::filesystem::path folder_ = dir_ / "Vellumo";
  // The clock starts at one second, so a host time read from it is not zero.
  Fixture fixture_{1s};
};

// Each row must throw from the constructor with a message naming the key at fault. A key of the
// wrong type or with a malformed value gets the same message as one that is absent.
TEST_F(ProviderSource, AMissingOrMalformedUuidStopsItBeforeAnythingIsPublished) {
  const std::string sink_missing = "Vellumo Camera is missing its required VellumoCameraSinkUUID value.";
  struct Case {
    const char* what;
    nlohmann::json dictionary;
    std::string message;
  };
  auto without_sink = info();
  without_sink.erase("VellumoCameraSinkUUID");
  auto not_a_uuid = info();
  // The last group has 11 digits where a UUID has 12.
  not_a_uuid["VellumoCameraSinkUUID"] = "C93F5A28-7E16-4B0D-A5C4-81E2F6D9037";
  auto not_text = info();
  not_text["VellumoCameraSinkUUID"] = 12;
  auto braced = info();
  // The digits are right, but the form in braces is not accepted.
  braced["VellumoCameraSourceUUID"] = "{5E0B7D1C-3A42-4F6B-9C8E-2D71A6F0B394}";
  // The empty dictionary lacks all three keys and its message names the device's, so that one is
  // reported ahead of the others.
  const Case cases[] = {
      {"no sink UUID", without_sink, sink_missing},
      {"a sink UUID one digit short", not_a_uuid, sink_missing},
      {"a sink UUID that is a number", not_text, sink_missing},
      {"a braced source UUID", braced, "Vellumo Camera is missing its required VellumoCameraSourceUUID value."},
      {"no dictionary at all", nlohmann::json::object(),
       "Vellumo Camera is missing its required VellumoCameraDeviceUUID value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::expect_error<VellumoCameraFatalError>(
        [&] { VellumoCameraProviderSource source(fixture_.services, c.dictionary); }, c.message);
    // No socket after the throw shows that the identity is read before the bus is opened.
    EXPECT_FALSE(std::filesystem::exists(socket()));
  }
}

// Checks what one provider puts on the bus: the device's identity, both streams with their
// directions, their shared format and the queues they run on.
TEST_F(ProviderSource, PublishesTheCameraUnderItsUidWithBothStreams) {
  VellumoCameraProviderSource source(fixture_.services, info());
  EXPECT_TRUE(std::filesystem::exists(socket()));
  const auto& device = *source.deviceSource->device;
  EXPECT_EQ(device.uid(), "157A284F-1830-4DFD-8479-5388C931C467") << "published as upper-case text";
  EXPECT_EQ(device.localized_name(), "Vellumo Camera");
  // An object id other than zero is taken as the sign that the bus has registered the object; the
  // two streams are checked the same way below.
  EXPECT_NE(device.object_id(), 0u);

  const auto& video = fixture_.stream("Vellumo Camera Video");
  const auto& producer = fixture_.stream("Vellumo Camera Producer");
  EXPECT_EQ(video.stream_id(), "5E0B7D1C-3A42-4F6B-9C8E-2D71A6F0B394");
  EXPECT_EQ(video.direction(), camera_bus::StreamDirection::source);
  EXPECT_EQ(producer.stream_id(), "C93F5A28-7E16-4B0D-A5C4-81E2F6D9037B");
  EXPECT_EQ(producer.direction(), camera_bus::StreamDirection::sink);
  EXPECT_NE(video.object_id(), 0u);
  EXPECT_NE(producer.object_id(), 0u);
  // Both ends have to offer the same single format, since a frame taken by the sink goes out
  // through the source with its image unchanged. The minimum and maximum durations are equal,
  // which fixes the frame rate.
  for (const auto& formats : {source.deviceSource->sourceStream->formats(), source.deviceSource->sinkStream->formats()}) {
    ASSERT_EQ(formats.size(), 1u);
    const auto& format = formats[0];
    EXPECT_EQ(format.format_description->media_subtype, camera_bus::kPixelFormatBGRA);
    EXPECT_EQ(format.format_description->width, 1280);
    EXPECT_EQ(format.format_description->height, 720);
    EXPECT_EQ(format.max_frame_duration, VellumoCameraConstants::frameDuration());
    EXPECT_EQ(format.min_frame_duration, VellumoCameraConstants::frameDuration());
    EXPECT_TRUE(format.valid_frame_durations.empty());
  }

  // The checks go by position, so they also pin that the source's queue is made before the sink's.
  // A further queue would fail the size check.
  const auto queues = fixture_.dispatcher.queues();
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(queues[0].label, "com.orvenlab.vellumo.camera.source");
  EXPECT_EQ(queues[0].quality, vdispatch::QualityOfService::unspecified);
  EXPECT_EQ(queues[1].label, "com.orvenlab.vellumo.camera.sink-consumer");
  EXPECT_EQ(queues[1].quality, vdispatch::QualityOfService::user_initiated);

  // The first provider is still alive and holds the socket, so a second one on the same folder
  // must fail, and its error carries the bus's own message. This comes last because a second
  // construction on the same fixture could add queues and replace the recorded streams.
  testsupport::expect_error<VellumoCameraFatalError>(
      [&] { VellumoCameraProviderSource second(fixture_.services, info()); },
      "Vellumo Camera could not publish its device: Another host already serves the camera bus at " +
          socket().string() + ".");
}

TEST_F(ProviderSource, PropertySetsHoldOnlyWhatWasAskedAndChangesAreIgnored) {
  VellumoCameraProviderSource provider(fixture_.services, info());
  const auto& device = *provider.deviceSource;
  const camera_bus::PropertyValue name = std::string("Vellumo Camera Provider");
  const camera_bus::PropertyValue maker = std::string("Orven Lab");
  const camera_bus::PropertyValue model = std::string("Vellumo Software Camera");
  const camera_bus::PropertyValue transport = std::int64_t{camera_bus::four_cc("virt")};
  // The source is held by reference to its base class, so one table can serve the provider and the
  // device. Both outlive the table.
  struct Case {
    const char* what;
    const camera_bus::PropertySource& source;
    camera_bus::PropertySet requested;
    camera_bus::Properties answer;
  };
  // A key the object does not have is left out of the answer and is not an error: the provider
  // asked for device_model gives an empty set.
  const Case cases[] = {
      {"provider: manufacturer", provider, {Property::provider_manufacturer}, {{Property::provider_manufacturer, maker}}},
      {"provider: both", provider, {Property::provider_name, Property::provider_manufacturer},
       {{Property::provider_name, name}, {Property::provider_manufacturer, maker}}},
      {"provider: a device's key", provider, {Property::device_model}, {}},
      {"device: nothing", device, {}, {}},
      {"device: transport", device, {Property::device_transport_type}, {{Property::device_transport_type, transport}}},
      {"device: both", device, {Property::device_model, Property::device_transport_type},
       {{Property::device_model, model}, {Property::device_transport_type, transport}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.source.properties(c.requested), c.answer);
  }
  EXPECT_EQ(provider.available_properties(),
            (camera_bus::PropertySet{Property::provider_name, Property::provider_manufacturer}));
  EXPECT_EQ(device.available_properties(),
            (camera_bus::PropertySet{Property::device_model, Property::device_transport_type}));
  // The setters return an optional error, so false means the change was accepted without
  // complaint. The reads that follow show that the values stayed as they were.
  EXPECT_FALSE(provider.set_properties({{Property::provider_name, std::string("Other")}}));
  EXPECT_FALSE(provider.deviceSource->set_properties({{Property::device_model, std::string("Other")}}));
  EXPECT_EQ(provider.properties({Property::provider_name}), (camera_bus::Properties{{Property::provider_name, name}}));
  EXPECT_EQ(device.properties({Property::device_model}), (camera_bus::Properties{{Property::device_model, model}}));
}

// The fixture's broker says yes to everyone here, so each refusal comes from the sink already
// being held. The first client takes it, the second is refused and its disconnect changes nothing;
// once the first disconnects, the second is let in.
TEST_F(ProviderSource, EveryClientConnectsAndTheOneThatGoesAwayReleasesTheSink) {
  VellumoCameraProviderSource provider(fixture_.services, info());
  const camera_bus::Client first{"8F0C2A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F", 41, std::string("unknown")};
  const camera_bus::Client second{"1D2E3F40-5162-4738-894A-5B6C7D8E9FA0", 42, std::nullopt};
  EXPECT_TRUE(provider.connect_client(first));
  EXPECT_TRUE(provider.connect_client(second));
  auto& sink = *provider.deviceSource->sinkStream;
  ASSERT_TRUE(sink.authorized_to_start_stream(first));
  EXPECT_FALSE(sink.authorized_to_start_stream(second));
  provider.disconnect_client(second);
  EXPECT_FALSE(sink.authorized_to_start_stream(second));
  provider.disconnect_client(first);
  EXPECT_TRUE(sink.authorized_to_start_stream(second));
}

// Follows one frame across the hook the device sets between its two streams. The sink's callback
// is called directly, so the consume loop and the client check play no part.
TEST_F(ProviderSource, FramesTheSinkTakesReachTheSourcesReaders) {
  VellumoCameraProviderSource provider(fixture_.services, info());
  auto& device = *provider.deviceSource;
  // Streaming has to be on before the frame arrives, because the timer that sends frames runs
  // while someone streams.
  device.sourceStream->start_stream();
  fixture_.dispatcher.run_due();
  // Throws away whatever the start itself sent, so the single frame counted below comes from the
  // next tick.
  fixture_.stream("Vellumo Camera Video").take_sent();
  const auto producer = frame();
  device.sinkStream->onSampleBuffer(producer, 0x1, ns(fixture_.dispatcher.clock().now()));
  // Moves on by one tick interval. The frame is then 33 ms old, well under the limit of
  // 499,999,999 ns, so the tick sends it and not the placeholder.
  fixture_.dispatcher.advance(33ms);
  const auto sent = fixture_.stream("Vellumo Camera Video").take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // Compares pointers: the sample is stamped anew for the tick but shares the producer's image
  // without copying its pixels.
  EXPECT_EQ(sent[0].sample->image, producer->image);
  EXPECT_EQ(sent[0].discontinuity, 0x1u);
}

}  // namespace
