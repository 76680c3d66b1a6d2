// A portrait segmentation service on a scripted session, for the live settings and live job
// tests: its "download" reports progress (checking the cancel signal between reports) before it
// names the model file, and its session answers every run with a flat person probability.
#pragma once

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "portrait_segmentation.h"

namespace portrait_test_support {

using namespace veilcore;

// A session that passes validation: one input "x" and one output of the model's shape.
// `runs` counts inferences (the warm-up included).
class PortraitSession : public InferenceSession {
 public:
  explicit PortraitSession(std::shared_ptr<int> runs) : runs_(std::move(runs)) {}
  std::vector<std::string> get_providers() const override { return {CPU_PROVIDER}; }
  std::vector<TensorInfo> get_inputs() const override {
    return {{MODEL_INPUT_NAME, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 3, 192, 192}, {}}};
  }
  std::vector<TensorInfo> get_outputs() const override {
    return {{MODEL_OUTPUT_NAME, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, 2, 192, 192}, {}}};
  }
  std::vector<Ort::Value> run(const std::vector<std::string>&, const std::vector<Ort::Value>&,
                              const std::vector<std::string>&) override {
    if (runs_) ++*runs_;
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<Ort::Value> out;
    const std::array<std::int64_t, 4> shape = {1, 2, 192, 192};
    out.push_back(Ort::Value::CreateTensor<float>(allocator, shape.data(), shape.size()));
    std::fill_n(out.back().GetTensorMutableData<float>(), 2 * 192 * 192, 0.5F);
    return out;
  }

 private:
  std::shared_ptr<int> runs_;
};

// With `fail` the model cannot be obtained once the progress was reported.
inline std::shared_ptr<PortraitSegmentationService> downloading_service(const std::filesystem::path& model,
                                                                        bool fail = false,
                                                                        std::shared_ptr<int> runs = nullptr) {
  PortraitSegmentationComponents c;
  c.model_resolver = [model, fail](const vsys::CancelSource* cancel, const ModelDownloadProgressCallback& progress) {
    if (progress) progress("portrait segmentation", 100, 300);
    if (cancel != nullptr && cancel->is_set()) {
      throw PortraitSegmentationCancelled("Portrait segmentation model preparation was cancelled.");
    }
    if (progress) progress("portrait segmentation", 300, std::nullopt);
    if (fail) throw vsys::RuntimeError("model missing");
    return model;
  };
  c.model_reader = [](const std::filesystem::path&) { return std::string("bytes"); };
  c.runtime_config = [] { return SessionConfig{}; };
  c.session_factory = [runs](std::span<const std::uint8_t>, const SessionConfig&) {
    return std::unique_ptr<InferenceSession>(std::make_unique<PortraitSession>(runs));
  };
  c.provider_verifier = [](const InferenceSession&, const std::string&) { return std::string(CPU_PROVIDER); };
  return std::make_shared<PortraitSegmentationService>(std::nullopt, std::move(c));
}

}  // namespace portrait_test_support
