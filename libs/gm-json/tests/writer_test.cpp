/*
 * Checks the text the writer produces: string escaping, the handling of invalid UTF-8, number
 * forms, and the compact and indented layouts. Calls go to a `Writer` in document order, and it
 * adds commas, line breaks and indentation itself. The last test sends a parsed tree through the
 * writer and back to show that nothing is lost.
 */
#include <gm-json/writer.hpp>

#include <gm-json/record.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fixture_records.hpp"

namespace {

TEST(WriterTest, StringEscapes) {
  // The case with a zero byte passes its length, since a string built from the bare literal would
  // stop at that byte and be empty. A slash and 0x7f are written unescaped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"é中\xF0\x9F\x98\x80", "\"é中\xF0\x9F\x98\x80\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(gm_json::quote(in), out) << out;
}

TEST(WriterTest, InvalidUtf8IsReplacedOrRejected) {
  const std::string r = "\xEF\xBF\xBD";
  // A cut-off but valid start, such as E2 82, is replaced once as a whole. In ED A0 80 the second
  // byte can't follow ED, so each of the three bytes is replaced alone. The first literal is split
  // because `b` would otherwise be read as another hex digit of `\xff`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xff"
       "b",
       "\"a" + r + "b\""},
      {"\xe2\x82", "\"" + r + "\""},                      // truncated sequence: one replacement
      {"\xed\xa0\x80", "\"" + r + r + r + "\""},          // encoded surrogate
      {"\xc0\xaf", "\"" + r + r + "\""},                  // overlong
      {"\xf4\x90\x80\x80", "\"" + r + r + r + r + "\""},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(gm_json::quote(in), out) << out;
  EXPECT_FALSE(gm_json::is_valid_utf8("\xe2\x82"));
  EXPECT_TRUE(gm_json::is_valid_utf8("é中"));

  // The plain writer replaces the bad byte silently; the checked one returns an error and no text.
  fixture::ContextTerm bad{"a\xff", 1};
  EXPECT_EQ(gm_json::to_json(bad), "{\"t\":\"a" + r + "\",\"w\":1}");
  auto checked = gm_json::to_json_checked(bad);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), gm_json::kInvalidUtf8Message);
  EXPECT_EQ(gm_json::to_json_checked(fixture::ContextTerm{"ok", 1}).value(), R"({"t":"ok","w":1})");
}

TEST(WriterTest, Numbers) {
  // JSON has no NaN, so it is written as null. A parsed `Number` keeps its spelling, and a
  // `uint8_t` is written as a number, not as a character.
  gm_json::Writer w;
  w.begin_array();
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.integer(std::numeric_limits<std::uint64_t>::max());
  w.integer(std::uint8_t{7});
  w.number(1.0);
  w.number(0.25);
  w.number(std::nan(""));
  w.number(gm_json::Number("1.50e3"));
  w.end_array();
  EXPECT_EQ(w.text(), "[-9223372036854775808,18446744073709551615,7,1.0,0.25,null,1.50e3]");
}

// The same calls serve both layouts, so any difference in the output comes from the style alone.
void write_settings_like(gm_json::Writer& w) {
  w.begin_object();
  w.key("hotkey");
  w.begin_object();
  w.key("key");
  w.string("s");
  w.key("shift");
  w.boolean(true);
  w.end_object();
  w.key("appearance");
  w.string("system");
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("empty_object");
  w.begin_object();
  w.end_object();
  w.key("ids");
  w.begin_array();
  w.string("glimmary-en-en");
  w.end_array();
  w.end_object();
}

TEST(WriterTest, CompactAndPrettyLayouts) {
  gm_json::Writer compact;
  write_settings_like(compact);
  EXPECT_EQ(compact.text(),
            R"({"hotkey":{"key":"s","shift":true},"appearance":"system","empty_list":[],)"
            R"("empty_object":{},"ids":["glimmary-en-en"]})");

  // Empty containers stay closed on one line, and no line break follows the last brace.
  gm_json::Writer pretty(gm_json::Style::pretty_lf());
  write_settings_like(pretty);
  EXPECT_EQ(pretty.text(),
            "{\n"
            "  \"hotkey\": {\n"
            "    \"key\": \"s\",\n"
            "    \"shift\": true\n"
            "  },\n"
            "  \"appearance\": \"system\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"ids\": [\n"
            "    \"glimmary-en-en\"\n"
            "  ]\n"
            "}");

  // The style's line end is used for every break, nested ones included.
  gm_json::Writer crlf(gm_json::Style::pretty_crlf());
  crlf.begin_array();
  crlf.integer(1);
  crlf.begin_object();
  crlf.key("a");
  crlf.null();
  crlf.end_object();
  crlf.end_array();
  EXPECT_EQ(crlf.text(), "[\r\n  1,\r\n  {\r\n    \"a\": null\r\n  }\r\n]");
}

TEST(WriterTest, ValueTreeRoundTrip) {
  const std::string text = R"({"a":[1,-2.50,1e3,"x\ty"],"b":{"c":null,"d":false},"a":{}})";
  auto v = gm_json::parse_value(text);
  ASSERT_TRUE(v.has_value());
  // Text equality holds because the input is already compact and the tree keeps number spellings,
  // member order and both `a` members.
  EXPECT_EQ(gm_json::to_text(*v), text);
  auto again = gm_json::parse_value(gm_json::to_text(*v, gm_json::Style::pretty_crlf()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *v);
}

}  // namespace
