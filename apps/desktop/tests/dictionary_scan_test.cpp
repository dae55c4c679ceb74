/*
 * Checks how a folder of `.glimmarydict` files becomes a list of installed packs through
 * scan_installed_packs, and how build_library merges that list with a catalog into rows with a
 * status and an order. The fixture gives a test its own temporary folder, writes pack files into
 * it and makes catalog entries, either computed from a file or invented for a pack that is not
 * there. Log output is part of what is checked: a gm_log::Capture is opened after the files are in
 * place and just before a scan, so both warnings and silence can be asserted.
 */
#include "dictionary/runtime/install.hpp"
#include "dictionary/runtime/scan.hpp"

#include "../../../libs/gm-dictionary/tests/pack_fixture.hpp"
#include "util/checksum.hpp"

#include "gm-log/log.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace glimmary::dictionary::runtime;
using Status = DictionaryPackStatus;

constexpr std::string_view kTarget = "glimmary_desktop::dictionary::runtime";

// Binary mode keeps the bytes as given, which the CRLF and non-UTF-8 sidecar cases rely on. The
// stream is a temporary, so it is flushed and closed when the statement ends, before a scan can
// read the file.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class DictionaryScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // processes out of each other's folder.
    root_ = fs::temp_directory_path() /
            fmt::format("dictionary_scan_test_{}_{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; a missing folder is not
    // an error for remove_all.
    fs::remove_all(root_);
    folder_ = root_ / "packs";
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a valid pack with this meta under `file_id`.glimmarydict.
  fs::path write_pack(const std::string& file_id, const std::string& meta_id,
                      const std::string& title, const std::string& target = "en") {
    // The file name comes from file_id and the id stored inside from meta_id; a scan accepts the
    // pack only when the two agree.
    gm_dictionary::testing::FixturePack pack;
    pack.set_meta("id", meta_id);
    pack.set_meta("title", title);
    pack.set_meta("target_language", target);
    auto path = pack_path(folder_, file_id);
    pack.write(path);
    return path;
  }

  // A catalog entry that matches the pack file exactly.
  DictionaryCatalogPack entry_for(const fs::path& file, const std::string& id,
                                  const std::string& title, const std::string& target = "en") {
    // The fields are filled by position, so their order must follow the struct. Size and digest
    // are read from the file, which therefore has to be completely written before this call and
    // left unchanged afterwards.
    return {id,
            title,
            "en",
            target,
            fs::file_size(file),
            *glimmary::util::checksum::sha256_file(file),
            1,
            std::string(64, 'c'),
            "https://h/" + id + ".glimmarydict.zst",
            "2026-01-01T00:00:00Z"};
  }

  // Writes no file. The size of 123 is an arbitrary value that StatusAndSortRules looks for again
  // in the library row, and the digests are merely well formed: 64 hex digits.
  DictionaryCatalogPack absent_entry(const std::string& id, const std::string& target) {
    return {id,
            "Absent " + id,
            "en",
            target,
            123,
            std::string(64, 'd'),
            1,
            std::string(64, 'e'),
            "https://h/" + id + ".glimmarydict.zst",
            "2026-01-01T00:00:00Z"};
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(DictionaryScan, MissingFolderHasNoInstalledPacks) {
  // Without a catalog path the built-in catalog is used, which is where the 11 entries below come
  // from.
  auto runtime = DictionaryRuntime::rescan(root_ / "absent", std::nullopt);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  EXPECT_TRUE(runtime->installed.empty());
  ASSERT_EQ(runtime->library.size(), 11u);
  // With nothing installed the rows keep the catalog's order, so the two lists can be compared
  // index by index.
  for (std::size_t i = 0; i < runtime->library.size(); ++i) {
    EXPECT_EQ(runtime->library[i].status, Status::NotInstalled);
    EXPECT_EQ(runtime->library[i].id, runtime->catalog[i].id);
    EXPECT_EQ(runtime->library[i].size_bytes, runtime->catalog[i].size_bytes);
  }
  // Scanning must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(root_ / "absent"));

  // A path that exists but is no folder is an error, unlike a path that does not exist, which
  // simply yields no packs.
  write_text(root_ / "file", "x");
  auto not_a_folder = scan_installed_packs(root_ / "file", {});
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_NE(not_a_folder.error().get<DictionaryCatalogError::ReadDir>(), nullptr);
}

TEST_F(DictionaryScan, IgnoresOtherFilesSilently) {
  auto good = write_pack("pack-a", "pack-a", "Pack A");
  // pack-b is in the catalog but has no proper file. If the suffix were matched loosely, one of
  // the copies below would be taken for it and add a second pack or a warning.
  std::vector<DictionaryCatalogPack> catalog = {entry_for(good, "pack-a", "Pack A"),
                                                absent_entry("pack-b", "de")};
  fs::copy_file(good, folder_ / "pack-b.GLIMMARYDICT");
  fs::copy_file(good, folder_ / "pack-b.glimmarydict.tmp");
  fs::copy_file(good, folder_ / "pack-b.glimmarydict.zst.tmp");
  // Nothing stands before the suffix here, so the id taken from the name would be empty.
  fs::copy_file(good, folder_ / ".glimmarydict");
  // A valid pack under the name of an id the catalog does not have.
  fs::copy_file(good, folder_ / "not-in-catalog.glimmarydict");
  write_text(folder_ / "pack-a.glimmarydict.sha256.tmp", "junk");

  gm_log::Capture capture;
  auto installed = scan_installed_packs(folder_, catalog);
  ASSERT_TRUE(installed.has_value());
  ASSERT_EQ(installed->size(), 1u);
  EXPECT_EQ(installed->front().id, "pack-a");
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(DictionaryScan, RejectsPacksNamedForAnotherIdOrBroken) {
  auto good = write_pack("pack-a", "pack-a", "Pack A");
  // All four ids are in the catalog, so the files pass the name filter and are opened. A file
  // named for an unknown id would be skipped without the warnings expected below.
  std::vector<DictionaryCatalogPack> catalog = {
      entry_for(good, "pack-a", "Pack A"), absent_entry("pack-b", "de"),
      absent_entry("pack-c", "fr"), absent_entry("pack-d", "it")};
  // A byte copy of a good pack: the name says pack-b while the metadata inside still says pack-a.
  fs::copy_file(good, folder_ / "pack-b.glimmarydict");
  write_text(folder_ / "pack-c.glimmarydict", "not a database at all, just text");
  // A real pack cut short, as an interrupted copy leaves it.
  fs::copy_file(test_support::data_file("pack-truncated.sqlite"), folder_ / "pack-d.glimmarydict");

  gm_log::Capture capture;
  auto installed = scan_installed_packs(folder_, catalog);
  ASSERT_TRUE(installed.has_value());
  ASSERT_EQ(installed->size(), 1u);
  EXPECT_EQ(installed->front().id, "pack-a");

  // Three files cause the same message, so the path field is what picks out the event for this
  // one.
  auto misnamed = capture.find("Skipping invalid dictionary pack",
                               {{"operation", "dictionary_pack_scan"},
                                {"path", (folder_ / "pack-b.glimmarydict").string()}});
  ASSERT_TRUE(misnamed.has_value());
  EXPECT_EQ(misnamed->level, gm_log::Level::Warn);
  EXPECT_EQ(misnamed->target, kTarget);
  EXPECT_EQ(*misnamed->text("error"),
            fmt::format("failed to validate starter dictionary pack {}: invalid dictionary pack "
                        "metadata field meta.id: must match installed file name",
                        (folder_ / "pack-b.glimmarydict").string()));
  EXPECT_TRUE(capture
                  .find("Skipping invalid dictionary pack",
                        {{"path", (folder_ / "pack-c.glimmarydict").string()}})
                  .has_value());
  const auto cut = capture.find("Skipping invalid dictionary pack",
                                {{"path", (folder_ / "pack-d.glimmarydict").string()}});
  ASSERT_TRUE(cut.has_value());
  // This is SQLite's own text for a corrupt database. It shows that the file got past the header
  // check and failed on its missing content, unlike the plain text in pack-c.
  EXPECT_NE(cut->text("error")->find("database disk image is malformed"), std::string::npos)
      << *cut->text("error");
  // Rejected files stay on disk for a later install to replace.
  EXPECT_TRUE(fs::exists(folder_ / "pack-b.glimmarydict"));
  EXPECT_TRUE(fs::exists(folder_ / "pack-c.glimmarydict"));
  EXPECT_TRUE(fs::exists(folder_ / "pack-d.glimmarydict"));
}

TEST_F(DictionaryScan, HashSidecarVariants) {
  auto file = write_pack("pack-a", "pack-a", "Pack A");
  auto entry = entry_for(file, "pack-a", "Pack A");
  std::string digest = entry.sha256_hex;
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::optional<std::string> sidecar;  // nullopt: no hash file
    std::optional<std::string> digest;
    Status status;
    std::string warning;  // expected WARN message, or empty
  };
  // A sidecar yields a digest only if 64 hex digits remain once the white space around them is
  // trimmed. The digest keeps its letter case and is compared exactly, so the upper-case form of
  // the right digest still gives Outdated. Without a usable sidecar the digest is nullopt and the
  // pack counts as Installed, since there is nothing to contradict the catalog.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt, Status::Installed, ""},
      {"as written by an install", digest + "\n", digest, Status::Installed, ""},
      {"padded with spaces", "  " + digest + " \t\n", digest, Status::Installed, ""},
      {"upper case with CRLF", upper + "\r\n", upper, Status::Outdated, ""},
      {"another digest", std::string(64, 'f') + "\n", std::string(64, 'f'), Status::Outdated, ""},
      {"63 digits", digest.substr(1) + "\n", std::nullopt, Status::Installed,
       "Ignoring invalid dictionary hash sidecar"},
      {"not hex", std::string(64, 'z'), std::nullopt, Status::Installed,
       "Ignoring invalid dictionary hash sidecar"},
      {"not UTF-8", "\xff\xfe", std::nullopt, Status::Installed,
       "Ignoring unreadable dictionary hash sidecar"},
  };
  const auto sidecar = hash_sidecar_path(file);
  EXPECT_EQ(sidecar, folder_ / "pack-a.glimmarydict.sha256");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the previous case's file, which the case without a sidecar depends on. In the
    // first round there is none, and remove just returns false.
    fs::remove(sidecar);
    if (c.sidecar) write_text(sidecar, *c.sidecar);
    gm_log::Capture capture;
    auto installed = scan_installed_packs(folder_, {entry});
    ASSERT_TRUE(installed.has_value());
    ASSERT_EQ(installed->size(), 1u);
    EXPECT_EQ(installed->front().sha256_hex, c.digest);
    EXPECT_EQ(build_library({entry}, *installed).front().status, c.status);
    if (c.warning.empty()) {
      EXPECT_TRUE(capture.events().empty());
    } else {
      EXPECT_TRUE(capture
                      .find(c.warning, {{"operation", "dictionary_hash_sidecar_read"},
                                        {"path", sidecar.string()}})
                      .has_value());
    }
  }
  // A hash file that cannot be read as a file.
  fs::remove(sidecar);
  // The file of the last case had to go first, because create_directory does not replace a file.
  fs::create_directory(sidecar);
  gm_log::Capture capture;
  auto installed = scan_installed_packs(folder_, {entry});
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->front().sha256_hex, std::nullopt);
  auto event = capture.find("Ignoring unreadable dictionary hash sidecar");
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->text("error").has_value());
}

TEST_F(DictionaryScan, StatusAndSortRules) {
  auto zeta = write_pack("pack-z", "pack-z", "Same Title", "de");
  auto alpha = write_pack("pack-a", "pack-a", "Same Title", "fr");
  auto retitled = write_pack("pack-m", "pack-m", "Old Title", "ru");
  auto first = write_pack("pack-q", "pack-q", "A First", "it");
  // The order matters to the checks below: the library follows it within a status, while the scan
  // result ignores it. pack-m's entry differs from its file only in the title, which is enough to
  // make it outdated.
  std::vector<DictionaryCatalogPack> catalog = {
      absent_entry("pack-n", "es"),
      entry_for(zeta, "pack-z", "Same Title", "de"),
      entry_for(retitled, "pack-m", "New Title", "ru"),
      entry_for(alpha, "pack-a", "Same Title", "fr"),
      entry_for(first, "pack-q", "A First", "it"),
  };
  auto installed = scan_installed_packs(folder_, catalog);
  ASSERT_TRUE(installed.has_value());
  std::vector<std::string> ids;
  for (const auto& p : *installed) ids.push_back(p.id);
  // Sorted by title, then by id: pack-a and pack-z share a title, so the id decides between them.
  EXPECT_EQ(ids, (std::vector<std::string>{"pack-q", "pack-m", "pack-a", "pack-z"}));
  EXPECT_EQ(installed->front().size_bytes, fs::file_size(first));

  // A pack with no catalog entry (possible only when the lists come from elsewhere) counts as
  // installed and follows the catalog's installed packs.
  auto extra = installed->front();
  // This id and the copied title "A First" would sort first by either key, so its place after
  // pack-q shows that it was appended and not sorted in.
  extra.id = "pack-0";
  auto with_extra = *installed;
  with_extra.push_back(extra);
  auto library = build_library(catalog, with_extra);
  std::vector<std::pair<std::string, Status>> rows;
  for (const auto& e : library) rows.emplace_back(e.id, e.status);
  // Rows are grouped as Installed, Outdated, NotInstalled. The catalog order n, z, m, a, q thus
  // becomes z, a, q, then the extra pack-0, then m, then n.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, Status>>{
                      {"pack-z", Status::Installed},
                      {"pack-a", Status::Installed},
                      {"pack-q", Status::Installed},
                      {"pack-0", Status::Installed},
                      {"pack-m", Status::Outdated},
                      {"pack-n", Status::NotInstalled},
                  }));
  // Installed rows show the pack's own meta data; missing ones the catalog's.
  EXPECT_EQ(library[4].title, "Old Title");
  EXPECT_EQ(library[5].title, "Absent pack-n");
  EXPECT_EQ(library[5].size_bytes, 123u);

  // Each differing field makes a pack outdated.
  const std::vector<std::pair<std::string, std::function<void(DictionaryCatalogPack&)>>> changes = {
      {"size", [](DictionaryCatalogPack& p) { p.size_bytes += 1; }},
      {"source", [](DictionaryCatalogPack& p) { p.source_language = "de"; }},
      {"target", [](DictionaryCatalogPack& p) { p.target_language = "en"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // A fresh copy of pack-z's entry, so one change does not carry over to the next. It goes from
    // en to de, so both language changes really alter it.
    auto entry = catalog[1];
    change(entry);
    auto rows = build_library({entry}, *installed);
    // The other installed packs have no entry in this one-entry catalog and are listed too, so the
    // row is looked up by id and not by position.
    auto row =
        std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.id == "pack-z"; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->status, Status::Outdated);
  }
}

}  // namespace
