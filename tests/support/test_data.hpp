#pragma once

// The checked-in test files of tests/data/: real and broken files, each named after what is
// wrong with it (its README says how each was made). Tests copy a file before anything may
// write to it.
//
//   const auto file = test_support::data_file("settings-older-shape.json");

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace test_support {

inline std::filesystem::path data_file(std::string_view name) {
  // ctest gives every test the source folder; a binary run by hand finds it from this header.
  const char* source = std::getenv("GLIMMARY_SOURCE_DIR");
  const std::filesystem::path root =
      source != nullptr && *source != '\0'
          ? std::filesystem::path(source) / "tests"
          : std::filesystem::path(__FILE__).parent_path().parent_path();
  return root / "data" / name;
}

}  // namespace test_support
