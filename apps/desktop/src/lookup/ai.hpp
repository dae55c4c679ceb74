#pragma once

// The AI request job of a lookup and the UI-thread task that applies its stream to the run: the
// job attaches the screenshot crop, runs the streamed DefineWord call on a blocking thread and
// sends every progress update and one terminal event over a channel; the task applies them in
// order while the run is still the flow's current one.

#include "lookup/flow_dictionary.hpp"
#include "lookup/model.hpp"
#include "server/client.hpp"
#include "server/error.hpp"
#include "server/store.hpp"

#include <gm-capture/lookup_crop.hpp>
#include <velm/app.hpp>
#include <velm/channel.hpp>
#include <velm/sync.hpp>
#include <velm/task.hpp>

#include <glimmary/v1/glimmary.pb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace glimmary::lookup::ai {

// The one field a progress update changed, with its whole new value.
struct AiProgress {
  enum class Field : std::uint8_t { Entry, Translation, Explanation, Alternatives };
  Field field = Field::Entry;
  std::string text;                       // Entry, Translation, Explanation
  std::vector<std::string> alternatives;  // Alternatives
  friend bool operator==(const AiProgress&, const AiProgress&) = default;
};

// The changed field of an update; nothing when it names none.
std::optional<AiProgress> progress_of(const glimmary::v1::DefineProgressUpdate& update);

struct AiStreamEvent {
  struct Progress {
    AiProgress change;
  };
  struct Answer {
    model::AiAnswer answer;
    std::uint32_t attempt_count = 0;
    std::uint32_t retry_count = 0;
  };
  struct Failed {
    server::error::ServerClientError error;
  };
  std::variant<Progress, Answer, Failed> value;
};

// Everything one request job owns; both senders go when the job ends.
struct AiRequestJob {
  velm::Sender<AiStreamEvent> progress;
  velm::Sender<AiStreamEvent> terminal;
  server::client::ServerClient client;
  std::string session_token;
  AiLookupRequest request;
  velm::CancellationToken call_cancel;      // for the call
  velm::CancellationToken progress_cancel;  // for the progress callback
  std::shared_ptr<const gm_capture::LookupCrop> crop;
};

// The job: blocks the calling thread (never a server runtime worker) until the call ended.
void request_ai_lookup(AiRequestJob job);

}  // namespace glimmary::lookup::ai

namespace glimmary::lookup::flow {

// The denial a failed call settles the run with.
model::AiDenial ai_failure_denial(const server::error::ServerClientError& error);

// Replaces the field the progress names (a progress carries the whole text, not an addition).
void apply_ai_progress(model::AiAnswer& answer, const ai::AiProgress& change);

// Applies a failed call to its run and, when the run took it, runs the settle step; false when
// the run was no longer streaming (nothing else happens then).
bool apply_ai_failure(velm::App& app, velm::WeakEntity<LookupFlow> flow,
                      const velm::Entity<model::LookupRun>& run,
                      const server::error::ServerClientError& error);

// The UI-thread task of one AI lookup: starts the request job and applies its events.
velm::Future<void> apply_ai_stream(AiStreamStart start, server::client::ServerClient client,
                                   velm::App& app);

// FlowServices::start_ai_stream: the task with a copy of the server store's current client.
std::function<velm::Task<void>(velm::App&, AiStreamStart)> ai_stream_service(
    velm::Entity<server::store::ServerStore> server);

}  // namespace glimmary::lookup::flow
