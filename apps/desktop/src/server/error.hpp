#pragma once

// The error value of a server client call: the kind of failure, with the gRPC status code for a
// call that ended with a status, and the client's own message and attempt counts.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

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

struct ServerClientErrorKind {
  enum class Variant : std::uint8_t { Runtime, Endpoint, Transport, Grpc, Contract, Cancelled };
  Variant variant = Variant::Contract;
  // Grpc only.
  GrpcCode code = GrpcCode::Ok;
  std::string operation;

  static ServerClientErrorKind grpc(GrpcCode code, std::string operation) {
    return {Variant::Grpc, code, std::move(operation)};
  }
  friend bool operator==(const ServerClientErrorKind&, const ServerClientErrorKind&) = default;
};

struct ServerClientError {
  ServerClientErrorKind kind;
  std::string message;
  bool retryable = false;
  std::optional<std::uint32_t> attempt_count;
  std::optional<std::uint32_t> retry_count;

  friend bool operator==(const ServerClientError&, const ServerClientError&) = default;
};

}  // namespace glimmary::server::error
