#include "gm-screen-text/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace gm_screen_text::text {

bool is_white_space(char32_t ch) {
  return u_isUWhiteSpace(static_cast<UChar32>(ch));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length; ++count) {
    UChar32 ch;
    U8_NEXT(bytes, i, length, ch);
    (void)ch;
  }
  return count;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 ch;
    U8_NEXT(bytes, next, length, ch);
    if (ch < 0 || !u_isUWhiteSpace(ch)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 ch;
    U8_PREV(bytes, start, previous, ch);
    if (ch < 0 || !u_isUWhiteSpace(ch)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace gm_screen_text::text
