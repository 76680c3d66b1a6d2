#include "process_media/frame_grid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string_view>
#include <utility>

#include "process_media/encoder.h"
#include "process_media/preview_frame_cache.h"
#include "process_media/video_capture.h"
#include "system/atomic_file.h"
#include "system/file_read.h"
#include "system/logging.h"
#include "system/process.h"
#include "system/runtime_dir.h"
#include "veilcore/app/utils/digest.h"
#include "video_detection_cache.h"

namespace veilcore {

namespace fs = std::filesystem;

namespace {

const vsys::Logger& logger() { return vsys::get_logger("process_media"); }

// A demux pass over a long file takes a while; it reads no pictures.
constexpr auto kScanTimeout = std::chrono::minutes(5);
// A container rate further than this factor either way from the frames' own is no rate of theirs.
constexpr double kRateContradiction = 2.0;
// Rates this close are one grid: a constant rate's times stamped to the millisecond show a finest
// step up to a percent off it.
constexpr double kSameGrid = 0.01;
// The share of the frames that must need a finer grid before it is made.
constexpr double kFinerGridShare = 0.1;
// Steps up to this factor of the shortest are one step: a rate whose period is no whole number of
// time-scale ticks alternates between the two nearest (240 fps in 1/600 s: 2 and 3 ticks).
constexpr double kAlikeSteps = 1.6;
// ffmpeg's discontinuity rules for a followed clock.
constexpr double kClockJumpSec = 10.0;
constexpr double kClockBackSec = 0.1;
// Two frame times this close are one frame's (ffprobe writes six digits; the decoder's are exact).
constexpr double kSameTimeSec = 0.0004;

// The steps forward from each frame time to the next, in their order.
std::vector<double> steps_between(const std::vector<double>& sorted_times) {
  std::vector<double> steps;
  for (std::size_t i = 1; i < sorted_times.size(); ++i) {
    if (const double step = sorted_times[i] - sorted_times[i - 1]; step > 0.0) steps.push_back(step);
  }
  return steps;
}

double median_of(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// The rate frames come at by their times: one frame per typical step between them, the steps
// far from the median (a pause, a frame lost, the reordering a sample's end cuts) left out; none
// without two distinct times.
std::optional<double> rate_of_times(const std::vector<double>& sorted_times) {
  const std::vector<double> steps = steps_between(sorted_times);
  if (steps.empty()) return std::nullopt;
  const double median = median_of(steps);
  double sum = 0.0;
  int typical = 0;
  for (const double step : steps) {
    if (step < 0.5 * median || step > 1.5 * median) continue;
    sum += step;
    ++typical;
  }
  return typical / sum;
}

// Whether `rate` is so far from the frames' own that it is no rate of theirs.
bool contradicts(double rate, double frames_rate) {
  return rate > kRateContradiction * frames_rate || rate * kRateContradiction < frames_rate;
}

// Whether every step between these times is a whole number of periods at `fps`: a stream that
// leaves out its repeated frames, as some codecs store a still picture.
bool on_grid(const std::vector<double>& sorted_times, double fps) {
  const std::vector<double> steps = steps_between(sorted_times);
  if (steps.empty()) return false;
  return std::all_of(steps.begin(), steps.end(), [fps](double step) {
    const double periods = step * fps;
    return periods > 0.9 && std::fabs(periods - std::round(periods)) < 0.1;
  });
}

// How many frames at these times would share a slot of a grid at `fps` with the frame before
// them, and so be dropped. Frames of one time are spaced out on the grid, not dropped.
std::size_t shared_slots(const std::vector<double>& sorted_times, double fps) {
  std::size_t shared = 0;
  for (std::size_t i = 1; i < sorted_times.size(); ++i) {
    const double before = sorted_times[i - 1] - sorted_times.front();
    const double at = sorted_times[i] - sorted_times.front();
    if (at > before && std::llround(at * fps) == std::llround(before * fps)) ++shared;
  }
  return shared;
}

// Whether so many frames share slots at `fps` that a grid is too coarse for them.
bool needs_finer(const std::vector<double>& sorted_times, double fps) {
  return static_cast<double>(shared_slots(sorted_times, fps)) >=
         kFinerGridShare * static_cast<double>(sorted_times.size());
}

// The rate of the finest step between frames that a tenth of the steps keep: the shortest step
// with that many alike (within kAlikeSteps of it), averaged over them, and no finer than
// kFinestGridFps; none without one. One short step alone is a stamp's glitch, a time scale's
// single ticks between some frames no rate.
std::optional<double> finest_rate(const std::vector<double>& sorted_times) {
  std::vector<double> steps = steps_between(sorted_times);
  std::sort(steps.begin(), steps.end());
  const double least = std::max(2.0, kFinerGridShare * static_cast<double>(steps.size()));
  for (auto shortest = steps.begin(); shortest != steps.end(); ++shortest) {
    const auto alike_end = std::upper_bound(shortest, steps.end(), *shortest * kAlikeSteps);
    const auto alike = static_cast<double>(alike_end - shortest);
    if (alike < least) continue;
    const double rate = alike / std::accumulate(shortest, alike_end, 0.0);
    if (rate <= kFinestGridFps * (1.0 + kSameGrid)) return rate;
  }
  return std::nullopt;
}

// The grid frames at these times need: `rate` unless a tenth of them share its slots; then the
// coarsest of the stream's base rate and the finest kept step's rate that gives each frame a
// slot of its own, else the finer of them. A base rate the steps contradict (a time base) is no
// grid, nor one within kSameGrid of `rate`, nor one finer than kFinestGridFps.
double grid_for(double rate, double base_fps, const std::vector<double>& sorted_times) {
  if (!needs_finer(sorted_times, rate)) return rate;
  const auto finest = finest_rate(sorted_times);
  if (!finest) return rate;
  // Steps measured from stamps rounded by the time base stand for the base rate they round.
  const double step_rate = std::fabs(*finest - base_fps) <= kSameGrid * base_fps ? base_fps : *finest;
  std::vector<double> finer;
  for (const double candidate : {base_fps, step_rate}) {
    if (candidate > rate * (1.0 + kSameGrid) && candidate <= kFinestGridFps * (1.0 + kSameGrid) &&
        !contradicts(candidate, *finest)) {
      finer.push_back(candidate);
    }
  }
  std::sort(finer.begin(), finer.end());
  double grid = rate;
  for (const double candidate : finer) {
    grid = candidate;
    if (shared_slots(sorted_times, candidate) == 0) break;
  }
  return grid;
}

// A number ffprobe wrote; none for "N/A" and anything else that is no number.
std::optional<double> csv_number(std::string_view text) {
  const std::string owned(text);
  char* end = nullptr;
  const double number = std::strtod(owned.c_str(), &end);
  if (end == owned.c_str() || *end != '\0' || !std::isfinite(number)) return std::nullopt;
  return number;
}

// The frame times of source files, kept beside their detection archives.
constexpr const char* kFrameTimesFolder = "frame-times";
constexpr const char* kFrameTimesHeading = "frame times 1";
constexpr std::size_t kKeptFrameTimes = 64;

// ffprobe's lines "pts,dts,duration" ("N/A" for one it has not), in decode order.
std::vector<PacketTime> packet_times_in(const std::string& csv) {
  std::vector<PacketTime> packets;
  std::istringstream lines(csv);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::optional<double> fields[3];
    std::size_t start = 0;
    for (auto& field : fields) {
      if (start > line.size()) break;
      const std::size_t comma = std::min(line.find(',', start), line.size());
      field = csv_number(std::string_view(line).substr(start, comma - start));
      start = comma + 1;
    }
    packets.push_back({fields[0], fields[1], fields[2]});
  }
  return packets;
}

// Leaves the newest kKeptFrameTimes files of `folder`; never fails.
void forget_all_but_newest(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code time_ec;
    const auto time = it->last_write_time(time_ec);
    if (!time_ec && it->is_regular_file(time_ec)) files.emplace_back(time, it->path());
  }
  if (files.size() <= kKeptFrameTimes) return;
  std::sort(files.begin(), files.end());
  for (std::size_t i = 0; i + kKeptFrameTimes < files.size(); ++i) fs::remove(files[i].second, ec);
}

}  // namespace

ClockFollower::ClockFollower(double step_sec, bool follow, double offset_sec)
    : step_sec_(step_sec), follow_(follow), offset_sec_(offset_sec) {}

double ClockFollower::next(double raw_sec) {
  if (follow_ && last_raw_) {
    const double delta = raw_sec - (*last_raw_ + step_sec_);
    if (std::fabs(delta) > kClockJumpSec || raw_sec + kClockBackSec < *last_raw_) offset_sec_ -= delta;
  }
  last_raw_ = raw_sec;
  return raw_sec + offset_sec_;
}

bool clock_followed(const std::string& format_names) {
  std::istringstream names(format_names);
  for (std::string name; std::getline(names, name, ',');) {
    if (name == "mpegts" || name == "mpeg" || name == "mpegtsraw") return true;
  }
  return false;
}

std::optional<StreamFrameTimes> stream_frame_times(const std::vector<PacketTime>& packets, bool follow_clock) {
  // Decode order, cut where the clock starts over or jumps: each piece's pictures are shown in
  // the order of their times, the pieces one after the other.
  std::vector<std::vector<double>> pieces(1);
  std::optional<double> last_dts;
  std::optional<double> next_time;
  for (const PacketTime& packet : packets) {
    std::optional<double> time = packet.pts ? packet.pts : packet.dts ? packet.dts : next_time;
    if (!time) continue;
    const double dts = packet.dts.value_or(*time);
    if (follow_clock && last_dts && (dts + kClockBackSec < *last_dts || dts > *last_dts + kClockJumpSec)) {
      pieces.emplace_back();
    }
    last_dts = dts;
    next_time = dts + packet.duration.value_or(0.0);
    pieces.back().push_back(*time);
  }
  StreamFrameTimes times;
  times.frames = static_cast<std::int64_t>(packets.size());
  times.clock_followed = follow_clock;
  std::vector<double> steps;
  for (auto& piece : pieces) {
    std::sort(piece.begin(), piece.end());
    const auto piece_steps = steps_between(piece);
    steps.insert(steps.end(), piece_steps.begin(), piece_steps.end());
    times.raw_sec.insert(times.raw_sec.end(), piece.begin(), piece.end());
  }
  if (steps.empty()) return std::nullopt;
  times.clock_step_sec = median_of(steps);
  ClockFollower follower(times.clock_step_sec, follow_clock);
  for (const double raw : times.raw_sec) times.times_sec.push_back(follower.next(raw));
  times.clock_corrected = follower.offset_sec() != 0.0;
  // Frames of one piece in their order; a follower never puts one before the frame it follows.
  std::sort(times.times_sec.begin(), times.times_sec.end());
  if (times.times_sec.size() < 2 || !(times.times_sec.back() > times.times_sec.front())) return std::nullopt;
  // The mean over the whole span: pauses and all, as the frames are to be shown.
  times.fps = static_cast<double>(times.times_sec.size() - 1) / (times.times_sec.back() - times.times_sec.front());
  return times;
}

std::optional<StreamFrameTimes> probe_stream_frame_times(const fs::path& ffprobe, const fs::path& input,
                                                         bool follow_clock) {
  const auto packets = probe_packet_times(ffprobe, input);
  return packets ? stream_frame_times(*packets, follow_clock) : std::nullopt;
}

std::optional<std::vector<PacketTime>> probe_packet_times(const fs::path& ffprobe, const fs::path& input) {
  const std::string signature = _image_file_signature(input.string());
  std::optional<fs::path> kept;
  try {
    kept = vsys::ensure_private_dir(video_detection_cache_detail::detection_cache_root() / kFrameTimesFolder) / (sha1_hex(signature) + ".csv");
  } catch (const std::exception& error) {
    logger().warning("The frame times of %s are not kept: %s", input.c_str(), error.what());
  }
  std::string heading = std::string(kFrameTimesHeading) + "\n" + signature + "\n";
  if (kept) {
    std::error_code ec;
    if (fs::is_regular_file(*kept, ec)) {
      try {
        const std::string text = vsys::read_file_bytes(*kept);
        if (text.starts_with(heading)) return packet_times_in(text.substr(heading.size()));
      } catch (const std::exception& error) {
        logger().warning("The kept frame times of %s could not be read: %s", input.c_str(), error.what());
      }
    }
  }
  vsys::RunResult probe;
  try {
    probe = vsys::run_capture({ffprobe.string(), "-v", "error", "-select_streams", "V:0", "-show_entries",
                               "packet=pts_time,dts_time,duration_time", "-of", "csv=p=0", ffmpeg_file_argument(input)},
                              kScanTimeout);
  } catch (const std::exception& error) {
    logger().warning("Frame time probe of %s failed: %s", input.c_str(), error.what());
    return std::nullopt;
  }
  if (probe.exit_code != 0 || probe.timed_out) {
    logger().warning("Frame time probe of %s failed: %s", input.c_str(), probe.err.c_str());
    return std::nullopt;
  }
  // A file replaced under the same name reads with another signature, and so does not find these.
  if (kept && _image_file_signature(input.string()) == signature) {
    try {
      vsys::write_file_atomically(*kept, heading + probe.out, 0600);
      forget_all_but_newest(kept->parent_path());
    } catch (const std::exception& error) {
      logger().warning("The frame times of %s are not kept: %s", input.c_str(), error.what());
    }
  }
  return packet_times_in(probe.out);
}

FrameRate frame_rate_for(double container_fps, const VideoSourceFacts& facts,
                         const std::function<std::optional<StreamFrameTimes>()>& whole_stream) {
  FrameRate rate{container_fps, std::nullopt};
  if (!std::isfinite(container_fps) || container_fps <= 0.0) return rate;
  const auto first = rate_of_times(facts.first_frame_times_sec);
  if (!first) return rate;
  const std::optional<StreamFrameTimes> whole = whole_stream ? whole_stream() : std::nullopt;
  const std::vector<double>& times =
      whole && whole->times_sec.size() > 1 ? whole->times_sec : facts.first_frame_times_sec;
  // The start alone may just be a slower or faster stretch of a variable rate; a stream that
  // leaves its repeated frames out sits on its container's grid, however sparse.
  const bool sparse_on_grid =
      container_fps > *first && container_fps <= kFinestGridFps * (1.0 + kSameGrid) && on_grid(times, container_fps);
  if (contradicts(container_fps, *first) && whole && contradicts(container_fps, whole->fps) && !sparse_on_grid) {
    // Pauses bring the mean below the rate the frames come at, which the start tells.
    rate = {std::max(*first, whole->fps), whole->frames};
  }
  rate.fps = grid_for(rate.fps, facts.base_fps, times);
  return rate;
}

std::optional<double> declared_video_ms(const VideoSourceFacts& facts, double fps, double lead_ms) {
  std::optional<double> declared_ms;
  if (facts.video_length_sec) declared_ms = *facts.video_length_sec * 1000.0;
  // A cut AVI's length is only what is left of it; its header still counts every frame.
  if (facts.declared_frames) {
    declared_ms = std::max(declared_ms.value_or(0.0), static_cast<double>(*facts.declared_frames) * 1000.0 / fps);
  }
  if (declared_ms) *declared_ms -= lead_ms;
  return declared_ms;
}

double max_frame_gap_ms(std::int64_t total_frames, double fps, std::optional<double> declared_ms) {
  constexpr double kLeastGapMs = 60000.0;
  const double counted_ms = total_frames > 0 ? static_cast<double>(total_frames) / fps * 1000.0 : 0.0;
  return std::max({kLeastGapMs, counted_ms, declared_ms.value_or(0.0)});
}

FrameGrid::FrameGrid(const StreamFrameTimes& times, double fps, double max_gap_ms, double start_sec)
    : times_(times), fps_(fps) {
  GridPlacement placement(fps, max_gap_ms);
  const std::size_t count = std::min(times_.times_sec.size(), times_.raw_sec.size());
  frames_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t slot = placement.place((times_.times_sec[i] - start_sec) * 1000.0);
    if (!frames_.empty() && frames_.back().placed.last_slot == slot) ++dropped_;
    frames_.push_back({times_.raw_sec[i], placement.state()});
  }
  slots_ = frames_.empty() ? 0 : std::clamp<std::int64_t>(frames_.back().placed.last_slot + 1, 0,
                                                          static_cast<std::int64_t>(kMostFrames));
  by_raw_.resize(frames_.size());
  std::iota(by_raw_.begin(), by_raw_.end(), std::size_t{0});
  std::stable_sort(by_raw_.begin(), by_raw_.end(),
                   [this](std::size_t a, std::size_t b) { return frames_[a].raw_sec < frames_[b].raw_sec; });
}

std::optional<FrameGrid::Frame> FrameGrid::confirm(double raw_sec) const {
  const auto from = std::lower_bound(by_raw_.begin(), by_raw_.end(), raw_sec - kSameTimeSec,
                                     [this](std::size_t i, double t) { return frames_[i].raw_sec < t; });
  if (from == by_raw_.end() || frames_[*from].raw_sec > raw_sec + kSameTimeSec) return std::nullopt;
  if (std::next(from) != by_raw_.end() && frames_[*std::next(from)].raw_sec <= raw_sec + kSameTimeSec) {
    return std::nullopt;
  }
  const std::size_t index = *from;
  return Frame{static_cast<std::int64_t>(index), times_.times_sec[index] - frames_[index].raw_sec,
               frames_[index].placed};
}

std::optional<double> FrameGrid::raw_sec_of(std::int64_t index) const {
  if (index < 0 || index >= frames()) return std::nullopt;
  return frames_[static_cast<std::size_t>(index)].raw_sec;
}

std::int64_t FrameGrid::frame_at_slot(std::int64_t slot) const {
  const auto after = std::upper_bound(frames_.begin(), frames_.end(), slot,
                                      [](std::int64_t s, const Placed& frame) { return s < frame.placed.last_slot; });
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(after - frames_.begin()) - 1);
}

SlotReads::SlotReads(SlotDecoder& decoder, Options options) : decoder_(decoder), options_(std::move(options)) {}

void SlotReads::reset() noexcept {
  shown_.reset();
  ahead_.reset();
}

void SlotReads::move_to(std::int64_t slot) {
  // Already there: the next slot is read on.
  if (slot == position_ && (shown_ || ahead_)) return;
  decoder_.stop();
  reset();
  ended_ = false;
  position_ = slot;
}

bool SlotReads::next(cv::OutputArray image, std::optional<double>& time_ms) {
  if (!shown_ && !ahead_ && (ended_ || !start_at(position_))) return false;
  while (ahead_ && ahead_->slot <= position_) {
    if (shown_) spare_ = std::move(shown_->image);
    shown_ = std::exchange(ahead_, std::nullopt);
    ahead_ = decode_held();
  }
  const auto slots = static_cast<std::int64_t>(options_.slots);
  if (!shown_ || (!ahead_ && position_ > shown_->slot && position_ >= slots)) {
    image.release();
    return false;
  }
  shown_->image.copyTo(image);
  time_ms = shown_->time_ms;
  shown_from_ = shown_->slot;
  ++position_;
  return true;
}

std::optional<double> SlotReads::followed_ms(std::optional<double> raw_sec) {
  if (!raw_sec) return std::nullopt;
  return (follower_.next(*raw_sec) - options_.start_sec) * 1000.0;
}

double SlotReads::fps() const { return options_.fps > 0.0 ? options_.fps : 1.0; }

bool SlotReads::start_from_first() {
  decoder_.start(std::nullopt);
  Held first;
  std::optional<double> raw;
  if (!decoder_.decode(first.image, raw)) return ended();
  follower_ = ClockFollower(options_.step_sec, options_.follow_clock);
  first.time_ms = followed_ms(raw);
  if (!first_known_) {
    first_known_ = true;
    if (raw && options_.grid) first_ = options_.grid->confirm(*raw);
  }
  placement_.emplace(fps(), options_.max_gap_ms);
  first.slot = placement_->place(first.time_ms);
  ahead_ = std::move(first);
  return true;
}

bool SlotReads::start_at(std::int64_t slot) {
  if (slot > 0 && options_.grid && !first_known_) {
    if (!start_from_first()) return false;
    decoder_.stop();
    reset();
  }
  if (slot > 0 && options_.grid && first_) {
    const FrameGrid& grid = *options_.grid;
    // The export counts its slots from the first frame that decodes, the grid from its first time.
    const std::int64_t slot_shift = first_->placed.last_slot;
    const double ms_shift = first_->placed.last_ms;
    const std::int64_t target = grid.frame_at_slot(slot + slot_shift);
    for (std::int64_t lead = kSeekLeadFrames; target - lead > first_->index; lead *= 2) {
      decoder_.start(grid.raw_sec_of(target - lead));
      Held landed;
      std::optional<double> raw;
      if (!decoder_.decode(landed.image, raw)) return ended();
      const auto frame = raw ? grid.confirm(*raw) : std::nullopt;
      // Where the grid cannot say which frame this is (a restarted clock has that time twice), it
      // is read from the start rather than guessed.
      if (!frame) break;
      GridPlacement::State state = frame->placed;
      state.base_ms += ms_shift;
      state.last_ms -= ms_shift;
      state.last_slot -= slot_shift;
      if (frame->index >= first_->index && state.last_slot <= slot) {
        follower_ = ClockFollower(options_.step_sec, options_.follow_clock, frame->offset_sec);
        landed.time_ms = followed_ms(raw);
        placement_.emplace(fps(), options_.max_gap_ms);
        placement_->resume(state);
        landed.slot = state.last_slot;
        ahead_ = std::move(landed);
        return true;
      }
      decoder_.stop();
    }
    decoder_.stop();
  }
  return start_from_first();
}

std::optional<SlotReads::Held> SlotReads::decode_held() {
  if (ended_) return std::nullopt;
  Held held{std::move(spare_), std::nullopt, 0};
  std::optional<double> raw;
  if (!decoder_.decode(held.image, raw)) {
    ended_ = true;
    return std::nullopt;
  }
  held.time_ms = followed_ms(raw);
  held.slot = placement_->place(held.time_ms);
  return held;
}

bool SlotReads::ended() {
  ended_ = true;
  return false;
}

std::int64_t frame_count_of(double count) {
  if (!std::isfinite(count) || count < 1.0 || count > kMostFrames) return 0;
  return static_cast<std::int64_t>(count);
}

SlotPlan plan_slots(double container_fps, double container_frames, const VideoSourceFacts& facts,
                    const fs::path& input, DisplayReads reads) {
  SlotPlan plan;
  plan.frame_count = container_frames;
  // The whole stream's frame times decide the grid and place the frames.
  const std::shared_ptr<const StreamFrameTimes>& stream = facts.stream;
  const FrameRate rate = frame_rate_for(container_fps, facts, [&] {
    return stream ? std::optional<StreamFrameTimes>(*stream) : std::nullopt;
  });
  if (rate.frames) {
    logger().warning("The container of %s gives %g frames a second, but its frames come at %g; they are read at that.",
                     input.c_str(), container_fps, rate.fps);
    // A count the container declares stands; OpenCV's own was made from the rate it gave up.
    if (!facts.declared_frames) plan.frame_count = static_cast<double>(*rate.frames);
  } else if (rate.fps != container_fps) {
    logger().info("The frames of %s come faster than its mean of %g a second in places; they are read at %g.",
                  input.c_str(), container_fps, rate.fps);
  }
  // A clock that starts over holds more frames than the length OpenCV took its count from, one
  // that jumps fewer.
  if (stream && !facts.declared_frames && !rate.frames) {
    const auto frames = static_cast<double>(stream->frames);
    plan.frame_count = stream->clock_corrected ? frames : std::max(plan.frame_count, frames);
  }
  plan.fps = rate.fps;
  // A grid finer than the mean rate has more slots than the stream has frames: as many as its
  // length holds, and at least as many as its frames cover.
  plan.slot_count = plan.frame_count;
  if (!rate.frames && rate.fps != container_fps && facts.video_length_sec) {
    plan.slot_count = std::round(std::clamp(*facts.video_length_sec * rate.fps, 0.0, kMostFrames));
  }
  if (stream && rate.fps > 0.0 && std::isfinite(rate.fps)) {
    const double start_sec = facts.video_start_sec.value_or(0.0);
    const double lead_ms = std::max(0.0, (stream->times_sec.front() - start_sec) * 1000.0);
    plan.max_gap_ms = max_frame_gap_ms(frame_count_of(plan.frame_count), rate.fps,
                                             declared_video_ms(facts, rate.fps, lead_ms));
    plan.grid.emplace(*stream, rate.fps, plan.max_gap_ms, start_sec);
    // The slots the export fills, and a cut file's declared frames past them, held over.
    plan.slot_count = std::max(plan.frame_count, static_cast<double>(plan.grid->slots()));
    if (const auto dropped = plan.grid->dropped(); dropped > 0 && reads == DisplayReads::each_frame) {
      logger().info("%lld frames of %s come faster than its grid of %g a second and give way to the next in their slot.",
                    static_cast<long long>(dropped), input.c_str(), rate.fps);
    }
    plan.clock_step_sec = stream->clock_step_sec;
    plan.clock_followed = stream->clock_followed;
  } else {
    const double fps = rate.fps > 0.0 && std::isfinite(rate.fps) ? rate.fps : 1.0;
    plan.max_gap_ms =
        max_frame_gap_ms(frame_count_of(plan.frame_count), fps, declared_video_ms(facts, fps, 0.0));
  }
  return plan;
}

}  // namespace veilcore
