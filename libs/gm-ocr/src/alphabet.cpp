#include "gm-ocr/alphabet.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace gm_ocr::pack {
namespace {

struct Decoded {
  char32_t scalar;
  std::size_t length;
};

// Decodes the scalar at `i`, or gives nothing for an invalid sequence. `bad_length` receives
// how many bytes form the invalid sequence (0 when the text ends inside a valid prefix).
std::optional<Decoded> decode_at(std::string_view text, std::size_t i, std::size_t& bad_length) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length = 0;
  char32_t scalar = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    scalar = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    scalar = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    scalar = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    bad_length = 1;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) {
      bad_length = 0;
      return std::nullopt;
    }
    const std::uint8_t b = byte(i + k);
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      bad_length = k;
      return std::nullopt;
    }
    scalar = (scalar << 6) | (b & 0x3F);
  }
  return Decoded{scalar, length};
}

// The description of the first invalid sequence, or nothing for valid UTF-8.
std::optional<std::string> utf8_fault(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad = 0;
    auto decoded = decode_at(text, i, bad);
    if (!decoded) {
      if (bad == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i);
    }
    i += decoded->length;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::string>, OcrError> Alphabet::parse(std::string_view bytes) {
  if (auto fault = utf8_fault(bytes)) {
    return std::unexpected(OcrError::charset_invalid(fmt::format("invalid UTF-8: {}", *fault)));
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);

  std::vector<std::string> classes{std::string()};
  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::string_view line;
    const std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) {
      line = bytes.substr(pos);  // a carriage return at the very end stays in the class
      pos = bytes.size();
    } else {
      line = bytes.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
    }
    ++line_number;
    if (line.empty()) {
      return std::unexpected(
          OcrError::charset_invalid(fmt::format("empty alphabet entry at line {}", line_number)));
    }
    classes.emplace_back(line);
  }
  if (line_number == 0) return std::unexpected(OcrError::charset_invalid("charset file is empty"));
  classes.emplace_back(" ");
  return classes;
}

std::expected<std::vector<char32_t>, OcrError> Alphabet::check_scalars(
    std::vector<std::string> classes) {
  std::vector<char32_t> scalars;
  scalars.reserve(classes.size());
  for (std::size_t index = 0; index < classes.size(); ++index) {
    if (index == 0) {
      scalars.push_back(U' ');
      continue;
    }
    const std::string& text = classes[index];
    std::size_t bad = 0;
    std::optional<Decoded> decoded;
    if (!text.empty()) decoded = decode_at(text, 0, bad);
    if (!decoded || decoded->length != text.size()) {
      return std::unexpected(OcrError::charset_invalid(
          fmt::format("class {} is not one Unicode scalar; use the token decoder", index)));
    }
    scalars.push_back(decoded->scalar);
  }
  return scalars;
}

std::expected<Alphabet, OcrError> Alphabet::load(std::string_view bytes) {
  auto classes = parse(bytes);
  if (!classes) return std::unexpected(classes.error());
  auto scalars = check_scalars(std::move(*classes));
  if (!scalars) return std::unexpected(scalars.error());
  return Alphabet{std::move(*scalars)};
}

}  // namespace gm_ocr::pack
