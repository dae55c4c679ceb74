#pragma once

// Decoding of the server's replies with a failure that names the message and the field.

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include <expected>
#include <string>
#include <string_view>

namespace glimmary::server::decode {

// Parses `bytes` into `message`, with the protocol's rules: a known field with the wrong wire type
// is a fault, not an unknown field. On failure the text is "failed to decode {message}", followed
// by
// ": {inner message}.{field}: {reason}" where the faulty field can be found in the bytes (a wrong
// wire type, a truncated value, text that is not UTF-8, nesting past the parser's limit), or by
// ": {inner message}: {reason}" where the fault lies in a field the message does not declare.
std::expected<void, std::string> parse(std::string_view bytes, google::protobuf::Message& message);

// The same for one received gRPC message.
std::expected<void, std::string> parse_buffer(const grpc::ByteBuffer& buffer,
                                              google::protobuf::Message& message);

}  // namespace glimmary::server::decode
