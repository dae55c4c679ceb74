#pragma once

// The main window over the real stores that boot makes, in a private data folder: open it, move
// start-up to Ready, read its elements.

#include "app/lib.hpp"
#include "process/boot.hpp"
#include "support/temp_dir.hpp"
#include "ui/shell/main_window.hpp"

#include <velm-qt/velm_qt.hpp>
#include <velm/app.hpp>

#include <QAbstractButton>
#include <QImage>
#include <QLabel>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace glimmary::main_window_test {

namespace fs = std::filesystem;

using test_support::TempDir;

// The widgets of type T below `root` (in tree order), by their C++ type: the element classes
// carry no meta-object of their own, so Qt's own search cannot tell them apart.
template <class T>
std::vector<T*> all_of(QWidget& root, bool direct_only = false) {
  std::vector<T*> found;
  for (auto* w : root.findChildren<QWidget*>(direct_only ? Qt::FindDirectChildrenOnly
                                                         : Qt::FindChildrenRecursively)) {
    if (auto* t = dynamic_cast<T*>(w)) found.push_back(t);
  }
  return found;
}

// The colours `w` paints with: those of its fully opaque pixels.
inline std::set<QRgb> opaque_colours(QWidget& w) {
  const QImage shot = w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  std::set<QRgb> colours;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.alpha() == 255) colours.insert(c.rgb());
    }
  }
  return colours;
}

struct Harness {
  struct Setup {
    bool sample_history = false;
    std::optional<std::string> settings_text = {};  // written to the settings file first
    std::optional<std::string> api_endpoint = {};   // a loopback server in place of the product's
    // The desktop's appearance, as the platform layer reports it.
    std::optional<velm::Entity<platform::desktop_settings::DesktopAppearanceStore>> desktop = {};
  };

  Harness(velm::App& app, const Setup& setup)
      : options(options_in(temp.path(), setup)),
        stores(process::boot::boot(options, app::lib::desktop(), app)),
        opened(ui::main_window::open(
            {std::chrono::steady_clock::now(), nullptr, stores, setup.desktop}, app)),
        app_(app) {}
  ~Harness() {
    // The App keeps the view; the window goes with it when the test's App ends.
    (void)app_.remove_global<ui::main_window::MainWindowGlobal>();
  }

  // Opens the history database (the sample history when asked for); the caller runs the loop.
  void open_history() {
    app_.update(stores.history,
                [](history::store::HistoryService& service,
                   velm::Context<history::store::HistoryService>& cx) { service.open(cx); });
  }

  // The starter dictionaries are ready and a text-recognition attempt that succeeds at once has
  // started; the caller runs the loop until Ready.
  void prepare_for_ready() {
    // As at launch, the saved session is checked first: the empty in-memory credential store
    // leaves the account signed out.
    app_.update(stores.account, [](account::store::AccountStore& account,
                                   velm::Context<account::store::AccountStore>& cx) {
      account.start_session_validation(account::auth_session::ValidationReason::Startup, cx);
    });
    auto runtime = dictionary::store::DictionaryStore::initial_runtime(options.dictionary_dir);
    app_.update(stores.startup,
                [&](startup::store::Startup& s, velm::Context<startup::store::Startup>& cx) {
                  (void)s.on_dictionary_preparation_done(
                      dictionary::runtime::DictionaryPreparationMessage::Finished{
                          {dictionary::runtime::StarterDictionaryOutcome::ExistingPacks{1}},
                          std::move(*runtime)},
                      cx);
                  startup::store::StartupJobs jobs;
                  jobs.recognition =
                      [](startup::ocr_assets::PrepareRequest) -> std::expected<void, std::string> {
                    return {};
                  };
                  s.set_jobs(std::move(jobs));
                  s.begin_recognition_preparation(cx);
                });
  }

  bool ready() const { return app_.read(stores.startup).stage().is_ready(); }
  const ui::main_window::MainWindow& view() const { return app_.read(opened.view); }
  template <class F>
  void update(F&& f) {
    app_.update(opened.view, std::forward<F>(f));
  }
  QWidget& window() const { return *opened.window.get(); }
  QWidget* find(std::string_view id) const { return velm_qt::find_element(window(), id); }
  // The shown text of a label or button element, or "<missing>".
  std::string text_of(std::string_view id) const {
    if (auto* label = velm_qt::find_element<QLabel>(window(), id)) {
      return label->text().toStdString();
    }
    if (auto* button = velm_qt::find_element<QAbstractButton>(window(), id)) {
      return button->text().toStdString();
    }
    return "<missing>";
  }
  std::string name_of(std::string_view id) const {
    QWidget* w = find(id);
    return w ? w->accessibleName().toStdString() : "<missing>";
  }

  static process::launch_options::LaunchOptions options_in(const fs::path& dir,
                                                           const Setup& setup) {
    process::launch_options::Environment env{
        {"GLIMMARY_VELM_SETTINGS_PATH", (dir / "settings.json").string()},
        {"LOCALAPPDATA", (dir / "data").string()},
        {"GLIMMARY_VELM_KEYRING_STORE", "mock"}};
    if (setup.sample_history) env.emplace("GLIMMARY_VELM_HISTORY_FIXTURE", "sample");
    if (setup.api_endpoint) env.emplace("GLIMMARY_VELM_API_ENDPOINT", *setup.api_endpoint);
    auto options = process::launch_options::LaunchOptions::from_environment(env);
    if (setup.settings_text) {
      std::FILE* f = std::fopen(options.settings_path.c_str(), "w");
      std::fputs(setup.settings_text->c_str(), f);
      std::fclose(f);
    }
    return options;
  }

  TempDir temp;
  process::launch_options::LaunchOptions options;
  process::boot::BootStores stores;
  ui::main_window::OpenedMainWindow opened;

 private:
  velm::App& app_;
};

}  // namespace glimmary::main_window_test
