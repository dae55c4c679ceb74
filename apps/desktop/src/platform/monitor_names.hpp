#pragma once

// The id the capture gives a monitor: the X atom of its RandR name, which is also the name Qt
// gives its screen. The windows use it to match their screens with the captured display.

#include <QString>

#include <cstdint>

namespace glimmary::platform::monitor_names {

// The atom of `name`, interned on the application's X connection and remembered per name; 0 when
// there is no X connection or the server refuses (asked again on the next call). Main thread.
std::uint64_t monitor_id(const QString& name);

}  // namespace glimmary::platform::monitor_names
