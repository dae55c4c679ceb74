/*
 * Runs one AI lookup as a stream and applies it to the lookup run on screen. The service spawns a
 * coroutine on the app, which starts the blocking server call on a pool thread and receives its
 * events over a channel: any number of progress changes, then at most one answer or failure.
 * Before each event the coroutine checks that the run is still current, and cancels the call if it
 * is not. Cancellation also flows the other way: when the receiver is gone, the next progress send
 * fails and cancels the call.
 */
#include "lookup/ai.hpp"

#include "lookup/flow.hpp"
#include "server/config.hpp"

#include <gm-log/log.hpp>

#include <chrono>
#include <utility>

namespace glimmary::lookup::ai {
namespace {

constexpr std::string_view kTarget = "glimmary_desktop::lookup::ai";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - since)
                      .count();
  // Guards the cast: a negative count would wrap to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Consumes the request, so whatever is needed afterwards must be copied out first. The
// initializers are positional and must follow the order of the input's members.
server::client::DefineWordInput input_of(AiLookupRequest request) {
  return server::client::DefineWordInput{
      std::move(request.trace_id),        std::move(request.source_language),
      std::move(request.target_language), std::move(request.selected_text),
      std::move(request.ocr_context),     std::move(request.image_crop),
      std::move(request.source_context)};
}

// The image is optional: without a capture, or when encoding yields nothing, the lookup goes ahead
// with no crop and the reason is logged.
void attach_crop(AiLookupRequest& request, const gm_capture::LookupCrop* crop) {
  if (!crop) {
    gm_log::debug(kTarget, "Lookup AI image crop attachment skipped",
                  {{"operation", "overlay_ai_lookup"},
                   {"trace_id", request.trace_id},
                   {"reason", "no_capture_image"}});
    return;
  }
  const gm_capture::SharedBytes png = crop->png();
  if (!png) {
    gm_log::warn(kTarget, "Could not encode lookup screenshot crop for AI request",
                 {{"operation", "overlay_ai_lookup"}, {"trace_id", request.trace_id}});
    return;
  }
  gm_log::info(kTarget, "Attached lookup screenshot crop to AI request",
               {{"operation", "overlay_ai_lookup"},
                {"trace_id", request.trace_id},
                {"image_crop_bytes", static_cast<std::uint64_t>(png->size())}});
  // The encoded bytes are shared with the crop, so the request takes its own copy.
  request.image_crop.emplace(png->begin(), png->end());
}

}  // namespace

// Copies the one field an update changes out of the message, which the caller only lends. An
// update with no field set gives nothing.
std::optional<AiProgress> progress_of(const glimmary::v1::DefineProgressUpdate& update) {
  using Update = glimmary::v1::DefineProgressUpdate;
  switch (update.changed_field_case()) {
    case Update::kEntry:
      return AiProgress{AiProgress::Field::Entry, update.entry(), {}};
    case Update::kTranslation:
      return AiProgress{AiProgress::Field::Translation, update.translation(), {}};
    case Update::kExplanation:
      return AiProgress{AiProgress::Field::Explanation, update.explanation(), {}};
    case Update::kAlternatives: {
      const auto& values = update.alternatives().items();
      return AiProgress{AiProgress::Field::Alternatives, {}, {values.begin(), values.end()}};
    }
    case Update::CHANGED_FIELD_NOT_SET:
      break;
  }
  return std::nullopt;
}

// Blocks its thread until the call ends, so it must not run on the main thread. The quit
// registration sits in a named local so that it covers the whole call, and its callback holds its
// own copy of the token.
void request_ai_lookup(AiRequestJob job) {
  // The application's quit ends the call like a dismissed lookup does.
  const velm::CancelRegistration on_quit =
      velm::this_job::quit_token().on_cancel([token = job.call_cancel] { token.cancel(); });
  AiLookupRequest& request = job.request;
  attach_crop(request, job.crop.get());
  const auto started = std::chrono::steady_clock::now();
  // Copied because the request is moved into the call below, while the closing log lines still
  // need the id.
  const std::string trace_id = request.trace_id;
  const std::string endpoint = job.client.config().endpoint;
  gm_log::info(kTarget, "Requesting Glimmary AI lookup",
               {{"operation", "server_ai_lookup"},
                {"trace_id", trace_id},
                {"endpoint", endpoint},
                {"endpoint_source", server::config::label(job.client.config().endpoint_source)},
                {"ai_subject", request.selected_text ? "selected_text" : "screen context"},
                {"source_language", request.source_language},
                {"target_language", request.target_language},
                {"has_ocr_context", request.ocr_context.has_value()},
                {"has_image_crop", request.image_crop.has_value()},
                {"has_source_context", request.source_context.has_value()}});

  auto sink = std::make_unique<server::client::AiProgressSink>();
  sink->cancellation = std::move(job.progress_cancel);
  // The token is copied from the sink, so the sink's cancellation must be assigned first.
  sink->send = [progress = std::move(job.progress),
                token = sink->cancellation](const glimmary::v1::DefineProgressUpdate& update) {
    auto change = progress_of(update);
    // An update without a change counts as accepted, so it does not end the stream.
    if (!change) return true;
    if (progress.send(AiStreamEvent{AiStreamEvent::Progress{std::move(*change)}})) return true;
    // The UI task has gone: stop the call at its next check.
    token.cancel();
    return false;
  };
  auto outcome = job.client.define_word_stream(job.session_token, input_of(std::move(request)),
                                               job.call_cancel, *sink);
  // Logged before the answer's fields are moved out below, since the sizes would be meaningless
  // afterwards. The success line carries the sizes, not the texts.
  if (outcome) {
    const auto& result = outcome->result;
    gm_log::info(kTarget, "Glimmary AI lookup finished",
                 {{"operation", "server_ai_lookup"},
                  {"trace_id", trace_id},
                  {"endpoint", endpoint},
                  {"entry_len", static_cast<std::uint64_t>(result.entry.size())},
                  {"translation_len", static_cast<std::uint64_t>(result.translation.size())},
                  {"alternatives_count", static_cast<std::uint64_t>(result.alternatives.size())},
                  {"explanation_len", static_cast<std::uint64_t>(result.explanation.size())},
                  {"attempt_count", outcome->attempt_count},
                  {"retry_count", outcome->retry_count},
                  {"elapsed_ms", elapsed_ms(started)}});
  } else {
    gm_log::warn(kTarget, "Glimmary AI lookup failed",
                 {{"operation", "server_ai_lookup"},
                  {"trace_id", trace_id},
                  {"endpoint", endpoint},
                  {"error", outcome.error().message},
                  {"retryable", outcome.error().retryable},
                  {"elapsed_ms", elapsed_ms(started)}});
  }
  // Destroys the closure and its progress sender first, so no progress can follow the terminal
  // event. A failed terminal send is ignored: there is no longer anyone to tell.
  sink.reset();
  if (outcome) {
    auto& result = outcome->result;
    model::AiAnswer answer{std::move(result.entry), std::move(result.translation),
                           std::move(result.alternatives), std::move(result.explanation)};
    (void)job.terminal.send(AiStreamEvent{
        AiStreamEvent::Answer{std::move(answer), outcome->attempt_count, outcome->retry_count}});
  } else {
    (void)job.terminal.send(AiStreamEvent{AiStreamEvent::Failed{std::move(outcome.error())}});
  }
}

}  // namespace glimmary::lookup::ai

namespace glimmary::lookup::flow {
namespace {

constexpr std::string_view kTarget = "glimmary_desktop::lookup::flow";

// Starts the refined dictionary lookup once a failure has been applied. The weak handle may
// outlive the flow, in which case nothing is started.
void settle(velm::App& app, const velm::WeakEntity<LookupFlow>& flow,
            const velm::Entity<model::LookupRun>& run) {
  auto strong = flow.upgrade();
  if (!strong) return;
  app.update(*strong, [&](LookupFlow& f, velm::Context<LookupFlow>& cx) {
    f.start_refined_dictionary_lookup(run, cx);
  });
}

}  // namespace

// Chooses what the user reads. Only an unauthenticated gRPC status asks for a sign-in; the other
// cases get a fixed text, and the error's own wording goes to the log instead.
model::AiDenial ai_failure_denial(const server::error::ServerClientError& error) {
  using Variant = server::error::ServerClientErrorKind::Variant;
  switch (error.kind.variant) {
    case Variant::Runtime:
    case Variant::Transport:
      return model::AiDenial::with_message("Could not reach Glimmary AI services.");
    case Variant::Endpoint:
      return model::AiDenial::with_message("Glimmary server endpoint is not configured correctly.");
    case Variant::Grpc:
      if (error.kind.code == server::error::GrpcCode::Unauthenticated) {
        return model::AiDenial::sign_in_required();
      }
      return model::AiDenial::with_message("Could not finish Glimmary AI lookup.");
    case Variant::Contract:
      return model::AiDenial::with_message("Could not finish Glimmary AI lookup.");
    case Variant::Cancelled:
      return model::AiDenial::with_message("AI lookup was cancelled.");
  }
  // Reached only by a value outside the listed variants; the function must still return something.
  return model::AiDenial::with_message("Could not finish Glimmary AI lookup.");
}

// Each change replaces its field as a whole: "ap" followed by "apple" leaves "apple", not
// "apapple". The other fields keep their earlier values.
void apply_ai_progress(model::AiAnswer& answer, const ai::AiProgress& change) {
  using Field = ai::AiProgress::Field;
  switch (change.field) {
    case Field::Entry:
      answer.entry = change.text;
      break;
    case Field::Translation:
      answer.translation = change.text;
      break;
    case Field::Explanation:
      answer.explanation = change.text;
      break;
    case Field::Alternatives:
      answer.alternatives = change.alternatives;
      break;
  }
}

bool apply_ai_failure(velm::App& app, velm::WeakEntity<LookupFlow> flow,
                      const velm::Entity<model::LookupRun>& run,
                      const server::error::ServerClientError& error) {
  // The transport counts are taken only as a pair. If either is missing, the run keeps the value
  // it had.
  std::optional<model::AiTransport> counts;
  if (error.attempt_count && error.retry_count) {
    counts = model::AiTransport{*error.attempt_count, *error.retry_count};
  }
  const bool taken = app.update(run, [&](model::LookupRun& r, velm::Context<model::LookupRun>& cx) {
    // The transition is tried first: if the run refuses it, the counts stay as they are, observers
    // are not notified and no dictionary lookup starts.
    if (!mark_ai_failed(r, ai_failure_denial(error))) return false;
    if (counts) r.ai_transport = counts;
    cx.notify();
    return true;
  });
  if (!taken) {
    gm_log::error(kTarget, "Lookup AI failure arrived outside an active stream",
                  {{"operation", "overlay_ai_lookup"}, {"reason", "invalid_ai_transition"}});
    return false;
  }
  if (error.attempt_count && error.retry_count) {
    gm_log::warn(kTarget, "Lookup AI answer failed",
                 {{"operation", "overlay_ai_lookup"},
                  {"error", error.display()},
                  {"attempt_count", *error.attempt_count},
                  {"retry_count", *error.retry_count}});
  } else {
    gm_log::warn(kTarget, "Lookup AI answer failed",
                 {{"operation", "overlay_ai_lookup"}, {"error", error.display()}});
  }
  settle(app, flow, run);
  return true;
}

// The start data and the client are taken by value, so they live in the coroutine's frame across
// suspensions. `app` is a reference and must outlive the coroutine.
velm::Future<void> apply_ai_stream(AiStreamStart start, server::client::ServerClient client,
                                   velm::App& app) {
  auto channel = velm::unbounded<ai::AiStreamEvent>();
  velm::Receiver<ai::AiStreamEvent> events = std::move(channel.second);
  // Braced initializers run left to right, so the sender is copied for progress before it is moved
  // for the terminal event. Both feed one channel, which keeps the terminal event behind all
  // progress. The call and the sink each get a copy of the same cancellation token.
  ai::AiRequestJob job{channel.first,
                       std::move(channel.first),
                       std::move(client),
                       std::move(start.session_token),
                       std::move(start.request),
                       start.cancellation,
                       start.cancellation,
                       std::move(start.crop)};
  // A thread of the blocking pool: the call blocks it for as long as the stream runs.
  velm::Task<void> request = app.blocking_spawn(
      [job = std::move(job)]() mutable { ai::request_ai_lookup(std::move(job)); },
      "AI lookup stream");
  // Gathers the fields seen so far, because a progress event carries one field while the run is
  // given a whole answer.
  model::AiAnswer accumulated;
  for (;;) {
    std::optional<ai::AiStreamEvent> event = co_await events.recv();
    if (!event) break;  // the job ended without a terminal event: the run stays as it is
    // Checked anew after each suspension, as the flow may have gone meanwhile. Returning destroys
    // the receiver, which makes the job's next progress send fail and cancel the call.
    auto flow = start.flow.upgrade();
    if (!flow) co_return;
    // A newer or dismissed lookup makes this run stale. Its event is dropped, and the call is
    // cancelled now rather than at its next progress send.
    const bool current = app.read(*flow).is_current_run(app.read(start.run));
    if (!current) {
      start.cancellation.cancel();
      gm_log::debug(kTarget, "Stopping AI lookup task before applying stream event",
                    {{"operation", "overlay_ai_lookup"}, {"reason", "stale_or_dismissed_overlay"}});
      co_return;
    }
    if (auto* progress = std::get_if<ai::AiStreamEvent::Progress>(&event->value)) {
      apply_ai_progress(accumulated, progress->change);
      app.update(start.run, [&](model::LookupRun& r, velm::Context<model::LookupRun>& cx) {
        // Observers are notified only when the run reports that it took the new answer.
        if (r.replace_streaming_answer(accumulated)) cx.notify();
      });
      continue;
    }
    if (auto* answer = std::get_if<ai::AiStreamEvent::Answer>(&event->value)) {
      const bool taken =
          apply_ai_answer(app, start.flow, start.run, std::move(answer->answer),
                          model::AiTransport{answer->attempt_count, answer->retry_count});
      // A refused answer ends the coroutine without waiting for the job; an accepted one leaves
      // the loop and waits below.
      if (!taken) co_return;
      break;
    }
    // Progress and answer are ruled out by now. Any further kind of event added to the variant
    // needs its own branch above, or std::get throws here.
    const auto& failed = std::get<ai::AiStreamEvent::Failed>(event->value);
    if (!apply_ai_failure(app, start.flow, start.run, failed.error)) co_return;
    break;
  }
  // Keeps this task unfinished until the blocking job has returned, even though its terminal event
  // has already been applied.
  co_await request;
}

std::function<velm::Task<void>(velm::App&, AiStreamStart)> ai_stream_service(
    velm::Entity<server::store::ServerStore> server) {
  return [server = std::move(server)](velm::App& app, AiStreamStart start) {
    // Read at each start, so every lookup uses the client the store holds at that moment.
    server::client::ServerClient client = app.read(server).client();
    // The lambda is not a coroutine itself. It moves its captures into the parameters of
    // `apply_ai_stream`, so the running coroutine does not depend on the closure staying alive.
    return app.spawn([start = std::move(start), client = std::move(client),
                      &app]() mutable -> velm::Future<void> {
      return apply_ai_stream(std::move(start), std::move(client), app);
    });
  };
}

}  // namespace glimmary::lookup::flow
