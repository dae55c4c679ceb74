#pragma once

// The feedback dialog over the main window: signed out it offers the sign-in; signed in it shows
// the feedback store's phase (checking, the form, the limit, sent, failed) and hands the user's
// message, with the chosen attachments, to the store.

#include "account/store.hpp"
#include "feedback/store.hpp"
#include "history/store_service.hpp"
#include "lookup/flow.hpp"
#include "ui/pages/history/history_entry_detail.hpp"

#include <velm/app.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace glimmary::ui::feedback_dialog {

inline constexpr std::string_view kTarget = "glimmary_desktop::ui::feedback_dialog";

struct Handles {
  velm::Entity<feedback::store::FeedbackStore> feedback;
  velm::Entity<account::store::AccountStore> account;
  velm::Entity<history::store::HistoryService> history;
  velm::Entity<lookup::flow::LookupFlow> lookup_flow;
};

// "after Mar 5, 9:07" in local time, or "later" when absent or not RFC 3339.
std::string retry_text(const std::optional<std::string>& retry_after);

// The answer text of an attached last lookup: the term, the AI context, each dictionary's title
// and answer lines, then the language pair, one line each.
std::string answer_text(const HistoryEntryDetail& detail);

// The latest lookup run, and the history entry its snapshot was recorded as (none when it was
// not recorded).
struct LatestRun {
  const lookup::model::LookupRun* run = nullptr;
  std::optional<std::uint64_t> entry_id;
};

// The submission for a message and the last-lookup choice, from the newest history entry; the
// latest run's trace id and timings go with it when that run is the one recorded as the entry.
// None when the message is only white space.
std::optional<feedback::store::FeedbackSubmission> build_submission(
    std::string_view message, bool include_last_lookup,
    const std::vector<history::store::HistoryEntry>& entries, LatestRun latest = {});

// Opens the dialog over `parent`, starting an availability check when signed in.
QWidget* open(QWidget& parent, Handles handles, velm::App& app);

}  // namespace glimmary::ui::feedback_dialog
