#pragma once

// UpdateStore: what the running program knows about self-updating. Views read the status through
// status_text and send commands; the status changes only through set_status (apart from Checking,
// which check_for_update sets itself), and each change logs one event with its outcome code.
//
//   auto store = update::create_store(app, options.release_url, options.data_dir);
//   app.update(store, [](UpdateStore& s, auto& cx) { s.check_for_update(false, cx); });
//   update::status_text(app.read(store)).text;  // "Checking for updates..."

#include "process/program_version.hpp"

#include <glimmary/build_identity.hpp>
#include <velm/app.hpp>
#include <velm/sync.hpp>
#include <velm/task.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace glimmary::update {

namespace handoff {
struct InstallPlan;
class PreparedHandoff;
}  // namespace handoff

inline constexpr std::string_view kLogTarget = "glimmary_desktop::update";

// The running program's version, sent to the server and compared with the release version: the
// one its executable's identity section carries.
inline const std::string_view kCurrentVersion = process::program_version::current();
// This program's target triple, and the other one the updater knows.
inline constexpr std::string_view kTargetTriple = build::kTargetTriple;
inline constexpr std::string_view kOtherKnownTriple = "aarch64-unknown-linux-gnu";

bool is_known_target(std::string_view triple);

// No real release comes near this; a contract naming a larger installer is refused, so a bad
// one cannot make the download fill the disk.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{512} << 20;

struct UpdateArtifact {
  std::string url;
  std::string sha256;  // 64 lowercase hexadecimal characters
  std::uint64_t size_bytes = 0;
  friend bool operator==(const UpdateArtifact&, const UpdateArtifact&) = default;
};

// The release discovery offers.
struct UpdateAvailable {
  std::string version;  // exactly as the release contract wrote it
  std::string target_triple;
  UpdateArtifact artifact;
  friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};

// The failure of one discovery check; display() is its message.
struct DiscoveryError {
  enum class Kind {
    Network,            // url, text: the client's description
    InvalidJson,        // text: the reader's detail
    InvalidContract,    // text: the detail
    InvalidVersion,     // text: the version
    MissingTarget,      // text: the target
    UnsupportedTarget,  // text: the target
  };
  Kind kind = Kind::Network;
  std::string url;
  std::string text;

  static DiscoveryError network(std::string url, std::string message) {
    return {Kind::Network, std::move(url), std::move(message)};
  }
  static DiscoveryError of(Kind kind, std::string text) { return {kind, {}, std::move(text)}; }

  // "network", "invalid_json", "invalid_contract", "invalid_version", "missing_target",
  // "unsupported_target".
  std::string_view kind_code() const;
  std::string display() const;
  friend bool operator==(const DiscoveryError&, const DiscoveryError&) = default;
};

namespace status {
struct Idle {};
struct Checking {};
struct Current {};
struct Available {
  UpdateAvailable update;
};
struct Downloading {
  UpdateAvailable update;
};
struct Verifying {
  UpdateAvailable update;
};
struct Mounting {
  UpdateAvailable update;
};
struct Installing {
  UpdateAvailable update;
};
struct Restarting {
  std::string version;
  std::filesystem::path app_path;
};
struct InstallFailed {
  std::string message;
  std::string download_url;  // the page "Download manually" opens
};
struct DiscoveryFailed {
  DiscoveryError error;
};
}  // namespace status

// The eleven states, in their fixed order (the variant index is the state's number).
using UpdateStatus =
    std::variant<status::Idle, status::Checking, status::Current, status::Available,
                 status::Downloading, status::Verifying, status::Mounting, status::Installing,
                 status::Restarting, status::InstallFailed, status::DiscoveryFailed>;

// "idle", "checking", "current", "available", "downloading", "verifying", "mounting",
// "installing", "restarting", "failed", "error".
std::string_view outcome(const UpdateStatus& status);

enum class UpdateActionKind { None, Install, Busy, Cancellable, Failed };

struct UpdateAction {
  UpdateActionKind kind = UpdateActionKind::None;
  std::string version;  // Install only: the offered version
  friend bool operator==(const UpdateAction&, const UpdateAction&) = default;
};

struct UpdateStatusView {
  std::string text;
  UpdateAction action;
  friend bool operator==(const UpdateStatusView&, const UpdateStatusView&) = default;
};

// What an install attempt is given besides the release. The program uses the defaults; tests
// name their own executable and smaller limits.
struct InstallSettings {
  std::filesystem::path running_executable = "/proc/self/exe";
  long total_timeout_seconds = 600;  // the whole download, body included
  long connect_timeout_seconds = 15;
  std::chrono::seconds head_timeout{15};  // to the response head
  std::optional<std::filesystem::path> ca_bundle;
};

// The hand-off's preparation, from a downloaded installer in its staging folder to an update
// helper ready to take over; blocking, on the attempt's own thread. The default stages and starts
// the helper and waits for its "ready" (handoff::prepare_helper).
using HandoffPreparer = std::function<std::expected<void, std::string>(
    const handoff::InstallPlan& plan, handoff::PreparedHandoff& handoff,
    const velm::CancellationToken& token)>;

// The product web origin's download page, where an InstallFailed from discovery points.
std::string download_page_url();

struct UpdateStore {
  std::optional<velm::CancellationToken> install_cancel;
  UpdateStatus status = status::Idle{};
  std::string contract_url;
  std::filesystem::path data_dir;
  std::optional<velm::Task<void>> check_task;
  std::optional<velm::Task<void>> install_task;
  // The CA bundle the contract request trusts besides the system's (tests name their own CA).
  std::optional<std::filesystem::path> ca_bundle;
  InstallSettings install_settings;
  HandoffPreparer prepare_handoff;
  // What the staging sweeps of this run freed; the Settings row says so.
  std::uintmax_t freed_bytes = 0;
  // Ends the program once the hand-off is committed.
  std::function<void(velm::App&)> quit_after_commit;

  // Starts one discovery check, unless one is running, the status is Checking or an install is
  // held. `acknowledge_failure`: the user chose "Check again" after a failed install.
  void check_for_update(bool acknowledge_failure, velm::Context<UpdateStore>& cx);
  // Logs the new status's event, ends any discovery check, replaces the status and notifies.
  void set_status(UpdateStatus next, velm::Context<UpdateStore>& cx);

  // "Install and restart": from Available, with no attempt running, starts one.
  void install_update(velm::Context<UpdateStore>& cx);
  // "Cancel update": while the attempt can be cancelled, stops it and offers the release again.
  void cancel_install(velm::Context<UpdateStore>& cx);
  // "Download manually": after a failed install, opens its download address.
  void open_manual_download(velm::Context<UpdateStore>& cx);
  // "Check again": after a failed install, a check that acknowledges the failure first.
  void check_again(velm::Context<UpdateStore>& cx);
  // The end of a failed attempt: no token, no task, InstallFailed with the text and the url.
  void apply_install_failure(std::string message, std::string download_url,
                             velm::Context<UpdateStore>& cx);
};

// Status Idle, the release contract URL and the data folder, no token, no tasks.
velm::Entity<UpdateStore> create_store(velm::App& app, std::string contract_url,
                                       std::filesystem::path data_dir);

struct DiscoveryRequest;

// The check task: discovery as one job on the background pool, its result applied through
// set_status on the main thread unless the store is gone by then.
velm::Future<void> run_discovery_check(velm::WeakEntity<UpdateStore> store, velm::App& app,
                                       DiscoveryRequest request);

// One install attempt: the pre-install step, Verifying, the hand-off and its commit; every
// failure through apply_install_failure, unless the store is gone by then.
velm::Future<void> install_task(UpdateAvailable update, std::filesystem::path data_dir,
                                velm::CancellationToken token, velm::WeakEntity<UpdateStore> store,
                                velm::App& app);

// The hand-off preparation's checks without a helper: the staged installer again, then
// "plan.json" (tests commit such a hand-off).
std::expected<void, std::string> stage_handoff(const handoff::InstallPlan& plan,
                                               handoff::PreparedHandoff& prepared,
                                               const velm::CancellationToken& token);

// The store's status text, with what the staging sweeps freed when that is not nothing.
UpdateStatusView status_text(const UpdateStore& store);
UpdateStatusView status_text(const UpdateStatus& status);

}  // namespace glimmary::update
