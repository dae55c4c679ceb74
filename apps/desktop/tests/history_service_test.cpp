// The history service with the test dispatcher over a real store.db: the open and its outcomes,
// the sample history, the record queue with its de-duplication, and the user operations.

#include "history/fixture.hpp"
#include "history/lifecycle.hpp"
#include "history/store_service.hpp"
#include "history_fixture.hpp"
#include "history_run_fixture.hpp"
#include "support/prerequisite.hpp"
#include "support/read_only_mount.hpp"

#include <gm-log/log.hpp>
#include <velm/channel.hpp>
#include <velm/testing.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::history::test {
namespace {

using store::HistoryOperation;
using store::HistoryService;

// Drives one HistoryService by hand. The helpers record, enqueue and open only hand work to the
// service, and it runs when a test calls run_until_parked, so tests can look at the queue in
// between. The folder paths are initialized from dir, which must stay declared above them.
class Service : public testing::Test {
 protected:
  velm::TestApp t;
  TempDir dir;
  gm_log::Capture log;
  fs::path settings = dir.root() / "settings.json";
  fs::path history = dir.root() / "history";

  // The service is created but not opened, so it stays in its loading state until open is called
  // and the dispatcher has run.
  velm::Entity<HistoryService> make(bool sample = false) {
    return t.app.create(HistoryService(settings, sample));
  }
  void open(const velm::Entity<HistoryService>& service) {
    t.app.update(service, [](HistoryService& s, auto& cx) { s.open(cx); });
  }
  velm::Entity<HistoryService> opened(bool sample = false) {
    auto service = make(sample);
    open(service);
    t.dispatcher->run_until_parked();
    return service;
  }
  void record(const velm::Entity<HistoryService>& service, const RunSpec& spec,
              std::uint64_t retry = 0) {
    auto run = make_run(t.dispatcher->clock(), spec);
    // The retry count is set after make_run because RunSpec has no field for it. With the snapshot
    // id it decides whether a lookup counts as already saved.
    run.retry_count = retry;
    t.app.update(service, [&](HistoryService& s, auto& cx) { s.record(std::move(run), cx); });
  }
  void enqueue(const velm::Entity<HistoryService>& service, HistoryOperation operation) {
    t.app.update(service,
                 [&](HistoryService& s, auto& cx) { s.enqueue(std::move(operation), cx); });
  }
  const HistoryService& read(const velm::Entity<HistoryService>& service) {
    return t.app.read(service);
  }

 public:
  // Public because export_all is a free function and cannot reach the protected helpers. It also
  // runs the dispatcher, so the reply is already waiting when it returns.
  void enqueue_export(const velm::Entity<HistoryService>& service, HistoryOperation operation) {
    enqueue(service, std::move(operation));
    t.dispatcher->run_until_parked();
  }
};

// Exports every entry in each format to `folder`; the counts written.
std::vector<std::size_t> export_all(Service& test, const velm::Entity<HistoryService>& service,
                                    const fs::path& folder);

// Linux paths are bytes: a data folder named in Latin-1 ("café" with é as the one byte E9) works
// as one in UTF-8 with spaces, quotes and CJK does: the store opens there, records a lookup with
// its images and exports it in every format into the same folder.
TEST_F(Service, DataFoldersOfAnyBytesOpenRecordAndExport) {
  // The second name mixes quotes and spaces with E8 AF 8D, the UTF-8 bytes of one CJK character.
  // The space after \x8D also ends the hex escape.
  for (const std::string& name :
       {std::string("caf\xE9"), std::string("my \"notes\" \xE8\xAF\x8D 'x'")}) {
    SCOPED_TRACE(name);
    // Only settings is pointed at the new folder. The history member still names the one under
    // dir.root(), so this test takes its paths from the service and from settings.
    settings = dir.root() / name / "settings.json";
    fs::create_directories(settings.parent_path());
    auto service = opened();
    // The streamed message is evaluated only when the assertion fails, that is when there is an
    // error to dereference.
    ASSERT_FALSE(read(service).last_error()) << *read(service).last_error();
    record(service, RunSpec{});
    t.dispatcher->run_until_parked();
    ASSERT_EQ(read(service).entries().size(), 1u) << read(service).last_error().value_or("");
    EXPECT_TRUE(fs::exists(read(service).entries()[0].capture_path));
    EXPECT_EQ(export_all(*this, service, settings.parent_path()),
              (std::vector<std::size_t>{1, 1, 1}));
  }
}

// A read-only data folder (a read-only mount: root, whom file modes do not stop, is stopped by
// it) holding a history whose WAL files are gone: SQLite cannot open it for writing there, so it
// is opened for reading. The entries show and export; a lookup is not recorded, and says why.
TEST_F(Service, AReadOnlyDataFolderShowsItsHistoryAndRecordsNothing) {
  {
    // The store is seeded while the folder can still be written. Leaving the scope closes the last
    // connection, at which point SQLite folds the WAL into the database and removes its side
    // files.
    auto seeded = lifecycle::open_history_store(settings, true);
    ASSERT_TRUE(seeded.database) << seeded.error.value_or("");
    ASSERT_EQ(seeded.entries.size(), 4u);
  }
  // A leftover shared-memory file could let a read-only connection use the WAL after all, and the
  // test would then miss the case it is about.
  ASSERT_FALSE(fs::exists(history / "store.db-shm"));
  test_support::ReadOnlyMount frozen(dir.root());
  // The mount depends on what the machine permits, so it is treated as a prerequisite of the test
  // and not as a result of the history code.
  GLIMMARY_REQUIRE(frozen.ok()) << frozen.error();
  {
    // What the program met before: opened for writing, the store cannot even be read.
    auto writable = store::HistoryDatabase::open(history);
    ASSERT_TRUE(writable);
    EXPECT_FALSE((*writable)->initialize_schema()) << "the folder is writable after all";
  }

  auto service = opened();
  EXPECT_FALSE(read(service).last_error()) << *read(service).last_error();
  // Opening read-only counts as success: entries are loaded and last_error stays empty, and only
  // this flag tells the two modes apart.
  EXPECT_TRUE(read(service).read_only());
  EXPECT_EQ(read(service).entries().size(), 4u);
  EXPECT_TRUE(log.find("History store opened read-only", {{"operation", "history_open"}}));
  EXPECT_TRUE(log.find("History store opened", {{"entry_count", "4"}, {"read_only", "true"}}));

  record(service, RunSpec{.snapshot_id = 9});
  t.dispatcher->run_until_parked();
  EXPECT_EQ(read(service).entries().size(), 4u);
  // A skipped recording goes to the log only. The Clear further down was asked for by the user, so
  // its refusal does set last_error.
  EXPECT_FALSE(read(service).last_error());
  EXPECT_TRUE(log.find("History record skipped", {{"reason", "read_only"}}));

  // The exports need a folder outside the frozen one.
  TempDir out;
  EXPECT_EQ(export_all(*this, service, out.root()), (std::vector<std::size_t>{4, 4, 4}));
  enqueue(service, {HistoryOperation::Clear{}});
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(read(service).last_error());
  EXPECT_EQ(read(service).entries().size(), 4u);
}

// Returns one count per format in the order CSV, JSON, Anki. A failed export adds a test failure
// and a 0, so the result keeps three elements and can be compared with a full list.
std::vector<std::size_t> export_all(Service& test, const velm::Entity<HistoryService>& service,
                                    const fs::path& folder) {
  std::vector<std::size_t> counts;
  for (const auto format : {store::HistoryExportFormat::Csv, store::HistoryExportFormat::Json,
                            store::HistoryExportFormat::Anki}) {
    auto [tx, rx] = velm::unbounded<store::HistoryExportResult>();
    const fs::path destination =
        folder / fmt::format("export-{}", store::export_format_label(format));
    test.enqueue_export(service, {HistoryOperation::Export{destination, format, tx}});
    // try_recv does not wait, which works because enqueue_export has already run the dispatcher.
    // An empty reply means that nothing was answered, for instance because the operation was
    // dropped, while a reply without a value carries the export's error.
    auto reply = rx.try_recv();
    if (!reply || !*reply || !fs::exists(destination)) {
      ADD_FAILURE() << "no export in " << store::export_format_label(format) << ": "
                    << (reply && !*reply ? reply->error() : std::string("no reply"));
      counts.push_back(0);
      continue;
    }
    counts.push_back((*reply)->count);
  }
  return counts;
}

TEST_F(Service, FirstOpenMakesTheFoldersAndTheSchema) {
  auto service = make();
  EXPECT_TRUE(read(service).loading());
  open(service);
  t.dispatcher->run_until_parked();
  EXPECT_FALSE(read(service).loading());
  EXPECT_TRUE(read(service).has_database());
  EXPECT_FALSE(read(service).last_error());
  // The -shm and -wal files are listed because the service still holds its WAL database open.
  EXPECT_EQ(folder(history), (std::vector<std::string>{"capture", "store.db", "store.db-shm",
                                                       "store.db-wal", "thumbnails"}));
  EXPECT_TRUE(
      log.find("History store opened",
               {{"operation", "history_open"}, {"entry_count", "0"}, {"path", history.string()}}));
}

// Calls the open step directly, without a service, and goes through three stages of failure: no
// folder can be derived from the settings path, the folders cannot be made, and the schema is
// refused.
TEST_F(Service, FailedOpensLeaveNoDatabase) {
  struct Case {
    const char* name;
    fs::path settings_path;
    std::string error_prefix;
    const char* event;
  };
  fs::create_directories(dir.root() / "blocked" / "history");
  // A plain file takes the name of the capture folder, so creating that directory fails.
  std::ofstream(dir.root() / "blocked" / "history" / "capture") << "a file";
  {
    fs::create_directories(dir.root() / "old" / "history");
    RawDb raw(dir.root() / "old" / "history" / "store.db");
    // The file has no tables at all. The version number alone must be enough to refuse it.
    raw.exec("PRAGMA user_version = 4");
  }
  const std::vector<Case> cases = {
      {"root", "/", "Settings path has no app data directory.",
       "History store has no app data directory"},
      {"capture is a file", dir.root() / "blocked" / "settings.json",
       "IO error: ", "History store failed to open"},
      {"schema 4", dir.root() / "old" / "settings.json",
       "unsupported history schema version 4; expected 5", "History store failed to open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two of the cases log the same event, so the capture is emptied to make a count of 1 apply to
    // this case.
    log.clear();
    auto outcome = lifecycle::open_history_store(c.settings_path, false);
    EXPECT_FALSE(outcome.database);
    EXPECT_TRUE(outcome.entries.empty());
    ASSERT_TRUE(outcome.error);
    // Only the start is compared, because the rest of an IO error is worded by the system.
    EXPECT_TRUE(outcome.error->starts_with(c.error_prefix)) << *outcome.error;
    EXPECT_EQ(log.count(c.event), 1u);
  }
}

TEST_F(Service, BareSettingsFileNameOpensBesideTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  // A bare file name has an empty parent path, so the history folder is resolved against the
  // working directory. That directory belongs to the whole process and is restored before any
  // check runs.
  fs::current_path(dir.root());
  auto outcome = lifecycle::open_history_store("settings.json", false);
  fs::current_path(previous);
  EXPECT_TRUE(outcome.database);
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(fs::is_directory(history / "capture"));
  EXPECT_TRUE(fs::is_directory(history / "thumbnails"));
  EXPECT_TRUE(fs::exists(history / "store.db"));
}

TEST_F(Service, RecordBeforeOpenIsWrittenAfterIt) {
  auto service = make();
  record(service, RunSpec{});
  t.dispatcher->run_until_parked();
  // Running the dispatcher does not drain the queue here, because nothing has opened the store
  // yet.
  EXPECT_EQ(read(service).queued(), 1u);  // waits while loading
  open(service);
  t.dispatcher->run_until_parked();
  ASSERT_EQ(read(service).entries().size(), 1u);
  EXPECT_EQ(read(service).queued(), 0u);
  EXPECT_TRUE(
      log.find("History record finished",
               {{"operation", "history_record"}, {"snapshot_id", "7"}, {"entry_count", "1"}}));
}

TEST_F(Service, RecordAfterFailedOpenIsRejected) {
  // With a file in its place the history folder cannot be created, so the open fails. The
  // temporary stream closes the file at the end of the statement.
  std::ofstream(settings.parent_path() / "history") << "a file, not a folder";
  auto service = make();
  record(service, RunSpec{});
  open(service);
  t.dispatcher->run_until_parked();
  EXPECT_FALSE(read(service).has_database());
  // The waiting record is worked off after the failed open, and its rejection is what last_error
  // shows in the end.
  EXPECT_EQ(read(service).last_error(), "History storage is unavailable.");
  EXPECT_EQ(log.count("History record rejected"), 1u);
}

TEST_F(Service, SameKeyStartsOneJobAndRetryUpdatesTheSameEntry) {
  auto service = opened();
  record(service, RunSpec{});
  // No dispatcher run lies between the two calls, so the first job has not finished and its key is
  // not yet marked as saved. The duplicate can only be recognized later.
  record(service, RunSpec{});  // queued behind the running job, dropped when it comes up
  t.dispatcher->run_until_parked();
  EXPECT_EQ(log.count("History worker saved lookup"), 1u);
  record(service, RunSpec{});  // saved already
  t.dispatcher->run_until_parked();
  EXPECT_EQ(log.count("History worker saved lookup"), 1u);
  // Copied now so that it can be compared after the retry has replaced the entry.
  const std::uint64_t id = read(service).entries().at(0).id;

  record(service, RunSpec{.ai = ai_answer("Ufer")}, 1);  // a retry: new key, same entry id
  t.dispatcher->run_until_parked();
  // Two saves but one row: snapshot 7 with retry 1 is new work for the queue, yet it maps to the
  // same entry id and overwrites the row with the one that has an AI answer.
  EXPECT_EQ(log.count("History worker saved lookup"), 2u);
  ASSERT_EQ(read(service).entries().size(), 1u);
  EXPECT_EQ(read(service).entries()[0].id, id);
  EXPECT_TRUE(read(service).entries()[0].answer.ai_context.has_value());
  // The feedback attachment finds the entry a run's snapshot was stored as.
  EXPECT_EQ(read(service).entry_id_for_snapshot(RunSpec{}.snapshot_id), id);
  EXPECT_FALSE(read(service).entry_id_for_snapshot(RunSpec{}.snapshot_id + 100).has_value());
}

TEST_F(Service, FailedRecordCanRunAgainAndSuccessClearsTheError) {
  auto service = opened();
  // A blank title gets past the check made when a lookup is recorded, because a dictionary result
  // was found. It fails only when the worker prepares the entry.
  const RunSpec broken{.results = {found_result(" ")}};
  record(service, broken);
  t.dispatcher->run_until_parked();
  EXPECT_EQ(read(service).last_error(), "invalid history entry: dictionary title");
  EXPECT_TRUE(
      log.find("History record failed", {{"error", "invalid history entry: dictionary title"}}));
  record(service, broken);  // not saved, so the same key runs again
  t.dispatcher->run_until_parked();
  // Two failures logged for one key show that a key is marked as saved on success and not when its
  // job starts.
  EXPECT_EQ(log.count("History worker failed to prepare entry"), 2u);
  record(service, RunSpec{.snapshot_id = 8});
  t.dispatcher->run_until_parked();
  EXPECT_FALSE(read(service).last_error());
}

TEST_F(Service, LookupsWithoutAnythingToKeepAreNeverQueued) {
  auto service = make();  // loading: anything accepted would stay queued
  struct Case {
    const char* name;
    RunSpec spec;
  };
  // Each case takes away one thing a lookup needs. The blank AI case must also empty the results,
  // since the default found entry would be reason enough to keep the lookup.
  const std::vector<Case> cases = {
      {"preview", RunSpec{.trigger = model::LookupTrigger::DebugPreview}},
      {"no lookup found", RunSpec{.results = {model::DictionaryPackResult::word_miss({}, "x")}}},
      {"blank AI", RunSpec{.results = {}, .ai = model::AiAnswer{" ", " ", {}, "\n"}}},
      {"no capture", RunSpec{.capture = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record(service, c.spec);
    EXPECT_EQ(read(service).queued(), 0u);
  }
  // The counterpart: term, translation and explanation are empty, but a single item in the list is
  // content enough for the lookup to be accepted.
  record(service, RunSpec{.results = {}, .ai = model::AiAnswer{"", "", {"x"}, ""}});
  EXPECT_EQ(read(service).queued(), 1u);
}

TEST_F(Service, UserOperationsAreRefusedWhileLoadingOrBusy) {
  auto service = make();
  enqueue(service, {HistoryOperation::Clear{}});
  EXPECT_EQ(read(service).queued(), 0u);  // loading: dropped
  open(service);
  t.dispatcher->run_until_parked();
  record(service, RunSpec{});
  t.dispatcher->run_until_parked();
  ASSERT_EQ(read(service).entries().size(), 1u);

  // The dispatcher is not run before the following checks, so this record stays the running job
  // while the operations after it are judged.
  record(service, RunSpec{.snapshot_id = 8});  // runs first
  enqueue(service, {HistoryOperation::Clear{}});
  // The Clear is accepted behind a running record and makes the service busy at once, although it
  // has not started yet.
  EXPECT_TRUE(read(service).busy());
  enqueue(service, {HistoryOperation::Delete{read(service).entries()[0].id}});  // busy: dropped
  enqueue(service, {HistoryOperation::Clear{}});                                // busy: dropped
  // Only the waiting Clear is counted. The running record has left the queue, and both later
  // operations were dropped.
  EXPECT_EQ(read(service).queued(), 1u);
  t.dispatcher->run_until_parked();
  EXPECT_FALSE(read(service).busy());
  // The record of snapshot 8 finishes before the Clear, so its row is removed together with the
  // first one. The reverse order would leave one entry.
  EXPECT_TRUE(read(service).entries().empty());
  EXPECT_EQ(log.count("History operation finished"), 1u);
  EXPECT_TRUE(log.find("History operation finished", {{"operation", "history_clear"},
                                                      {"user_event", "Cleared durable history."}}));

  // Clearing keeps the saved keys: the same lookup is not recorded again, a retry is.
  record(service, RunSpec{});
  t.dispatcher->run_until_parked();
  EXPECT_TRUE(read(service).entries().empty());
  record(service, RunSpec{}, 1);
  t.dispatcher->run_until_parked();
  EXPECT_EQ(read(service).entries().size(), 1u);
}

TEST_F(Service, FailedOperationSetsLastErrorUntilTheNextSuccess) {
  auto service = opened();
  record(service, RunSpec{});
  t.dispatcher->run_until_parked();
  // This is 2^63, one more than the largest signed 64-bit value, 9223372036854775807, that an
  // SQLite INTEGER can hold. The delete must report an error instead of wrapping to a negative id.
  enqueue(service, {HistoryOperation::Delete{9223372036854775808ull}});
  t.dispatcher->run_until_parked();
  const std::string error = "invalid history entry: history id exceeds SQLite INTEGER range";
  EXPECT_EQ(read(service).last_error(), error);
  EXPECT_EQ(read(service).entries().size(), 1u);
  EXPECT_TRUE(
      log.find("History operation failed", {{"operation", "history_delete"},
                                            {"error", error},
                                            {"user_event", "History operation failed: " + error}}));

  const std::uint64_t id = read(service).entries()[0].id;
  enqueue(service, {HistoryOperation::Delete{id}});
  t.dispatcher->run_until_parked();
  EXPECT_FALSE(read(service).last_error());
  EXPECT_TRUE(read(service).entries().empty());
  // Deleting an entry takes its capture file along with the row.
  EXPECT_TRUE(folder(history / "capture").empty());
  EXPECT_TRUE(log.find("History operation finished",
                       {{"user_event", fmt::format("Deleted history entry {}.", id)}}));
}

// Calls run_operation directly, without a service or its queue, so each result can be checked on
// the spot. The steps build on each other: id 1 is deleted halfway, and id 2 is the only row left
// for the last delete.
TEST_F(Service, DeleteEdgeCases) {
  auto db = open_history(history);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->insert_entry(entry(1, at_second(1))));
  ASSERT_TRUE(db->insert_entry(entry(2, at_second(2))));
  std::shared_ptr<store::HistoryDatabase> shared = std::move(db);

  // An id that is not stored changes nothing and answers the fresh list.
  auto missing = store::run_operation({HistoryOperation::Delete{99}}, shared);
  // The outer test asks whether the operation succeeded, the inner one whether it brought back a
  // list of entries.
  ASSERT_TRUE(missing && *missing);
  EXPECT_EQ((*missing)->size(), 2u);

  // Files already gone still delete the row.
  fs::remove(history / "capture" / "lookup-1.webp");
  fs::remove(history / "thumbnails" / "lookup-1.webp");
  auto gone = store::run_operation({HistoryOperation::Delete{1}}, shared);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->size(), 1u);

  // A stored name that fails the name check fails the delete and keeps the row.
  RawDb(history / "store.db")
      .exec("UPDATE history_entries SET filename = '../x.webp' WHERE id = 2");
  auto bad = store::run_operation({HistoryOperation::Delete{2}}, shared);
  EXPECT_FALSE(bad);
  // The name contains a slash, so no image path can be built from it and the delete stops before
  // the row. The 1 is entry 2, as entry 1 went in the step above.
  EXPECT_EQ(RawDb(history / "store.db").integer("SELECT COUNT(*) FROM history_entries"), 1);

  // Without a database everything fails, and an export says so on its reply.
  EXPECT_EQ(store::run_operation({HistoryOperation::Clear{}}, nullptr).error(),
            "History storage is unavailable.");
  auto [tx, rx] = velm::unbounded<store::HistoryExportResult>();
  auto exported = store::run_operation(
      {HistoryOperation::Export{"out.json", store::HistoryExportFormat::Json, tx}}, nullptr);
  EXPECT_EQ(exported.error(), "History storage is unavailable.");
  // The caller of an export waits on the channel, so the error has to arrive there as well as in
  // the return value.
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error(), "History storage is unavailable.");
}

TEST_F(Service, SampleHistorySeedsAFreshFolderOnce) {
  auto service = opened(true);
  const auto& entries = read(service).entries();
  ASSERT_EQ(entries.size(), 4u);
  std::vector<std::string> terms;
  for (const auto& e : entries) terms.push_back(e.answer.term);
  EXPECT_EQ(terms,
            (std::vector<std::string>{"serendipity", "ubiquitous", "ephemeral", "quintessential"}));
  EXPECT_EQ(entries[0].answer.dictionaries.at(0).title, "Glimmary fixture dictionary");
  EXPECT_EQ(entries[0].answer.dictionaries.at(0).target_language, "ru");
  EXPECT_FALSE(entries[1].source_context->window_title);
  EXPECT_FALSE(entries[2].answer.ai_context);
  EXPECT_EQ(entries[0].monitor_name, "Fixture Display");
  EXPECT_FALSE(entries[0].ocr_context);
  // Ids follow the capture times: T - 1000 × age + position.
  const auto base = static_cast<std::int64_t>(entries[0].id) + 7200 * 1000;
  // The newest sample is 7200 seconds old at position 0, so adding 7200 * 1000 to its id gives T.
  // The last is 1036800 seconds, or 12 days, old at position 3, which puts its id 1029599997 below
  // the first.
  EXPECT_EQ(static_cast<std::int64_t>(entries[3].id), base - 1036800 * 1000 + 3);
  EXPECT_EQ(log.count("Seeded sample history fixture"), 1u);

  // A second app opens the same folder with the sample flag still set. Seeding again would raise
  // the entry count or log a second seeding event.
  velm::TestApp second;
  auto again = second.app.create(HistoryService(settings, true));
  second.app.update(again, [](HistoryService& s, auto& cx) { s.open(cx); });
  second.dispatcher->run_until_parked();
  EXPECT_EQ(second.app.read(again).entries().size(), 4u);
  EXPECT_EQ(log.count("Seeded sample history fixture"), 1u);
}

TEST(HistoryFixture, ThumbnailBlocksAverageTheQuadrants) {
  const auto capture = fixture::sample_capture_rgba();
  const auto thumb = fixture::sample_thumbnail_rgba(capture);
  ASSERT_EQ(thumb.size(), 240u * 135 * 4);
  // Pixels lie row by row with four bytes each, so the last one used below, (239, 134) with
  // channel 3, is byte 129599 of 129600.
  auto at = [&](int x, int y, int c) { return thumb[(y * 240 + x) * 4 + c]; };
  EXPECT_EQ(at(0, 66, 1), 112);
  // The thumbnail has 135 rows, so the capture's horizontal middle falls inside row 67. That block
  // is half upper and half lower colour: (112 + 176) / 2 = 144.
  EXPECT_EQ(at(0, 67, 1), 144);
  EXPECT_EQ(at(0, 68, 1), 176);
  // The 240 columns split evenly at 120, so the red value jumps from 48 to 112 with no blended
  // column between.
  EXPECT_EQ(at(119, 0, 0), 48);
  EXPECT_EQ(at(120, 0, 0), 112);
  EXPECT_EQ(at(239, 134, 2), 144);
  EXPECT_EQ(at(239, 134, 3), 255);
}

}  // namespace
}  // namespace glimmary::history::test
