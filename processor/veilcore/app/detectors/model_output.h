// What a decoder may read of a model's output: the rows of one image, checked against the shape
// the run returned, so a broken or hostile model fails its detection instead of being read past.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veilcore {

// One image's rows of an output.
struct ImageRows {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

// The rows of an output of shape `dims`: two dimensions as they are, three from the batch's first
// image (later images are not read). A batch of no image or another number of dimensions is a
// vsys::ValueError naming the model `family`, its file and the shape.
ImageRows first_image_rows(std::span<const std::int64_t> dims, std::string_view family, const std::string& model_path);

// "<family> model <file name> returned an output of shape <shape>, <what is wrong>": the form of
// every such failure.
std::string bad_output_message(std::string_view family, const std::string& model_path,
                               std::span<const std::int64_t> dims, std::string_view problem);

}  // namespace veilcore
