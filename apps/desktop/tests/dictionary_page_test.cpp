#include "ui/pages/dictionary/dictionary_page.hpp"

#include "dictionary/store.hpp"
#include "settings/file.hpp"
#include "settings/store.hpp"

#include <velm/testing.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

namespace glimmary::ui::dictionary_page {
namespace {

namespace fs = std::filesystem;
using dictionary::lifecycle::DictionaryInstallProgress;
using dictionary::runtime::DictionaryInstallPhase;
using dictionary::runtime::DictionaryLibraryEntry;
using State = DictionaryPackState;

DictionaryLibraryEntry pack(std::string id, State state, std::uint64_t size = 2048,
                            std::string source = "en", std::string target = "de") {
  return {id, "Pack " + id, std::move(source), std::move(target), size, state};
}

DictionaryLibraryModel build(const std::vector<DictionaryLibraryEntry>& library,
                             std::optional<DictionaryInstallProgress> install = std::nullopt,
                             std::optional<std::string> remove = std::nullopt,
                             std::vector<std::string> selected = {},
                             std::optional<std::string> issue = std::nullopt) {
  return build_library_model({library, install, remove, issue}, selected);
}

DictionaryInstallProgress installing(std::string id, DictionaryInstallPhase phase,
                                     std::uint8_t percent = 12) {
  return {std::move(id), "Pack", 1572864, 12582912, phase, percent};
}

TEST(DictionaryLibraryModel, SizeTextsInTheDetail) {
  struct Case {
    std::uint64_t bytes;
    std::string size;
  };
  const std::vector<Case> cases = {
      {0, "0 bytes"},          {1023, "1023 bytes"}, {1024, "1.0 KiB"},        {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"}, {119013376, "113.5 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto model = build({pack("a", State::Installed, c.bytes, "en", "xx")});
    EXPECT_EQ(model.rows.at(0).detail, "English \u2192 xx \u00b7 " + c.size);
  }
}

TEST(DictionaryLibraryModel, IdleRowsFollowTheirState) {
  struct Case {
    State state;
    std::string status;
    DictionaryPackAction action;
    std::string label;
    DictionaryStatusTone tone;
  };
  const std::vector<Case> cases = {
      {State::Installed, "Installed", DictionaryPackAction::Remove, "Remove",
       DictionaryStatusTone::Installed},
      {State::NotInstalled, "Downloadable", DictionaryPackAction::Install, "Install",
       DictionaryStatusTone::Downloadable},
      {State::Outdated, "Update available", DictionaryPackAction::Update, "Update",
       DictionaryStatusTone::UpdateAvailable},
  };
  std::vector<DictionaryLibraryEntry> library;
  for (const auto& c : cases) library.push_back(pack(std::to_string(library.size()), c.state));
  const auto model = build(library);
  ASSERT_EQ(model.rows.size(), 3u);
  EXPECT_EQ(model.installed_count, 1u);  // the pack with an update available is not counted
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status);
    const auto& row = model.rows[i];
    EXPECT_EQ(row.status, cases[i].status);
    EXPECT_EQ(row.action, cases[i].action);
    EXPECT_EQ(row.action_label, cases[i].label);
    EXPECT_EQ(row.status_tone, cases[i].tone);
    EXPECT_EQ(row.blocked_reason, std::nullopt);
    EXPECT_EQ(row.install_progress, std::nullopt);
    EXPECT_EQ(row.position, i);
  }
}

TEST(DictionaryLibraryModel, PacksThatCannotBeDownloadedAreNotAvailable) {
  struct Case {
    State state;
    std::string status;
    std::optional<std::string> blocked;
  };
  const std::vector<Case> cases = {
      {State::NotInstalled, "Not available", std::string(kNotAvailableReason)},
      {State::Outdated, "Not available", std::string(kNotAvailableReason)},
      // An installed pack can still be removed.
      {State::Installed, "Installed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto entry = pack("a", c.state);
    entry.downloadable = false;
    const auto row = build({entry}).rows.at(0);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.available, !c.blocked.has_value());
    EXPECT_EQ(row.blocked_reason, c.blocked);
  }
  // While another pack's install runs, the busy row still says what it does.
  auto entry = pack("a", State::NotInstalled);
  entry.downloadable = false;
  const auto model = build({entry, pack("b", State::NotInstalled)},
                           installing("b", DictionaryInstallPhase::Downloading));
  EXPECT_EQ(model.rows.at(0).blocked_reason, std::string(kNotAvailableReason));
  EXPECT_EQ(model.rows.at(1).blocked_reason, std::string(kBusyHere));
}

TEST(DictionaryLibraryModel, ARunningOperationBusiesItsRowAndBlocksTheOthers) {
  const std::vector<DictionaryLibraryEntry> library = {
      pack("a", State::NotInstalled), pack("b", State::Installed), pack("c", State::Outdated),
      pack("A", State::NotInstalled)};
  struct Expect {
    std::string status;
    std::string label;
    std::optional<std::string_view> blocked;
    DictionaryStatusTone tone;
  };
  struct Case {
    std::string name;
    std::optional<DictionaryInstallProgress> install;
    std::optional<std::string> remove;
    std::vector<Expect> rows;
  };
  const auto elsewhere = std::optional<std::string_view>(kBusyElsewhere);
  const auto here = std::optional<std::string_view>(kBusyHere);
  using T = DictionaryStatusTone;
  const std::vector<Case> cases = {
      {"downloading a",
       installing("a", DictionaryInstallPhase::Downloading),
       std::nullopt,
       {{"Downloading 12% (1.5 MiB / 12.0 MiB)", "Installing", here, T::Busy},
        {"Installed", "Remove", elsewhere, T::Installed},
        {"Update available", "Update", elsewhere, T::UpdateAvailable},
        {"Downloadable", "Install", elsewhere, T::Downloadable}}},  // ids compare exactly
      {"downloading with no size yet",
       DictionaryInstallProgress{"a", "Pack", 0, 0, DictionaryInstallPhase::Downloading, 0},
       std::nullopt,
       {{"Downloading Starting (waiting for size)", "Installing", here, T::Busy},
        {"Installed", "Remove", elsewhere, T::Installed},
        {"Update available", "Update", elsewhere, T::UpdateAvailable},
        {"Downloadable", "Install", elsewhere, T::Downloadable}}},
      {"updating c, verifying",
       installing("c", DictionaryInstallPhase::VerifyingPack),
       std::nullopt,
       {{"Downloadable", "Install", elsewhere, T::Downloadable},
        {"Installed", "Remove", elsewhere, T::Installed},
        {"Verifying pack", "Updating", here, T::Busy},
        {"Downloadable", "Install", elsewhere, T::Downloadable}}},
      {"removing b",
       std::nullopt,
       "b",
       {{"Downloadable", "Install", elsewhere, T::Downloadable},
        {"Removing", "Removing", here, T::Busy},
        {"Update available", "Update", elsewhere, T::UpdateAvailable},
        {"Downloadable", "Install", elsewhere, T::Downloadable}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = build(library, c.install, c.remove);
    ASSERT_EQ(model.rows.size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& row = model.rows[i];
      EXPECT_EQ(row.status, c.rows[i].status);
      EXPECT_EQ(row.action_label, c.rows[i].label);
      EXPECT_EQ(row.blocked_reason, c.rows[i].blocked);
      EXPECT_EQ(row.status_tone, c.rows[i].tone);
      const bool installing_here = c.install && c.install->pack_id == row.pack_id;
      EXPECT_EQ(row.install_progress, installing_here ? c.install : std::nullopt);
    }
  }
}

TEST(DictionaryLibraryModel, SelectedRowsAreTheSelectedInstalledPacksInSavedOrder) {
  const std::vector<DictionaryLibraryEntry> library = {pack("a", State::Installed, 1, "en", "en"),
                                                       pack("b", State::NotInstalled),
                                                       pack("c", State::Outdated, 1, "ja", "en")};
  const auto model = build(library, std::nullopt, std::nullopt, {"c", "gone", "b", "a"},
                           "Failed to remove dictionary pack Pack b: busy");
  ASSERT_EQ(model.selected_rows.size(), 2u);
  EXPECT_EQ(
      model.selected_rows[0],
      (SelectedDictionaryRow{"c", "Pack c", "Japanese \u2192 English \u00b7 Installed", 0, 2}));
  EXPECT_EQ(
      model.selected_rows[1],
      (SelectedDictionaryRow{"a", "Pack a", "English \u2192 English \u00b7 Installed", 1, 2}));
  EXPECT_EQ(model.issue, "Failed to remove dictionary pack Pack b: busy");
  EXPECT_TRUE(build({}).rows.empty());
}

TEST(DictionaryLibraryModel, MatchesQuery) {
  const auto model = build({pack("a", State::Installed, 1, "ja", "en"),
                            pack("b", State::NotInstalled, 1, "en", "de"),
                            pack("c", State::Outdated, 1, "xx", "en")});
  using F = DictionaryStatusFilter;
  struct Case {
    std::string query;
    std::optional<std::string_view> language;
    F status;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, F::All, {"a", "b", "c"}},
      {" \u3000 ", std::nullopt, F::All, {"a", "b", "c"}},
      {"JA", std::nullopt, F::All, {"a"}},     // the code
      {"japan", std::nullopt, F::All, {"a"}},  // the display name
      {"  PACK B ", std::nullopt, F::All, {"b"}},
      {"german", std::nullopt, F::All, {"b"}},
      {"xx", std::nullopt, F::All, {"c"}},  // an unknown code's name is the code
      {"english", std::nullopt, F::All, {"a", "b", "c"}},
      {"", std::nullopt, F::Installed, {"a", "c"}},
      {"", std::nullopt, F::Available, {"b"}},
      {"", "en", F::All, {"a", "b", "c"}},
      {"", "de", F::All, {"b"}},
      {"", "EN", F::All, {}},  // codes compare exactly
      {"english", "ja", F::Installed, {"a"}},
      {"german", std::nullopt, F::Installed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + std::string(c.language.value_or("-")) + " / " +
                 std::string(status_filter_word(c.status)));
    std::vector<std::string> ids;
    for (const auto& row : model.rows)
      if (matches_query(row, {c.query, c.language, c.status})) ids.push_back(row.pack_id);
    EXPECT_EQ(ids, c.ids);
  }
}

// The model read from the two real stores.
TEST(DictionaryLibraryRows, ReadsTheLibraryAndTheSavedSelection) {
  std::string pattern = (fs::temp_directory_path() / "dictionary-page-test-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  velm::TestApp t;
  {
    settings::AppSettings saved;
    saved.selected_dictionary_ids = {"b", "a"};
    ASSERT_TRUE(settings::store::write_settings_file(root / "settings.json", saved));
    auto settings = settings::store::SettingsStore::load(root / "settings.json", t.app);
    dictionary::runtime::DictionaryRuntime runtime;
    runtime.packs_folder = root / "dictionary-packs";
    runtime.library = {pack("a", State::Installed), pack("b", State::Installed),
                       pack("c", State::NotInstalled)};
    auto store = t.app.create<dictionary::store::DictionaryStore>(
        dictionary::store::DictionaryStore(std::move(runtime), std::nullopt, settings));
    auto update = [&](auto f) {
      t.app.update(store, [&](dictionary::store::DictionaryStore& s,
                              velm::Context<dictionary::store::DictionaryStore>& cx) { f(s, cx); });
    };

    update([](auto& s, auto& cx) {
      s.apply_install_progress(installing("c", DictionaryInstallPhase::Installing), cx);
    });
    auto model = library_rows(t.app, store, settings);
    EXPECT_EQ(model.rows.at(2).status, "Installing");
    EXPECT_EQ(model.rows.at(0).blocked_reason, kBusyElsewhere);
    ASSERT_EQ(model.selected_rows.size(), 2u);
    EXPECT_EQ(model.selected_rows[0].dictionary_id, "b");
    EXPECT_EQ(model, pack_action_labels(t.app.read(store), std::vector<std::string>{"b", "a"}));

    update([](auto& s, auto& cx) {
      s.finish_install(
          "Pack c",
          std::unexpected(dictionary::lifecycle::DictionaryInstallFailure{"network down", false}),
          cx);
    });
    model = library_rows(t.app, store, settings);
    EXPECT_EQ(model.issue, "Failed to install dictionary pack Pack c: network down");
    EXPECT_EQ(model.rows.at(2).status, "Downloadable");
    EXPECT_EQ(model.rows.at(0).blocked_reason, std::nullopt);
  }
  t.dispatcher->run_until_parked();
  fs::remove_all(root);
}

}  // namespace
}  // namespace glimmary::ui::dictionary_page
