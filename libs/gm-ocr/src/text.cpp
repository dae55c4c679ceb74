#include "gm-ocr/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>

namespace gm_ocr::text {
namespace {

using gm_screen_text::ObservedWord;
using gm_screen_text::ScreenTextObservation;
namespace screen_text = gm_screen_text::text;

struct Scalar {
  char32_t ch;
  std::size_t offset;  // byte offset in the line text
};

bool is_alphanumeric(char32_t ch) {
  const auto c = static_cast<UChar32>(ch);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Scripts written without spaces between words, where each character is looked up alone.
bool is_single_character_script(char32_t ch) {
  const auto c = static_cast<UChar32>(ch);
  return uscript_hasScript(c, USCRIPT_HAN) || uscript_hasScript(c, USCRIPT_HIRAGANA) ||
         uscript_hasScript(c, USCRIPT_KATAKANA);
}

bool is_inherited(char32_t ch) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(ch), &status) == USCRIPT_INHERITED &&
         U_SUCCESS(status);
}

bool is_joiner(char32_t ch) {
  return ch == U'-' || ch == U'\'' || ch == 0x2010 || ch == 0x2011 || ch == 0x2019;
}

bool has_text(std::string_view gap) {
  return !screen_text::trim_white_space(gap).empty();
}

bool is_lone_hyphen(std::string_view rest) {
  const auto trimmed = screen_text::trim_white_space(rest);
  return trimmed == "-" || trimmed == "\u2010" || trimmed == "\u2011";
}

bool valid_char(const recognize::RecognizedChar& c, float crop_width, float crop_height) {
  return std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.width) &&
         std::isfinite(c.height) && std::isfinite(c.confidence) && c.x >= 0 && c.y >= 0 &&
         c.width > 0 && c.height > 0 && c.x + c.width <= crop_width &&
         c.y + c.height <= crop_height && c.confidence >= 0 && c.confidence <= 1;
}

// The scalars of the text with their offsets; nothing when the text is not well-formed UTF-8.
std::optional<std::vector<Scalar>> decode(const std::string& text) {
  std::vector<Scalar> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const auto offset = static_cast<std::size_t>(i);
    UChar32 ch;
    U8_NEXT(bytes, i, length, ch);
    if (ch < 0) return std::nullopt;
    out.push_back({static_cast<char32_t>(ch), offset});
  }
  return out;
}

// The ASCII form of a full-width or ideographic punctuation mark; 0 for anything else.
char32_t ascii_punctuation(char32_t ch) {
  if (ch == 0x3002 || ch == 0xFF61) return U'.';
  if (ch == 0x3001 || ch == 0xFF64) return U',';
  if (ch >= 0xFF01 && ch <= 0xFF5E) {
    const char32_t ascii = ch - 0xFF01 + 0x21;
    const bool letter_or_digit = (ascii >= U'0' && ascii <= U'9') ||
                                 (ascii >= U'A' && ascii <= U'Z') ||
                                 (ascii >= U'a' && ascii <= U'z');
    return letter_or_digit ? 0 : ascii;
  }
  return 0;
}

// Whether the letters of the characters are all of the Latin script (and there is one).
bool latin_letters(const std::vector<recognize::RecognizedChar>& chars) {
  bool any = false;
  for (const auto& c : chars) {
    const auto ch = static_cast<UChar32>(c.ch);
    if (!u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) continue;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(ch, &status);
    if (U_FAILURE(status)) return false;
    if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
    if (script != USCRIPT_LATIN) return false;
    any = true;
  }
  return any;
}

std::string encode(const std::vector<recognize::RecognizedChar>& chars) {
  std::string out;
  for (const auto& c : chars) {
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(c.ch), error);
    if (!error) out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
  }
  return out;
}

}  // namespace

void latin_punctuation(recognize::DecodedText& decoded) {
  auto& chars = decoded.chars;
  if (!latin_letters(chars)) return;
  bool changed = false;
  for (auto& c : chars) {
    if (const char32_t ascii = ascii_punctuation(c.ch)) {
      c.ch = ascii;
      changed = true;
    }
  }
  // A separator the recogniser ran into the next word ("work,knowingly") gets its space back,
  // in the right half of the separator's own box so every character keeps a box of its own.
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) {
    const char32_t ch = chars[i].ch;
    const bool separator = ch == U',' || ch == U':' || ch == U';';
    const bool doubled = i > 0 && chars[i - 1].ch == ch;  // "::" in a name
    if (!separator || doubled || chars[i + 1].ch == ch ||
        !u_hasBinaryProperty(static_cast<UChar32>(chars[i + 1].ch), UCHAR_ALPHABETIC)) {
      continue;
    }
    recognize::RecognizedChar space = chars[i];
    space.ch = U' ';
    space.width = chars[i].width / 2;
    space.x = chars[i].x + space.width;
    chars[i].width = space.width;
    chars.insert(chars.begin() + static_cast<std::ptrdiff_t>(i) + 1, space);
    changed = true;
    ++i;
  }
  if (changed) decoded.text = encode(chars);
}

std::expected<void, OcrError> observed_words(const recognize::RecognizedLine& line,
                                             std::size_t line_index, std::uint32_t crop_width,
                                             std::uint32_t crop_height,
                                             std::vector<ObservedWord>& out) {
  const auto text = std::make_shared<const std::string>(line.text);
  const auto scalars = decode(*text);
  const auto& chars = line.chars;
  if (!scalars || scalars->size() != chars.size() ||
      !std::equal(
          scalars->begin(), scalars->end(), chars.begin(),
          [](const Scalar& s, const recognize::RecognizedChar& c) { return s.ch == c.ch; })) {
    return std::unexpected(OcrError::inference("OCR scalar alignment does not match source text"));
  }
  const auto width = static_cast<float>(crop_width);
  const auto height = static_cast<float>(crop_height);
  for (const auto& c : chars) {
    if (!valid_char(c, width, height)) {
      return std::unexpected(OcrError::inference("invalid aligned OCR character"));
    }
  }

  const std::size_t count = chars.size();
  const auto byte_at = [&](std::size_t i) {
    return i < count ? (*scalars)[i].offset : text->size();
  };
  std::vector<ObservedWord> words;
  std::size_t previous_end = 0;
  std::size_t i = 0;
  for (;;) {
    while (i < count && !is_alphanumeric(chars[i].ch)) ++i;
    if (i == count) break;
    const std::size_t first = i;
    std::size_t next = i + 1;
    if (is_single_character_script(chars[first].ch)) {
      while (next < count && is_inherited(chars[next].ch)) ++next;
    } else {
      while (next < count) {
        const char32_t ch = chars[next].ch;
        const bool goes_on =
            is_inherited(ch) || (is_alphanumeric(ch) && !is_single_character_script(ch)) ||
            (is_joiner(ch) && next + 1 < count && is_alphanumeric(chars[next + 1].ch));
        if (!goes_on) break;
        ++next;
      }
    }
    const std::size_t start = byte_at(first);
    const std::size_t end = byte_at(next);

    float left = chars[first].x, top = chars[first].y;
    float right = chars[first].x + chars[first].width;
    float bottom = chars[first].y + chars[first].height;
    float confidence_sum = 0;
    for (std::size_t k = first; k < next; ++k) {
      const auto& c = chars[k];
      left = std::min(left, c.x);
      top = std::min(top, c.y);
      right = std::max(right, c.x + c.width);
      bottom = std::max(bottom, c.y + c.height);
      confidence_sum += c.confidence;
    }
    const float confidence = confidence_sum / static_cast<float>(next - first);

    auto source = ScreenTextObservation::check_range(text, start, end);
    if (!source) {
      return std::unexpected(OcrError::inference(
          fmt::format("invalid recognized text: {}", source.error().display())));
    }
    const std::string_view all(*text);
    words.push_back(ObservedWord{
        .text = std::string(all.substr(start, end - start)),
        .confidence = gm_screen_text::WordConfidence{confidence, 1},
        .source = std::move(*source),
        .bounds = {left, top, static_cast<double>(right) - static_cast<double>(left),
                   static_cast<double>(bottom) - static_cast<double>(top)},
        .line = line_index,
        .bounds_accuracy = gm_screen_text::kBoundsProportional,
        .vertical = line.vertical,
        .joined = first > 0 && previous_end == start,
        .gap_has_text = has_text(all.substr(previous_end, start - previous_end)),
        .hyphen_after = is_lone_hyphen(all.substr(end)),
    });
    previous_end = end;
    i = next;
  }
  out.insert(out.end(), std::make_move_iterator(words.begin()),
             std::make_move_iterator(words.end()));
  return {};
}

}  // namespace gm_ocr::text
