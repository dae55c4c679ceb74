/*
 * Drives a DictionaryStore through start-up, install and remove on a test app, and checks its
 * state, its log events and the selection held by the SettingsStore. The usual order is to prepare
 * the packs folder and catalog file, create the stores, end the start-up phase, issue a command
 * and then settle. A command marks its operation as active at once, while the result appears only
 * after the dispatcher has run, so checks made before settle() see the operation in flight. The
 * packs folder decides which selected ids survive a sync. The last tests run the real start-up job
 * and the built-in catalog.
 */
#include "dictionary/store.hpp"

#include "dictionary/lifecycle.hpp"
#include "dictionary/runtime/folder_lock.hpp"
#include "dictionary_fixture.hpp"
#include "settings/file.hpp"
#include "settings/store.hpp"

#include "gm-log/log.hpp"

#include <gtest/gtest.h>
#include <velm/testing.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace glimmary::dictionary;
using namespace glimmary::dictionary::testing;
using glimmary::settings::store::SettingsStore;
using store::DictionaryStore;
using Phase = runtime::DictionaryInstallPhase;

// Log target of the store's own events; it tells them apart from those of other modules in the
// same capture.
constexpr std::string_view kStoreTarget = "glimmary_desktop::dictionary::store";

// Members are destroyed in reverse order, so the workshop with its files outlives the app and the
// stores that use them.
class DictionaryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Publishing only makes the download and its catalog entry. A pack gets into the packs folder
    // through place() or through an install.
    a_ = w_.publish("pack-a", "Pack A");
    b_ = w_.publish("pack-b", "Pack B", "en", "de");
    w_.write_catalog({a_.entry, b_.entry});
  }
  ~DictionaryStoreTest() override {
    // The handles go first and the dispatcher runs afterwards, so work that was still queued
    // finishes while the app is alive.
    store_.reset();
    settings_.reset();
    t_.dispatcher->run_until_parked();
  }

  // The stores as boot makes them, with this selection saved beforehand.
  void create(std::vector<std::string> selected = {}) {
    glimmary::settings::AppSettings saved;
    saved.selected_dictionary_ids = std::move(selected);
    // Has to come before the load, which reads the selection from this file.
    ASSERT_TRUE(glimmary::settings::store::write_settings_file(w_.root / "settings.json", saved));
    settings_ = SettingsStore::load(w_.root / "settings.json", t_.app);
    // As at boot: the catalog, and no pack known to be installed yet.
    auto catalog = runtime::load_catalog(w_.catalog_path);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().display();
    // The empty list of installed packs marks all rows as not installed, even if pack files
    // already lie in the folder; only a hand-over with a scan changes that. The library is also
    // built before the catalog is moved into the runtime on the next line.
    auto library = runtime::build_library(*catalog, {});
    runtime::DictionaryRuntime initial{w_.packs, std::move(*catalog), {}, std::move(library)};
    store_ = t_.app.create<DictionaryStore>(
        DictionaryStore(std::move(initial), w_.catalog_path, *settings_));
    // Counts the store's notifications. The counter is not reset by a second create(), so tests
    // either zero it or compare it with an earlier value.
    observed_ = t_.app.observe(*store_, [this](velm::App&) { ++notified_; });
  }
  // The start-up hand-over with a fresh scan of the folder.
  void hand_over() {
    // Reads the folder as it is now, so files a test wants to see installed must be placed before
    // this call.
    auto scanned = runtime::DictionaryRuntime::rescan(w_.packs, w_.catalog_path);
    ASSERT_TRUE(scanned.has_value());
    update([&](DictionaryStore& s, auto& cx) { s.apply_startup_runtime(std::move(*scanned), cx); });
  }
  template <class F>
  void update(F&& f) {
    // Wraps the callable in one with exact parameter types, so that callers can pass a lambda with
    // an `auto&` context.
    t_.app.update(*store_,
                  [&](DictionaryStore& s, velm::Context<DictionaryStore>& cx) { f(s, cx); });
  }
  void install(const std::string& id) {
    update([&](DictionaryStore& s, auto& cx) { s.install(id, cx); });
  }
  void remove(const std::string& id) {
    update([&](DictionaryStore& s, auto& cx) { s.remove(id, cx); });
  }
  // Runs queued work until nothing more can proceed; results of an install or remove are visible
  // only after this.
  void settle() { t_.dispatcher->run_until_parked(); }
  const DictionaryStore& store() const { return t_.app.read(*store_); }
  const std::vector<std::string>& selection() const {
    return t_.app.read(*settings_).settings().selected_dictionary_ids;
  }
  bool idle() const { return !store().active_install() && !store().active_remove(); }
  std::vector<std::string> installed() const { return store().installed_packs(); }

  PackWorkshop w_;
  PublishedPack a_;
  PublishedPack b_;
  velm::TestApp t_;
  std::optional<velm::Entity<SettingsStore>> settings_;
  std::optional<velm::Entity<DictionaryStore>> store_;
  velm::Subscription observed_;
  int notified_ = 0;
};

TEST_F(DictionaryStoreTest, RefusesCommandsUntilTheStartupHandOver) {
  create();
  gm_log::Capture capture;
  install("pack-a");
  remove("pack-a");
  settle();
  EXPECT_TRUE(idle());
  // One notification for each refusal. Creating the store has not caused any, as the counter
  // started at zero.
  EXPECT_EQ(notified_, 2);
  for (const char* operation : {"dictionary_install", "dictionary_remove"}) {
    SCOPED_TRACE(operation);
    auto skipped = capture.find("Dictionary operation skipped",
                                {{"operation", operation},
                                 {"pack_id", "pack-a"},
                                 {"reason", "startup_pending"},
                                 {"user_event",
                                  "Wait for the installed dictionaries to finish "
                                  "loading."}});
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped->target, kStoreTarget);
  }
  // The refusal comes before the request is logged, so a skipped install leaves no sign of having
  // started.
  EXPECT_FALSE(capture.find("Dictionary install requested"));

  // A failed start-up job still lets the user install.
  update([](DictionaryStore& s, auto& cx) { s.end_startup_without_runtime(cx); });
  install("pack-a");
  // Checked before settle(), while the accepted install is still active.
  EXPECT_TRUE(store().active_install().has_value());
  settle();
  EXPECT_EQ(installed(), std::vector<std::string>{"pack-a"});
}

TEST_F(DictionaryStoreTest, InstallSucceedsAndSyncsTheSelection) {
  create({"pack-a", "pack-gone"});
  // Opens the store for commands without a scan and leaves the selection alone. pack-gone is
  // therefore still selected when the install begins, and its removal below is the work of the
  // install.
  update([](DictionaryStore& s, auto& cx) { s.end_startup_without_runtime(cx); });
  gm_log::Capture capture;
  // Leaves out the notification from ending the start-up phase, so the count below covers the
  // install alone.
  notified_ = 0;
  install("pack-a");
  // Progress is measured against the compressed download and not against the unpacked database,
  // whose size is logged separately as size_bytes.
  const std::uint64_t total = a_.compressed.size();
  // The first progress value is set by the command itself, before a worker has reported anything.
  EXPECT_EQ(store().active_install(), (lifecycle::DictionaryInstallProgress{
                                          "pack-a", "Pack A", 0, total, Phase::Downloading, 0}));
  EXPECT_TRUE(capture.find("Dictionary install requested",
                           {{"operation", "dictionary_install"},
                            {"pack_id", "pack-a"},
                            {"title", "Pack A"},
                            {"source_language", "en"},
                            {"target_language", "en"},
                            {"size_bytes", std::to_string(a_.database.size())},
                            {"compressed_size_bytes", std::to_string(total)},
                            {"packs_dir", w_.packs.string()},
                            {"user_event", "Installing dictionary pack Pack A."}}));
  settle();

  EXPECT_TRUE(idle());
  EXPECT_EQ(store().last_error(), std::nullopt);
  EXPECT_EQ(installed(), std::vector<std::string>{"pack-a"});
  EXPECT_TRUE(
      capture.find("Dictionary install finished",
                   {{"result", "installed"}, {"user_event", "Installed dictionary pack Pack A."}}));
  // Every progress report reached the store and was logged with its phase text.
  std::vector<std::string> progress;
  // Other modules log into the same capture, so both target and message are checked to keep only
  // the store's progress events.
  for (const auto& e : capture.events()) {
    if (e.target == kStoreTarget && e.message == "Dictionary install progress") {
      EXPECT_EQ(e.text("operation"), "dictionary_install_progress");
      progress.push_back(*e.text("user_event"));
    }
  }
  // An ASSERT, because the index size() - 4 below would wrap around on a shorter list.
  ASSERT_GE(progress.size(), 7u);
  EXPECT_EQ(progress.front(),
            fmt::format("Pack A: Downloading 0% (0 bytes / {}).", lifecycle::size_text(total)));
  // Counted from the end, since the number of download reports before it may vary.
  EXPECT_EQ(progress[progress.size() - 4], "Pack A: Preparing pack.");
  EXPECT_EQ(progress.back(), "Pack A: Installing.");
  // At least one notification for each report, plus two more for the start and the end of the
  // install.
  EXPECT_GE(notified_, static_cast<int>(progress.size()) + 2);
  // pack-gone has no file in the packs folder, so the sync after the install drops it.
  EXPECT_EQ(selection(), std::vector<std::string>{"pack-a"});
  EXPECT_TRUE(capture.find(
      "Settings command applied",
      {{"user_event", "Removed unavailable offline dictionaries from lookup: pack-gone."}}));
}

TEST_F(DictionaryStoreTest, FailedInstallKeepsTheRuntimeAndTheSelection) {
  // Pack B's download does not match its catalog digest.
  auto bad = b_.entry;
  // A well-formed digest of other bytes. The entry passes as published, and the mismatch shows
  // only once the download has been hashed.
  bad.compressed_sha256_hex = digest_of("another download");
  // Must precede create(), which loads the catalog from this file.
  w_.write_catalog({a_.entry, bad});
  w_.place(a_);
  create({"pack-a", "pack-x"});
  fs::create_directories(w_.packs);
  write_file(w_.packs / "pack-x.glimmarydict", "not a pack");  // present, so kept
  hand_over();
  gm_log::Capture capture;
  install("pack-b");
  settle();
  EXPECT_TRUE(idle());
  ASSERT_TRUE(store().last_error().has_value());
  EXPECT_TRUE(store().last_error()->starts_with(
      "Failed to install dictionary pack Pack B: hash mismatch for dictionary pack pack-b"))
      << *store().last_error();
  EXPECT_TRUE(capture.find("Dictionary install failed",
                           {{"result", "failed"}, {"user_event", *store().last_error()}}));
  EXPECT_EQ(installed(), std::vector<std::string>{"pack-a"});
  // The capture began after the hand-over, so this covers the install only: a failed one sends no
  // command to the settings.
  EXPECT_FALSE(capture.find("Settings command applied"));
  EXPECT_EQ(selection(), (std::vector<std::string>{"pack-a", "pack-x"}));

  // A plan that cannot be made changes nothing, not even the last error.
  struct Case {
    std::string id;
    std::string error;
  };
  // The first two ids are malformed, and the empty one leaves two spaces in the message. The third
  // is well formed but not in the catalog, so it fails at the later lookup.
  for (const auto& c : std::vector<Case>{
           {"", "dictionary catalog pack  has invalid field id"},
           {"pack a", "dictionary catalog pack pack a has invalid field id"},
           {"pack-nope", "dictionary catalog pack pack-nope is missing from the active catalog"}}) {
    SCOPED_TRACE(c.id);
    capture.clear();
    // Still holds the error of the failed pack-b install, so the comparison would notice both an
    // overwritten and a cleared value.
    const auto before = store().last_error();
    install(c.id);
    EXPECT_TRUE(idle());
    EXPECT_EQ(store().last_error(), before);
    EXPECT_TRUE(capture.find("Dictionary install plan failed",
                             {{"operation", "dictionary_install"},
                              {"pack_id", c.id},
                              {"error", c.error},
                              {"user_event", "Failed to start dictionary install: " + c.error}}));
  }
}

TEST_F(DictionaryStoreTest, PacksWithoutPublishedDigestsAreRefusedBeforeAnyDownload) {
  struct Case {
    std::string name;
    bool download_digest;  // which digest is the placeholder
  };
  for (const Case& c : std::vector<Case>{{"download digest", true}, {"pack digest", false}}) {
    SCOPED_TRACE(c.name);
    // In the statement below, the conditional yields a reference to one of the two fields, so the
    // placeholder replaces just that digest and the other one stays valid. Either one missing is
    // enough for a refusal.
    auto unpublished = b_.entry;
    (c.download_digest ? unpublished.compressed_sha256_hex : unpublished.sha256_hex) =
        std::string(runtime::kPlaceholderDigest);
    w_.write_catalog({a_.entry, unpublished});
    create();
    // Without the hand-over the command would be refused as startup_pending and the digest check
    // would not be reached.
    hand_over();
    // The replacement worker only counts its calls, so a zero proves that the refusal came before
    // any worker was started.
    int started = 0;
    update([&](DictionaryStore& s, auto&) {
      s.set_install_worker(
          [&started](runtime::DictionaryInstallPlan, fs::path, std::optional<fs::path>,
                     velm::Sender<lifecycle::DictionaryInstallMessage>) { ++started; });
    });
    const auto& library = store().runtime().library;
    const auto entry = std::find_if(library.begin(), library.end(),
                                    [](const auto& e) { return e.id == "pack-b"; });
    ASSERT_NE(entry, library.end());
    // The library row carries the same verdict, so it is known before anyone asks for an install.
    EXPECT_FALSE(entry->downloadable);
    gm_log::Capture capture;
    const int before = notified_;
    install("pack-b");
    settle();
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(idle());
    EXPECT_GT(notified_, before);
    // Unlike a plan that cannot be made, this refusal is kept as the last error.
    EXPECT_EQ(store().last_error(),
              "Pack B is not available for download yet: its catalog entry publishes no checksum "
              "to verify it against.");
    EXPECT_TRUE(
        capture.find("Dictionary install refused", {{"pack_id", "pack-b"},
                                                    {"reason", "digest_not_published"},
                                                    {"user_event", *store().last_error()}}));
    EXPECT_FALSE(capture.find("Dictionary install requested"));
    EXPECT_TRUE(installed().empty());
  }
}

TEST_F(DictionaryStoreTest, AWorkerThatThrowsIsReportedAsDisconnected) {
  create();
  hand_over();
  update([](DictionaryStore& s, auto&) {
    // The worker owns the sender. When it throws after one report, the sender is destroyed without
    // a final message, and the store has to conclude from the closed channel that the install is
    // over.
    s.set_install_worker([](runtime::DictionaryInstallPlan plan, fs::path, std::optional<fs::path>,
                            velm::Sender<lifecycle::DictionaryInstallMessage> tx) {
      (void)tx.send({lifecycle::DictionaryInstallMessage::Progress{
          {plan.id, plan.title, 5, plan.compressed_size_bytes, Phase::Downloading, 0}}});
      throw std::runtime_error("worker broke");
    });
  });
  gm_log::Capture capture;
  install("pack-a");
  settle();
  EXPECT_TRUE(idle());
  // A lost worker is logged but does not set the last error, in contrast to an install that
  // reports a failure.
  EXPECT_EQ(store().last_error(), std::nullopt);
  EXPECT_TRUE(installed().empty());
  EXPECT_TRUE(
      capture.find("Dictionary install progress", {{"operation", "dictionary_install_progress"}}));
  EXPECT_TRUE(capture.find("Dictionary install worker stopped", {{"error", "worker broke"}}));
  EXPECT_TRUE(capture.find("Dictionary install worker disconnected",
                           {{"operation", "dictionary_install"},
                            {"result", "disconnected"},
                            {"user_event", "Dictionary install worker disconnected."}}));
  // The store is free again.
  remove("pack-a");
  // An install still marked as active would have caused a refusal, so an active remove proves the
  // state was cleared. It does not matter that pack-a is not installed.
  EXPECT_EQ(store().active_remove(), "pack-a");
  settle();
}

TEST_F(DictionaryStoreTest, RefusalTexts) {
  w_.place(a_);
  create();
  hand_over();
  struct Case {
    std::string command;
    std::string operation;
    std::string reason;
    std::string text;
  };
  const std::string install_busy = "Wait for the active dictionary install to finish.";
  // Must run while an operation is in flight, that is before settle(). For each case it checks
  // that the refused command logs its reason, notifies once and leaves both active operations as
  // they were.
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command + " while " + c.reason);
      gm_log::Capture capture;
      const auto install_before = store().active_install();
      const auto remove_before = store().active_remove();
      const int notified_before = notified_;
      c.command == "install" ? install("pack-b") : remove("pack-b");
      EXPECT_EQ(notified_, notified_before + 1);
      EXPECT_EQ(store().active_install(), install_before);
      EXPECT_EQ(store().active_remove(), remove_before);
      EXPECT_TRUE(capture.find("Dictionary operation skipped", {{"operation", c.operation},
                                                                {"pack_id", "pack-b"},
                                                                {"reason", c.reason},
                                                                {"user_event", c.text}}));
    }
  };
  // Left unsettled on purpose, so that it blocks the two commands checked next.
  install("pack-b");
  // Both commands get the same text here. During a remove, the text depends on the command that
  // was refused.
  check({{"install", "dictionary_install", "install_in_progress", install_busy},
         {"remove", "dictionary_remove", "install_in_progress", install_busy}});
  settle();
  EXPECT_EQ(installed(), (std::vector<std::string>{"pack-a", "pack-b"}));

  remove("pack-a");
  check({{"install", "dictionary_install", "remove_in_progress",
          "Wait for the active dictionary remove to finish."},
         {"remove", "dictionary_remove", "remove_in_progress",
          "Dictionary remove is already running."}});
  settle();
  EXPECT_TRUE(idle());
  EXPECT_EQ(installed(), std::vector<std::string>{"pack-b"});
}

TEST_F(DictionaryStoreTest, RemoveSyncsTheSelectionOnlyOnSuccess) {
  w_.place(a_);
  w_.place(b_);
  create({"pack-z", "pack-a", "pack-b"});
  hand_over();
  // The hand-over has already synced: pack-z has no file and is dropped, and the others keep their
  // order. The steps below start from this selection.
  ASSERT_EQ(selection(), (std::vector<std::string>{"pack-a", "pack-b"}));
  {
    SCOPED_TRACE("an id that is not installed: the title is the id, and nothing is left to do");
    gm_log::Capture capture;
    // pack-z is neither in the catalog nor installed, yet the command is accepted, and a file that
    // is already absent counts as a successful removal.
    remove("pack-z");
    EXPECT_EQ(store().active_remove(), "pack-z");
    settle();
    EXPECT_TRUE(idle());
    EXPECT_EQ(store().last_error(), std::nullopt);
    EXPECT_TRUE(capture.find("Dictionary remove requested",
                             {{"operation", "dictionary_remove"},
                              {"pack_id", "pack-z"},
                              {"title", "pack-z"},
                              {"packs_dir", w_.packs.string()},
                              {"user_event", "Removing dictionary pack pack-z."}}));
  }
  {
    SCOPED_TRACE("a selected pack: gone from the selection");
    gm_log::Capture capture;
    remove("pack-a");
    settle();
    EXPECT_EQ(installed(), std::vector<std::string>{"pack-b"});
    EXPECT_EQ(selection(), std::vector<std::string>{"pack-b"});
    EXPECT_TRUE(capture.find(
        "Settings command applied",
        {{"user_event", "Removed unavailable offline dictionaries from lookup: pack-a."}}));
  }
  {
    SCOPED_TRACE("a failed removal leaves the selection alone");
    const fs::path pack = w_.packs / "pack-b.glimmarydict";
    // The pack file is swapped for a directory with something in it, which cannot be deleted like
    // a file. The file must go first, as a directory cannot be created over it.
    fs::remove(pack);
    fs::create_directories(pack / "inside");
    gm_log::Capture capture;
    remove("pack-b");
    settle();
    ASSERT_TRUE(store().last_error().has_value());
    // Only the beginning is compared, because the rest is the system's own error text.
    EXPECT_TRUE(store().last_error()->starts_with(fmt::format(
        "Failed to remove dictionary pack Pack B: failed to remove dictionary pack {}: ",
        pack.string())))
        << *store().last_error();
    EXPECT_TRUE(capture.find("Dictionary remove failed",
                             {{"result", "failed"}, {"user_event", *store().last_error()}}));
    // The store still lists the pack after the failure, although its file is no longer a real
    // pack: the runtime from before the command stays in place.
    EXPECT_EQ(installed(), std::vector<std::string>{"pack-b"});
    EXPECT_EQ(selection(), std::vector<std::string>{"pack-b"});
  }
}

TEST_F(DictionaryStoreTest, SelectionLosesOnlyIdsWhosePackFilesAreGone) {
  w_.place(a_);
  fs::create_directories(w_.packs);
  // Present but unreadable as a pack. The scan does not list it as installed, yet its file exists,
  // and that alone keeps the id in the selection.
  write_file(w_.packs / "pack-b.glimmarydict", "damaged for now");
  create({"pack-a", "pack-b", "pack-gone"});
  hand_over();
  EXPECT_EQ(installed(), std::vector<std::string>{"pack-a"});
  // Only pack-gone is lost, the one id without a file.
  EXPECT_EQ(selection(), (std::vector<std::string>{"pack-a", "pack-b"}));

  // The folder away for a moment (an unmounted drive): nobody can tell, so nothing is dropped.
  fs::rename(w_.packs, w_.root / "away");
  update([](DictionaryStore& s, auto& cx) {
    // The scan of the missing folder succeeds with an empty list, so the result looks just like a
    // folder without packs. Whether the folder exists is what separates the two when the selection
    // is synced.
    auto empty = runtime::DictionaryRuntime::rescan(s.runtime().packs_folder, s.catalog_path());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->installed.empty());
    s.apply_startup_runtime(std::move(*empty), cx);
  });
  EXPECT_EQ(selection(), (std::vector<std::string>{"pack-a", "pack-b"}));
}

TEST_F(DictionaryStoreTest, AFailedRefreshAfterAnInstallSaysThePackIsInstalled) {
  create({"pack-gone"});
  update([](DictionaryStore& s, auto& cx) { s.end_startup_without_runtime(cx); });
  gm_log::Capture capture;
  {
    // The worker waits for the folder until the catalog file is broken.
    runtime::PacksFolderLock lock(w_.packs);
    // The plan is made here, from the catalog already in memory, so breaking the file afterwards
    // does not stop the install itself.
    install("pack-a");
    // Cut-off JSON, written while the lock still holds the worker back. The worker continues when
    // the lock is released at the end of the block, and meets the broken file when it refreshes
    // the library.
    write_file(w_.catalog_path, "{");
  }
  settle();
  EXPECT_TRUE(idle());
  // The pack was unpacked in full, so the error that follows concerns the refresh and not the
  // install.
  EXPECT_EQ(read_file(w_.packs / "pack-a.glimmarydict"), a_.database);
  ASSERT_TRUE(store().last_error().has_value());
  EXPECT_TRUE(store().last_error()->starts_with(
      "Installed dictionary pack Pack A, but the dictionary list could not be refreshed: "
      "failed to parse dictionary catalog"))
      << *store().last_error();
  EXPECT_TRUE(
      capture.find("Dictionary library refresh failed",
                   {{"result", "installed_not_refreshed"}, {"user_event", *store().last_error()}}));
  EXPECT_FALSE(capture.find("Dictionary install failed"));
  EXPECT_TRUE(installed().empty());  // the previous runtime stays
  // Without a fresh runtime there is no sync, so even an id without a file stays selected.
  EXPECT_EQ(selection(), std::vector<std::string>{"pack-gone"});
}

TEST_F(DictionaryStoreTest, StartupHandOverTask) {
  w_.place(a_);
  create();
  struct Case {
    std::string name;
    bool finished;
  };
  // Both endings of the start-up job must settle the store; only the finished one brings a new
  // runtime.
  for (const auto& c : std::vector<Case>{{"finished", true}, {"failed", false}}) {
    SCOPED_TRACE(c.name);
    update([](DictionaryStore& s, auto&) { ASSERT_FALSE(s.startup_settled()); });
    // Stands in for the channel between the start-up job and the store, so the test can choose the
    // messages itself.
    auto [tx, rx] = velm::unbounded<runtime::DictionaryPreparationMessage>();
    // The task gets a weak handle, so it does not keep the store alive by itself.
    auto task = t_.app.spawn([rx = std::move(rx), store = store_->downgrade(), this]() mutable {
      return lifecycle::hand_over_startup_dictionary(std::move(rx), store, t_.app);
    });
    (void)tx.send({runtime::DictionaryPreparationMessage::Status{"Checking"}});
    // The status message sent before this does not end the hand-over; one of the two messages
    // below does.
    if (c.finished) {
      auto scanned = runtime::DictionaryRuntime::rescan(w_.packs, w_.catalog_path);
      (void)tx.send({runtime::DictionaryPreparationMessage::Finished{
          {runtime::StarterDictionaryOutcome::ExistingPacks{1}}, std::move(*scanned)}});
    } else {
      (void)tx.send({runtime::DictionaryPreparationMessage::Failed{"broken"}});
    }
    settle();
    EXPECT_TRUE(store().startup_settled());
    // Without a runtime the store keeps the one of boot.
    EXPECT_EQ(installed(),
              c.finished ? std::vector<std::string>{"pack-a"} : std::vector<std::string>{});
    // Back to waiting for the next case, with the runtime as boot makes it.
    store_.reset();
    // Settling is not undone, so the next case needs a new store to pass the check at the top of
    // the loop. pack-a's file is still in the folder, but the new store does not list it before a
    // hand-over.
    create();
    EXPECT_TRUE(installed().empty());
  }
}

// Start-up as the program wires it: the job on the blocking pool, the hand-over on the main
// thread, then a first and a second start on the same folder.
TEST(DictionaryStoreBoot, FirstStartInstallsTheStarterAndTheSecondOnlyOpensIt) {
  // Lives outside the loop, so the folder and the settings file of the first start are what the
  // second one finds. App and stores are made anew in each round.
  PackWorkshop w;
  embed_starter(w.publish("glimmary-en-en", kStarterTitle));
  fs::file_time_type first_written;
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first start" : "second start");
    gm_log::Capture capture;
    velm::TestApp t;
    {
      auto settings = SettingsStore::load(w.root / "settings.json", t.app);
      auto initial = DictionaryStore::initial_runtime(w.packs);
      ASSERT_TRUE(initial.has_value());
      auto dictionaries = t.app.create<DictionaryStore>(
          DictionaryStore(std::move(*initial), std::nullopt, settings));

      // The languages are read here, before the job starts, so that the job on the blocking pool
      // gets them as values and need not touch the settings entity.
      const auto& snapshot = t.app.read(settings).settings();
      // The only link between the two tasks: the job owns the sending end and the hand-over task
      // the receiving end.
      auto [tx, rx] = velm::unbounded<runtime::DictionaryPreparationMessage>();
      t.app
          .blocking_spawn(
              [job = runtime::StartupDictionaryJob{std::move(tx), w.packs, snapshot.source_language,
                                                   snapshot.target_language,
                                                   std::nullopt}]() mutable {
                runtime::prepare_startup_dictionary(std::move(job));
              })
          .detach();
      t.app
          .spawn([rx = std::move(rx), store = dictionaries.downgrade(), &app = t.app]() mutable {
            return lifecycle::hand_over_startup_dictionary(std::move(rx), store, app);
          })
          .detach();
      t.dispatcher->run_until_parked();

      const auto& store = t.app.read(dictionaries);
      EXPECT_TRUE(store.startup_settled());
      EXPECT_EQ(store.installed_packs(), std::vector<std::string>{"glimmary-en-en"});
      EXPECT_EQ(t.app.read(settings).settings().selected_dictionary_ids,
                std::vector<std::string>{"glimmary-en-en"});
    }
    // The store and settings handles were released with the block above; this lets the resulting
    // work finish before the app is destroyed.
    t.dispatcher->run_until_parked();
    // The second start leaves the unpacked file as the first one wrote it.
    const auto written = fs::last_write_time(w.packs / "glimmary-en-en.glimmarydict");
    // In the first round the comparison below is between equal values by construction; the second
    // round does the real check, as a rewritten file would carry a new time.
    if (first) first_written = written;
    EXPECT_EQ(written, first_written);
    // The detail text tells the two paths apart: the first start names the starter it has just
    // installed, the second gives the number of packs found in the folder.
    EXPECT_EQ(capture.find("Startup dictionary preparation finished")->text("detail"),
              first ? "Opened installed starter dictionary pack: glimmary-en-en."
                    : "Opened 1 installed dictionary packs.");
  }
}

TEST(DictionaryStoreBoot, InitialRuntimeListsTheBuiltInCatalogAsNotInstalled) {
  // The folder does not exist, which shows that the initial runtime neither needs it nor fails
  // without it.
  auto runtime = DictionaryStore::initial_runtime("/nowhere/packs");
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  EXPECT_EQ(runtime->packs_folder, fs::path("/nowhere/packs"));
  // The number of entries in the built-in catalog. The scan tests expect the same 11, so adding or
  // removing an entry means changing both.
  EXPECT_EQ(runtime->catalog.size(), 11u);
  EXPECT_TRUE(runtime->installed.empty());
  ASSERT_EQ(runtime->library.size(), 11u);
  for (const auto& entry : runtime->library) {
    EXPECT_EQ(entry.status, runtime::DictionaryPackStatus::NotInstalled);
  }
}

}  // namespace
