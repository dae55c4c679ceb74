// Decoding the server's replies: a reply that does not decode names its message and field.

#include "server/client.hpp"
#include "server/decode.hpp"

#include <glimmary/v1/glimmary.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::server {
namespace {

namespace v1 = glimmary::v1;
using namespace std::string_literals;

// A length-delimited field: tag, length, payload.
std::string nested(char tag, const std::string& payload) {
  // The length is written as a single byte, which is a valid protobuf length only up to 127. From
  // 128 on the high bit would announce a further length byte. As an example, a two-byte payload
  // under tag 0x0a gives 0a 02 followed by the payload.
  return std::string(1, tag) + static_cast<char>(payload.size()) + payload;
}

// A fault names the reply type first and then the innermost message and field reached. A field the
// schema does not know has no name, so only its message is given.
TEST(ReplyDecoding, FaultsNameTheMessageAndField) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;  // empty: decodes
  };
  // A tag byte is the field number times 8 plus the wire type: 0x0a is field 1 with a length, 0x0d
  // is field 1 as four fixed bytes, which a varint field refuses. The s suffix matters where the
  // bytes hold a zero, since a plain literal would end there.
  const std::vector<Case> cases = {
      {"an empty availability", nested('\x0a', ""), ""},
      {"unknown fields are skipped", nested('\x0a', "\x08\x01") + "\x50\x07"s, ""},
      {"a wide remaining_24h keeps its low bits", nested('\x0a', "\x10\xff\xff\xff\xff\x1f"s), ""},
      {"can_submit with the wrong wire type", nested('\x0a', "\x0d\x01\x00\x00\x00"s),
       "failed to decode GetFeedbackAvailabilityResponse: FeedbackAvailability.can_submit: "
       "invalid wire type"},
      {"a truncated remaining_24h", nested('\x0a', "\x10\xff"s),
       "failed to decode GetFeedbackAvailabilityResponse: FeedbackAvailability.remaining_24h: "
       "truncated value"},
      {"retry_after not UTF-8", nested('\x0a', nested('\x1a', "\xc3\x28")),
       "failed to decode GetFeedbackAvailabilityResponse: FeedbackAvailability.retry_after: "
       "text is not UTF-8"},
      {"availability cut short", "\x0a\x05\x08\x01"s,
       "failed to decode GetFeedbackAvailabilityResponse: "
       "GetFeedbackAvailabilityResponse.availability: truncated value"},
      {"an unknown field cut short", "\x52\x09xx"s,
       "failed to decode GetFeedbackAvailabilityResponse: GetFeedbackAvailabilityResponse: "
       "truncated value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::GetFeedbackAvailabilityResponse response;
    auto decoded = decode::parse(c.bytes, response);
    if (c.expected.empty()) {
      // The error is streamed only when the expectation fails, so it is not read from a result
      // that holds a value.
      EXPECT_TRUE(decoded.has_value()) << decoded.error();
    } else {
      // This has to stop the test, because reading error() from a result that decoded is
      // undefined.
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), c.expected);
    }
  }
}

// The fault lies one level down, so the text names DefineResult.entry although the reply parsed is
// a DefineResponse.
TEST(ReplyDecoding, NestedAndSubmitReplies) {
  v1::DefineResponse define;
  // result { entry: "\xff" }
  auto bad_entry = decode::parse(nested('\x12', nested('\x0a', "\xff")), define);
  ASSERT_FALSE(bad_entry.has_value());
  EXPECT_EQ(bad_entry.error(),
            "failed to decode DefineResponse: DefineResult.entry: text is not UTF-8");

  v1::SubmitFeedbackResponse submit;
  // Tag 0x09 is field 1 with the 64-bit wire type. All eight bytes are there, so the fault is the
  // type and not a truncated value.
  auto bad_id = decode::parse("\x09\x01\x02\x03\x04\x05\x06\x07\x08"s, submit);
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(
      bad_id.error(),
      "failed to decode SubmitFeedbackResponse: SubmitFeedbackResponse.id: invalid wire type");
  // The message object that the failed parse was given is used again, so the values checked below
  // have to come from this second parse.
  auto good = decode::parse(nested('\x0a', "abc") + nested('\x12', "\x08\x01"), submit);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(submit.id(), "abc");
  EXPECT_TRUE(submit.availability().can_submit());
}

// The reason for the missing channel is kept in the message only. The display text shows the
// operation and Unknown, a code that the retry rule leaves out.
TEST(ChannelReadiness, NotReadyIsAnUnknownStatusThatIsNotRetried) {
  const auto error = client::not_ready_error("the channel is shut down", "submit_feedback");
  EXPECT_EQ(error.message, "Service was not ready: the channel is shut down");
  EXPECT_EQ(error.kind.code, error::GrpcCode::Unknown);
  EXPECT_FALSE(error.retryable);
  EXPECT_EQ(error.display(), "grpc submit_feedback Unknown");
}

}  // namespace
}  // namespace glimmary::server
