#include "lookup/flow.hpp"

#include <gm-log/log.hpp>
#include <velm/invariant.hpp>

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace glimmary::lookup::flow {

namespace {

constexpr std::string_view kTarget = "glimmary_desktop::lookup::flow";

}  // namespace

void LookupFlow::trigger_development_lookup(velm::Context<LookupFlow>& cx) {
  if (shutting_down_) return;
  velm::App& app = cx.app();
  settings::LookupPreferences preferences = services_.preferences(app);
  auto trigger =
      services_.hotkey_service
          ? services_.hotkey_service->trigger_snapshot()
          : std::expected<TriggerSnapshot, std::string>(std::unexpected(std::string("no desktop")));
  if (!trigger) {
    gm_log::error(kTarget,
                  "Development lookup trigger skipped because the cursor position is unavailable",
                  {{"operation", "lookup_trigger"},
                   {"trigger", "debug_preview"},
                   {"reason", "cursor_unavailable"}});
    return;
  }
  const std::uint32_t foreground_process_id = services_.hotkey_service->foreground_process_id();
  velm::invariant(last_snapshot_id_ < std::numeric_limits<std::uint64_t>::max(),
                  "lookup identity space is inexhaustible");
  const std::uint64_t snapshot_id = ++last_snapshot_id_;
  reset_cancellation();

  LookupSnapshot snapshot;
  snapshot.display = snapshot::CaptureDisplay(trigger->monitor, trigger->scale);
  snapshot.source_context = services_.foreground ? services_.foreground(*trigger) : std::nullopt;
  snapshot.recognition =
      snapshot::RecognitionOutcome::make("account", "Mocked at snapshot boundary");
  snapshot.snapshot_id = snapshot_id;
  snapshot.cursor = {trigger->logical_cursor.x, trigger->logical_cursor.y};
  snapshot.capture = snapshot::MockPreview{"OCR is mocked at the snapshot boundary.", 480, 270};
  snapshot.foreground_process_id = foreground_process_id;

  const std::string cursor = cursor_text(*trigger);
  gm_log::info(kTarget, "Development lookup trigger requested",
               {{"operation", "lookup_trigger"},
                {"trigger", "debug_preview"},
                {"snapshot_id", snapshot_id},
                {"cursor", cursor},
                {"source_language", preferences.source_language}});
  std::string note =
      fmt::format("Opened development lookup run from {}.", snapshot::snapshot_label(snapshot));
  begin_lookup(PendingLookup{PendingLookup::Development{snapshot_id, std::move(snapshot),
                                                        std::move(preferences), std::move(note)}},
               cx);
  cx.notify();
}

}  // namespace glimmary::lookup::flow
