// Where a video's frames fall on the export's constant-rate grid: the whole stream's frame times
// as players take them (a packet's pts, else its dts; a transport stream's clock followed across
// its restarts and jumps), the grid's rate they call for, the slot of every frame, and the reads
// that step a display capture slot by slot through that grid, seeking only where the grid confirms
// the landing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "video_pipeline.h"

namespace veilcore {

struct VideoSourceFacts;

// Follows a stream clock that restarts, steps back or jumps forward, as ffmpeg follows a
// transport stream's: a frame more than a tenth of a second before the one before it, or more
// than ten seconds after the time that one's step predicts, goes on one step after it, and the
// frames after it keep that offset. Sound read by ffmpeg gets the same correction, so picture
// and sound stay together. A clock that is not followed keeps its times.
class ClockFollower {
 public:
  ClockFollower() = default;
  // `step_sec`: the stream's frame step (above 0); `follow`: whether its clock is followed at all.
  ClockFollower(double step_sec, bool follow, double offset_sec = 0.0);

  // The time that goes on from the frame before, for a frame in display order at `raw_sec`.
  double next(double raw_sec);
  double offset_sec() const noexcept { return offset_sec_; }

 private:
  double step_sec_ = 0.0;
  bool follow_ = false;
  double offset_sec_ = 0.0;
  std::optional<double> last_raw_;
};

// Whether ffmpeg follows the clock of a file of these demuxer names (transport and program
// streams), rather than keeping its times.
bool clock_followed(const std::string& format_names);

// What the times of all of a video stream's packets say, in display order: how many frames it
// holds, the mean rate they come at, the times as the clock gives them (`raw_sec`) and as they
// go on once a restarted or jumping clock is followed (`times_sec`), and the step the follower
// predicts with.
struct StreamFrameTimes {
  std::int64_t frames = 0;
  double fps = 0.0;
  std::vector<double> times_sec;
  std::vector<double> raw_sec;
  double clock_step_sec = 0.0;
  bool clock_followed = false;
  // The follower moved some frames: the clock restarted, stepped back or jumped.
  bool clock_corrected = false;
};

// Every video packet's time as ffprobe reads it, one demux pass without decoding: its pts, else
// its dts, else the packet before's end. Where `follow_clock`, the clock is followed. None when
// the probe fails, runs out of time or finds fewer than two distinct times. The packets' times
// are kept beside the detection archives in the private runtime folder, by the source's
// signature (the archives' own), so every later reader of that file (a review, a preview, a new
// worker) places its frames from the same times without reading the file again.
std::optional<StreamFrameTimes> probe_stream_frame_times(const std::filesystem::path& ffprobe,
                                                         const std::filesystem::path& input,
                                                         bool follow_clock = false);

// A packet's times in seconds as ffprobe reads them, each where the file has it.
struct PacketTime {
  std::optional<double> pts;
  std::optional<double> dts;
  std::optional<double> duration;
};
// The video packets' times in decode order, the probe's part of probe_stream_frame_times (kept by
// the file's signature as it is); none when the probe fails or runs out of time.
std::optional<std::vector<PacketTime>> probe_packet_times(const std::filesystem::path& ffprobe,
                                                          const std::filesystem::path& input);
// What packets' times in decode order say of the stream's frames; none for fewer than two
// distinct times.
std::optional<StreamFrameTimes> stream_frame_times(const std::vector<PacketTime>& packets, bool follow_clock);

// The rate a video's frames are read at, which is also the export's grid, and the frame count
// that goes with it where the count is not the container's.
struct FrameRate {
  double fps = 0.0;
  std::optional<std::int64_t> frames;
};

// The finest grid the export makes: a finer burst is counted, not shown frame for frame.
constexpr double kFinestGridFps = 240.0;

// The one rule for that rate. First the container's, unless the frames' own times contradict
// it, as a damaged header or a time base taken for a rate does: the first frames' rate and then
// the whole stream's (`whole_stream`) are both more than twice as fast or as slow, and the frames
// do not sit on its grid as a stream with repeated frames left out does. Then it is the larger of
// those two, and the frame count the stream's packet count. A variable rate whose start differs
// from its mean keeps the container's.
//
// Then a finer grid only where the evidence asks for it: at least a tenth of the frames would
// share a slot at that rate. It is the stream's base rate or the rate of the finest step its
// times show, whichever is coarser and gives every frame a slot, never finer than
// kFinestGridFps, and never one tick of the time scale (a step no two frames keep). Fewer frames
// than that go to a neighbouring slot or give way to the next one. The times are the whole
// stream's where it can be read (`whole_stream` is asked once), else the first frames'. A
// container rate that is no rate at all (0, not a number) is handed back as it is.
FrameRate frame_rate_for(double container_fps, const VideoSourceFacts& facts,
                         const std::function<std::optional<StreamFrameTimes>()>& whole_stream);

// How long the source's video lasts by its container, from its first picture (`lead_ms` after
// its first packet): the longer of its declared length and its declared frame count at `fps`;
// none where it declares neither. A count estimated from the file's duration is no measure of its
// frames, and on a grid finer than a variable rate's mean the count at the grid's rate falls
// short; a cut AVI's length is what is left, its header's count what it held.
std::optional<double> declared_video_ms(const VideoSourceFacts& facts, double fps, double lead_ms);

// The longest jump between two frames' times that is a pause, not a broken time stamp, for a
// video of `total_frames` (0: unknown) at `fps` that lasts `declared_ms`: a minute at least.
double max_frame_gap_ms(std::int64_t total_frames, double fps, std::optional<double> declared_ms);

// The whole stream's frames placed on the grid once, as the export places them one after the
// other: what a seek's landing is checked against, so a review shows at a slot the frame the
// export shows there.
class FrameGrid {
 public:
  // `times`: the whole stream's; `fps`: the grid's rate (above 0); `start_sec`: the clock time
  // the frames' milliseconds count from (the start of the video's packets).
  FrameGrid(const StreamFrameTimes& times, double fps, double max_gap_ms, double start_sec);

  double fps() const noexcept { return fps_; }
  // The slots the frames cover: the last frame's and those before it.
  std::int64_t slots() const noexcept { return slots_; }
  std::int64_t frames() const noexcept { return static_cast<std::int64_t>(frames_.size()); }
  // The frames that share their slot with the next one and give way to it: a burst faster than
  // the grid.
  std::int64_t dropped() const noexcept { return dropped_; }
  const StreamFrameTimes& times() const noexcept { return times_; }

  // A frame decoded at `raw_sec` of the stream's clock, where one frame of the grid alone has that
  // time: its index here, the offset its clock takes, and how the placement stood once it was
  // placed. None where no frame, or more than one (a restarted clock's), has it.
  struct Frame {
    std::int64_t index = 0;
    double offset_sec = 0.0;
    GridPlacement::State placed;
  };
  std::optional<Frame> confirm(double raw_sec) const;
  // The clock time of frame `index`; none outside the frames.
  std::optional<double> raw_sec_of(std::int64_t index) const;
  // The last frame placed at or before `slot`.
  std::int64_t frame_at_slot(std::int64_t slot) const;

 private:
  struct Placed {
    double raw_sec;
    GridPlacement::State placed;
  };
  StreamFrameTimes times_;
  double fps_;
  std::int64_t slots_ = 0;
  std::int64_t dropped_ = 0;
  std::vector<Placed> frames_;
  std::vector<std::size_t> by_raw_;  // frame indexes sorted by raw time
};

// How a display capture's reads step through the video: every decoded frame once (the export,
// which lays them on its grid itself), or one slot of the grid a read (a review: the frame a
// player shows at slot / fps, held over a pause, as the export's output shows it).
enum class DisplayReads { each_frame, each_slot };

// More frames than any real video holds (days at a thousand frames a second).
inline constexpr double kMostFrames = 1e9;

// A reported frame count as a whole number; 0 where it tells none (no number, below one, or more
// than any real video holds, as for a still picture read as a stream).
std::int64_t frame_count_of(double count);

// A source's timing as its display reads use it, worked out once from the container's rate and
// count and the whole stream's frame times: the grid's rate, the frames and slots it holds, the
// longest pause, and how the decoder's clock is followed.
struct SlotPlan {
  double fps = 0.0;
  double frame_count = 0.0;
  double slot_count = 0.0;  // the grid's slots, where reads step by slot
  std::optional<FrameGrid> grid;
  double max_gap_ms = 0.0;
  double clock_step_sec = 0.0;
  bool clock_followed = false;
};
SlotPlan plan_slots(double container_fps, double container_frames, const VideoSourceFacts& facts,
                    const std::filesystem::path& input, DisplayReads reads);

// What the slot reads need of a decoder: started from the start or from a clock time, the next
// frame with its clock time, stopped.
class SlotDecoder {
 public:
  virtual ~SlotDecoder() = default;
  // Starts decoding at the start, or from the key frame at or before `from_raw_sec` of the clock.
  virtual void start(std::optional<double> from_raw_sec) = 0;
  // The next frame and its clock time in seconds (none without one); false at the end.
  virtual bool decode(cv::Mat& image, std::optional<double>& raw_sec) = 0;
  virtual void stop() noexcept = 0;
};

// Reads a decoder slot by slot: a read gives the frame the next slot shows (the last one placed
// at or before it, held over a pause and past the last frame up to `slots`), placed as the export
// places it. Moving to a slot starts the decoder again a little before that slot's frame where the
// grid confirms where it landed, else from the start.
class SlotReads {
 public:
  struct Options {
    // None where the stream's times could not be read, which leaves only reads from the start.
    std::optional<FrameGrid> grid;
    double fps = 0.0;
    double slots = 0.0;
    double max_gap_ms = 0.0;
    // The clock time the frames' milliseconds count from, and the follower's step and rule.
    double start_sec = 0.0;
    double step_sec = 0.0;
    bool follow_clock = false;
  };

  SlotReads(SlotDecoder& decoder, Options options);

  // The frame the next slot shows and its time in milliseconds since `start_sec`; false past
  // the last slot.
  bool next(cv::OutputArray image, std::optional<double>& time_ms);
  // Moves to `slot`; the next read gives it.
  void move_to(std::int64_t slot);
  std::int64_t position() const noexcept { return position_; }
  // The slot from which the frame the last read gave is shown.
  std::optional<std::int64_t> shown_from() const noexcept { return shown_from_; }
  // Forgets the frames decoded ahead (the decoder was stopped).
  void reset() noexcept;

 private:
  // How many frames ahead of a frame asked for a seek first aims.
  static constexpr std::int64_t kSeekLeadFrames = 16;

  struct Held {
    cv::Mat image;
    std::optional<double> time_ms;
    std::int64_t slot = 0;
  };
  bool start_at(std::int64_t slot);
  bool start_from_first();
  std::optional<Held> decode_held();
  std::optional<double> followed_ms(std::optional<double> raw_sec);
  double fps() const;
  bool ended();

  SlotDecoder& decoder_;
  Options options_;
  std::int64_t position_ = 0;  // the next slot
  bool ended_ = false;
  bool first_known_ = false;             // the first frame that decodes was seen
  std::optional<FrameGrid::Frame> first_;  // that frame on the grid, where the grid confirms it
  ClockFollower follower_;
  std::optional<GridPlacement> placement_;
  std::optional<Held> shown_;  // the frame the last slot showed
  std::optional<Held> ahead_;  // decoded, not yet shown
  std::optional<std::int64_t> shown_from_;
  cv::Mat spare_;  // a frame buffer to decode into again
};

}  // namespace veilcore
