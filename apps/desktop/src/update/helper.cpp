#include "update/helper.hpp"

#include "update/containment.hpp"
#include "update/discovery.hpp"
#include "update/installer.hpp"
#include "util/checksum.hpp"

#include <gm-json/json.hpp>
#include <gm-log/log.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace glimmary::update::helper {

namespace {

using handoff::InstallPlan;
using handoff::InstallReceipt;
using handoff::InstallStatus;
using handoff::os_error_text;

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::expected<fs::path, std::string> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  return out;
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, std::string> write_receipt(const InstallPlan& plan,
                                               const InstallReceipt& receipt) {
  return handoff::write_receipt(plan.data_dir / handoff::kReceiptFileName, receipt);
}

std::expected<void, std::string> install_and_restart(const InstallPlan& plan,
                                                     InstallReceipt& receipt,
                                                     const installer::OpenFile& installer_file,
                                                     const HelperOptions& options) {
  auto digest = util::checksum::sha256_file(plan.executable);
  if (!digest) return fail(os_error_text(digest.error().value()));
  if (*digest != plan.source_sha256) {
    return fail("The installed application changed during handoff; refusing to overwrite it.");
  }
  receipt.status = InstallStatus{InstallStatus::Kind::Installing, {}};
  if (auto written = write_receipt(plan, receipt); !written) return written;
  const fs::path folder = plan.executable.parent_path();
  if (folder.empty()) return fail("Missing installation directory.");
  if (!gm_json::is_valid_utf8(folder.native())) {
    return fail("The installation path is not valid Unicode.");
  }
  if (folder.native().find_first_of("\"\r\n") != std::string::npos) {
    return fail("Invalid installation directory.");
  }
  auto code = installer::run_contained(plan, receipt.stage, folder, installer_file, options.wait);
  if (!code) return std::unexpected(std::move(code.error()));
  if (code->signal != 0) {
    return fail(fmt::format("The installer was stopped (signal {}).", code->signal));
  }
  if (code->code == installer::kInstallerBusyExit) {
    return fail(fmt::format(
        "The installer failed (exit code: {}). Close other Glimmary instances and try again.",
        static_cast<unsigned>(code->code)));
  }
  if (code->code != 0) {
    return fail(
        fmt::format("The installer failed (exit code: {}).", static_cast<unsigned>(code->code)));
  }
  auto installed = installer::installed_executable();
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!handoff::same_path(*installed, plan.executable)) {
    return fail("The installer changed the registered application location.");
  }
  auto identity = installer::read_package_identity(plan.executable);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (auto verified = installer::verify_package_identity(
          *identity, plan.update.version, plan.update.target_triple, installer::kAppPackage);
      !verified) {
    return verified;
  }
  if (auto retired = handoff::retire_active_attempt(plan.executable, receipt.stage); !retired) {
    return retired;
  }
  receipt.status = InstallStatus{InstallStatus::Kind::Restarting, {}};
  if (auto written = write_receipt(plan, receipt); !written) return written;
  if (auto launched = installer::launch_installed(plan.executable); !launched) {
    return fail(
        fmt::format("The update installed, but Glimmary could not restart: {}", launched.error()));
  }
  return {};
}

// Records the failure; with the dialog on (the installer is known to have stopped), shows it and
// starts the previous version again when it is still installed unchanged.
std::unexpected<std::string> show_failure(const InstallPlan& plan, InstallReceipt& receipt,
                                          std::string message, bool dialog,
                                          const HelperOptions& options) {
  receipt.status = InstallStatus::failed(message);
  if (auto written = write_receipt(plan, receipt); !written) return fail(written.error());
  if (!dialog) return fail(std::move(message));
  const std::string text = fmt::format(
      "{}\n\nYour Glimmary data has not been removed. Download and install Glimmary manually if "
      "needed.\nDetails: {}",
      message, (plan.data_dir / handoff::kReceiptFileName).native());
  if (!options.failure_box || !options.failure_box("Glimmary update failed", text)) {
    gm_log::error(handoff::kLogTarget, "Glimmary update failed",
                  {{"operation", "update_failure_dialog"}, {"error", message}});
  }
  auto digest = util::checksum::sha256_file(plan.executable);
  if (digest && *digest == plan.source_sha256) {
    if (auto launched = installer::launch_installed(plan.executable); !launched) {
      gm_log::error(handoff::kLogTarget, "The previous Glimmary version could not be started again",
                    {{"operation", "update_reopen_previous_version"}, {"error", launched.error()}});
    }
  }
  return fail(std::move(message));
}

}  // namespace

std::expected<installer::ProcessHandle, std::string> verify_parent(std::uint32_t pid,
                                                                   const fs::path& executable) {
  auto process = installer::open_process(static_cast<pid_t>(pid));
  if (!process) {
    return fail(
        fmt::format("Cannot observe the parent application: {}", os_error_text(process.error())));
  }
  // The running file by device and inode: a replaced executable's link reads "(deleted)".
  struct stat running {};
  if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &running) != 0) {
    return fail(fmt::format("Cannot identify the parent application: {}", os_error_text(errno)));
  }
  // The id may have been given to another process between the pidfd and the look-up.
  auto ended = installer::poll_process(process->fd(), std::chrono::milliseconds(0));
  if (!ended) return fail(fmt::format("Cannot observe the parent application: {}", ended.error()));
  if (*ended) {
    return fail(fmt::format("Cannot observe the parent application: {}", os_error_text(ESRCH)));
  }
  struct stat expected {};
  if (::stat(executable.c_str(), &expected) != 0 || expected.st_dev != running.st_dev ||
      expected.st_ino != running.st_ino) {
    return fail("The handoff process is not the installed Glimmary application.");
  }
  return std::move(*process);
}

std::expected<void, std::string> settle_active_stage(const fs::path& executable,
                                                     const installer::ProcessWaiter& wait) {
  const fs::path record = handoff::attempt_record_path(executable);
  auto present = handoff::path_exists(record);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return {};
  auto attempt = handoff::read_active_attempt(record);
  if (!attempt) return std::unexpected(std::move(attempt.error()));
  if (attempt->protocol != handoff::kProtocolMarker) {
    return fail("Unsupported installation-scoped update protocol.");
  }
  auto stage = resolved(attempt->stage);
  if (!stage) return std::unexpected(std::move(stage.error()));
  if (!handoff::same_path(*stage, attempt->stage)) {
    return fail("The installation's active update stage changed.");
  }
  auto plan = handoff::read_plan(*stage / handoff::kPlanFileName);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!handoff::same_path(plan->executable, executable)) {
    return fail("The active update belongs to a different installation.");
  }
  if (auto settled = installer::settle_recorded_attempt(*plan, *stage, wait); !settled) {
    return settled;
  }
  if (::unlink(record.c_str()) != 0) {
    return fail(fmt::format("Cannot retire the settled update: {}", os_error_text(errno)));
  }
  return {};
}

std::expected<void, std::string> write_ready_marker(const fs::path& path) {
  installer::OpenFile file(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file) return fail(os_error_text(errno));
  if (::write(file.fd(), "ready", 5) != 5) return fail(os_error_text(errno ? errno : EIO));
  return {};
}

std::expected<void, std::string> run_helper(const fs::path& staging, const HelperOptions& options) {
  // Started from a sealed copy, the process would be named after its descriptor's number.
  ::prctl(PR_SET_NAME, installer::kHelperFileName.data(), 0, 0, 0);
  auto stage = resolved(staging);
  if (!stage) return std::unexpected(std::move(stage.error()));
  auto read = handoff::read_plan(*stage / handoff::kPlanFileName);
  if (!read) return std::unexpected(std::move(read.error()));
  const InstallPlan plan = std::move(*read);
  if (auto owned = handoff::verify_owned_staging(*stage, plan.data_dir); !owned) return owned;
  // The program starts the helper from a sealed copy of the bytes it staged; a helper started
  // from a file must be the staged file itself.
  installer::OpenFile own(::open(options.running_executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (own && containment::is_sealed(own.fd())) {
    if (!containment::same_image_file(own.fd(), *stage / installer::kHelperFileName)) {
      return fail("Updater helper must run from its own staging directory.");
    }
  } else {
    auto self = resolved(options.running_executable);
    if (!self) return std::unexpected(std::move(self.error()));
    if (!handoff::same_path(*self, *stage / installer::kHelperFileName)) {
      return fail("Updater helper must run from its own staging directory.");
    }
  }
  auto installed = installer::installed_executable();
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!handoff::same_path(*installed, plan.executable)) {
    return fail("The registered installation changed before handoff.");
  }
  auto current = parse_version(kCurrentVersion);
  if (!current) return fail(current.error().display());
  auto next = parse_version(plan.update.version);
  if (!next) return fail(next.error().display());
  if (!(*next > *current)) return fail("An updater handoff must install a newer version.");
  auto parent = verify_parent(plan.parent_pid, plan.executable);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto lock = handoff::lock_installation(plan.executable);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto settled = settle_active_stage(plan.executable, options.wait); !settled) {
    return settled;
  }
  auto installer_file = installer::check_installer(*stage, plan.update);
  if (!installer_file) return std::unexpected(std::move(installer_file.error()));
  if (auto authorized = installer::authorize_execution(plan, *stage); !authorized) {
    return authorized;
  }
  if (auto recorded = handoff::write_update_record(plan.executable, *stage); !recorded) {
    return recorded;
  }
  InstallReceipt receipt{plan.update.version,
                         plan.update.target_triple,
                         plan.executable,
                         *stage,
                         std::string(handoff::kProtocolMarker),
                         InstallStatus{InstallStatus::Kind::Ready, {}}};
  if (auto written = write_receipt(plan, receipt); !written) return written;
  if (auto ready = write_ready_marker(*stage / kReadyFileName); !ready) return ready;
  gm_log::info(handoff::kLogTarget, "The update helper accepted the hand-off",
               {{"operation", "update_helper_ready"}, {"version", plan.update.version}});

  auto exited = options.wait(parent->fd(), kParentExitLimit);
  if (!exited)
    return show_failure(plan, receipt, "Cannot observe Glimmary shutdown.", false, options);
  if (!*exited) {
    return show_failure(plan, receipt,
                        "Glimmary did not finish shutting down. The update was not installed.",
                        false, options);
  }
  if (!regular_file(*stage / kCommitFileName)) {
    return show_failure(
        plan, receipt,
        "Glimmary exited before committing the update. The application was not changed.", false,
        options);
  }
  auto installed_update = install_and_restart(plan, receipt, *installer_file, options);
  if (installed_update) {
    gm_log::info(handoff::kLogTarget, "The update was installed and Glimmary restarted",
                 {{"operation", "update_helper_installed"}, {"version", plan.update.version}});
    return {};
  }
  const std::string e = installed_update.error();
  if (auto recovered = installer::recover_recorded_execution(plan, *stage, options.wait);
      !recovered) {
    return show_failure(
        plan, receipt, fmt::format("{} Installer shutdown is unverified: {}", e, recovered.error()),
        false, options);
  }
  return show_failure(plan, receipt, e, true, options);
}

}  // namespace glimmary::update::helper
