// gRPC's and protobuf's own messages reach the log facade under their targets, and the filter's
// directives decide which are recorded.

#include "debug/library_logs.hpp"

#include "support/filtered_log.hpp"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

namespace glimmary::debug::library_logs {
namespace {

TEST(LibraryLogs, GrpcAndProtobufMessagesFollowTheFilter) {
  auto sink = test_support::install_filtered_log("grpc=error,protobuf=warn");
  ASSERT_NE(sink, nullptr);
  route_to_log();

  // gRPC is asked to format no more than the filter keeps.
  EXPECT_FALSE(gpr_should_log(GPR_LOG_SEVERITY_INFO));
  gpr_log(GPR_INFO, "not kept %d", 1);
  gpr_log(GPR_ERROR, "connection %d failed", 7);
  GOOGLE_LOG(INFO) << "not kept either";
  GOOGLE_LOG(WARNING) << "String field contains invalid UTF-8";

  const auto events = sink->snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "grpc");
  EXPECT_EQ(events[0].level, gm_log::Level::Error);
  EXPECT_EQ(events[0].message, "connection 7 failed");
  EXPECT_EQ(events[0].text("operation"), "grpc_log");
  EXPECT_TRUE(events[0].text("file").has_value());
  EXPECT_EQ(events[1].target, "protobuf");
  EXPECT_EQ(events[1].level, gm_log::Level::Warn);
  EXPECT_EQ(events[1].message, "String field contains invalid UTF-8");
}

}  // namespace
}  // namespace glimmary::debug::library_logs
