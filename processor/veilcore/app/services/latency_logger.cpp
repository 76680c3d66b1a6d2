/*
 * Times operations, keeps statistics for each operation name and reports them as log lines. A
 * timer hands its duration to the logger when destroyed; the logger stores the sample under a
 * lock, then emits either one line per sample or a paced summary. Statistics are shared by all
 * threads, while the sink and the summary pacing belong to each thread. Disabling stops the output
 * but not the collecting.
 */
#include "veilcore/app/services/latency_logger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "system/logging.h"
#include "veilcore/app/utils/number_format.h"

namespace veilcore {

namespace {

const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.services.latency_logger"); }

double monotonic_seconds() {
  // The steady clock is unaffected by wall-clock changes, so durations cannot turn negative.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each thread paces its own summaries and may send its lines to its own sink.
struct ThreadLocalState {
  std::optional<LatencySink> sink;
  std::optional<double> last_emit;
};
thread_local ThreadLocalState local_state;

std::string fixed(double value, int decimals) {
  char text[64];
  // snprintf cuts the text to the buffer, so at most 63 characters come back.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

LatencyStatsSnapshot snapshot_of(const LatencyStats& stats) {
  return {stats.avg_ms(), stats.p95_ms(), stats.min_ms(), stats.max_ms(), stats.total_count};
}

}  // namespace

// ----- LatencyStats -----

void LatencyStats::add_sample(double duration_ms) {
  // The window drops its oldest sample once it exceeds WINDOW_SIZE, while total_count and
  // total_sum keep growing. A reported count can therefore exceed the number of samples behind the
  // average, p95, minimum and maximum.
  samples.push_back(duration_ms);
  if (samples.size() > WINDOW_SIZE) samples.pop_front();
  ++total_count;
  total_sum += duration_ms;
}

double LatencyStats::avg_ms() const {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (const double sample : samples) sum += sample;
  return sum / static_cast<double>(samples.size());
}

double LatencyStats::p95_ms() const {
  if (samples.empty()) return 0.0;
  std::vector<double> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  // The index is 0.95 * n rounded down: 50 samples give 47, the 48th smallest. The bound n - 1
  // keeps it inside the vector.
  const auto index = std::min(static_cast<std::size_t>(0.95 * static_cast<double>(n)), n - 1);
  return sorted[index];
}

double LatencyStats::min_ms() const {
  return samples.empty() ? 0.0 : *std::min_element(samples.begin(), samples.end());
}

double LatencyStats::max_ms() const {
  return samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end());
}

// ----- LatencyTimer -----

LatencyTimer::LatencyTimer(std::string operation_name, LatencyLogger& logger)
    : operation(std::move(operation_name)), logger_instance(logger), start_time(monotonic_seconds()) {}

LatencyTimer::~LatencyTimer() {
  // Without a start time no sample is recorded.
  if (!start_time) return;
  duration_ms = (monotonic_seconds() - *start_time) * 1000.0;
  logger_instance._record(operation, duration_ms, metadata);
}

void LatencyTimer::set_metadata(const Json& pairs) {
  // A name set twice keeps the later value.
  for (const auto& [name, value] : pairs.items()) metadata[name] = value;
}

// ----- LatencyLogger -----

LatencyLogger& LatencyLogger::instance() {
  static LatencyLogger the_logger;
  return the_logger;
}

void LatencyLogger::enable() { _enabled = true; }
void LatencyLogger::disable() { _enabled = false; }
bool LatencyLogger::enabled() const { return _enabled; }

// The timer is returned as a temporary constructed directly in the caller's variable, so one call
// yields one sample. The caller must keep it in a named variable for the span being measured.
LatencyTimer LatencyLogger::timer(const std::string& operation) { return LatencyTimer(operation, *this); }

void LatencyLogger::set_sink(std::optional<LatencySink> sink) {
  // An empty function counts as no sink. Otherwise _emit_line would call it, catch the exception
  // and lose the line instead of logging it.
  if (sink && !*sink) sink.reset();
  local_state.sink = std::move(sink);
}

// No value becomes 0, which makes _record write a line for each sample instead of summaries.
void LatencyLogger::set_summary_interval(std::optional<double> seconds) { _summary_interval_s = seconds.value_or(0.0); }

// Forcing skips the interval check only; a disabled logger still emits nothing.
void LatencyLogger::flush_summary() { _emit_summary(true); }

std::optional<LatencyStats> LatencyLogger::get_stats(const std::string& operation) const {
  std::lock_guard lock(_stats_lock);
  for (const auto& [name, stats] : _stats) {
    if (name == operation) return stats;
  }
  return std::nullopt;
}

LatencyStatsTable LatencyLogger::get_all_stats() const {
  std::lock_guard lock(_stats_lock);
  LatencyStatsTable table;
  table.reserve(_stats.size());
  // Snapshots are computed under the lock, so the table shows all operations at one moment, in the
  // order they were first recorded.
  for (const auto& [name, stats] : _stats) table.emplace_back(name, snapshot_of(stats));
  return table;
}

void LatencyLogger::reset_stats() {
  std::lock_guard lock(_stats_lock);
  _stats.clear();
}

void LatencyLogger::_record(const std::string& operation, double duration_ms, const Json& metadata) noexcept {
  // Runs from a timer's destructor, possibly while another exception unwinds: nothing may escape.
  try {
    {
      // The lock covers only the update. It must be released before emitting, because
      // _emit_summary takes it again through get_all_stats, and a sink may query the statistics
      // too.
      std::lock_guard lock(_stats_lock);
      auto entry = std::find_if(_stats.begin(), _stats.end(), [&](const auto& item) { return item.first == operation; });
      if (entry == _stats.end()) entry = _stats.insert(_stats.end(), {operation, LatencyStats{}});
      entry->second.add_sample(duration_ms);
    }
    if (!_enabled) return;
    if (_summary_interval_s > 0.0) {
      _emit_summary();
      return;
    }
    std::string line = "[LATENCY] operation=" + operation + " duration_ms=" + fixed(duration_ms, 2);
    for (const auto& [name, value] : metadata.items()) line += " " + name + "=" + format_latency_value(value);
    _emit_line(line);
  } catch (const std::exception& error) {
    logger().debug("Latency sample of %s not recorded: %s", operation.c_str(), error.what());
  } catch (...) {
    logger().debug("Latency sample of %s not recorded", operation.c_str());
  }
}

void LatencyLogger::_emit_line(const std::string& message) {
  if (local_state.sink) {
    try {
      (*local_state.sink)(message);
    } catch (const std::exception& error) {
      logger().debug("Latency sink failed: %s", error.what());
    } catch (...) {
      logger().debug("Latency sink failed");
    }
    // A sink replaces the logger for this thread, even when it throws; the line is not sent twice.
    return;
  }
  logger().info("%s", message.c_str());
}

std::optional<std::string> LatencyLogger::_format_summary(const LatencyStatsTable& stats) {
  if (stats.empty()) return std::nullopt;
  // Sorting a copy by name keeps the order steady between summaries, whichever operation was
  // recorded first.
  LatencyStatsTable sorted = stats;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "[LATENCY] ";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& [name, snapshot] = sorted[i];
    if (i > 0) text += " | ";
    text += name + " avg=" + fixed(snapshot.avg_ms, 1) + "ms p95=" + fixed(snapshot.p95_ms, 1) +
            "ms count=" + std::to_string(snapshot.count);
  }
  return text;
}

void LatencyLogger::_emit_summary(bool force) {
  if (!_enabled) return;
  const double now = monotonic_seconds();
  // A thread that has not emitted yet counts from clock zero, so its first summary normally
  // appears with its first sample instead of after a full interval.
  const double last = local_state.last_emit.value_or(0.0);
  if (!force && now - last < _summary_interval_s) return;
  // The time is stored before the text is built, so forced summaries and empty tables also restart
  // this thread's interval.
  local_state.last_emit = now;
  if (const auto text = _format_summary(get_all_stats())) _emit_line(*text);
}

LatencyLogger& latency_logger() { return LatencyLogger::instance(); }

std::string format_latency_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return format_real(value.get<double>());
    case Json::value_t::array: {
      std::string text = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) text += ", ";
        // Elements are formatted recursively and texts stay unquoted: ["a", true] becomes [a,
        // True].
        text += format_latency_value(value[i]);
      }
      return text + "]";
    }
    case Json::value_t::null:
      return "None";
    default:
      // Objects become plain JSON, so a boolean inside one reads true, not True.
      return value.dump();
  }
}

}  // namespace veilcore
