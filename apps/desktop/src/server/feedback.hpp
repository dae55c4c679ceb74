#pragma once

// What the feedback calls carry: the user's allowance, a submission with its optional details and
// last lookup, and the outcome of sending it.

#include "server/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace glimmary::server::feedback {

// The largest full screenshot that is sent (3 MiB).
inline constexpr std::uintmax_t kScreenshotLimit = 3'145'728;
inline constexpr std::string_view kStoreTarget = "glimmary_desktop::feedback::store";

struct FeedbackAvailability {
  bool can_submit = false;
  std::uint32_t remaining_24h = 0;
  std::optional<std::string> retry_after;  // RFC 3339
  friend bool operator==(const FeedbackAvailability&, const FeedbackAvailability&) = default;
};

struct FeedbackSystemInfo {
  std::string app_version;
  std::string platform;
  std::string architecture;
};

struct FeedbackLastLookup {
  std::string term;
  std::string source_language;
  std::string target_language;
  std::optional<std::string> ai_trace_id;
  std::optional<std::string> result_text;
  std::optional<std::string> source_app_name;
  std::optional<std::string> source_window_title;
  std::optional<std::string> captured_at;
};

struct FeedbackTiming {
  std::string label;
  std::uint64_t duration_ms = 0;
};

struct AttachmentNotRequested {};
struct AttachmentUnavailable {
  std::string text;  // shown to the user
};
struct AttachmentIncluded {
  FeedbackLastLookup last_lookup;
  std::vector<FeedbackTiming> timings;
  std::optional<std::filesystem::path> screenshot_path;
};
using FeedbackAttachment =
    std::variant<AttachmentNotRequested, AttachmentUnavailable, AttachmentIncluded>;

struct FeedbackSubmission {
  std::string message;
  std::optional<FeedbackSystemInfo> system_info;
  FeedbackAttachment attachment;
};

struct Submitted {
  std::string id;
  FeedbackAvailability availability;
};
struct AttachmentRejected {
  std::string text;  // shown to the user; nothing was sent
};
struct Failed {
  error::ServerClientError error;
};
using FeedbackSubmitOutcome = std::variant<Submitted, AttachmentRejected, Failed>;

// The screenshot bytes of an included attachment, read with a cap of one byte over the limit, or
// the text that refuses the attachment (a file that cannot be read is also logged).
std::variant<std::string, AttachmentRejected> read_screenshot_attachment(
    const std::optional<std::filesystem::path>& path);

}  // namespace glimmary::server::feedback
