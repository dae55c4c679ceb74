/*
 * Decodes reply bytes into a protobuf message and, on failure, says where the bytes went wrong. A
 * gRPC buffer is first joined into one string; the bytes are then walked against the message's
 * descriptor, and protobuf's own parser runs only when that walk finds no fault. The walk descends
 * into nested messages and stops at the first fault, which becomes the error text.
 */
#include "server/decode.hpp"

#include "util/unicode_text.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace glimmary::server::decode {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The parser's default recursion limit.
constexpr int kMaxDepth = 100;

// Where and why the walk stopped. The message is the innermost one being walked, not necessarily
// the one the caller asked for.
struct Fault {
  const Descriptor* message = nullptr;
  const FieldDescriptor* field = nullptr;  // none: a field the message does not declare
  std::string_view reason;
};

// A forward-only cursor over borrowed bytes, which must outlive it and the views it hands out. The
// position never passes the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool at_end() const { return pos_ == bytes_.size(); }
  // Seven bits a byte, lowest group first, until a byte without the high bit: AC 02 gives 0x2C +
  // (2 << 7) = 300. Empty when the bytes run out or a tenth byte still asks for more.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ == bytes_.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(bytes_[pos_++]);
      if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> take(std::uint64_t size) {
    // Compared with what is left, since adding a huge size from the wire to the position could
    // overflow.
    if (size > bytes_.size() - pos_) return std::nullopt;
    std::string_view out = bytes_.substr(pos_, static_cast<std::size_t>(size));
    pos_ += static_cast<std::size_t>(size);
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The wire type of a single, unpacked value; the caller allows the packed form itself. Whatever is
// not listed, such as integers, bools and enums, travels as a varint, type 0.
int expected_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 1;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case FieldDescriptor::TYPE_GROUP:
      return 3;
    default:
      return 0;
  }
}

// Walks the wire form of one message as the parser does and returns the first fault it meets.
std::optional<Fault> find_fault(std::string_view bytes, const Descriptor* message, int depth) {
  // The top message has depth 0, so a hundred levels below it pass and the next one is a fault.
  if (depth > kMaxDepth) return Fault{message, nullptr, "nested too deeply"};
  Reader in(bytes);
  while (!in.at_end()) {
    const auto tag = in.varint();
    // The low three bits of a tag are the wire type and the rest is the field number, which must
    // lie between 1 and 2^29 - 1. Tag 0x12 is field 2 with wire type 2. The range check also keeps
    // the cast to int below lossless.
    if (!tag || (*tag >> 3) == 0 || (*tag >> 3) > 536870911) {
      return Fault{message, nullptr, "invalid tag"};
    }
    const auto number = static_cast<int>(*tag >> 3);
    const int wire = static_cast<int>(*tag & 7);
    const FieldDescriptor* field = message->FindFieldByNumber(number);
    // A repeated number field may arrive packed into one length-delimited block or value by value,
    // so both forms pass whichever one the schema declares.
    if (field != nullptr && wire != expected_wire_type(*field) &&
        !(wire == 2 && field->is_packable())) {
      return Fault{message, field, "invalid wire type"};
    }
    bool ok = true;
    std::optional<std::string_view> payload;
    switch (wire) {
      case 0:
        ok = in.varint().has_value();
        break;
      case 1:
        ok = in.take(8).has_value();
        break;
      case 5:
        ok = in.take(4).has_value();
        break;
      case 2:
        if (const auto size = in.varint()) payload = in.take(*size);
        ok = payload.has_value();
        break;
      default:
        // Groups are not part of this protocol.
        return Fault{message, field, "invalid wire type"};
    }
    if (!ok) return Fault{message, field, "truncated value"};
    // An undeclared field needs only a well-formed length, and fixed-size values and varints have
    // nothing further to check. The contents of a packed block are not walked here either.
    if (field == nullptr || !payload) continue;
    if (field->type() == FieldDescriptor::TYPE_STRING &&
        !util::unicode_text::is_valid_utf8(*payload)) {
      return Fault{message, field, "text is not UTF-8"};
    }
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      // The inner fault is returned as it is, so the error names the nested message that holds the
      // bad field.
      if (auto inner = find_fault(*payload, field->message_type(), depth + 1)) return inner;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> parse(std::string_view bytes, google::protobuf::Message& message) {
  // The walk comes first: protobuf's parser takes a known field with the wrong wire type for an
  // unknown one, where the protocol counts it as a decode error.
  const Descriptor* top = message.GetDescriptor();
  const auto fault = find_fault(bytes, top, 0);
  if (!fault) {
    if (message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
    // A failure the walk does not see (the parser's own limits): its place cannot be named.
    return std::unexpected(fmt::format("failed to decode {}", top->name()));
  }
  if (fault->field == nullptr) {
    return std::unexpected(fmt::format("failed to decode {}: {}: {}", top->name(),
                                       fault->message->name(), fault->reason));
  }
  // A result cut short inside its entry reads "failed to decode DefineResponse:
  // DefineResult.entry: truncated value".
  return std::unexpected(fmt::format("failed to decode {}: {}.{}: {}", top->name(),
                                     fault->message->name(), fault->field->name(), fault->reason));
}

std::expected<void, std::string> parse_buffer(const grpc::ByteBuffer& buffer,
                                              google::protobuf::Message& message) {
  // A message may be spread over several slices, while the walk and the parser need one unbroken
  // run of bytes.
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) {
    return std::unexpected(fmt::format("failed to decode {}", message.GetDescriptor()->name()));
  }
  std::string bytes;
  for (const auto& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return parse(bytes, message);
}

}  // namespace glimmary::server::decode
