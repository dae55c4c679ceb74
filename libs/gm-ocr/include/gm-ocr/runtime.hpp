#pragma once

// The ONNX Runtime binding: loads the runtime library once per process and creates the
// process-wide environment that the engine's sessions live in.
//
// The library file is opened once; that descriptor is checked against the pinned size and
// SHA-256 and is what the dynamic loader maps, so the code that runs is exactly the file that
// was verified (a file swapped in after the check is never loaded).
//
//   auto loaded = gm_ocr::runtime::load_library(resolved.runtime_library,
//                                               resolved.runtime_library_asset);
//   if (loaded) loaded = gm_ocr::runtime::init_environment("default");

#include <gm-ocr/pack.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gm_ocr::runtime {

struct RuntimeError {
  enum class Kind {
    Rejected,           // the file is not the pinned one: message "asset {path}: {detail}"
    Unloadable,         // the system cannot load the file: the loader's message
    Refused,            // the file loads but is no usable runtime (entry point, API version)
    NotLoaded,          // no runtime library is loaded yet
    AlreadyConfigured,  // the environment exists already
  };
  Kind kind;
  std::string message;

  const std::string& display() const { return message; }
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// Loads the runtime library at `library` after checking it against `asset`, unless a runtime
// library is already loaded in this process (then nothing happens and the result is success).
// Thread-safe; at most one library is ever loaded.
std::expected<void, RuntimeError> load_library(const std::filesystem::path& library,
                                               const pack::Asset& asset);

// The path the loaded library was loaded from, or nothing.
std::optional<std::filesystem::path> loaded_library();

// The loaded runtime's version text ("1.31.1"), or nothing.
std::optional<std::string> version();

// Creates the process-wide environment with this name, once; the library must be loaded.
std::expected<void, RuntimeError> init_environment(std::string_view name);

bool environment_ready();

}  // namespace gm_ocr::runtime
