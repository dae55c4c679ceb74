// Qt's own messages reach the log facade with their category as target, so that directives such
// as "qt.accessibility=warn" take effect.

#include "platform/qt_messages.hpp"

#include "support/filtered_log.hpp"

#include <gtest/gtest.h>
#include <QLoggingCategory>

namespace glimmary::platform::qt_messages {
namespace {

Q_LOGGING_CATEGORY(accessibility, "qt.accessibility")
Q_LOGGING_CATEGORY(xcb, "qt.qpa.xcb")

TEST(QtMessages, CategoriesAreTargetsThatTheFilterDecides) {
  auto sink = test_support::install_filtered_log("qt.accessibility=warn,qt=info");
  ASSERT_NE(sink, nullptr);
  // Qt prints debug messages of its own categories only when the category is enabled.
  QLoggingCategory::setFilterRules("qt.*.debug=true");
  route_to_log();

  qCDebug(accessibility) << "tree rebuilt";  // below warn for this category: dropped
  qCWarning(accessibility) << "no accessible interface";
  qCInfo(xcb) << "screen added";  // qt=info covers every qt.* category without its own directive
  qCDebug(xcb) << "event";        // dropped
  qWarning("plain %d", 3);

  const auto events = sink->snapshot();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, "qt.accessibility");
  EXPECT_EQ(events[0].level, gm_log::Level::Warn);
  EXPECT_EQ(events[0].message, "no accessible interface");
  EXPECT_EQ(events[0].text("operation"), "qt_message");
  EXPECT_EQ(events[1].target, "qt.qpa.xcb");
  EXPECT_EQ(events[1].level, gm_log::Level::Info);
  EXPECT_EQ(events[2].target, "qt");
  EXPECT_EQ(events[2].message, "plain 3");
}

}  // namespace
}  // namespace glimmary::platform::qt_messages
