/*
 * Assembles a device from two streams that share one format, and links them so that a frame taken
 * by the sink goes on to the source's publish. The constructor works in a fixed order: device,
 * format, streams, hook, then registration of the streams with the device. A failed format or
 * registration throws, so a constructed object has both streams registered. Property queries are
 * answered from constants.
 */
#include "device_source.h"

#include "constants.h"

using camera_bus::Property;

namespace {

// The bus's way of making a video format description: it cannot fail for these values, but a
// status is kept for the message the device stops with if it ever does.
camera_bus::Status createVideoFormatDescription(camera_bus::FourCC subtype, std::uint32_t width, std::uint32_t height,
                                                camera_bus::FormatDescriptionRef& format) {
  // A zero dimension leaves `format` untouched, so the caller's reference stays null.
  if (width == 0 || height == 0) return camera_bus::kParameterError;
  format = std::make_shared<const camera_bus::FormatDescription>(
      camera_bus::FormatDescription{subtype, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)});
  return camera_bus::kOk;
}

}  // namespace

VellumoCameraDeviceSource::VellumoCameraDeviceSource(const std::string& localizedName, const std::string& deviceUUID,
                                                     const std::string& sourceStreamUUID,
                                                     const std::string& sinkStreamUUID,
                                                     const ExtensionServices& services) {
  // No legacy device id: the bus knows a device by its UID alone.
  device = std::make_shared<camera_bus::Device>(localizedName, deviceUUID, *this);

  camera_bus::FormatDescriptionRef formatDescription;
  const camera_bus::Status status = createVideoFormatDescription(camera_bus::kPixelFormatBGRA, vellumo_camera::kWidth,
                                                                 vellumo_camera::kHeight, formatDescription);
  if (status != camera_bus::kOk || !formatDescription) {
    throw VellumoCameraFatalError("Vellumo Camera could not create its BGRA format (" + std::to_string(status) + ").");
  }
  // The same 1/30 s fills both duration fields, in agreement with validateStreamProperties, which
  // turns away any other frame duration.
  const camera_bus::StreamFormat streamFormat{formatDescription, VellumoCameraConstants::frameDuration(),
                                              VellumoCameraConstants::frameDuration(), {}};

  sourceStream = std::make_shared<VellumoCameraSourceStream>("Vellumo Camera Video", sourceStreamUUID, streamFormat,
                                                              formatDescription, services);
  sinkStream = std::make_shared<VellumoCameraSinkStream>("Vellumo Camera Producer", sinkStreamUUID, streamFormat,
                                                          services);
  // The consume loop reads this hook without taking a lock, so it has to be in place before a
  // client can start the sink. The weak reference keeps the sink from prolonging the source's
  // life.
  sinkStream->onSampleBuffer = [source = std::weak_ptr<VellumoCameraSourceStream>(sourceStream)](
                                   camera_bus::SampleBufferRef sampleBuffer, std::uint32_t discontinuity,
                                   std::uint64_t hostTimeNanoseconds) {
    // publish only posts to the source's own queue, so the sink's loop does not wait for the frame
    // to be sent. Once the source is gone, the frame is dropped.
    if (const auto stream = source.lock()) stream->publish(std::move(sampleBuffer), discontinuity, hostTimeNanoseconds);
  };

  // The first stream that is refused ends construction; its error message is carried into the
  // fatal error.
  for (const auto& stream : {sourceStream->stream(), sinkStream->stream()}) {
    if (auto error = device->add_stream(stream)) {
      throw VellumoCameraFatalError("Vellumo Camera could not publish its streams: " + error->message);
    }
  }
}

camera_bus::PropertySet VellumoCameraDeviceSource::available_properties() const {
  return {Property::device_model, Property::device_transport_type};
}

camera_bus::Properties VellumoCameraDeviceSource::properties(const camera_bus::PropertySet& requested) const {
  return vellumo_camera::requestedOf({{Property::device_model, std::string("Vellumo Software Camera")},
                                      {Property::device_transport_type, std::int64_t{camera_bus::kTransportTypeVirtual}}},
                                     requested);
}
