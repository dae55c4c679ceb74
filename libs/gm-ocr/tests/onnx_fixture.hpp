#pragma once

// Tiny ONNX models written at test time (protobuf wire format by hand), for recogniser output
// contracts that no real model here has.

#include <filesystem>
#include <string>
#include <vector>

namespace gm_ocr::testing {

struct ModelOutput {
  std::string name;
  enum class Op { Identity, ArgMax } op = Op::Identity;  // ArgMax over axis 1 gives int64
};

// A model with one float input "x" of rank 4 (all dimensions free) and these outputs.
std::string onnx_model(const std::vector<ModelOutput>& outputs);

void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace gm_ocr::testing
