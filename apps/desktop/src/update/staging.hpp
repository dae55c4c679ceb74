#pragma once

// The staging folders an update attempt leaves in "updates": each "pending-" folder holds the
// downloaded installer and a copy of the program (megabytes to hundreds of megabytes). Once no
// live attempt names a folder, its payloads go:
//
// - a folder that the receipt or the installation's attempt record still names, and whose
//   attempt is unsettled, keeps everything a later settlement reads; once its recorded helper and
//   installer are proven gone, its installer and program copy are removed;
// - any other folder is removed; when its attempt reached the helper (it has a plan), its small
//   records ("plan.json", the execution records, "interrupted-receipt.json", "helper.log", cut to
//   1 MiB) are kept as "failed-<suffix>" for diagnosis.
//
// The sweep runs under the installation lock (none is taken when there is no registered
// installation: then no helper can be at work) and never waits for it: a held lock skips it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace glimmary::update::staging {

inline constexpr std::string_view kFailedPrefix = "failed-";
inline constexpr std::uintmax_t kKeptLogBytes = 1 << 20;

// The bytes freed in the data folder's "updates" folder.
std::uintmax_t sweep(const std::filesystem::path& data_dir);

// Removes a folder (or file) with all in it; the bytes freed, nothing when it stays (logged).
std::uintmax_t remove_tree(const std::filesystem::path& path);

// "445 MB", "2.1 MB", "512 KB", "300 bytes".
std::string size_text(std::uintmax_t bytes);

}  // namespace glimmary::update::staging
