#pragma once

// A test whose prerequisite (a display, the staged OCR folder, root, a tool) is missing skips on a
// developer's machine and fails with the reason in CI (CI=true), so a missing set-up never counts
// as a pass there.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace test_support {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

inline ::testing::TestPartResult::Type missing_prerequisite() {
  return in_ci() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

}  // namespace test_support

// GLIMMARY_REQUIRE(condition) << "reason";  in a test body, SetUp or another void function: a
// skip with the reason, or under CI=true a failure with it.
#define GLIMMARY_REQUIRE(condition)                                                            \
  if (condition) {                                                                             \
  } else                                                                                       \
    return ::testing::internal::AssertHelper(::test_support::missing_prerequisite(), __FILE__, \
                                             __LINE__, "missing prerequisite") =               \
               ::testing::Message()
