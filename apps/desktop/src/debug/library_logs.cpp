#include "debug/library_logs.hpp"

#include <gm-log/log.hpp>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <string>

namespace glimmary::debug::library_logs {

namespace {

constexpr const char* kGrpcTarget = "grpc";
constexpr const char* kProtobufTarget = "protobuf";

void record(gm_log::Level level, const char* target, const char* operation, const char* file,
            int line, std::string message) {
  if (!gm_log::enabled(level, target)) return;
  gm_log::Event event;
  event.level = level;
  event.target = target;
  event.message = std::move(message);
  event.fields.push_back({"operation", operation});
  if (file != nullptr) {
    event.fields.push_back({"file", file});
    event.fields.push_back({"line", line});
  }
  gm_log::emit(std::move(event));
}

void on_grpc_log(gpr_log_func_args* args) {
  gm_log::Level level = gm_log::Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = gm_log::Level::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = gm_log::Level::Info;
  record(level, kGrpcTarget, "grpc_log", args->file, args->line,
         args->message != nullptr ? args->message : "");
}

void on_protobuf_log(google::protobuf::LogLevel severity, const char* file, int line,
                     const std::string& message) {
  gm_log::Level level = gm_log::Level::Error;
  if (severity == google::protobuf::LOGLEVEL_INFO) level = gm_log::Level::Info;
  if (severity == google::protobuf::LOGLEVEL_WARNING) level = gm_log::Level::Warn;
  record(level, kProtobufTarget, "protobuf_log", file, line, message);
}

}  // namespace

void route_to_log() {
  gpr_set_log_function(on_grpc_log);
  // gRPC formats only what its verbosity lets through: ask for no more than the filter keeps.
  gpr_log_severity lowest = GPR_LOG_SEVERITY_ERROR;
  if (gm_log::enabled(gm_log::Level::Debug, kGrpcTarget)) {
    lowest = GPR_LOG_SEVERITY_DEBUG;
  } else if (gm_log::enabled(gm_log::Level::Info, kGrpcTarget)) {
    lowest = GPR_LOG_SEVERITY_INFO;
  }
  gpr_set_log_verbosity(lowest);
  google::protobuf::SetLogHandler(on_protobuf_log);
}

}  // namespace glimmary::debug::library_logs
