/*
 * Checks the JSON records an update leaves on disk, the path rules that tie a record to its
 * staging folder, and the lock that admits one update per executable path. Record tests work in a
 * temporary folder: they write through the module and compare raw bytes, or put raw bytes there
 * and read them through the module, so the file format is pinned from both sides. Refusals are
 * checked by their exact message or its start, which makes the wording part of what a change must
 * keep. The lock tests contend for one lock file, first from two handles in this process and then
 * from a forked child.
 */
#include "update/handoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glimmary::update::handoff {
namespace {

// Gives each test a fresh folder and removes it with its contents when the test leaves scope, also
// after a failed ASSERT. mkdtemp overwrites the X characters in place, so the pattern has to be a
// writable string.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "glimmary-handoff-XXXXXX").native();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that cannot be opened reads as an empty string, not as an error, so comparing with
// non-empty text also proves that the file exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces any earlier content. The stream is a temporary, so the file is flushed and closed when
// the statement ends and the next line can read it.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Directory iteration has no defined order, so the names are sorted before comparison. The tests
// use the list to show that a write left no extra file behind.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The values follow the field order of InstallReceipt, which is also the key order in the JSON. A
// default status, passed as {}, is "ready".
InstallReceipt sample_receipt(InstallStatus status, std::optional<std::string> protocol) {
  return InstallReceipt{"0.20.0",
                        "x86_64-unknown-linux-gnu",
                        "/opt/glimmary/glimmary",
                        "/data/updates/pending-a1b2c3",
                        std::move(protocol),
                        std::move(status)};
}

TEST(UpdateRecords, ReceiptsAreWrittenCompactInKeyOrderAndReadBack) {
  struct Case {
    const char* name;
    InstallReceipt receipt;
    std::string json;
  };
  // Ends after the comma behind "stage", so each row goes on with either the protocol or the
  // status. An absent protocol leaves its key out altogether; it is not written as null.
  const std::string head =
      R"({"version":"0.20.0","target":"x86_64-unknown-linux-gnu","executable":"/opt/glimmary/glimmary","stage":"/data/updates/pending-a1b2c3",)";
  const std::vector<Case> cases = {
      {"ready with protocol", sample_receipt({}, std::string(kProtocolMarker)),
       head + R"("installer_protocol":"nsis-single-root-v1","status":"ready"})"},
      {"failed without protocol",
       sample_receipt(InstallStatus::failed("Installer exited with \"2\"."), std::nullopt),
       head + R"("status":{"failed":{"message":"Installer exited with \"2\"."}}})"},
      {"acknowledged failure",
       sample_receipt(InstallStatus::acknowledged_failure("gone\n"), std::string(kProtocolMarker)),
       head +
           R"("installer_protocol":"nsis-single-root-v1","status":{"acknowledged_failure":{"message":"gone\n"}}})"},
      {"complete", sample_receipt({InstallStatus::Kind::Complete, {}}, std::nullopt),
       head + R"("status":"complete"})"},
  };
  // All rows write to the same path, so from the second row on each write replaces an existing
  // receipt.
  TempDir dir;
  const fs::path path = dir.path / kReceiptFileName;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_receipt(path, c.receipt));
    EXPECT_EQ(slurp(path), c.json);
    auto back = read_receipt(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(receipts_equal(*back, c.receipt));
    // Compared on its own, so that the protocol is checked whether or not receipts_equal takes it
    // into account.
    EXPECT_EQ(back->installer_protocol, c.receipt.installer_protocol);
    // The receipt must be the only name in the folder: a temporary file left by the write would
    // show up here.
    EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{std::string(kReceiptFileName)});
  }
}

TEST(UpdateRecords, LenientFormsThatAreStillOneValidRecord) {
  // Has no braces, so each row can add its own keys before closing the object.
  const std::string body = R"("version":"1.0.0","target":"t","executable":"/e","stage":"/s")";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> protocol;
  };
  // The array form goes by position: version, target, executable, stage, protocol, status, so the
  // protocol is the fifth of six elements. Unknown keys are skipped only inside a failure's
  // object; at the top level the strict test below expects them to be refused.
  const std::vector<Case> cases = {
      {"null protocol is absent", "{" + body + R"(,"installer_protocol":null,"status":"ready"})",
       std::nullopt},
      {"missing protocol is absent", "{" + body + R"(,"status":"ready"})", std::nullopt},
      {"whitespace around", " \r\n\t{" + body + R"(,"status":"ready"})" + "\n\n ", std::nullopt},
      {"array in key order", R"(["1.0.0","t","/e","/s","nsis-single-root-v1","ready"])",
       std::string(kProtocolMarker)},
      {"extra keys inside a failure are skipped",
       "{" + body + R"(,"status":{"failed":{"message":"m","code":3}}})", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir.path / "r.json", c.text);
    auto receipt = read_receipt(dir.path / "r.json");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->installer_protocol, c.protocol);
    EXPECT_EQ(receipt->version, "1.0.0");
  }
}

TEST(UpdateRecords, StrictReadsRejectAnythingButOneExactRecord) {
  const std::string body = R"("version":"1.0.0","target":"t","executable":"/e","stage":"/s")";
  struct Case {
    const char* name;
    std::string text;
    std::string fault;  // the JSON reader's message, before its position
  };
  // A failure must be an object with a message, so the bare word "failed" is refused though bare
  // "ready" is accepted. The status object may hold a single key: after "failed" the reader wants
  // the closing brace and finds "x". A repeated key is an error even though both values are valid.
  const std::vector<Case> cases = {
      {"bare failed", "{" + body + R"(,"status":"failed"})",
       "invalid type: unit variant, expected struct variant `failed`"},
      {"bare acknowledged failure", "{" + body + R"(,"status":"acknowledged_failure"})",
       "invalid type: unit variant, expected struct variant `acknowledged_failure`"},
      {"unknown state", "{" + body + R"(,"status":"paused"})", "unknown variant `paused`"},
      {"failure without message", "{" + body + R"(,"status":{"failed":{}}})",
       "missing field `message`"},
      {"failure object with two keys",
       "{" + body + R"(,"status":{"failed":{"message":"m"},"x":1}})", "expected value"},
      {"unknown key", "{" + body + R"(,"status":"ready","extra":1})", "unknown field `extra`"},
      {"missing key", R"({"version":"1.0.0","target":"t","executable":"/e","status":"ready"})",
       "missing field `stage`"},
      {"repeated key", "{" + body + R"(,"version":"1.0.1","status":"ready"})",
       "duplicate field `version`"},
      {"wrong type",
       R"({"version":1,"target":"t","executable":"/e","stage":"/s","status":"ready"})",
       "invalid type: integer `1`, expected a string"},
      {"text after the object", "{" + body + R"(,"status":"ready"}x)", "trailing characters"},
      {"empty file", "", "EOF while parsing a value"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(dir.path / "r.json", c.text);
    auto receipt = read_receipt(dir.path / "r.json");
    ASSERT_FALSE(receipt);
    EXPECT_TRUE(receipt.error().starts_with("Invalid update handoff record: " + c.fault))
        << receipt.error();
    EXPECT_NE(receipt.error().find(" at line 1 column "), std::string::npos) << receipt.error();
  }
}

TEST(UpdateRecords, ReadsAreBoundedAtSixtyFourKibibytes) {
  TempDir dir;
  const std::string record = R"({"protocol":"nsis-single-root-v1","stage":"/s"})";
  const fs::path path = dir.path / "glimmary.update.json";
  // Pads the 47-byte record to exactly kMaxRecordBytes, which must still be accepted; the second
  // write is one byte longer and must not be. JSON allows trailing spaces, so the size is the only
  // difference between the two.
  put(path, record + std::string(kMaxRecordBytes - record.size(), ' '));
  EXPECT_TRUE(read_active_attempt(path));
  put(path, record + std::string(kMaxRecordBytes + 1 - record.size(), ' '));
  auto too_large = read_active_attempt(path);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "Update handoff record is too large.");

  // A missing file is an error that carries the path and the system's text, not an empty receipt.
  auto missing = read_receipt(dir.path / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot read " + (dir.path / "absent.json").native() +
                                 ": No such file or directory (os error 2)");
}

// A FIFO (or a folder) in a record's place is refused at once; opening it must not wait for a
// writer that never comes.
TEST(UpdateRecords, OnlyARegularFileIsRead) {
  TempDir dir;
  const fs::path fifo = dir.path / "update-status.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // On Linux a folder can be opened for reading, so a successful open proves nothing; the file
  // type itself has to be checked.
  const fs::path folder = dir.path / "plan.json";
  fs::create_directory(folder);
  EXPECT_EQ(read_receipt(fifo).error(), "Cannot read " + fifo.native() + ": not a regular file");
  EXPECT_EQ(read_plan(folder).error(), "Cannot read " + folder.native() + ": not a regular file");
}

TEST(UpdateRecords, AFailedWriteKeepsTheOldRecordAndLeavesNoTemporaryFile) {
  TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  const fs::path target = dir.path / kReceiptFileName;
  fs::create_directory(target);
  // The file inside shows that a failed write does not clear the folder to make room for the
  // record.
  put(target / "keep", "old");
  auto written = write_receipt(target, sample_receipt({}, std::nullopt));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Cannot save " + target.native() + ": "))
      << written.error();
  EXPECT_EQ(slurp(target / "keep"), "old");
  EXPECT_EQ(folder_names(dir.path), std::vector<std::string>{std::string(kReceiptFileName)});

  // A bare file name has no parent folder. It is refused instead of being written to the current
  // directory.
  auto no_folder = write_record_text("record.json", "{}");
  EXPECT_EQ(no_folder.error(), "Missing record directory.");

  auto receipt = sample_receipt({}, std::nullopt);
  // The byte 0xFF never occurs in UTF-8, and JSON text is Unicode, so such a path cannot be stored
  // faithfully. The write is refused rather than saving an altered path.
  receipt.stage = "/data/updates/pending-\xff";
  EXPECT_EQ(write_receipt(dir.path / "other.json", receipt).error(),
            "path contains invalid UTF-8 characters");
}

TEST(UpdateRecords, AttemptRecordLiesBesideTheExecutable) {
  // Only the last extension is replaced: glimmary.v2.bin loses .bin and keeps .v2. The leading dot
  // of .glimmary does not start an extension, so the whole name stays and the suffix is added.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/opt/g/Glimmary.exe", "/opt/g/Glimmary.update.json"},
      {"/opt/g/glimmary", "/opt/g/glimmary.update.json"},
      {"/opt/g/glimmary.v2.bin", "/opt/g/glimmary.v2.update.json"},
      {"/opt/g/.glimmary", "/opt/g/.glimmary.update.json"},
  };
  for (const auto& [executable, record] : cases) {
    SCOPED_TRACE(executable.native());
    EXPECT_EQ(attempt_record_path(executable), record);
  }
}

TEST(UpdateRecords, RetiringRemovesOnlyTheRecordOfThatAttempt) {
  TempDir dir;
  const fs::path executable = dir.path / "glimmary";
  const fs::path record = dir.path / "glimmary.update.json";
  const fs::path stage = dir.path / "updates" / "pending-abc123";

  // Retiring is idempotent: with no record on disk it succeeds, so it can be called again after
  // the record has gone.
  EXPECT_TRUE(retire_active_attempt(executable, stage));  // nothing there: nothing to do

  ASSERT_TRUE(write_update_record(executable, stage));
  EXPECT_EQ(slurp(record),
            R"({"protocol":"nsis-single-root-v1","stage":")" + stage.native() + R"("})");
  // The stage differs only in letter case, which makes it another attempt. The call still
  // succeeds, so success alone does not mean that a record was removed.
  EXPECT_TRUE(retire_active_attempt(executable, dir.path / "updates" / "pending-ABC123"));
  EXPECT_TRUE(fs::exists(record));  // another attempt's record stays
  // Trailing slashes do not change which folder is meant, so this matches the recorded stage and
  // removes the record.
  EXPECT_TRUE(retire_active_attempt(executable, stage.native() + "//"));
  EXPECT_FALSE(fs::exists(record));

  // In a raw string \n stays two characters, which JSON decodes to a line break. The protocol is
  // then the marker plus one character: it must match exactly, without trimming, and a record with
  // an unknown protocol is kept even though its stage matches.
  put(record, R"({"protocol":"nsis-single-root-v1\n","stage":")" + stage.native() + R"("})");
  EXPECT_EQ(retire_active_attempt(executable, stage).error(),
            "Unsupported installation-scoped update protocol.");
  EXPECT_TRUE(fs::exists(record));
}

TEST(UpdatePaths, SamePathComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Repeated slashes, a trailing slash and an inner "." are ignored, while a leading "./" counts
  // and letter case matters. ".." is not folded away: if the folder before it is a symbolic link,
  // the shortened path can lead somewhere else.
  const std::vector<Case> cases = {
      {"/d/updates/pending-x", "/d/updates/pending-x/", true},
      {"/d//updates/./pending-x", "/d/updates/pending-x", true},
      {"/d/updates/pending-x", "/d/updates/Pending-x", false},
      {"/d/updates/../updates/pending-x", "/d/updates/pending-x", false},
      {"d/updates", "/d/updates", false},
      {"./d", "d", false},
      {"d/./e", "d/e", true},
      {"/d\\e", "/d/e", false},  // a backslash is part of a name here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
  }
}

TEST(UpdatePaths, StagingMustBeAPendingChildOfTheResolvedUpdatesFolder) {
  TempDir dir;
  fs::create_directories(dir.path / "data" / "updates" / "pending-abc123" / "pending-deeper");
  fs::create_directories(dir.path / "elsewhere" / "pending-abc123");
  fs::create_directory_symlink(dir.path / "data", dir.path / "link");
  const fs::path data = dir.path / "link";  // resolved on disk to .../data
  // Resolves the link, so the rows below that start with it spell the real folder. The stage has
  // to be given in this form, while the data folder may be passed through its link.
  const fs::path updates = fs::canonical(data / "updates");
  struct Case {
    fs::path stage;
    bool owned;
  };
  // The check is on the parent and the name, not on existence: "pending-" with nothing after the
  // dash is not on disk and still passes. The nested folder has the right prefix but the wrong
  // parent. The last row reaches the same folder through the link and is refused for its spelling.
  const std::vector<Case> cases = {
      {updates / "pending-abc123", true},
      {updates / "pending-", true},
      {updates / "Pending-abc123", false},
      {updates / "pendingabc123", false},
      {updates / "pending-abc123" / "pending-deeper", false},
      {dir.path / "elsewhere" / "pending-abc123", false},
      {data / "updates" / "pending-abc123", false},  // not the canonical spelling
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage.native());
    auto owned = verify_owned_staging(c.stage, data);
    EXPECT_EQ(owned.has_value(), c.owned);
    if (!owned) {
      EXPECT_EQ(owned.error(), "Update staging is outside its owned data directory.");
    }
  }
  // This data folder has no "updates" inside, so resolving it fails and the system's error is
  // returned instead of the ownership message.
  auto no_updates = verify_owned_staging(updates / "pending-x", dir.path / "elsewhere");
  EXPECT_EQ(no_updates.error(), "No such file or directory (os error 2)");
}

TEST(InstallationLock, IsHeldOncePerExecutablePathAndReleasedWhenDropped) {
  TempDir dir;
  {
    // The lock lasts as long as this result lives. The inner block ends its life, and the same
    // call after the block must then succeed.
    auto first = lock_installation(dir.path, "/opt/glimmary/glimmary");
    ASSERT_TRUE(first) << first.error();
    // A second open file description is another party, even in this process.
    auto second = lock_installation(dir.path, "/opt/glimmary/glimmary");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Another Glimmary update is already in progress.");
    // The result is a temporary, so this lock is released again at the end of the statement.
    EXPECT_TRUE(lock_installation(dir.path, "/opt/Glimmary/glimmary"));  // another name
  }
  EXPECT_TRUE(lock_installation(dir.path, "/opt/glimmary/glimmary"));
  EXPECT_NE(lock_file_name("/opt/glimmary/glimmary"), lock_file_name("/opt/Glimmary/glimmary"));
  // The name has a fixed length whatever the path: 16 characters of prefix, 64 that depend on the
  // path and 5 of suffix, 85 in all.
  EXPECT_EQ(lock_file_name("/opt/glimmary/glimmary").size(),
            std::string("Glimmary.Update.").size() + 64 + std::string(".lock").size());

  // Locking does not create the folder it is given; the caller must have made it.
  auto no_folder = lock_installation(dir.path / "absent", "/opt/glimmary/glimmary");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(),
            "Cannot create update ownership: No such file or directory (os error 2)");
}

TEST(InstallationLock, AnotherProcessHoldsItUntilItIsKilled) {
  TempDir dir;
  const fs::path executable = "/opt/glimmary/glimmary";
  // Built before the fork, because the child may not allocate memory safely.
  const std::string lock_path = (dir.path / lock_file_name(executable)).native();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: take the lock, say so, and wait to be killed.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a taken lock fail at once, so the child reports '0' instead of blocking with
    // the parent waiting on the pipe.
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // pause returns after a handled signal, hence the loop. The child must never run on into the
    // test code below.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child has tried for the lock, so the parent cannot get there first. The
  // parent's own write end is closed by now: if the child dies before writing, read returns 0 and
  // the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');

  auto held = lock_installation(dir.path, executable);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Another Glimmary update is already in progress.");

  ::kill(child, SIGKILL);
  // kill only sends the signal. Waiting for the child makes sure it has ended and the kernel has
  // closed its descriptor, which is what frees the lock.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The lock file itself is still there after the kill; what counts is whether a process holds the
  // lock, not whether the file exists.
  auto after = lock_installation(dir.path, executable);
  EXPECT_TRUE(after) << after.error();
}

}  // namespace
}  // namespace glimmary::update::handoff
