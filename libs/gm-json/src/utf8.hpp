#pragma once

#include <cstddef>
#include <string_view>

namespace gm_json::detail {

// The length of the UTF-8 sequence starting at text[i] when it is valid (1 to 4), else the
// negated length of its maximal invalid subpart (at least 1 byte), as lossy decoders replace it.
inline int utf8_sequence(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100u;
  };
  unsigned b = at(0);
  if (b < 0x80) return 1;
  int need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    unsigned c = at(static_cast<std::size_t>(k));
    unsigned l = k == 1 ? lo : 0x80u, h = k == 1 ? hi : 0xBFu;
    if (c < l || c > h) return -k;
  }
  return need + 1;
}

}  // namespace gm_json::detail
