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
//   1 MiB) are kept as "failed-<suffix>" for diagnosis, the newest few of them only.
//
// Only what the program made is touched: "updates" must be this user's own folder, not a link
// and closed to others' writes; a staging folder must be a real folder of this user named
// "pending-" (or "failed-") and six letters and digits, holding the staging record that names it
// (or, from before that record, a plan of this data folder). Everything is opened where it stands
// and removed relative to its folder's descriptor, so no link is ever followed.
//
// A record that cannot be read names nothing: the folders the readable records name are kept,
// the rest are swept. The sweep runs under the installation lock (none is taken when there is no
// registered installation: then no helper can be at work) and never waits for it: a held lock
// skips it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace glimmary::update::staging {

inline constexpr std::string_view kFailedPrefix = "failed-";
inline constexpr std::uintmax_t kKeptLogBytes = 1 << 20;
// How many "failed-" folders are kept, the newest.
inline constexpr std::size_t kKeptFailures = 3;
// The record a new staging folder gets first, naming the folder itself (the protocol marker and
// the folder's canonical path): the proof that the program made it.
inline constexpr std::string_view kStagingRecordFileName = "staging.json";

// Writes the staging record into a folder the program has just made (its canonical path).
std::expected<void, std::string> mark(const std::filesystem::path& stage);

// The bytes freed in the data folder's "updates" folder.
std::uintmax_t sweep(const std::filesystem::path& data_dir);

// Removes one staging folder of the data folder with all in it, when it is the program's own (as
// the sweep proves it); the bytes freed, nothing when it stays (logged when removal failed).
std::uintmax_t remove_stage(const std::filesystem::path& data_dir,
                            const std::filesystem::path& stage);

// "445 MB", "2.1 MB", "512 KB", "300 bytes".
std::string size_text(std::uintmax_t bytes);

}  // namespace glimmary::update::staging
