// The wire form of the DefineWord messages: which fields are left out when empty, which are sent
// whenever present, and how the responses decode.

#include <glimmary/v1/glimmary.pb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using glimmary::v1::DefineProgressUpdate;
using glimmary::v1::DefineResponse;
using glimmary::v1::DefineWordRequest;

// Taking unsigned char lets values such as 0x85 stand in the braces without narrowing, and
// building from the range keeps embedded zero bytes.
std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

// Expected bytes start with a key, (field number << 3) | wire type: 0x12 is field 2 with a length,
// 0x40 is field 8 as a varint.
TEST(DefineWordRequestWire, PresenceOfEachField) {
  struct Case {
    std::string name;
    DefineWordRequest request;
    std::string wire;
  };
  std::vector<Case> cases;
  {
    DefineWordRequest r;
    r.set_subject(glimmary::v1::SCREEN_CONTEXT);
    r.set_ocr_context("");
    cases.push_back({"screen context: no field 1, field 8 = 1, empty ocr_context kept", r,
                     bytes({0x12, 0x00, 0x40, 0x01})});
  }
  {
    DefineWordRequest r;
    r.set_selected_text("run");
    // The wire form has no field 8, so setting this value explicitly looks the same as leaving the
    // subject unset.
    r.set_subject(glimmary::v1::SELECTED_TEXT);
    cases.push_back({"selected text: no field 8", r, bytes({0x0a, 0x03, 'r', 'u', 'n'})});
  }
  {
    DefineWordRequest r;
    r.set_image_crop("");
    // Calling the mutable accessor is enough to make the nested message present; it goes out as
    // key 0x3a with length 0.
    r.mutable_source_context();
    cases.push_back({"empty image and empty source context are still sent", r,
                     bytes({0x1a, 0x00, 0x3a, 0x00})});
  }
  {
    DefineWordRequest r;
    r.mutable_source_context()->set_window_title("");
    cases.push_back({"an empty window title is present in the nested message", r,
                     bytes({0x3a, 0x02, 0x1a, 0x00})});
  }
  {
    DefineWordRequest r;
    r.set_source_language("en");
    r.set_target_language("");
    r.set_trace_id("t");
    cases.push_back(
        {"empty implicit strings are left out", r, bytes({0x22, 0x02, 'e', 'n', 0x32, 0x01, 't'})});
  }
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.request.SerializeAsString(), c.wire);
  }
}

TEST(DefineResponseWire, Decoding) {
  {
    DefineResponse response;
    // Zero bytes are a valid message with nothing set, so a successful parse alone does not mean
    // that a payload arrived.
    ASSERT_TRUE(response.ParseFromString(""));
    EXPECT_EQ(response.payload_case(), DefineResponse::PAYLOAD_NOT_SET);
  }
  {
    // progress { sequence: 7 }
    DefineResponse response;
    ASSERT_TRUE(response.ParseFromString(bytes({0x0a, 0x02, 0x08, 0x07})));
    ASSERT_TRUE(response.has_progress());
    EXPECT_EQ(response.progress().sequence(), 7u);
    EXPECT_EQ(response.progress().changed_field_case(),
              DefineProgressUpdate::CHANGED_FIELD_NOT_SET);
  }
  {
    // progress { entry: "a", translation: "b" }: the later member wins.
    DefineResponse response;
    // Field 5 comes first and field 2 second: the order on the wire decides, not the field number.
    ASSERT_TRUE(response.ParseFromString(bytes({0x0a, 0x06, 0x2a, 0x01, 'a', 0x12, 0x01, 'b'})));
    EXPECT_EQ(response.progress().changed_field_case(), DefineProgressUpdate::kTranslation);
    EXPECT_EQ(response.progress().translation(), "b");
  }
  {
    // result { entry: ... } whose length runs past the end.
    DefineResponse response;
    // Both lengths overrun: the outer one claims 4 bytes where 3 follow, the inner one 5 where 1
    // is left.
    EXPECT_FALSE(response.ParseFromString(bytes({0x12, 0x04, 0x0a, 0x05, 'a'})));
  }
  {
    // An unknown field (9, varint) is skipped.
    DefineResponse response;
    // Key 0x48 is field 9 with wire type 0, which tells the parser how much to skip before the
    // result.
    ASSERT_TRUE(response.ParseFromString(bytes({0x48, 0x01, 0x12, 0x03, 0x0a, 0x01, 'w'})));
    EXPECT_EQ(response.result().entry(), "w");
  }
}

TEST(FeedbackWire, AvailabilityDecodingAndRequestPresence) {
  {
    glimmary::v1::FeedbackAvailability a;
    ASSERT_TRUE(a.ParseFromString(""));
    EXPECT_FALSE(a.can_submit());
    EXPECT_EQ(a.remaining_24h(), 0u);
    EXPECT_FALSE(a.has_retry_after());
  }
  {
    // can_submit 2 (non-zero: true), remaining_24h 2^32 + 5 (low 32 bits), retry_after "",
    // an unknown field 9.
    glimmary::v1::FeedbackAvailability a;
    // The varint 85 80 80 80 10 is 5 + (0x10 << 28) = 2^32 + 5, which a 32-bit field cuts to 5.
    ASSERT_TRUE(a.ParseFromString(
        bytes({0x08, 0x02, 0x10, 0x85, 0x80, 0x80, 0x80, 0x10, 0x1a, 0x00, 0x48, 0x01})));
    EXPECT_TRUE(a.can_submit());
    EXPECT_EQ(a.remaining_24h(), 5u);
    ASSERT_TRUE(a.has_retry_after());
    EXPECT_EQ(a.retry_after(), "");
  }
  {
    glimmary::v1::SubmitFeedbackRequest r;
    EXPECT_EQ(r.SerializeAsString(), "");
    r.mutable_last_lookup()->set_result_text("");
    // An added element is sent even when empty. Its key 0x2a equals that of result_text, but here
    // it belongs to the outer message.
    r.add_timings();
    // last_lookup { result_text: "" }, timings {}
    EXPECT_EQ(r.SerializeAsString(), bytes({0x1a, 0x02, 0x2a, 0x00, 0x2a, 0x00}));
  }
}

}  // namespace
