#pragma once

// The recogniser's alphabet: its CTC classes in class order. Class 0 is the blank, then one
// class per line of the alphabet file, then one class holding a single space, so a file of n
// lines gives n + 2 classes.
//
//   auto classes = gm_ocr::pack::Alphabet::parse(bytes);        // texts, for the token decoder
//   auto alphabet = gm_ocr::pack::Alphabet::load(bytes);        // one scalar per class

#include <gm-ocr/error.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gm_ocr::pack {

struct Alphabet {
  // One Unicode scalar per class; U+0020 stands for the blank at index 0.
  std::vector<char32_t> classes;

  std::size_t size() const { return classes.size(); }

  // The class texts: "" for the blank, each line as read, then " ". Failures (CharsetInvalid):
  // "invalid UTF-8: {}", "empty alphabet entry at line {}", "charset file is empty".
  static std::expected<std::vector<std::string>, OcrError> parse(std::string_view bytes);

  // One scalar per class; "class {} is not one Unicode scalar; use the token decoder" for the
  // first class (after the blank) that is not exactly one scalar.
  static std::expected<std::vector<char32_t>, OcrError> check_scalars(
      std::vector<std::string> classes);

  // parse, then check_scalars.
  static std::expected<Alphabet, OcrError> load(std::string_view bytes);

  friend bool operator==(const Alphabet&, const Alphabet&) = default;
};

}  // namespace gm_ocr::pack
