#include "gm-log/filter.hpp"

#include <gtest/gtest.h>

namespace {

using gm_log::Level;

TEST(Filter, MostSpecificPrefixDecides) {
  auto filter = gm_log::Filter::parse(
      "glimmary_desktop=debug,velm=warn,velm::window::a11y=error,qt_accessibility=warn");
  ASSERT_TRUE(filter) << filter.error();
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {Level::Debug, "glimmary_desktop::lookup::flow", true},
      {Level::Trace, "glimmary_desktop::lookup::flow", false},
      {Level::Info, "velm::app", false},
      {Level::Warn, "velm::app", true},
      {Level::Warn, "velm::window::a11y", false},
      {Level::Error, "velm::window::a11y::tree", true},
      {Level::Error, "gm_dictionary", false},  // no directive matches: dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled);
  }
}

TEST(Filter, BareLevelsAndTargets) {
  auto info = gm_log::Filter::parse("info");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->enabled(Level::Info, "anything"));
  EXPECT_FALSE(info->enabled(Level::Debug, "anything"));

  auto mixed = gm_log::Filter::parse(" warn , gm_ocr , gm_ocr::engine=off ");
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->enabled(Level::Trace, "gm_ocr::layout"));
  EXPECT_FALSE(mixed->enabled(Level::Error, "gm_ocr::engine"));
  EXPECT_FALSE(mixed->enabled(Level::Info, "other"));
  EXPECT_TRUE(mixed->enabled(Level::Warn, "other"));

  auto upper = gm_log::Filter::parse("glimmary_desktop=DEBUG");
  ASSERT_TRUE(upper);
  EXPECT_TRUE(upper->enabled(Level::Debug, "glimmary_desktop"));
}

TEST(Filter, ParseFailures) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"glimmary=verbose", "invalid filter directive `glimmary=verbose`: unknown level `verbose`"},
      {"=info", "invalid filter directive `=info`: invalid target ``"},
      {"a b", "invalid filter directive `a b`: invalid target `a b`"},
      {"x[span]=info", "invalid filter directive `x[span]=info`: invalid target `x[span]`"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto filter = gm_log::Filter::parse(text);
    ASSERT_FALSE(filter);
    EXPECT_EQ(filter.error(), message);
  }
}

}  // namespace
