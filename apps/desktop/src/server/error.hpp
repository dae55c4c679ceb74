#pragma once

// The one error value of the server client: building its runtime, opening the shared channel and
// every call of the service fail with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glimmary::server::error {

// The standard gRPC status codes.
enum class GrpcCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "Ok", "Cancelled", ... "Unauthenticated"; codes outside the standard read as "Unknown".
std::string_view code_name(GrpcCode code);
// A raw status code as received; codes outside the standard become Unknown.
GrpcCode code_from(int raw);

struct ServerClientErrorKind {
  enum class Variant : std::uint8_t { Runtime, Endpoint, Transport, Grpc, Contract, Cancelled };
  Variant variant = Variant::Contract;
  // Grpc only.
  GrpcCode code = GrpcCode::Ok;
  std::string operation;

  static ServerClientErrorKind grpc(GrpcCode code, std::string operation) {
    return {Variant::Grpc, code, std::move(operation)};
  }
  // "runtime", "endpoint", "transport", "grpc", "contract" or "cancelled".
  std::string_view word() const;
  friend bool operator==(const ServerClientErrorKind&, const ServerClientErrorKind&) = default;
};

struct ServerClientError {
  ServerClientErrorKind kind;
  std::string message;
  bool retryable = false;
  std::optional<std::uint32_t> attempt_count;
  std::optional<std::uint32_t> retry_count;

  using Variant = ServerClientErrorKind::Variant;
  static ServerClientError of(Variant variant, std::string message, bool retryable) {
    return {{variant, GrpcCode::Ok, {}}, std::move(message), retryable, {}, {}};
  }
  static ServerClientError contract(std::string message) {
    return of(Variant::Contract, std::move(message), false);
  }
  // A call that ended with a status other than OK: retryable for exactly DeadlineExceeded,
  // Aborted, Internal and Unavailable; the message exactly as received.
  static ServerClientError from_status(GrpcCode code, std::string message, std::string operation);

  // "grpc {operation} {code}" (never the status message) for Grpc; "{kind}: {message}" otherwise.
  std::string display() const;
  // The structure with its fields, for diagnostics.
  std::string debug() const;

  friend bool operator==(const ServerClientError&, const ServerClientError&) = default;
};

}  // namespace glimmary::server::error
