#include "gm-source-context/source_context.hpp"
#include "gm-source-context/windows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using gm_source_context::SourceContext;
namespace windows = gm_source_context::windows;

TEST(CleanText, CollapsesUnicodeWhiteSpaceRuns) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Field\u00a0 notes\tfor\nmonday\n", "Field notes for monday"},
      {"Report\u00a0\u00a0Q3\tsummary", "Report Q3 summary"},
      {"a\u3000\u3000b", "a b"},
      {"a\u200bb", "a\u200bb"},  // zero-width space is not white space
      {"\u0085x\u2028y\u2029\u202f\u205f\u1680z\u000b", "x y z"},
      {"Case, punctuation: kept!", "Case, punctuation: kept!"},
      {"bad\xff byte", "bad\ufffd byte"},
      {"", std::nullopt},
      {" \t\n\u00a0\u3000", std::nullopt},
  };
  for (const auto& [text, cleaned] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(windows::clean_text(text), cleaned);
    EXPECT_EQ(windows::collapse_whitespace(text), cleaned);
  }
}

TEST(SourceContext, MakeCleansEveryFieldAndNeedsAName) {
  const auto context = SourceContext::make("  Sketch\u00a0 pad\n", " sketchpad ", "\tDraft  one ");
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(*context, (SourceContext{"Sketch pad", "sketchpad", "Draft one"}));

  EXPECT_EQ(SourceContext::make("   ", "sketchpad", "Draft"), std::nullopt);
  const auto blank_id = SourceContext::make("Sketch", " \t", "");
  ASSERT_TRUE(blank_id.has_value());
  EXPECT_EQ(blank_id->app_id, std::nullopt);
  EXPECT_EQ(blank_id->window_title, std::nullopt);
}

TEST(SourceContext, StoredRowsFollowTheSameRule) {
  EXPECT_EQ(SourceContext::from_stored(std::nullopt, "sketchpad", "Draft"), std::nullopt);
  EXPECT_EQ(SourceContext::from_stored(" ", "sketchpad", "Draft"), std::nullopt);
  EXPECT_EQ(SourceContext::from_stored("Sketch ", std::nullopt, "Draft"),
            (SourceContext{"Sketch", std::nullopt, "Draft"}));
}

TEST(SourceContext, LabelShowsTheTitleWhenItSaysMore) {
  struct Case {
    std::optional<std::string> title;
    std::string label;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "editor"},
      {"editor", "editor"},
      {"notes.txt - Editor", "editor: notes.txt - Editor"},
      {"Editor", "editor: Editor"},  // compared case-sensitively
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.value_or("(none)"));
    EXPECT_EQ((SourceContext{"editor", "editor", c.title}).label(), c.label);
  }
}

TEST(ContextFromWindow, NamesTheProgramFromItsExecutable) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> path;
    std::optional<SourceContext> context;
  };
  const std::vector<Case> cases = {
      {"notes.txt - Editor", "/opt/Editor Suite/bin/editor",
       SourceContext{"editor", "editor", "notes.txt - Editor"}},
      {"  Report\u00a0\u00a0Q3\tsummary ", "/usr/bin/sketchpad",
       SourceContext{"sketchpad", "sketchpad", "Report Q3 summary"}},
      {std::nullopt, "/usr/local/bin/My   Tool", SourceContext{"My Tool", "My Tool", std::nullopt}},
      {" \t ", "/usr/bin/sketchpad", SourceContext{"sketchpad", "sketchpad", std::nullopt}},
      // The file name keeps any extension; only the table renames.
      {"x", "/home/u/tool.exe", SourceContext{"tool.exe", "tool.exe", "x"}},
      {"x", "/opt/apps/dev.corvane.glimmary",
       SourceContext{"Glimmary", "dev.corvane.glimmary", "x"}},
      {"x", "/opt/glimmary/glimmary", SourceContext{"glimmary", "glimmary", "x"}},
      {"x", std::nullopt, std::nullopt},
      {"x", "   ", std::nullopt},
      {"x", "/usr/bin/", std::nullopt},
      {"x", "/usr/bin/..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(no path)"));
    const auto context = windows::context_from_window(
        c.title ? std::optional<std::string_view>(*c.title) : std::nullopt,
        c.path ? std::optional<std::string_view>(*c.path) : std::nullopt);
    EXPECT_EQ(context, c.context);
  }
}

}  // namespace
