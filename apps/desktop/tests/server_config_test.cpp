// The endpoint configuration's labels and the server client's error forms.

#include "server/client.hpp"
#include "server/config.hpp"
#include "server/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::server {
namespace {

using config::EndpointSource;
using config::ServerConfig;
using error::GrpcCode;
using error::ServerClientError;
using Variant = error::ServerClientErrorKind::Variant;

// The label and the local decision come from the endpoint text alone, so the sources are mixed
// freely in the table. An endpoint counts as local here only as plain http, with a lower-case
// loopback name or address and port 50051. LOCALHOST, https, port 50052 or one trailing blank each
// make it a cloud endpoint. Trailing slashes do not count against it.
TEST(ServerConfigLabel, FollowsTheEndpointNotTheSource) {
  struct Case {
    std::string endpoint;
    EndpointSource source;
    std::string label;
    // Decides two expectations below: the answer of is_local() and which of the two web origins
    // the configuration gets.
    bool local;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:50051/", EndpointSource::DebugLocal, "Local API: 127.0.0.1:50051", true},
      {"http://127.0.0.1:50051//", EndpointSource::Environment, "Local API: 127.0.0.1:50051", true},
      {"http://[::1]:50051", EndpointSource::Environment, "Local API: [::1]:50051", true},
      {"http://localhost:50051", EndpointSource::DefaultProduction, "Local API: localhost:50051",
       true},
      {"http://LOCALHOST:50051", EndpointSource::Environment, "Cloud API: LOCALHOST:50051", false},
      {"https://127.0.0.1:50051", EndpointSource::Environment, "Cloud API: 127.0.0.1:50051", false},
      {"http://127.0.0.1:50052", EndpointSource::Environment, "Cloud API: 127.0.0.1:50052", false},
      {"http://127.0.0.1:50051 ", EndpointSource::Environment, "Cloud API: 127.0.0.1:50051 ",
       false},
      {"", EndpointSource::Environment, "Cloud API: ", false},
      {"https://https://http://api.example/v1//", EndpointSource::Environment,
       "Cloud API: api.example/v1", false},
      {"http://https://x", EndpointSource::Environment, "Cloud API: https://x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto made = ServerConfig::make(c.endpoint, c.source);
    EXPECT_EQ(made.endpoint, c.endpoint);  // slashes and blanks kept
    EXPECT_EQ(made.is_local(), c.local);
    // The web origin must agree with is_local(). An endpoint labelled as cloud but paired with the
    // local origin would send the user to the wrong site.
    EXPECT_EQ(made.web_origin, c.local ? config::kLocalWebOrigin : config::kProductWebOrigin);
    EXPECT_EQ(made.api_label(), c.label);
  }
  EXPECT_EQ(client::endpoint_host("https://http://"), "");
}

// A grpc error displays its operation and code but not its message, while the other kinds display
// their message after the kind's name. For a status, the code alone decides the retry flag:
// Unavailable, DeadlineExceeded, Aborted and Internal are retryable in this table. Errors made
// with of() take the flag from the caller.
TEST(ServerClientErrorForms, DisplayDebugAndRetry) {
  struct Case {
    std::string name;
    ServerClientError error;
    std::string display;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"grpc display leaves the status message out",
       ServerClientError::from_status(GrpcCode::Unavailable, "secret detail", "define_word"),
       "grpc define_word Unavailable", true},
      {"deadline", ServerClientError::from_status(GrpcCode::DeadlineExceeded, "", "define_word"),
       "grpc define_word DeadlineExceeded", true},
      {"aborted", ServerClientError::from_status(GrpcCode::Aborted, "", "submit_feedback"),
       "grpc submit_feedback Aborted", true},
      {"internal", ServerClientError::from_status(GrpcCode::Internal, "", "define_word_stream"),
       "grpc define_word_stream Internal", true},
      {"a Cancelled status is not the caller's cancellation",
       ServerClientError::from_status(GrpcCode::Cancelled, "Timeout expired", "define_word"),
       "grpc define_word Cancelled", false},
      {"unknown", ServerClientError::from_status(GrpcCode::Unknown, "", "define_word"),
       "grpc define_word Unknown", false},
      {"unauthenticated",
       ServerClientError::from_status(GrpcCode::Unauthenticated, "", "define_word"),
       "grpc define_word Unauthenticated", false},
      {"resource exhausted",
       ServerClientError::from_status(GrpcCode::ResourceExhausted, "", "define_word"),
       "grpc define_word ResourceExhausted", false},
      {"transport", ServerClientError::of(Variant::Transport, "could not connect", true),
       "transport: could not connect", true},
      {"runtime", ServerClientError::of(Variant::Runtime, "no threads", true),
       "runtime: no threads", true},
      {"endpoint", ServerClientError::of(Variant::Endpoint, "invalid URI: no scheme", false),
       "endpoint: invalid URI: no scheme", false},
      {"contract", ServerClientError::contract("failed to parse metadata value"),
       "contract: failed to parse metadata value", false},
      {"cancelled", ServerClientError::of(Variant::Cancelled, "AI lookup was cancelled.", false),
       "cancelled: AI lookup was cancelled.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.retryable, c.retryable);
    // Both counts start out absent, whichever way the error was built, and stay so until a caller
    // fills them in as is done below.
    EXPECT_FALSE(c.error.attempt_count.has_value());
    EXPECT_FALSE(c.error.retry_count.has_value());
  }

  // The debug form is the one that shows the status message and the counts, so it tells apart
  // errors whose display text is the same.
  auto counted = ServerClientError::from_status(GrpcCode::Unavailable, "down", "define_word");
  counted.attempt_count = 3;
  counted.retry_count = 2;
  EXPECT_EQ(counted.debug(),
            "ServerClientError { kind: Grpc { code: Unavailable, operation: \"define_word\" }, "
            "message: \"down\", retryable: true, attempt_count: 3, retry_count: 2 }");
  // A kind without a code and operation is printed as its bare name, and a missing count as the
  // word absent and not as 0.
  EXPECT_EQ(ServerClientError::contract("x").debug(),
            "ServerClientError { kind: Contract, message: \"x\", retryable: false, "
            "attempt_count: absent, retry_count: absent }");
  // gRPC's status codes run from 0 to 16. A number outside them has to become Unknown, so that
  // later code never holds an enum value without a name.
  EXPECT_EQ(error::code_from(99), GrpcCode::Unknown);
}

}  // namespace
}  // namespace glimmary::server
