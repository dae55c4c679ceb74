#include "gm-log/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Log, CaptureSeesEventsWithOrderedFields) {
  gm_log::Capture capture;
  gm_log::info("gm_test", "Something happened",
               {{"operation", "test_op"}, {"count", 3}, {"ok", true}, {"ratio", 0.5}});
  auto event = capture.find("Something happened", {{"operation", "test_op"}, {"count", "3"}});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->level, gm_log::Level::Info);
  EXPECT_EQ(event->target, "gm_test");
  ASSERT_EQ(event->fields.size(), 4u);
  EXPECT_EQ(event->fields[0].name, "operation");
  EXPECT_EQ(event->fields[2].value.text(), "true");
  EXPECT_EQ(event->fields[3].value.text(), "0.5");
  EXPECT_FALSE(capture.find("Something happened", {{"count", "4"}}));
}

TEST(Log, SecretsAreRedactedWhateverTheirSource) {
  gm_log::Capture capture;
  gm_log::warn("gm_test", "Request",
               {{"authorization", "Bearer abc"},
                {"token", "t"},
                {"session_token", "s"},
                {"cookie", "c"},
                {"password", "p"},
                {"code_verifier", "v"},
                {"user", "u"}});
  auto event = capture.find("Request");
  ASSERT_TRUE(event);
  for (const auto& f : event->fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.value.text(), f.name == "user" ? "u" : "[redacted]");
  }
}

TEST(Log, EventsFromManyThreadsAllArrive) {
  gm_log::Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) gm_log::debug("gm_test", "Tick", {{"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.count("Tick"), 800u);
}

TEST(Log, DebugTextQuotesStringsOnly) {
  EXPECT_EQ(gm_log::Value("a \"b\"\n").debug_text(), "\"a \\\"b\\\"\\n\"");
  EXPECT_EQ(gm_log::Value(std::int64_t{-7}).debug_text(), "-7");
  EXPECT_EQ(gm_log::Value(false).debug_text(), "false");
}

}  // namespace
