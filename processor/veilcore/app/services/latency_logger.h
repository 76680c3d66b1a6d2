// How long the frame pipeline's stages take: rolling statistics per stage over its last 100
// runs, scoped timers, and "[LATENCY]" lines with per-measurement detail or periodic summaries.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veilcore/app/core/shared_types.h"

namespace veilcore {

// The statistics of one operation: a window of the most recent durations and running totals.
class LatencyStats {
 public:
  static constexpr std::size_t WINDOW_SIZE = 100;

  void add_sample(double duration_ms);

  // Over the window; 0.0 when it is empty.
  double avg_ms() const;
  double p95_ms() const;  // the element at min(floor(0.95 n), n - 1) of the sorted window
  double min_ms() const;
  double max_ms() const;

  std::deque<double> samples;  // milliseconds, oldest first
  std::int64_t total_count = 0;
  double total_sum = 0.0;
};

struct LatencyStatsSnapshot {
  double avg_ms = 0.0;
  double p95_ms = 0.0;
  double min_ms = 0.0;
  double max_ms = 0.0;
  std::int64_t count = 0;
};

// Operation name to its snapshot, in the order the operations were first recorded.
using LatencyStatsTable = std::vector<std::pair<std::string, LatencyStatsSnapshot>>;

// Receives one finished line.
using LatencySink = std::function<void(const std::string&)>;

class LatencyLogger;

// One timed run of an operation: starts when made, records when it goes out of scope (also
// while an exception passes through, which it never stops).
class LatencyTimer {
 public:
  LatencyTimer(std::string operation, LatencyLogger& logger_instance);
  ~LatencyTimer();
  LatencyTimer(const LatencyTimer&) = delete;
  LatencyTimer& operator=(const LatencyTimer&) = delete;

  // Merges the members of `pairs` (a JSON object) into the metadata: a new name goes to the
  // end, a known one keeps its place and takes the new value.
  void set_metadata(const Json& pairs);

  std::string operation;
  LatencyLogger& logger_instance;
  std::optional<double> start_time;  // seconds of the monotonic clock
  double duration_ms = 0.0;
  Json metadata = Json::object();
};

// The process's registry of latency statistics and writer of "[LATENCY]" lines. Statistics
// are always kept; lines are written only while it is enabled. With a summary interval above
// zero each recording thread writes at most one summary line per interval, otherwise one line
// per measurement. Lines go to the calling thread's sink, else to this module's log channel.
class LatencyLogger {
 public:
  static LatencyLogger& instance();

  void enable();
  void disable();
  bool enabled() const;

  LatencyTimer timer(const std::string& operation);

  // For the calling thread only; no sink means the module log channel.
  void set_sink(std::optional<LatencySink> sink);
  // No value means 0.0: one line per measurement.
  void set_summary_interval(std::optional<double> seconds);

  void flush_summary();
  std::optional<LatencyStats> get_stats(const std::string& operation) const;
  LatencyStatsTable get_all_stats() const;
  // Drops every operation; the switch, the interval and the threads' sinks stay.
  void reset_stats();

  // Records one measurement; called by LatencyTimer. Never throws.
  void _record(const std::string& operation, double duration_ms, const Json& metadata) noexcept;
  void _emit_line(const std::string& message);
  // "[LATENCY] <op> avg=<x.x>ms p95=<x.x>ms count=<n> | ..." by ascending name; none when empty.
  static std::optional<std::string> _format_summary(const LatencyStatsTable& stats);
  void _emit_summary(bool force = false);

  LatencyLogger(const LatencyLogger&) = delete;
  LatencyLogger& operator=(const LatencyLogger&) = delete;

 private:
  LatencyLogger() = default;

  mutable std::mutex _stats_lock;  // guards _stats and every record in it; never held while writing
  std::vector<std::pair<std::string, LatencyStats>> _stats;
  std::atomic<bool> _enabled{false};
  std::atomic<double> _summary_interval_s{1.0};
};

// The one logger of the process.
LatencyLogger& latency_logger();

// A metadata value as lines show it: texts bare, True/False, reals in their shortest form with
// a fraction (0.15, 2.0), lists in brackets with ", " between the elements.
std::string format_latency_value(const Json& value);

}  // namespace veilcore
