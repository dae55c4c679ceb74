#pragma once

// The records term selection reads and produces. Every position and length counts Unicode
// scalar values (characters), never bytes.

#include <cstdint>
#include <string>

namespace gm_term_selection {

// One recognised word, in the coordinate space of the pointer handed to term selection.
struct LineToken {
  std::string text;
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  std::uint64_t line = 0;         // equal for the words of one text line
  bool vertical = false;          // reading axis is y/height instead of x/width
  bool joined = false;            // continues the previous word without a break
  bool ends_with_hyphen = false;  // a lone hyphen follows the word on its line
  bool estimated_box = false;     // box estimated from the line, not reported per word
  bool marked_gap = false;        // something other than white space precedes the word

  friend bool operator==(const LineToken&, const LineToken&) = default;
};

// The characters a candidate covers: from character skip_start of first_token, through every
// token in between, to the last token's length minus skip_end.
struct TermSpan {
  std::uint64_t first_token = 0;
  std::uint64_t last_token = 0;
  std::uint64_t skip_start = 0;
  std::uint64_t skip_end = 0;

  friend bool operator==(const TermSpan&, const TermSpan&) = default;
};

struct TermOption {
  std::string text;
  TermSpan span;

  friend bool operator==(const TermOption&, const TermOption&) = default;
};

// A language rule's form of one word; the skips are the characters of the word it leaves out.
struct WordVariant {
  std::string text;
  std::uint64_t skip_start = 0;
  std::uint64_t skip_end = 0;

  friend bool operator==(const WordVariant&, const WordVariant&) = default;
};

}  // namespace gm_term_selection
