#include "util/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::util::rfc3339 {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return UtcTime{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
                 nanoseconds{ns}};
}

TEST(Rfc3339, ParsesTheAcceptedForms) {
  struct Case {
    std::string text;
    UtcTime time;
  };
  const std::vector<Case> cases = {
      {"2026-03-01T10:00:00Z", at(2026, 3, 1, 10, 0, 0)},
      {"2026-03-01t10:00:00z", at(2026, 3, 1, 10, 0, 0)},
      {"2026-03-01 10:00:00+02:00", at(2026, 3, 1, 8, 0, 0)},
      {"2026-03-01T00:30:00-01:30", at(2026, 3, 1, 2, 0, 0)},
      {"2026-03-01T10:00:00.5+00:00", at(2026, 3, 1, 10, 0, 0, 500'000'000)},
      {"2026-03-01T10:00:00.1234567891Z", at(2026, 3, 1, 10, 0, 0, 123'456'789)},
      {"2024-02-29T23:59:60Z", at(2024, 3, 1, 0, 0, 0)},
      {"1970-01-01T00:00:00Z", UtcTime{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto time = parse(c.text);
    ASSERT_TRUE(time) << time.error().display();
    EXPECT_EQ(*time, c.time);
  }
}

TEST(Rfc3339, RejectsMalformedText) {
  for (const std::string text :
       {"", "2026-03-01", "2026-03-01T10:00:00", "2026-02-30T10:00:00Z", "2026-13-01T10:00:00Z",
        "2026-03-01T24:00:00Z", "2026-03-01T10:60:00Z", "2026-03-01X10:00:00Z",
        "2026-03-01T10:00:00.Z", "2026-03-01T10:00:00+0200", "2026-03-01T10:00:00Z ",
        "26-03-01T10:00:00Z", "2026-03-01T10:00:00+24:00", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text));
  }
}

TEST(Rfc3339, FormatsFractionsByPrecision) {
  struct Case {
    std::int64_t nanos;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "2026-03-01T10:00:05+00:00"},
      {250'000'000, "2026-03-01T10:00:05.250+00:00"},
      {1'000, "2026-03-01T10:00:05.000001+00:00"},
      {123'456'789, "2026-03-01T10:00:05.123456789+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto time = at(2026, 3, 1, 10, 0, 5, c.nanos);
    EXPECT_EQ(format_utc(time), c.text);
    EXPECT_EQ(parse(c.text), time);
  }
  EXPECT_EQ(format_utc(at(1969, 12, 31, 23, 59, 59, 1'000'000), "Z"), "1969-12-31T23:59:59.001Z");
}

}  // namespace
}  // namespace glimmary::util::rfc3339
