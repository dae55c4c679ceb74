#include "server/error.hpp"

#include <fmt/format.h>

#include <array>

namespace glimmary::server::error {

namespace {

constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

std::string_view variant_name(ServerClientErrorKind::Variant variant) {
  using V = ServerClientErrorKind::Variant;
  switch (variant) {
    case V::Runtime:
      return "Runtime";
    case V::Endpoint:
      return "Endpoint";
    case V::Transport:
      return "Transport";
    case V::Grpc:
      return "Grpc";
    case V::Contract:
      return "Contract";
    case V::Cancelled:
      return "Cancelled";
  }
  return "Contract";
}

std::string count_text(const std::optional<std::uint32_t>& count) {
  return count ? fmt::format("{}", *count) : std::string("absent");
}

// Quoted with the escapes a reader needs to see where the text ends.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view code_name(GrpcCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeNames.size() ? kCodeNames[index] : kCodeNames[2];
}

GrpcCode code_from(int raw) {
  if (raw < 0 || raw >= static_cast<int>(kCodeNames.size())) return GrpcCode::Unknown;
  return static_cast<GrpcCode>(raw);
}

std::string_view ServerClientErrorKind::word() const {
  switch (variant) {
    case Variant::Runtime:
      return "runtime";
    case Variant::Endpoint:
      return "endpoint";
    case Variant::Transport:
      return "transport";
    case Variant::Grpc:
      return "grpc";
    case Variant::Contract:
      return "contract";
    case Variant::Cancelled:
      return "cancelled";
  }
  return "contract";
}

ServerClientError ServerClientError::from_status(GrpcCode code, std::string message,
                                                 std::string operation) {
  const bool retryable = code == GrpcCode::DeadlineExceeded || code == GrpcCode::Aborted ||
                         code == GrpcCode::Internal || code == GrpcCode::Unavailable;
  return {ServerClientErrorKind::grpc(code, std::move(operation)),
          std::move(message),
          retryable,
          {},
          {}};
}

std::string ServerClientError::display() const {
  if (kind.variant == Variant::Grpc) {
    return fmt::format("grpc {} {}", kind.operation, code_name(kind.code));
  }
  return fmt::format("{}: {}", kind.word(), message);
}

std::string ServerClientError::debug() const {
  std::string kind_text(variant_name(kind.variant));
  if (kind.variant == Variant::Grpc) {
    kind_text = fmt::format("Grpc {{ code: {}, operation: {} }}", code_name(kind.code),
                            quoted(kind.operation));
  }
  return fmt::format(
      "ServerClientError {{ kind: {}, message: {}, retryable: {}, attempt_count: {}, "
      "retry_count: {} }}",
      kind_text, quoted(message), retryable, count_text(attempt_count), count_text(retry_count));
}

}  // namespace glimmary::server::error
