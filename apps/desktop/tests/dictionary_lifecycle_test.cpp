/*
 * Drives the startup dictionary job and the install and remove workers directly on the test
 * thread, with packs published by a fixture workshop into a scratch folder. The jobs report
 * through an unbounded channel that is read only after they return, while removal hands back its
 * result. Each run is then checked from up to three sides: the messages or result, the files left
 * in the packs folder, and the captured log records. Some blocks build on the folder state left by
 * the block before them, so their order matters. The closing test covers the text and percent
 * helpers, which need no folder.
 */
#include "dictionary/lifecycle.hpp"
#include "dictionary/runtime/startup.hpp"

#include "dictionary_fixture.hpp"

#include "gm-log/log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace glimmary::dictionary;
using namespace glimmary::dictionary::testing;
using runtime::DictionaryInstallPhase;
using runtime::DictionaryPreparationMessage;
using Phase = DictionaryInstallPhase;

// The job's messages in a form a table can hold: "Status: ...", "Progress: <phase> <done>/<total>
// <percent>%", "Finished: <outcome detail> (<installed count>)", "Failed: ...".
std::vector<std::string> run_startup_job(PackWorkshop& w, std::optional<fs::path> catalog,
                                         std::string source = "en", std::string target = "en") {
  // The job runs to its end before anything is read, so the channel must take every message
  // without waiting for a reader.
  auto [tx, rx] = velm::unbounded<DictionaryPreparationMessage>();
  runtime::prepare_startup_dictionary(
      {std::move(tx), w.packs, std::move(source), std::move(target), std::move(catalog)});
  std::vector<std::string> out;
  for (;;) {
    // This read does not wait. The loop stops at the first failed read, whether the channel is
    // empty or closed, which is enough because the job has already returned.
    auto message = rx.try_recv();
    if (!message) break;
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, DictionaryPreparationMessage::Status>) {
            out.push_back("Status: " + m.text);
          } else if constexpr (std::is_same_v<M, DictionaryPreparationMessage::Progress>) {
            const auto& p = m.progress;
            // These three fields are the same in every report of a starter install, so they are
            // checked here and left out of the text that the tables compare.
            EXPECT_EQ(p.pack_index, 1u);
            EXPECT_EQ(p.pack_count, 1u);
            EXPECT_EQ(p.pack_id, "glimmary-en-en");
            out.push_back(fmt::format("Progress: {} {}/{} {}%", static_cast<int>(p.phase),
                                      p.bytes_done, p.bytes_total, p.percent));
          } else if constexpr (std::is_same_v<M, DictionaryPreparationMessage::Finished>) {
            // The line joins the outcome's own wording with the number of packs in the runtime, so
            // a table row catches a mismatch between the two.
            out.push_back(
                fmt::format("Finished: {} ({})", m.outcome.detail(), m.runtime.installed.size()));
          } else {
            out.push_back("Failed: " + m.error);
          }
        },
        message->value);
  }
  return out;
}

TEST(StartupDictionary, MessageSequences) {
  PackWorkshop w;
  auto starter = w.publish("glimmary-en-en", kStarterTitle);
  // The runs in this test pass no catalog, so the starter has to be embedded before the first of
  // them.
  embed_starter(starter);
  // Progress is counted in compressed bytes through all phases, including those that work on the
  // unpacked database.
  const std::uint64_t total = starter.compressed.size();
  const std::string checking =
      "Status: Checking installed dictionary packs for English -> English.";

  {
    SCOPED_TRACE("a packs folder that does not exist yet: the embedded starter is installed");
    gm_log::Capture capture;
    auto got = run_startup_job(w, std::nullopt);
    // Uses whole-number division like the job: 0 done gives 0% and total done gives 100%. It needs
    // a total above zero.
    auto p = [&](Phase phase, std::uint64_t done) {
      return fmt::format("Progress: {} {}/{} {}%", static_cast<int>(phase), done, total,
                         done * 100 / total);
    };
    // The comparison is exact in order and count. Downloading is reported at its start and end,
    // and Installing twice with the same numbers, so dropping a repeated report fails the test.
    EXPECT_EQ(got, (std::vector<std::string>{
                       checking,
                       p(Phase::Downloading, 0),
                       p(Phase::Downloading, total),
                       p(Phase::VerifyingDownload, total),
                       p(Phase::PreparingPack, total),
                       p(Phase::VerifyingPack, total),
                       p(Phase::Installing, total),
                       p(Phase::Installing, total),
                       "Status: Opened installed starter dictionary pack: glimmary-en-en.",
                       "Finished: Opened installed starter dictionary pack: glimmary-en-en. (1)",
                   }));
    // What lands in the folder is the unpacked database, not the compressed download. Its hash
    // goes in a file beside it, as hex text ending in a newline.
    EXPECT_EQ(read_file(w.packs / "glimmary-en-en.glimmarydict"), starter.database);
    EXPECT_EQ(read_file(w.packs / "glimmary-en-en.glimmarydict.sha256"),
              starter.entry.sha256_hex + "\n");
    // The log detail is the status text without its prefix: "Status: " is 8 characters, hence
    // substr(8).
    auto started = capture.find("Startup dictionary preparation started",
                                {{"operation", "startup_dictionary_prepare"},
                                 {"detail", checking.substr(8)},
                                 {"packs_dir", w.packs.string()}});
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->target, "glimmary_desktop::startup::lifecycle");
    EXPECT_TRUE(capture
                    .find("Startup dictionary preparation finished",
                          {{"detail", "Opened installed starter dictionary pack: glimmary-en-en."},
                           {"installed_count", "1"}})
                    .has_value());
  }
  {
    SCOPED_TRACE("the second start: nothing is unpacked again; an unknown code is shown as is");
    // Relies on the pack that the block above installed in the same workshop. The absence of
    // Progress lines is what shows that no install ran.
    auto got = run_startup_job(w, std::nullopt, "en", "xx");
    EXPECT_EQ(got, (std::vector<std::string>{
                       "Status: Checking installed dictionary packs for English -> xx.",
                       "Status: Opened 1 installed dictionary packs.",
                       "Finished: Opened 1 installed dictionary packs. (1)",
                   }));
  }
}

// Shows what decides a starter install when a catalog file is given. The first case lists the
// starter, yet one installed pack of another language pair is enough to skip it. The second has
// nothing installed and no starter entry, so the job fails.
TEST(StartupDictionary, DevelopmentCatalogs) {
  struct Case {
    std::string name;
    bool with_starter_entry;
    bool other_pack_installed;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one valid pack that is not the starter: no install",
       true,
       true,
       {"Status: Checking installed dictionary packs for Japanese -> German.",
        "Status: Opened 1 installed dictionary packs.",
        "Finished: Opened 1 installed dictionary packs. (1)"}},
      {"a catalog without the starter and an empty folder",
       false,
       false,
       {"Status: Checking installed dictionary packs for Japanese -> German.",
        "Failed: dictionary catalog pack glimmary-en-en is missing from the active catalog"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own workshop, because the second one needs a packs folder without the
    // pack placed by the first.
    PackWorkshop w;
    auto other = w.publish("pack-ja", "Japanese Pack", "ja", "de");
    auto starter = w.publish("glimmary-en-en", kStarterTitle);
    std::vector<runtime::DictionaryCatalogPack> entries{other.entry};
    if (c.with_starter_entry) entries.push_back(starter.entry);
    w.write_catalog(entries);
    if (c.other_pack_installed) w.place(other);
    gm_log::Capture capture;
    EXPECT_EQ(run_startup_job(w, w.catalog_path, "ja", "de"), c.expected);
    if (!c.other_pack_installed) {
      // The folder was made for the install, which then never started.
      EXPECT_TRUE(fs::is_directory(w.packs));
      EXPECT_TRUE(fs::is_empty(w.packs));
      // "Failed: " is also 8 characters, so substr(8) leaves the bare error that the log record
      // carries.
      EXPECT_TRUE(capture
                      .find("Startup dictionary preparation failed",
                            {{"error", c.expected.back().substr(8)}})
                      .has_value());
    } else {
      EXPECT_EQ(capture.find("Startup dictionary preparation finished")->text("installed_count"),
                "1");
    }
  }
}

// ---- Workers ----

class Workers : public ::testing::Test {
 protected:
  // The catalog lists pack-a alone, so any other id used in these tests is unknown to it.
  void SetUp() override {
    a_ = w_.publish("pack-a", "Pack A");
    w_.write_catalog({a_.entry});
  }
  // Returned by value, so a test can change the id or the size in its own copy without touching
  // the published entry.
  runtime::DictionaryInstallPlan plan_a() const {
    return *runtime::install_plan(a_.entry, w_.catalog_path);
  }
  // Runs the worker on this thread and answers its messages.
  std::vector<lifecycle::DictionaryInstallMessage> install(runtime::DictionaryInstallPlan plan,
                                                           std::optional<fs::path> catalog) {
    auto [tx, rx] = velm::unbounded<lifecycle::DictionaryInstallMessage>();
    // The sender is moved in, leaving this function without one. That is what lets the check after
    // the loop expect a closed channel.
    lifecycle::run_install_worker(std::move(plan), w_.packs, std::move(catalog), std::move(tx));
    std::vector<lifecycle::DictionaryInstallMessage> out;
    for (auto m = rx.try_recv(); m; m = rx.try_recv()) out.push_back(std::move(*m));
    // Closed, rather than merely empty, proves that the worker let go of its sender. A reader
    // waiting for the end of the messages depends on that.
    EXPECT_EQ(rx.try_recv().error().kind, velm::RecvError::Kind::Closed);
    return out;
  }
  // The list must not be empty and must end in a Finished message; std::get throws on any other
  // kind. The reference points into the caller's vector, so keep that vector in a variable while
  // using it.
  static const lifecycle::DictionaryInstallMessage::Finished& finished(
      const std::vector<lifecycle::DictionaryInstallMessage>& messages) {
    return std::get<lifecycle::DictionaryInstallMessage::Finished>(messages.back().value);
  }

  PackWorkshop w_;
  PublishedPack a_;
};

TEST_F(Workers, InstallRelaysProgressAndEndsWithTheNewRuntime) {
  gm_log::Capture capture;
  auto messages = install(plan_a(), w_.catalog_path);
  ASSERT_GE(messages.size(), 2u);
  const std::uint64_t total = a_.compressed.size();
  std::vector<lifecycle::DictionaryInstallProgress> reports;
  // Takes all but the last message. std::get throws if one of them is not Progress, so this also
  // checks that Finished comes only at the end.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    reports.push_back(
        std::get<lifecycle::DictionaryInstallMessage::Progress>(messages[i].value).progress);
  }
  // The values are pack id, title, bytes done, total bytes, phase and percent, in that order.
  EXPECT_EQ(reports.front(), (lifecycle::DictionaryInstallProgress{"pack-a", "Pack A", 0, total,
                                                                   Phase::Downloading, 0}));
  EXPECT_EQ(reports.back(), (lifecycle::DictionaryInstallProgress{"pack-a", "Pack A", total, total,
                                                                  Phase::Installing, 100}));
  const auto& end = finished(messages);
  EXPECT_EQ(end.title, "Pack A");
  ASSERT_TRUE(end.result.has_value()) << end.result.error().error;
  ASSERT_EQ(end.result->installed.size(), 1u);
  EXPECT_EQ(end.result->installed[0].id, "pack-a");

  auto started =
      capture.find("Dictionary install worker started", {{"operation", "dictionary_install"},
                                                         {"pack_id", "pack-a"},
                                                         {"source_language", "en"},
                                                         {"packs_dir", w_.packs.string()}});
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->target, "glimmary_desktop::dictionary::lifecycle");
  // The count in the log has to match the number of Progress messages that really arrived, not a
  // fixed figure.
  EXPECT_TRUE(capture
                  .find("Dictionary install worker finished",
                        {{"progress_events", std::to_string(reports.size())},
                         {"installed_count", "1"},
                         {"library_count", "1"}})
                  .has_value());
  // Logged once per phase, and once more when the bytes reach the total while downloading.
  EXPECT_LE(capture.count("Dictionary install progress"), 7u);

  // Installing it again lists it once.
  auto again = install(plan_a(), w_.catalog_path);
  // Installing over an existing pack is not an error, and the rebuilt runtime holds one entry for
  // it, not two.
  ASSERT_TRUE(finished(again).result.has_value());
  EXPECT_EQ(finished(again).result->installed.size(), 1u);
}

TEST_F(Workers, InstallFailures) {
  {
    SCOPED_TRACE("an id with a space fails inside the pipeline");
    gm_log::Capture capture;
    auto plan = plan_a();
    // The id is changed after the plan was made from a valid entry, so it is the worker that has
    // to reject it.
    plan.id = "pack a";
    auto messages = install(plan, w_.catalog_path);
    // The only message is Finished: the id is refused before the first progress report. The false
    // in the expected failure says that no pack was installed.
    ASSERT_EQ(messages.size(), 1u);
    const std::string text = "dictionary catalog pack pack a has invalid field id";
    EXPECT_EQ(finished(messages).result.error(),
              (lifecycle::DictionaryInstallFailure{text, false}));
    // The start is logged even for an id that is then refused, so a failed run still leaves a pair
    // of records.
    EXPECT_TRUE(capture.find("Dictionary install worker started", {{"pack_id", "pack a"}}));
    EXPECT_TRUE(capture.find("Dictionary install worker failed",
                             {{"pack_id", "pack a"}, {"progress_events", "0"}, {"error", text}}));
  }
  {
    SCOPED_TRACE("the pack is installed but the library cannot be rebuilt");
    gm_log::Capture capture;
    // The plan still comes from the real catalog, so the install itself works. Only the later
    // reading of the catalog, needed to rebuild the library, meets the missing path.
    const fs::path gone = w_.root / "elsewhere" / "index.json";
    auto messages = install(plan_a(), gone);
    const auto& result = finished(messages).result;
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().pack_installed);
    EXPECT_NE(result.error().error.find("failed to read dictionary catalog"), std::string::npos)
        << result.error().error;
    // The failed refresh does not undo the install. The pack stays on disk, which is what
    // pack_installed tells the caller.
    EXPECT_EQ(read_file(w_.packs / "pack-a.glimmarydict"), a_.database);
    EXPECT_TRUE(capture.find("Dictionary install worker could not refresh the library",
                             {{"pack_id", "pack-a"}}));
    // A refresh failure has its own log message, so it can be told apart from an install that
    // failed.
    EXPECT_FALSE(capture.find("Dictionary install worker failed"));
  }
}

TEST_F(Workers, RelayWithoutATotalReportsEverythingAtOneHundred) {
  auto plan = plan_a();
  plan.compressed_size_bytes = 0;
  auto [tx, rx] = velm::unbounded<lifecycle::DictionaryInstallMessage>();
  lifecycle::ProgressRelay relay{tx};
  gm_log::Capture capture;
  for (std::uint64_t done : {0u, 10u, 20u}) {
    lifecycle::send_install_progress(plan, Phase::Downloading, done, relay);
  }
  EXPECT_EQ(relay.progress_events, 3u);
  EXPECT_EQ(capture.count("Dictionary install progress"), 3u);
  for (int i = 0; i < 3; ++i) {
    auto m = rx.try_recv();
    ASSERT_TRUE(m.has_value());
    const auto& p = std::get<lifecycle::DictionaryInstallMessage::Progress>(m->value).progress;
    // With a total of zero the percent is 100 rather than a division by zero, and the byte count
    // stays at 0 even when 10 or 20 were passed in.
    EXPECT_EQ(p.percent, 100);
    EXPECT_EQ(p.bytes_downloaded, 0u);
  }

  // With a total, only phase changes and the end of the download are logged; all are sent.
  plan.compressed_size_bytes = 100;
  // A new relay starts its event count at zero again, and clearing the capture drops the three
  // records made above.
  lifecycle::ProgressRelay counted{tx};
  capture.clear();
  for (auto [phase, done] :
       std::vector<std::pair<Phase, std::uint64_t>>{{Phase::Downloading, 0},
                                                    {Phase::Downloading, 40},
                                                    {Phase::Downloading, 100},
                                                    {Phase::VerifyingDownload, 100},
                                                    {Phase::Installing, 100},
                                                    {Phase::Installing, 100}}) {
    lifecycle::send_install_progress(plan, phase, done, counted);
  }
  EXPECT_EQ(counted.progress_events, 6u);
  auto events = capture.events();
  // The size is asserted first because the lines below index into the list. The second record is
  // already the 100% one, so only one of the two earlier reports was logged.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].text("phase"), "Downloading");
  EXPECT_EQ(events[1].text("percent"), "100");
  EXPECT_EQ(events[2].text("phase"), "Verifying download");
}

TEST_F(Workers, Remove) {
  const fs::path pack = w_.packs / "pack-a.glimmarydict";
  // The blocks below pick files by position: 1 is the unfinished database and 3 is the hash file.
  // Keep the order when adding names.
  const std::vector<fs::path> files = {
      pack, w_.packs / "pack-a.glimmarydict.tmp", w_.packs / "pack-a.glimmarydict.zst.tmp",
      w_.packs / "pack-a.glimmarydict.sha256", w_.packs / "pack-a.glimmarydict.sha256.tmp"};
  {
    SCOPED_TRACE("every file of the pack goes and the runtime is rebuilt");
    w_.place(a_);
    // Starts at 1 because the placed pack already supplies the database at 0. The other files only
    // have to exist, so their content is a dummy.
    for (std::size_t i = 1; i < files.size(); ++i) write_file(files[i], "x");
    // A leftover of another pack has to survive: removal goes by the names of one pack and does
    // not sweep all temporary files.
    write_file(w_.packs / "pack-b.glimmarydict.tmp", "kept");
    gm_log::Capture capture;
    auto result = lifecycle::run_remove_worker("pack-a", "Pack A", w_.packs, w_.catalog_path);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->installed.empty());
    for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::exists(w_.packs / "pack-b.glimmarydict.tmp"));
    EXPECT_TRUE(capture.find("Dictionary remove worker started",
                             {{"operation", "dictionary_remove"}, {"title", "Pack A"}}));
    EXPECT_TRUE(capture.find("Dictionary remove worker finished",
                             {{"pack_id", "pack-a"}, {"installed_count", "0"}}));
  }
  {
    SCOPED_TRACE("none of the files exist: succeeds with the requested id");
    gm_log::Capture capture;
    // This id is not in the catalog either, so removal needs neither an entry nor a file, and
    // repeating it does no harm.
    auto result = lifecycle::run_remove_worker("pack-z", "pack-z", w_.packs, w_.catalog_path);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(capture.find("Dictionary remove worker finished", {{"pack_id", "pack-z"}}));
  }
  {
    SCOPED_TRACE("a bad id touches nothing");
    gm_log::Capture capture;
    // The id becomes part of file names, and "../x" would lead out of the packs folder. It is
    // refused with the same wording as in an install.
    auto result = lifecycle::run_remove_worker("../x", "../x", w_.packs, w_.catalog_path);
    EXPECT_EQ(result.error(), "dictionary catalog pack ../x has invalid field id");
    EXPECT_TRUE(capture.find("Dictionary remove worker failed", {{"error", result.error()}}));
  }
  {
    SCOPED_TRACE("a pack file that cannot be deleted stops before the other files");
    // Deleting a folder that still has content fails, which gives a reliable error without
    // changing permissions. The first block must have removed the real pack file, or no folder
    // could be made under this name.
    fs::create_directories(pack / "inside");  // a non-empty folder in its place
    write_file(files[3], "hash");
    write_file(files[1], "tmp");
    auto result = lifecycle::run_remove_worker("pack-a", "Pack A", w_.packs, w_.catalog_path);
    ASSERT_FALSE(result.has_value());
    // Only the start of the message is compared, since the rest is the reason for the failure and
    // can differ between systems.
    EXPECT_TRUE(result.error().starts_with(
        fmt::format("failed to remove dictionary pack {}: ", pack.string())))
        << result.error();
    // The database is deleted first. When that fails, the hash and the temporary file stay, so a
    // pack that is still there does not lose its hash.
    EXPECT_TRUE(fs::exists(files[1]));
    EXPECT_TRUE(fs::exists(files[3]));
  }
}

TEST(InstallTexts, ProgressAndPhaseLabels) {
  EXPECT_EQ(lifecycle::progress_text(0, 0), "waiting for size");
  EXPECT_EQ(lifecycle::progress_text(512, 2048), "512 bytes / 2.0 KiB");
  struct SizeCase {
    std::uint64_t bytes;
    std::string text;
  };
  // The pairs sit on both sides of each unit change. The unit is chosen from the exact byte count
  // before rounding, so 1048575, one byte short of a MiB, shows as 1024.0 KiB and not as 1.0 MiB.
  for (const auto& c : std::vector<SizeCase>{{0, "0 bytes"},
                                             {1023, "1023 bytes"},
                                             {1024, "1.0 KiB"},
                                             {1536, "1.5 KiB"},
                                             {1048575, "1024.0 KiB"},
                                             {1048576, "1.0 MiB"},
                                             {118986085, "113.5 MiB"}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(lifecycle::size_text(c.bytes), c.text);
  }

  struct LabelCase {
    lifecycle::DictionaryInstallProgress progress;
    std::string label;
  };
  // 1000 of 118986085 bytes rounds down to 0 percent, but since something has arrived the label
  // says <1%; with 0 bytes it says 0%. A total of zero gives "Starting" although the percent field
  // is 100. Phases after the download show their name alone.
  const std::vector<LabelCase> labels = {
      {{"p", "P", 1000, 118986085, Phase::Downloading, 0},
       "Downloading <1% (1000 bytes / 113.5 MiB)"},
      {{"p", "P", 0, 118986085, Phase::Downloading, 0}, "Downloading 0% (0 bytes / 113.5 MiB)"},
      {{"p", "P", 59493043, 118986085, Phase::Downloading, 50},
       "Downloading 50% (56.7 MiB / 113.5 MiB)"},
      {{"p", "P", 0, 0, Phase::Downloading, 100}, "Downloading Starting (waiting for size)"},
      {{"p", "P", 5, 5, Phase::VerifyingPack, 100}, "Verifying pack"},
      {{"p", "P", 5, 5, Phase::Installing, 100}, "Installing"},
  };
  for (const auto& c : labels) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(lifecycle::phase_label(c.progress), c.label);
  }
  // Percentages round down: 100 / 3 gives 33.
  EXPECT_EQ(runtime::percent_of(1, 3), 33);
  // Multiplying by 100 first would overflow 64 bits here: the largest value wraps to just below
  // itself and would give 0 instead of 100.
  EXPECT_EQ(runtime::percent_of(~0ull, ~0ull), 100);
  // One byte short of the total stays at 99, so 100 is not shown before everything is done.
  EXPECT_EQ(runtime::percent_of(~0ull - 1, ~0ull), 99);
}

}  // namespace
