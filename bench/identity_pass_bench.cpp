// What identities cost a tracked video once they are known: process_frame on 1280x720 frames
// with 20 resolved fixture faces and the identity debug log off, against the same frames with
// embeddings skipped, measured in turns in the same run on the shipped models. Both engines
// track the same faces, so the ratio is the identity pass and the per-record decisions alone;
// the pass's own stage time is shown beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "system/env.h"
#include "test_frames.h"
#include "testsupport.h"
#include "veilcore/app/services/face_blur_service_lite.h"
#include "veilcore/app/services/latency_logger.h"

namespace {

using Clock = std::chrono::steady_clock;
using veilcore::FaceBlurServiceLite;
using veilcore::Json;

constexpr int kFaces = 20;

// Set before the first engine: the paths are fixed once per process.
void use_temporary_user_data() {
  testsupport::temporary_user_data_dir();
  vsys::env::set("VELLUMO_ENGINE_PATH", (testsupport::source_dir() / "processor").string(), false);
}

// Eight frames of a 5 x 4 grid of fixture people drifting a few pixels to and fro.
std::vector<cv::Mat> frames() {
  const testsupport::FixtureFace kinds[] = {testsupport::FixtureFace::bare, testsupport::FixtureFace::red_head,
                                            testsupport::FixtureFace::cyan_head};
  const int offsets[] = {0, 2, 4, 6, 6, 4, 2, 0};
  const cv::Mat background = testsupport::textured_frame({1280, 720}) * 0.3;
  std::vector<cv::Mat> out;
  for (const int offset : offsets) {
    cv::Mat frame = background.clone();
    for (int i = 0; i < kFaces; ++i) {
      const cv::Point centre(128 + 256 * (i % 5) + offset, 90 + 180 * (i / 5));
      testsupport::draw_fixture_face(frame, kinds[i % 3], centre, 0.6);
    }
    out.push_back(std::move(frame));
  }
  return out;
}

double seconds_of(FaceBlurServiceLite& engine, const std::vector<cv::Mat>& sequence, const Json& config) {
  const auto start = Clock::now();
  for (const cv::Mat& frame : sequence) benchmark::DoNotOptimize(engine.process_frame(frame, config, true));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void BM_ResolvedIdentitiesAgainstSkippedEmbeddings(benchmark::State& state) {
  use_temporary_user_data();
  const std::vector<cv::Mat> sequence = frames();
  const Json with_identities = {{"selective_blur", true}, {"enable_detection_cache", false}};
  Json skipping = with_identities;
  skipping["skip_embeddings"] = true;

  FaceBlurServiceLite identified;
  FaceBlurServiceLite skipped;
  for (auto* engine : {&identified, &skipped}) {
    engine->prepare_for_config(engine == &identified ? with_identities : skipping);
    engine->reset_tracking();
  }
  // Every face resolved before the timing starts.
  for (int warm = 0; warm < 3; ++warm) {
    seconds_of(identified, sequence, with_identities);
    seconds_of(skipped, sequence, skipping);
  }
  std::size_t resolved = 0;
  for (const auto& [track_id, entry] : identified._track_cache) resolved += entry.identity_id ? 1 : 0;
  if (resolved < kFaces) {
    state.SkipWithError(("only " + std::to_string(resolved) + " faces were resolved").c_str());
    return;
  }

  std::vector<double> with_times;
  std::vector<double> skip_times;
  veilcore::latency_logger().reset_stats();  // kept whether or not lines are written
  for (auto _ : state) {
    with_times.push_back(seconds_of(identified, sequence, with_identities));
    skip_times.push_back(seconds_of(skipped, sequence, skipping));
  }
  const double frames_per_pass = static_cast<double>(sequence.size());
  state.counters["ms_per_frame"] = median(with_times) / frames_per_pass * 1000.0;
  state.counters["skip_ms_per_frame"] = median(skip_times) / frames_per_pass * 1000.0;
  state.counters["x_skip_embeddings"] = median(with_times) / median(skip_times);
  state.counters["resolved"] = static_cast<double>(resolved);
  // The identity pass itself, as its own stage measures it: the part of the ratio it explains.
  if (const auto pass = veilcore::latency_logger().get_stats("embedding")) {
    state.counters["embedding_stage_ms"] = pass->total_sum / static_cast<double>(pass->total_count);
  }
}
BENCHMARK(BM_ResolvedIdentitiesAgainstSkippedEmbeddings)->Iterations(25)->Unit(benchmark::kMillisecond);

}  // namespace
