// The install attempt's store commands and its task.

#include "update/handoff.hpp"
#include "update/handoff_process.hpp"
#include "update/installer.hpp"
#include "update/prepare.hpp"
#include "update/store.hpp"

#include <gm-log/log.hpp>

#include <fmt/format.h>

namespace glimmary::update {

namespace {

const UpdateAvailable* in_progress(const UpdateStatus& s) {
  if (const auto* d = std::get_if<status::Downloading>(&s)) return &d->update;
  if (const auto* v = std::get_if<status::Verifying>(&s)) return &v->update;
  return nullptr;
}

using Prepared = std::expected<prepare::PreparedUpdate, std::string>;
// A hand-off whose helper has accepted it, waiting for the commit.
using Accepted = std::expected<std::shared_ptr<handoff::PreparedHandoff>, std::string>;

std::expected<void, std::string> start_helper(const handoff::InstallPlan& plan,
                                              handoff::PreparedHandoff& prepared,
                                              const velm::CancellationToken& token) {
  return handoff::prepare_helper(plan, prepared, token);
}

void fail(velm::App& app, const velm::Entity<UpdateStore>& store, std::string message,
          std::string url) {
  app.update(store, [&](UpdateStore& s, velm::Context<UpdateStore>& cx) {
    s.apply_install_failure(std::move(message), std::move(url), cx);
  });
}

}  // namespace

std::expected<void, std::string> stage_handoff(const handoff::InstallPlan& plan,
                                               handoff::PreparedHandoff& prepared,
                                               const velm::CancellationToken& token) {
  const std::filesystem::path& staging = prepared.staging();
  if (token.is_cancelled()) return std::unexpected(std::string("Update cancelled."));
  auto checked = installer::check_installer(staging, plan.update);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return handoff::save_plan(staging / handoff::kPlanFileName, plan);
}

velm::Future<void> install_task(UpdateAvailable update, std::filesystem::path data_dir,
                                velm::CancellationToken token, velm::WeakEntity<UpdateStore> store,
                                velm::App& app) {
  InstallSettings settings;
  HandoffPreparer preparer;
  std::function<void(velm::App&)> quit;
  {
    auto strong = store.upgrade();
    if (!strong) co_return;
    const UpdateStore& s = app.read(*strong);
    settings = s.install_settings;
    if (!settings.ca_bundle) settings.ca_bundle = s.ca_bundle;
    preparer = s.prepare_handoff ? s.prepare_handoff : HandoffPreparer(start_helper);
    quit = s.quit_after_commit;
  }
  auto job = app.blocking_spawn([update, data_dir, token, settings]() -> Prepared {
    return prepare::prepare_update(update, data_dir, token, settings);
  });
  Prepared prepared = co_await job;
  auto strong = store.upgrade();
  // Nobody is left to tell, or the quit cancelled the attempt; the guard removes the folder.
  if (!strong || app.quitting()) co_return;
  if (!prepared) {
    fail(app, *strong, std::move(prepared.error()), update.artifact.url);
    co_return;
  }
  app.update(*strong, [&](UpdateStore& s, velm::Context<UpdateStore>& cx) {
    s.set_status(status::Verifying{update}, cx);
  });
  auto handoff_job =
      app.blocking_spawn([prepared = std::move(*prepared), token, preparer]() mutable -> Accepted {
        // Dropped on a failure, which stops a started helper and removes the folder.
        auto handoff = std::make_shared<handoff::PreparedHandoff>(std::move(prepared.staging));
        auto ready = preparer(prepared.plan, *handoff, token);
        if (!ready) return std::unexpected(std::move(ready.error()));
        return handoff;
      });
  Accepted ready = co_await handoff_job;
  strong = store.upgrade();
  // Nobody is left to commit: the hand-off is dropped, which cancels it.
  if (!strong || app.quitting()) co_return;
  if (!ready) {
    fail(app, *strong, std::move(ready.error()), update.artifact.url);
    co_return;
  }
  std::optional<std::string> refused;
  app.update(*strong, [&](UpdateStore& s, velm::Context<UpdateStore>& cx) {
    auto handoff = std::move(*ready);
    if (auto committed = handoff->commit(); !committed) {
      refused = committed.error();
      return;
    }
    s.set_status(status::Installing{update}, cx);
  });
  if (refused) {
    fail(app, *strong, std::move(*refused), update.artifact.url);
    co_return;
  }
  if (quit) {
    quit(app);
  } else {
    app.quit();
  }
}

void UpdateStore::install_update(velm::Context<UpdateStore>& cx) {
  const auto* available = std::get_if<status::Available>(&status);
  if (!available || install_task) return;
  if (install_cancel) install_cancel->cancel();
  install_cancel = velm::CancellationToken();
  UpdateAvailable update = available->update;
  set_status(status::Downloading{update}, cx);
  install_task = cx.spawn([update, data = data_dir, token = *install_cancel](
                              velm::WeakEntity<UpdateStore> self, velm::App& app) mutable {
    return update::install_task(std::move(update), std::move(data), std::move(token),
                                std::move(self), app);
  });
}

void UpdateStore::cancel_install(velm::Context<UpdateStore>& cx) {
  const UpdateAvailable* update = in_progress(status);
  if (!update || status_text(status).action.kind != UpdateActionKind::Cancellable) return;
  if (install_cancel) install_cancel->cancel();
  install_cancel.reset();
  install_task.reset();
  set_status(status::Available{*update}, cx);
}

void UpdateStore::open_manual_download(velm::Context<UpdateStore>& cx) {
  const auto* failed = std::get_if<status::InstallFailed>(&status);
  if (!failed) return;
  gm_log::info(kLogTarget, "Opened the desktop update for manual download",
               {{"operation", "update_manual_download"}, {"artifact_url", failed->download_url}});
  cx.app().platform().open_url(failed->download_url);
}

void UpdateStore::check_again(velm::Context<UpdateStore>& cx) {
  if (!std::holds_alternative<status::InstallFailed>(status)) return;
  check_for_update(true, cx);
}

void UpdateStore::apply_install_failure(std::string message, std::string download_url,
                                        velm::Context<UpdateStore>& cx) {
  if (install_cancel) install_cancel->cancel();
  install_cancel.reset();
  install_task.reset();
  set_status(status::InstallFailed{std::move(message), std::move(download_url)}, cx);
}

}  // namespace glimmary::update
