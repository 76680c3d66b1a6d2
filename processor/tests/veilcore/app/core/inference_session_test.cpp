/*
 * Takes a small fixture model through option lookup, session creation, provider verification,
 * warmup and a real run, and checks the reported tensors and the pooled numbers. Further tests pin
 * free dimensions, count the holders of the shared environment, force a fall-back from Core ML and
 * feed in bytes that are no model. Provider choice is shared state, so the tests that call
 * get_session_options install a ScopedProviderRuntime first. The others build a SessionConfig by
 * hand and go straight to open_ort_session.
 */
#include "veilcore/app/core/inference_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <list>

#include "system/env.h"
#include "system/errors.h"
#include "testsupport.h"
#include "veilcore/app/core/gpu_provider.h"

namespace veilcore {
namespace {

using ::testing::HasSubstr;

// The iterator pair selects the range constructor, which turns each char into an unsigned byte.
std::vector<std::uint8_t> model_bytes(const std::string& name) {
  const std::string text = testsupport::read_file(testsupport::source_dir() / "processor/tests/fixtures" / name);
  return {text.begin(), text.end()};
}

// Real ONNX Runtime, with the provider variables unset and the module's caches fresh.
class InferenceSessionTest : public ::testing::Test {
 protected:
  // Undoes the overrides last to first, like nested scopes; std::list itself promises no order for
  // destroying its elements.
  ~InferenceSessionTest() override {
    while (!vars.empty()) vars.pop_back();
  }

  // A list builds each ScopedVar in its own node and hands the nodes over on return, so no element
  // is copied or moved. A test's own ScopedVar for the same name nests inside this one and is
  // undone first.
  std::list<vsys::env::ScopedVar> vars = [] {
    std::list<vsys::env::ScopedVar> unset;
    for (const char* name : {"VELLUMO_REQUIRE_COREML", "VELLUMO_APPLE_CHIP_NAME", "VELLUMO_CPU_THREADS",
                             "VELLUMO_COREML_CACHE_DIR"}) {
      unset.emplace_back(name, std::nullopt);
    }
    return unset;
  }();
};

using testsupport::stderr_of;

TEST_F(InferenceSessionTest, GeneratedModelRunsOnTheCpuFromOptionsToWarmup) {
  ScopedProviderRuntime runtime(default_provider_runtime());
  vsys::env::ScopedVar threads("VELLUMO_CPU_THREADS", "2");
  // Declared outside the lambda because the checks below still need the session once the log
  // capture has ended.
  std::unique_ptr<InferenceSession> session;
  const auto log = stderr_of([&] {
    const auto config = get_session_options("symbolic_dims.onnx");
    session = create_session(model_bytes("symbolic_dims.onnx"), config);
    EXPECT_EQ(verify_session_providers(*session, "pooling"), CPU_PROVIDER);
    const auto input = session->get_inputs().at(0);
    // The model's open dimensions need concrete sizes here; only the 3 has to match its declared
    // shape.
    warmup_session(*session, input.name, {1, 3, 8, 8}, input.element_type, "pooling");
  });
  EXPECT_THAT(log, HasSubstr("pooling: active provider = CPUExecutionProvider"));
  EXPECT_THAT(log, ::testing::ContainsRegex("pooling: warmup [0-9]+ms"));
  EXPECT_EQ(session->get_providers(), std::vector<std::string>{CPU_PROVIDER});
  // An open dimension is reported as -1 with its symbolic name, a fixed one as its size with an
  // empty name.
  EXPECT_EQ(session->get_inputs(),
            (std::vector<TensorInfo>{{"images", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {-1, 3, -1, -1}, {"N", "", "H", "W"}}}));
  EXPECT_EQ(session->get_outputs(),
            (std::vector<TensorInfo>{{"pooled", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {-1, 3, 1, 1}, {"N", "", "", ""}}}));

  // Channel means of a 1x3x1x2 image.
  std::array<float, 6> pixels{1, 3, 10, 20, -4, 4};
  std::array<std::int64_t, 4> shape{1, 3, 1, 2};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> inputs;
  // The tensor works on the pixels buffer in place, so that array has to outlive the run.
  inputs.push_back(Ort::Value::CreateTensor<float>(memory, pixels.data(), pixels.size(), shape.data(), shape.size()));
  const auto outputs = session->run({"images"}, inputs);
  ASSERT_EQ(outputs.size(), 1u);
  const float* pooled = outputs[0].GetTensorData<float>();
  // Each channel's two pixels lie side by side: (1+3)/2 = 2, (10+20)/2 = 15, (-4+4)/2 = 0.
  EXPECT_FLOAT_EQ(pooled[0], 2.0f);
  EXPECT_FLOAT_EQ(pooled[1], 15.0f);
  EXPECT_FLOAT_EQ(pooled[2], 0.0f);

  EXPECT_EQ(get_processing_device_info(), (ProcessingDevice{"cpu", "CPU", CPU_PROVIDER}));
}

TEST_F(InferenceSessionTest, FreeDimensionOverridesFixTheSessionsInputShape) {
  SessionConfig config;
  // Matched by symbolic name, these turn {-1, 3, -1, -1} into {1, 3, 4, 6}; the unnamed 3 stays as
  // it is.
  config.options.free_dimension_overrides = {{"N", 1}, {"H", 4}, {"W", 6}};
  config.providers = {CPU_PROVIDER};
  const auto session = open_ort_session(model_bytes("symbolic_dims.onnx"), config);
  EXPECT_EQ(session->get_inputs().at(0).shape, (std::vector<std::int64_t>{1, 3, 4, 6}));
}

// Sessions live in process-wide caches that are torn down at exit in no fixed order: each holds
// its share of the environment, so the environment goes only after the last session.
TEST_F(InferenceSessionTest, EverySessionHoldsTheEnvironmentUntilItCloses) {
  SessionConfig config;
  config.providers = {CPU_PROVIDER};
  // Only the difference counts, since holders left by other code in the process are part of each
  // reading.
  const long shares = ort_env_share().use_count();
  auto session = open_ort_session(model_bytes("symbolic_dims.onnx"), config);
  EXPECT_EQ(ort_env_share().use_count(), shares + 1);
  session.reset();
  EXPECT_EQ(ort_env_share().use_count(), shares);
}

// This runtime lists no Core ML provider and refuses to append one: the real silent fall-back.
TEST_F(InferenceSessionTest, CoreMLListedButRefusedFallsBackToTheCpu) {
  // The pass without the requirement demotes Core ML. The next pass again expects it in front, so
  // a demotion must not outlive its ScopedProviderRuntime.
  for (const bool required : {false, true}) {
    auto rt = default_provider_runtime();
    rt.available_providers = [] { return std::vector<std::string>{COREML_PROVIDER, CPU_PROVIDER}; };
    ScopedProviderRuntime runtime(rt);
    vsys::env::ScopedVar require("VELLUMO_REQUIRE_COREML", required ? "1" : "0");
    std::unique_ptr<InferenceSession> session;
    std::string verdict;
    const auto log = stderr_of([&] {
      // The name passed here selects the options only; the bytes opened below come from the
      // fixture model.
      const auto config = get_session_options("core.enc", {.free_dimension_overrides = {{"N", 1}, {"H", 4}, {"W", 4}}});
      ASSERT_EQ(config.providers.front(), COREML_PROVIDER);
      session = create_session(model_bytes("symbolic_dims.onnx"), config);
      try {
        // Success returns the active provider and failure throws, so both outcomes end up in one
        // string to compare.
        verdict = verify_session_providers(*session, "core");
      } catch (const vsys::RuntimeError& error) {
        verdict = error.what();
      }
    });
    EXPECT_THAT(log, HasSubstr("CoreMLExecutionProvider could not be enabled"));
    EXPECT_EQ(session->get_providers(), std::vector<std::string>{CPU_PROVIDER});
    // The overrides have to survive the fall-back: the CPU session still gets the fixed 1x3x4x4
    // input.
    EXPECT_EQ(session->get_inputs().at(0).shape, (std::vector<std::int64_t>{1, 3, 4, 4}));
    if (required) {
      EXPECT_EQ(verdict, "core must use CoreMLExecutionProvider, but ONNX Runtime activated CPUExecutionProvider.");
      EXPECT_EQ(get_providers().front(), COREML_PROVIDER) << "nothing demoted";
    } else {
      EXPECT_EQ(verdict, CPU_PROVIDER);
      EXPECT_THAT(log, HasSubstr("core: requested CoreMLExecutionProvider but session is running on CPUExecutionProvider"));
      // An accepted fall-back is remembered: the provider list, the device info and newly
      // requested options now agree on the CPU.
      EXPECT_EQ(get_providers(), std::vector<std::string>{CPU_PROVIDER});
      EXPECT_EQ(get_processing_device_info().kind, "cpu");
      EXPECT_EQ(get_session_options("core.enc").providers, std::vector<std::string>{CPU_PROVIDER});
    }
  }
}

TEST_F(InferenceSessionTest, BytesThatAreNoModelGiveAClearError) {
  SessionConfig config;
  config.providers = {CPU_PROVIDER};
  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'o', 'n', 'n', 'x'};
  try {
    open_ort_session(junk, config);
    ADD_FAILURE() << "expected an error";
  } catch (const vsys::RuntimeError& error) {
    // Only the prefix is compared, because the rest of the message is the runtime's own wording.
    EXPECT_THAT(error.what(), ::testing::StartsWith("ONNX Runtime could not open the model: "));
    EXPECT_TRUE(error.cause());
  }
}

}  // namespace
}  // namespace veilcore
