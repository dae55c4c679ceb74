#pragma once

// A gRPC server of the tests' own on 127.0.0.1 (a free port), serving one implementation of a
// service. It stops, with a second's grace for calls in flight, when it goes.

#include <grpcpp/grpcpp.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace test_support {

template <class Service>
struct GrpcLoopbackServer {
  explicit GrpcLoopbackServer(
      std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", credentials, &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
  }
  ~GrpcLoopbackServer() {
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  GrpcLoopbackServer(const GrpcLoopbackServer&) = delete;
  GrpcLoopbackServer& operator=(const GrpcLoopbackServer&) = delete;

  std::string endpoint(std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port);
  }

  Service service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

}  // namespace test_support
