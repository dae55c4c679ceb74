#pragma once

// The messages of gRPC ("grpc") and protobuf ("protobuf") through the log facade, so that the
// filter's directives decide which are recorded and none goes to the standard error output.

namespace glimmary::debug::library_logs {

// Installs the routing, and asks gRPC for the lowest severity that the installed filter records
// for its target. Idempotent; run once the facade's subscriber is installed.
void route_to_log();

}  // namespace glimmary::debug::library_logs
