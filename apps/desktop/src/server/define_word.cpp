// The DefineWord call of an AI lookup: the input check, the attempts with their deadline, the
// progress hand-over and the retries.

#include "server/client.hpp"
#include "server/decode.hpp"
#include "util/unicode_text.hpp"

#include <gm-dictionary/language.hpp>
#include <gm-log/log.hpp>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/sync_stream.h>

namespace glimmary::server::client {

namespace {

using error::GrpcCode;
using Variant = error::ServerClientErrorKind::Variant;

constexpr const char* kDefineWordPath = "/glimmary.v1.GlimmaryService/DefineWord";

// Marked not retryable, so a cancel seen inside an attempt also ends the retry loop.
ServerClientError cancelled_error() {
  return ServerClientError::of(Variant::Cancelled, "AI lookup was cancelled.", false);
}

// The request carries the code from the language table, not the caller's spelling; an unknown code
// becomes a Contract error with the parser's text.
std::expected<std::string, ServerClientError> canonical_language(std::string_view code) {
  auto language = gm_dictionary::SupportedLanguage::parse(code);
  if (!language) return std::unexpected(ServerClientError::contract(language.error().display()));
  return std::string((*language)->code);
}

DefineResult result_of(const glimmary::v1::DefineResult& result) {
  return DefineResult{result.entry(),
                      result.translation(),
                      {result.alternatives().begin(), result.alternatives().end()},
                      result.explanation()};
}

// What stays the same across the attempts of one lookup. It holds references only, so the caller's
// objects must outlive each attempt.
struct AttemptContext {
  const config::ServerConfig& config;
  ChannelCell& cell;
  const ClientOptions& options;
  const std::string& session_token;
  const glimmary::v1::DefineWordRequest& request;
  const velm::CancellationToken& cancel;
  const AiProgressSink& sink;
};

// Runs one try from channel to final status and leaves retrying and counting to the caller.
// Progress goes out while the stream is read, so a retried lookup may send its receiver updates
// from more than one attempt.
std::expected<DefineResult, ServerClientError> attempt(const AttemptContext& a) {
  auto channel = open_channel(a.config, a.cell, a.options, &a.cancel);
  // Checked before the channel's error, because a cancel can be what stopped the opening, and it
  // must be reported as a cancel.
  if (a.cancel.is_cancelled()) return std::unexpected(cancelled_error());
  if (!channel) return std::unexpected(channel.error());
  // The token becomes a header value below, so a control byte in it has to be refused before the
  // call is made.
  if (!is_sendable_metadata(a.session_token)) {
    return std::unexpected(ServerClientError::contract("failed to parse metadata value"));
  }
  if (auto ready = check_ready(*channel, "define_word"); !ready) {
    return std::unexpected(std::move(ready.error()));
  }

  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer " + a.session_token);
  // The deadline covers the whole attempt, the stream included.
  const auto deadline =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(a.options.attempt_timeout);
  context.set_deadline(deadline);
  // Declared after the context, so the callback is gone before the context is.
  auto registration = a.cancel.on_cancel([&context] { context.TryCancel(); });

  // The call is set up by hand because the reader must yield undecoded bytes; creating it also
  // sends the request.
  const grpc::internal::RpcMethod method(kDefineWordPath,
                                         grpc::internal::RpcMethod::SERVER_STREAMING, *channel);
  // Raw frames, so that an undecodable message is told apart from the call's own status.
  std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel->get(), method,
                                                                    &context, a.request));
  // The result is held until the stream has ended with a good status; a stream that fails after
  // sending it still counts as failed.
  std::optional<DefineResult> kept;
  bool any_message = false;
  std::optional<std::string> undecodable;
  grpc::ByteBuffer frame;
  while (reader->Read(&frame)) {
    any_message = true;
    glimmary::v1::DefineResponse response;
    if (auto decoded = decode::parse_buffer(frame, response); !decoded) {
      undecodable = std::move(decoded.error());
      // Reading stops early here, so the call is cancelled to let Finish return without the rest
      // of the stream.
      context.TryCancel();
      break;
    }
    if (response.has_progress()) {
      const auto& update = response.progress();
      // An update that names no changed field has nothing to show and is not passed on.
      if (update.changed_field_case() ==
          glimmary::v1::DefineProgressUpdate::CHANGED_FIELD_NOT_SET) {
        continue;
      }
      // A receiver that has gone stops nothing here: the sink's token says so to its owner.
      if (!a.sink.send || !a.sink.send(update)) a.sink.cancellation.cancel();
    } else if (response.has_result()) {
      // Reading goes on after a result, and a later one replaces it.
      kept = result_of(response.result());
    }
  }
  const grpc::Status status = reader->Finish();
  registration.reset();

  // A cancel outranks everything, even a complete result that has already arrived.
  if (a.cancel.is_cancelled()) return std::unexpected(cancelled_error());
  // Looked at before the status, which after the cancel above would tell of that cancel and not of
  // the bad message.
  if (undecodable) {
    return std::unexpected(ServerClientError::from_status(
        GrpcCode::Internal, std::move(*undecodable), "define_word_stream"));
  }
  if (!status.ok()) {
    // The server can answer with the same code before our own deadline has passed; only when the
    // local clock has reached it does the attempt's own text apply, otherwise the server's message
    // is kept.
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
        std::chrono::system_clock::now() >= deadline) {
      return std::unexpected(ServerClientError::from_status(
          GrpcCode::DeadlineExceeded, "AI lookup attempt timed out.", "define_word"));
    }
    // The operation name tells whether the call broke before or after its first message.
    return std::unexpected(ServerClientError::from_status(
        error::code_from(status.error_code()), status.error_message(),
        any_message ? "define_word_stream" : "define_word"));
  }
  if (!kept) {
    return std::unexpected(
        ServerClientError::contract("AI lookup stream finished without a final result."));
  }
  return std::move(*kept);
}

}  // namespace

// Takes the input by value and moves the large parts, such as the image, into the request.
// Languages are checked first, source before target, so the first bad one decides the error.
std::expected<glimmary::v1::DefineWordRequest, ServerClientError> build_define_word_request(
    DefineWordInput input) {
  auto source = canonical_language(input.source_language);
  if (!source) return std::unexpected(source.error());
  auto target = canonical_language(input.target_language);
  if (!target) return std::unexpected(target.error());

  glimmary::v1::DefineWordRequest request;
  if (input.selected_text) {
    // The trimmed text is what gets sent: " word " goes out as "word", and a text of blanks alone
    // is refused.
    const auto trimmed = util::unicode_text::trim_white_space(*input.selected_text);
    if (trimmed.empty()) {
      return std::unexpected(
          ServerClientError::contract("selected_text is required for selected-text AI lookup"));
    }
    request.set_selected_text(std::string(trimmed));
    request.set_subject(glimmary::v1::SELECTED_TEXT);
  } else {
    // Any one of the three is enough. An empty image or a blank OCR text does not count, but a
    // source context counts by being present, whatever its fields hold.
    const bool has_material =
        (input.image_crop && !input.image_crop->empty()) ||
        (input.ocr_context && !util::unicode_text::is_blank(*input.ocr_context)) ||
        input.source_context.has_value();
    if (!has_material) {
      return std::unexpected(ServerClientError::contract(
          "screen context AI lookup requires image_crop, ocr_context, or source_context"));
    }
    request.set_subject(glimmary::v1::SCREEN_CONTEXT);
  }
  // Sent for both subjects and not trimmed, so a blank text that did not count as material above
  // still goes along when present.
  if (input.ocr_context) request.set_ocr_context(std::move(*input.ocr_context));
  if (input.image_crop) request.set_image_crop(std::move(*input.image_crop));
  request.set_source_language(std::move(*source));
  request.set_target_language(std::move(*target));
  request.set_trace_id(std::move(input.trace_id));
  if (input.source_context) {
    auto* context = request.mutable_source_context();
    context->set_app_name(std::move(input.source_context->app_name));
    if (input.source_context->app_id) context->set_app_id(std::move(*input.source_context->app_id));
    if (input.source_context->window_title) {
      context->set_window_title(std::move(*input.source_context->window_title));
    }
  }
  return request;
}

std::expected<DefineWordAnswer, ServerClientError> ServerClient::define_word_stream(
    const std::string& session_token, DefineWordInput input, const velm::CancellationToken& cancel,
    const AiProgressSink& sink) const {
  // Copied for the retry log, as the input is moved away on the next line.
  const std::string trace_id = input.trace_id;
  // Built once, outside the loop: bad input fails before any connection is made, and every attempt
  // sends the same request.
  auto request = build_define_word_request(std::move(input));
  if (!request) return std::unexpected(request.error());

  const AttemptContext context{config_, *channel_, options_, session_token, *request, cancel, sink};
  std::uint32_t attempt_count = 0;
  std::uint32_t retry_count = 0;
  for (;;) {
    if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
    ++attempt_count;
    auto outcome = attempt(context);
    if (outcome) return DefineWordAnswer{std::move(*outcome), attempt_count, retry_count};
    ServerClientError failure = std::move(outcome.error());
    // Two retries at most, so a third failure is returned even when it is retryable.
    if (failure.retryable && retry_count < 2) {
      // The delay doubles with each retry: with a first delay of 100 ms it is 100 * 1, then 100 *
      // 2 = 200 ms. The count is raised only afterwards, so the first retry uses a factor of 1.
      const velm::Duration delay = options_.first_retry_delay * (1 << retry_count);
      ++retry_count;
      gm_log::warn(
          kTarget, "Retrying Glimmary AI lookup",
          {{"operation", "server_ai_lookup"},
           {"trace_id", trace_id},
           {"endpoint", config_.endpoint},
           {"retry_count", retry_count},
           {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()},
           {"error", failure.display()}});
      // False means the wait was cut short by the cancel, so no further attempt starts.
      if (!options_.sleep(delay, cancel)) return std::unexpected(cancelled_error());
      continue;
    }
    // The counts are written only on this path: after three failed attempts they read 3 and 2. A
    // cancel noticed inside an attempt gets them too, while one noticed between attempts returns
    // earlier without them being set here.
    failure.attempt_count = attempt_count;
    failure.retry_count = retry_count;
    return std::unexpected(std::move(failure));
  }
}

}  // namespace glimmary::server::client
