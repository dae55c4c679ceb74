#pragma once

// Qt's own messages through the log facade: each category is a target ("qt.qpa.xcb",
// "qt.accessibility"; "qt" for the default category), so the filter's directives decide which
// are recorded, and nothing reaches the standard error output past the file log.

namespace glimmary::platform::qt_messages {

// Installs the process-wide handler; idempotent.
void route_to_log();

}  // namespace glimmary::platform::qt_messages
