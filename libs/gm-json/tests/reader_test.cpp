/*
 * Pins the reader's observable behaviour: which texts parse, the exact error text with its line
 * and column, and the values that come out. Most grammar checks are tables run through
 * `parse_value`, while the pull interface and the descriptions of mismatched values are tested on
 * a `Reader` directly. Lines count from 1 and columns count bytes since the last line break, so
 * moving the point at which the reader consumes a byte changes the expected texts. The last test
 * covers number formatting, which the error messages also rely on.
 */
#include <gm-json/reader.hpp>

#include <gm-json/error.hpp>
#include <gm-json/writer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string input;
  std::string error;  // display text; empty: must parse
};

// A failed `ASSERT_` returns from this helper only: the remaining cases of the table are skipped,
// but the calling test goes on.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = gm_json::parse_value(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().display());
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().display(), c.error);
    }
  }
}

TEST(ReaderTest, WhiteSpaceAroundTheValue) {
  run_cases({
      {"{}\n\t \r\n", ""},
      {" \t\r\n[1]", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"{}\f", "trailing characters at line 1 column 3"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
  });
}

// The column is that of the byte that breaks the rule, not the start of the token: in `[tru]` the
// word starts at 2, but `]` at 5 is where `e` was due. When the input simply stops inside a word,
// as in `[nul`, the end-of-input error is given instead.
TEST(ReaderTest, Syntax) {
  run_cases({
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[nul", "EOF while parsing a value at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"[NaN]", "expected value at line 1 column 2"},
      {"// comment\n{}", "expected value at line 1 column 1"},
  });
}

// A value too large for a double is an error, but one too small, such as `1e-400`, is accepted.
// The range error stands at the last digit: in `[1e400]` that is column 6. A leading zero is
// refused at the digit after it, column 3 of `[01]`.
TEST(ReaderTest, Numbers) {
  run_cases({
      {"[0, -0, 1.5e+3, -2E-2, 18446744073709551616, 1e-400]", ""},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[+1]", "expected value at line 1 column 2"},
      {"[.5]", "expected value at line 1 column 2"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
  });
  // The source spelling is kept, so `1.50` doesn't become `1.5`. `-0` counts as Float because an
  // integer can't hold a negative zero.
  auto v = gm_json::parse_value("[1.50, -0, 12345678901234567890123]");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_number().lexeme(), "1.50");
  EXPECT_EQ(a[1].as_number().kind(), gm_json::Number::Kind::Float);
  EXPECT_EQ(a[2].as_number().kind(), gm_json::Number::Kind::Float);
  // Kind follows the 64-bit limits: -2^63 is still Signed, one less falls back to Float, and
  // 2^64-1 is the largest Unsigned.
  EXPECT_EQ(gm_json::Number("-9223372036854775808").kind(), gm_json::Number::Kind::Signed);
  EXPECT_EQ(gm_json::Number("-9223372036854775809").kind(), gm_json::Number::Kind::Float);
  EXPECT_EQ(gm_json::Number("18446744073709551615").kind(), gm_json::Number::Kind::Unsigned);
}

TEST(ReaderTest, Strings) {
  auto s = gm_json::parse_value(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "é中"])");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->as_array()[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(s->as_array()[1].as_string(), "é中\xF0\x9F\x98\x80");
  EXPECT_EQ(s->as_array()[2].as_string(), "é中");
  run_cases({
      {"[\"a\x01\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"(["\q"])", "invalid escape at line 1 column 4"},
      {R"(["\u12G4"])", "invalid escape at line 1 column 7"},
      {R"(["\ud800"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"(["\udc00"])", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
      {"[\"abc", "EOF while parsing a string at line 1 column 5"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xc3\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 3"},
  });
}

// With the default limit 127 nested arrays parse and the 128th `[` fails, which is why the error
// stands at column 128.
TEST(ReaderTest, NestingDepthLimit) {
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(gm_json::parse_value(nested(127)).has_value());
  auto deep = gm_json::parse_value(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(gm_json::parse_value(std::string(1'000'000, '[')).has_value());
  // `skip_value` has to keep the limit too, though it builds no tree.
  const std::string deeper = nested(300);
  gm_json::Reader skip(deeper);
  EXPECT_FALSE(skip.skip_value().has_value());
  EXPECT_FALSE(gm_json::parse_value(nested(20), {.max_depth = 10}).has_value());
}

// Duplicate keys are kept here, unlike in records. `find` returns the first match, so the second
// `b` is reached only by index, and writing the tree gives back all three members in order.
TEST(ReaderTest, ValueTreeKeepsOrderAndDuplicates) {
  auto v = gm_json::parse_value(R"({"b":1,"a":[true,null],"b":"x"})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->as_object().size(), 3u);
  EXPECT_EQ(v->find("b")->as_number().lexeme(), "1");
  EXPECT_EQ(v->as_object()[2].second.as_string(), "x");
  EXPECT_EQ(gm_json::to_text(*v), R"({"b":1,"a":[true,null],"b":"x"})");
}

TEST(ReaderTest, PullInterfaceForCustomReaders) {
  // A tagged value read by hand: {"failed": {"message": "m"}}.
  gm_json::Reader r(R"( {"failed" : {"message":"m", "x": [1]}} )");
  // Peeking passes the leading space and consumes none of the value, so `begin_object` can still
  // open it.
  ASSERT_EQ(r.peek_value(), gm_json::ValueKind::Object);
  ASSERT_TRUE(r.begin_object().has_value());
  EXPECT_EQ(r.next_key().value(), "failed");
  ASSERT_TRUE(r.expect_colon().has_value());
  // Skipping returns the exact source text of the value, inner spaces included, so a caller can
  // parse it later.
  auto inner = r.skip_value();
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(*inner, R"({"message":"m", "x": [1]})");
  // An empty optional from `next_key` means there are no more members. `end_object` must still be
  // called before `finish`, which then accepts only white space.
  EXPECT_EQ(r.next_key().value(), std::nullopt);
  ASSERT_TRUE(r.end_object().has_value());
  EXPECT_TRUE(r.finish().has_value());

  gm_json::Reader t(R"("text")");
  // The string is read whole before it is refused, because the message quotes it; the position is
  // therefore its closing quote, column 6.
  auto wrong = t.read_integer<std::uint32_t>();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "invalid type: string \"text\", expected u32 at line 1 column 6");
}

TEST(ReaderTest, FoundValueDescriptions) {
  // `message()` is the text without the position that `display()` adds, so these cases need no
  // columns.
  struct D {
    std::string input;
    std::string message;
  };
  const std::vector<D> cases = {
      {"true", "invalid type: boolean `true`, expected a string"},
      {"false", "invalid type: boolean `false`, expected a string"},
      {"null", "invalid type: null, expected a string"},
      {"5", "invalid type: integer `5`, expected a string"},
      {"-5", "invalid type: integer `-5`, expected a string"},
      {"0.5", "invalid type: floating point `0.5`, expected a string"},
      {"[1]", "invalid type: sequence, expected a string"},
      {"{}", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    gm_json::Reader r(c.input);
    auto s = r.read_string();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.message);
  }
  gm_json::Reader b(R"("a\"b\n")");
  EXPECT_EQ(b.read_bool().error().message(),
            R"(invalid type: string "a\"b\n", expected a boolean)");
  // A long string is described by its first 64 bytes and its length, never whole.
  const std::string long_text = "\"" + std::string(1'000'000, 'x') + "\"";
  gm_json::Reader l(long_text);
  // The count covers the content without its two quotes, and the ellipsis follows the closing
  // quote, which shows that it isn't part of the value.
  EXPECT_EQ(l.read_bool().error().message(), "invalid type: string \"" + std::string(64, 'x') +
                                                 "\"\u2026 (1000000 bytes), expected a boolean");
}

// Whole values keep a `.0`, so they read back as floating point and not as integers. Plain
// notation reaches up to 1e15 and down to 1e-5; 1e16 and 1e-6 already take an exponent. The sign
// of a negative zero is kept.
TEST(ReaderTest, DoubleFormatting) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {1000.0, "1000.0"},
      {0.001234, "0.001234"},
      {1e300, "1e300"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {123456.789, "123456.789"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(gm_json::format_double(value), text) << text;
}

}  // namespace
