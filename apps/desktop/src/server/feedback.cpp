// The two feedback calls: the allowance check with its retries, and the submission with its
// screenshot attachment.

#include "server/feedback.hpp"

#include "server/client.hpp"
#include "server/decode.hpp"

#include <gm-log/log.hpp>
#include <velm/sync.hpp>

#include <glimmary/v1/glimmary.grpc.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

namespace glimmary::server {

namespace {

using client::ServerClient;
using error::GrpcCode;
using error::ServerClientError;
namespace v1 = glimmary::v1;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

feedback::FeedbackAvailability availability_of(const v1::FeedbackAvailability& a) {
  feedback::FeedbackAvailability out{a.can_submit(), a.remaining_24h(), std::nullopt};
  if (a.has_retry_after()) out.retry_after = a.retry_after();
  return out;
}

// Runs one unary call on `path` with the authorization metadata and the request time-out; a status
// other than OK, or a reply that does not decode, becomes a Grpc error of `operation`.
template <class Request>
std::expected<void, ServerClientError> unary(const ServerClient& c, const std::string& token,
                                             const char* operation, const char* path,
                                             const Request& request,
                                             google::protobuf::Message& response) {
  auto channel = client::open_channel(c.config(), *c.channel_cell(), c.options(), nullptr);
  if (!channel) return std::unexpected(channel.error());
  if (!client::is_sendable_metadata(token)) {
    return std::unexpected(ServerClientError::contract("failed to parse metadata value"));
  }
  if (auto ready = client::check_ready(*channel, operation); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer " + token);
  const auto deadline =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(c.options().request_timeout);
  context.set_deadline(deadline);
  const grpc::internal::RpcMethod method(path, grpc::internal::RpcMethod::NORMAL_RPC, *channel);
  // The raw reply, so that a decode failure can name its message and field.
  grpc::ByteBuffer reply;
  // The application's quit ends the call instead of waiting out its deadline.
  const velm::CancelRegistration on_quit =
      velm::this_job::quit_token().on_cancel([&context] { context.TryCancel(); });
  const grpc::Status status = grpc::internal::BlockingUnaryCall<Request, grpc::ByteBuffer>(
      channel->get(), method, &context, request, &reply);
  if (status.ok()) {
    auto decoded = decode::parse_buffer(reply, response);
    if (decoded) return {};
    return std::unexpected(
        ServerClientError::from_status(GrpcCode::Internal, std::move(decoded.error()), operation));
  }
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
      std::chrono::system_clock::now() >= deadline) {
    // The channel's own request time-out, not the server's answer.
    return std::unexpected(
        ServerClientError::from_status(GrpcCode::Cancelled, "Timeout expired", operation));
  }
  std::string message = status.error_message();
  if (status.error_code() == grpc::StatusCode::INTERNAL &&
      message == "No message returned for unary request") {
    message = "Missing response message.";
  }
  return std::unexpected(ServerClientError::from_status(error::code_from(status.error_code()),
                                                        std::move(message), operation));
}

ServerClientError missing_availability() {
  return ServerClientError::contract("feedback response is missing availability");
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

namespace feedback {

std::variant<std::string, AttachmentRejected> read_screenshot_attachment(
    const std::optional<std::filesystem::path>& path) {
  if (!path) {
    return AttachmentRejected{"Full screenshot is unavailable. Uncheck the attachment to send."};
  }
  auto unreadable = [&](int code) {
    gm_log::warn(kStoreTarget, "Feedback screenshot could not be read",
                 {{"operation", "feedback_submit"},
                  {"path", path->string()},
                  {"error", std::string(std::strerror(code))}});
    return AttachmentRejected{
        "Could not read the full screenshot. Uncheck the attachment to send."};
  };
  errno = 0;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return unreadable(errno != 0 ? errno : EIO);
  // One byte over the limit tells a too-large file without reading it all.
  std::string bytes(kScreenshotLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return unreadable(errno != 0 ? errno : EIO);
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kScreenshotLimit) {
    return AttachmentRejected{"Full screenshot exceeds 3 MiB. Uncheck the attachment to send."};
  }
  if (bytes.empty()) {
    return AttachmentRejected{"Full screenshot is empty. Uncheck the attachment to send."};
  }
  return bytes;
}

}  // namespace feedback

namespace client {

std::expected<feedback::FeedbackAvailability, ServerClientError> get_feedback_availability_call(
    const ServerClient& c, const std::string& session_token) {
  std::uint32_t retry_count = 0;
  for (;;) {
    v1::GetFeedbackAvailabilityResponse response;
    auto called = unary(c, session_token, "get_feedback_availability",
                        "/glimmary.v1.GlimmaryService/GetFeedbackAvailability",
                        v1::GetFeedbackAvailabilityRequest{}, response);
    std::optional<ServerClientError> failure;
    if (!called) {
      failure = std::move(called.error());
    } else if (!response.has_availability()) {
      failure = missing_availability();
    } else {
      return availability_of(response.availability());
    }
    if (!failure->retryable || retry_count >= 2) return std::unexpected(std::move(*failure));
    const velm::Duration delay = c.options().first_retry_delay * (1 << retry_count);
    ++retry_count;
    gm_log::warn(
        kTarget, "Retrying feedback availability fetch",
        {{"operation", "server_feedback_availability"},
         {"endpoint", c.config().endpoint},
         {"retry_count", retry_count},
         {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()},
         {"error", failure->display()}});
    // Only the runtime's shut-down cuts the delay short.
    if (!c.options().sleep(delay, c.runtime()->stopping())) {
      return std::unexpected(std::move(*failure));
    }
  }
}

std::expected<std::pair<std::string, feedback::FeedbackAvailability>, ServerClientError>
submit_feedback_call(const ServerClient& c, const std::string& session_token,
                     const v1::SubmitFeedbackRequest& request) {
  v1::SubmitFeedbackResponse response;
  auto called = unary(c, session_token, "submit_feedback",
                      "/glimmary.v1.GlimmaryService/SubmitFeedback", request, response);
  if (!called) return std::unexpected(std::move(called.error()));
  if (!response.has_availability()) return std::unexpected(missing_availability());
  return std::pair{response.id(), availability_of(response.availability())};
}

std::expected<feedback::FeedbackAvailability, ServerClientError>
ServerClient::get_feedback_availability(std::string session_token) const {
  const auto start = std::chrono::steady_clock::now();
  gm_log::info(kTarget, "Fetching feedback availability",
               {{"operation", "server_feedback_availability"},
                {"endpoint", config_.endpoint},
                {"endpoint_source", config::label(config_.endpoint_source)}});
  auto result = get_feedback_availability_call(*this, session_token);
  if (result) {
    gm_log::info(kTarget, "Fetched feedback availability",
                 {{"operation", "server_feedback_availability"},
                  {"endpoint", config_.endpoint},
                  {"can_submit", result->can_submit},
                  {"remaining_24h", result->remaining_24h},
                  {"elapsed_ms", elapsed_ms(start)}});
  } else {
    gm_log::warn(kTarget, "Feedback availability fetch failed",
                 {{"operation", "server_feedback_availability"},
                  {"endpoint", config_.endpoint},
                  {"error", result.error().display()},
                  {"elapsed_ms", elapsed_ms(start)}});
  }
  return result;
}

feedback::FeedbackSubmitOutcome ServerClient::submit_feedback(
    std::string session_token, feedback::FeedbackSubmission submission) const {
  v1::SubmitFeedbackRequest request;
  request.set_message(submission.message);
  if (submission.system_info) {
    auto* info = request.mutable_system_info();
    info->set_app_version(submission.system_info->app_version);
    info->set_platform(submission.system_info->platform);
    info->set_architecture(submission.system_info->architecture);
  }
  if (const auto* unavailable =
          std::get_if<feedback::AttachmentUnavailable>(&submission.attachment)) {
    return feedback::AttachmentRejected{unavailable->text};
  }
  if (auto* included = std::get_if<feedback::AttachmentIncluded>(&submission.attachment)) {
    auto screenshot = feedback::read_screenshot_attachment(included->screenshot_path);
    if (auto* rejected = std::get_if<feedback::AttachmentRejected>(&screenshot)) return *rejected;
    const auto& lookup = included->last_lookup;
    auto* last = request.mutable_last_lookup();
    last->set_term(lookup.term);
    last->set_source_language(lookup.source_language);
    last->set_target_language(lookup.target_language);
    if (lookup.ai_trace_id) last->set_ai_trace_id(*lookup.ai_trace_id);
    if (lookup.result_text) last->set_result_text(*lookup.result_text);
    if (lookup.source_app_name) last->set_source_app_name(*lookup.source_app_name);
    if (lookup.source_window_title) last->set_source_window_title(*lookup.source_window_title);
    if (lookup.captured_at) last->set_captured_at(*lookup.captured_at);
    request.set_screenshot(std::move(std::get<std::string>(screenshot)));
    for (const auto& timing : included->timings) {
      auto* t = request.add_timings();
      t->set_label(timing.label);
      t->set_duration_ms(timing.duration_ms);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  gm_log::info(kTarget, "Submitting feedback",
               {{"operation", "server_feedback_submit"},
                {"endpoint", config_.endpoint},
                {"endpoint_source", config::label(config_.endpoint_source)},
                {"message_chars", scalar_count(request.message())},
                {"has_system_info", request.has_system_info()},
                {"has_last_lookup", request.has_last_lookup()},
                {"screenshot_bytes", request.screenshot().size()},
                {"timing_count", request.timings_size()}});
  auto result = submit_feedback_call(*this, session_token, request);
  if (!result) {
    gm_log::warn(kTarget, "Feedback submit failed",
                 {{"operation", "server_feedback_submit"},
                  {"endpoint", config_.endpoint},
                  {"error", result.error().display()},
                  {"elapsed_ms", elapsed_ms(start)}});
    return feedback::Failed{std::move(result.error())};
  }
  gm_log::info(kTarget, "Feedback submitted",
               {{"operation", "server_feedback_submit"},
                {"endpoint", config_.endpoint},
                {"feedback_id", result->first},
                {"remaining_24h", result->second.remaining_24h},
                {"elapsed_ms", elapsed_ms(start)}});
  return feedback::Submitted{std::move(result->first), std::move(result->second)};
}

}  // namespace client

}  // namespace glimmary::server
