/*
 * Runs whole pack installs, most of them against an HTTPS server on loopback, and checks the
 * files, progress reports and errors that result. Publishing builds a real pack database,
 * compresses it, serves the bytes and derives a matching plan; a test then installs that plan or
 * first spoils one of its values. Certificates, root folder and server are shared by the suite,
 * while the pack folder belongs to one test. Request handlers run on server threads, so what they
 * share with the tests is locked or atomic. The macro must precede the httplib include, which
 * declares SSLServer only when it is set.
 */
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include "dictionary/runtime/install.hpp"
#include "dictionary/runtime/scan.hpp"

#include "../../../libs/gm-dictionary/tests/pack_fixture.hpp"
#include "dictionary/starter_pack.hpp"
#include "test_pki.hpp"
#include "util/checksum.hpp"

#include "gm-log/log.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace glimmary::dictionary::runtime {
// Must stand in the error type's namespace for GoogleTest to find it; the checks below compare
// whole error values and need a readable form when they differ.
void PrintTo(const DictionaryCatalogError& error, std::ostream* os) {
  *os << error.debug();
}
}  // namespace glimmary::dictionary::runtime

namespace {

namespace fs = std::filesystem;
using namespace glimmary::dictionary::runtime;
using E = DictionaryCatalogError;
using Phase = DictionaryInstallPhase;

// Binary mode matters, because digests are taken from the returned bytes. A missing file reads as
// empty and so fails a comparison with real contents.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string digest_of(const std::string& bytes) {
  return glimmary::util::checksum::sha256_hex(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string zstd_compress(const std::string& bytes) {
  // Room for the worst case, since data that does not compress grows a little.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  auto n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  // Cut to the real length; the unused zero bytes would otherwise be served behind the frame and
  // counted in its size and digest.
  out.resize(n);
  return out;
}

using glimmary::test_pki::TestPki;

// HTTPS on loopback: fixed bodies by path, 404 otherwise, plus an endless body and a redirect.
class LoopbackServer {
 public:
  // httplib tries routes in the order they were added, so the two special paths must come before
  // the catch-all pattern. The handlers hold a pointer to this object, which therefore has to stay
  // where it is.
  explicit LoopbackServer(const TestPki& pki)
      : server_(pki.cert_path.c_str(), pki.key_path.c_str()) {
    server_.Get("/endless.glimmarydict.zst",
                [this](const httplib::Request&, httplib::Response& res) {
                  ++requests_;
                  // A chunked response announces no length, so the client cannot refuse it up
                  // front and has to count what arrives.
                  res.set_chunked_content_provider("application/octet-stream",
                                                   [this](std::size_t, httplib::DataSink& sink) {
                                                     std::string chunk(65536, 'x');
                                                     if (!sink.write(chunk.data(), chunk.size()))
                                                       return false;
                                                     endless_sent_ += chunk.size();
                                                     // Gives up after 256 MiB, 4096 chunks of 65536
                                                     // bytes, so a client that fails to stop still lets
                                                     // the test end.
                                                     return endless_sent_ < (256u << 20);
                                                   });
                });
    server_.Get("/to-http.glimmarydict.zst",
                [this](const httplib::Request&, httplib::Response& res) {
                  ++requests_;
                  // Reads the port when the request comes in; it is not known yet when the route
                  // is added.
                  res.set_redirect(fmt::format("http://127.0.0.1:{}/pack.glimmarydict.zst", port_));
                });
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      // Tests add bodies while the server is running, so the map is read under the same lock
      // set_body takes.
      std::lock_guard lock(mutex_);
      auto found = bodies_.find(req.path);
      if (found == bodies_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    // The system picks a free port, so parallel runs do not collide. Binding before the thread
    // starts means the port is known by the time url() is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening blocks, hence a thread of its own. The wait after it keeps the constructor from
    // returning before the server is up.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    // Makes the listening call return; joining without it would wait for ever.
    server_.stop();
    thread_.join();
  }
  // A second call for the same path replaces the body, which is how the update test swaps in its
  // second version.
  void set_body(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
  }
  std::string url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }
  int requests() const { return requests_; }
  std::uint64_t endless_sent() const { return endless_sent_; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  // Keyed by the request path with its leading slash; guarded by mutex_.
  std::map<std::string, std::string> bodies_;
  // Counts failed and redirected requests too, over the whole suite, so a test has to compare it
  // with an earlier reading and not with zero.
  std::atomic<int> requests_{0};
  std::atomic<std::uint64_t> endless_sent_{0};
};

struct Progress {
  std::vector<std::pair<Phase, std::uint64_t>> reports;
  // The callback keeps a pointer to this object, so the object must outlive the install. Reports
  // pile up if it is used for several installs.
  InstallProgress sink() {
    return [this](Phase phase, std::uint64_t done) { reports.emplace_back(phase, done); };
  }
};

class DictionaryInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("dictionary_install_test_{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The root folder has to exist first, and the server after it reads its certificate and key
    // from the files made here.
    pki_ = new TestPki(TestPki::create(root_));
    server_ = new LoopbackServer(*pki_);
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of setup: the server's thread has ended before the
    // certificates and the folder go.
    delete server_;
    delete pki_;
    fs::remove_all(root_);
  }
  void SetUp() override {
    // Named after the running test, so files left by one test do not show up in another's checks.
    folder_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "packs";
    fs::create_directories(folder_);
    // The loopback certificate comes from a CA made for this run, which no system store knows, so
    // the client has to be given it.
    options_.ca_bundle = pki_->ca_path;
  }

  // A published pack: its database, its compressed form served at /{id}-{tag}.glimmarydict.zst,
  // and the matching plan.
  struct Published {
    // The bytes an install must reproduce exactly in the pack folder.
    std::string database;
    std::string compressed;
    DictionaryInstallPlan plan;
  };
  // The tag keeps versions of one id apart: "pack-u" with "v1" is served at
  // /pack-u-v1.glimmarydict.zst, while the installed file name depends on the id alone.
  Published publish(const std::string& id, const std::string& title, const std::string& tag) {
    gm_dictionary::testing::FixturePack pack;
    pack.set_meta("id", id);
    pack.set_meta("title", title);
    auto file = root_ / fmt::format("{}-{}.db", id, tag);
    pack.write(file);
    Published p;
    // Sizes and digests come from the bytes as read back, so the plan agrees with what is served.
    p.database = read_file(file);
    p.compressed = zstd_compress(p.database);
    std::string path = fmt::format("/{}-{}.glimmarydict.zst", id, tag);
    server_->set_body(path, p.compressed);
    DictionaryCatalogPack entry{id,
                                title,
                                "en",
                                "en",
                                p.database.size(),
                                digest_of(p.database),
                                p.compressed.size(),
                                digest_of(p.compressed),
                                server_->url(path),
                                "2026-01-01T00:00:00Z"};
    // Without a catalog path the plan downloads from the URL, except for the id glimmary-en-en,
    // which takes the embedded frame and leaves the served body unused.
    p.plan = *install_plan(entry, std::nullopt);
    return p;
  }

  // Covers both working files of an install, since .glimmarydict.tmp and .glimmarydict.zst.tmp
  // share this ending.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename());
    }
    return out;
  }

  static inline fs::path root_;
  static inline TestPki* pki_ = nullptr;
  static inline LoopbackServer* server_ = nullptr;
  fs::path folder_;
  DownloadOptions options_;
};

TEST_F(DictionaryInstall, DownloadsVerifiesAndInstalls) {
  auto pub = publish("pack-a", "Pack A", "v1");
  ASSERT_TRUE(std::holds_alternative<DictionaryPackSource::Url>(pub.plan.source.value));
  Progress progress;
  auto result = install_pack(pub.plan, folder_, progress.sink(), options_);
  ASSERT_TRUE(result.has_value()) << result.error().display();

  const std::uint64_t total = pub.compressed.size();
  // One opening report at 0, at least one more for downloaded bytes and five closing ones make 7.
  // The loop below relies on a later phase being there to stop it.
  ASSERT_GE(progress.reports.size(), 7u);
  EXPECT_EQ(progress.reports.front(), std::make_pair(Phase::Downloading, std::uint64_t{0}));
  std::uint64_t last = 0;
  std::size_t i = 1;
  // How many reports arrive depends on how the network splits the body, so only steady growth is
  // asked for.
  for (; progress.reports[i].first == Phase::Downloading; ++i) {
    EXPECT_GT(progress.reports[i].second, last);
    last = progress.reports[i].second;
  }
  EXPECT_EQ(last, total);
  std::vector<std::pair<Phase, std::uint64_t>> tail(progress.reports.begin() + i,
                                                    progress.reports.end());
  // Once the download is complete the byte count stays at the total while the phases move on, and
  // Installing is reported twice.
  EXPECT_EQ(tail, (std::vector<std::pair<Phase, std::uint64_t>>{{Phase::VerifyingDownload, total},
                                                                {Phase::PreparingPack, total},
                                                                {Phase::VerifyingPack, total},
                                                                {Phase::Installing, total},
                                                                {Phase::Installing, total}}));

  auto pack = folder_ / "pack-a.glimmarydict";
  EXPECT_EQ(read_file(pack), pub.database);
  auto sidecar = read_file(folder_ / "pack-a.glimmarydict.sha256");
  // 64 hex digits and a line feed.
  EXPECT_EQ(sidecar.size(), 65u);
  EXPECT_EQ(sidecar, pub.plan.sha256_hex + "\n");
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(open_pack(pack).has_value());
}

TEST_F(DictionaryInstall, FailuresLeaveNoTemporaries) {
  auto pub = publish("pack-f", "Pack F", "v1");
  const auto tmp = folder_ / "pack-f.glimmarydict.tmp";
  const auto zst_tmp = folder_ / "pack-f.glimmarydict.zst.tmp";
  const std::uint64_t size = pub.compressed.size();

  // Seven bytes are missing from the end. The row that uses it also sets the plan's size and
  // digest to match, so the download checks pass and only the decoder can notice.
  std::string truncated = pub.compressed.substr(0, pub.compressed.size() - 7);
  // Here the plan keeps its size, so the count of downloaded bytes gives it away.
  server_->set_body("/short.glimmarydict.zst", pub.compressed.substr(0, size - 1));
  server_->set_body("/truncated.glimmarydict.zst", truncated);

  struct Case {
    std::string name;
    std::function<void(DictionaryInstallPlan&)> change;
    std::function<void(const E&)> check;
  };
  // Each row spoils the valid plan at one point, so its error shows which step refused it. Errors
  // about the download name the .zst.tmp file; errors about the unpacked bytes name the .tmp file.
  const std::vector<Case> cases = {
      {"not found",
       [](auto& p) {
         p.source.value = DictionaryPackSource::Url{server_->url("/absent.glimmarydict.zst")};
       },
       [&](const E& e) {
         ASSERT_NE(e.get<E::Network>(), nullptr) << e.debug();
         EXPECT_EQ(e.get<E::Network>()->url, server_->url("/absent.glimmarydict.zst"));
         EXPECT_NE(e.display().find("404"), std::string::npos) << e.display();
       }},
      {"one byte short",
       [](auto& p) {
         p.source.value = DictionaryPackSource::Url{server_->url("/short.glimmarydict.zst")};
       },
       [&](const E& e) {
         EXPECT_EQ(e, (E{E::SizeMismatch{"pack-f", zst_tmp, size, size - 1}}));
         EXPECT_EQ(e.display(), fmt::format("size mismatch for dictionary pack pack-f at {}: "
                                            "expected {}, got {}",
                                            zst_tmp.string(), size, size - 1));
       }},
      {"wrong digest", [](auto& p) { p.compressed_sha256_hex = std::string(64, '0'); },
       [&](const E& e) {
         // The error gives the expected digest first and then the one computed from the download.
         EXPECT_EQ(e, (E{E::HashMismatch{"pack-f", zst_tmp, std::string(64, '0'),
                                         digest_of(pub.compressed)}}));
       }},
      {"upper-case expected digest",
       [&](auto& p) {
         // The same digest in other letters: the comparison is exact and does not fold case, so it
         // must fail.
         for (auto& c : p.compressed_sha256_hex) c = static_cast<char>(std::toupper(c));
       },
       [&](const E& e) { EXPECT_NE(e.get<E::HashMismatch>(), nullptr) << e.debug(); }},
      {"truncated frame",
       [&](auto& p) {
         p.source.value = DictionaryPackSource::Url{server_->url("/truncated.glimmarydict.zst")};
         p.compressed_size_bytes = truncated.size();
         p.compressed_sha256_hex = digest_of(truncated);
       },
       [&](const E& e) {
         EXPECT_EQ(e, (E{E::DecodePack{zst_tmp, tmp, "incomplete frame"}}));
       }},
      {"endless body stopped at the cap",
       [](auto& p) {
         p.source.value = DictionaryPackSource::Url{server_->url("/endless.glimmarydict.zst")};
       },
       [&](const E& e) {
         // The client reads one byte past the expected size and stops, so the error reports size +
         // 1 and not the length of the body.
         EXPECT_EQ(e, (E{E::SizeMismatch{"pack-f", zst_tmp, size, size + 1}}));
         // Less than the server's own limit, which shows that the client ended the transfer.
         EXPECT_LT(server_->endless_sent(), std::uint64_t{256} << 20);
       }},
      {"unpacks to more than the catalog size", [](auto& p) { p.size_bytes -= 100; },
       [&](const E& e) {
         // Unpacking is capped in the same way: the plan asks for 100 bytes less than the database
         // has, and the error reports one byte more than that. A database of 4096 bytes would give
         // 3996 expected and 3997 actual.
         EXPECT_EQ(e, (E{E::SizeMismatch{"pack-f", tmp, pub.database.size() - 100,
                                         pub.database.size() - 99}}));
       }},
      {"wrong pack digest", [](auto& p) { p.sha256_hex = std::string(64, 'e'); },
       [&](const E& e) { EXPECT_NE(e.get<E::HashMismatch>(), nullptr) << e.debug(); }},
      {"wrong meta title", [](auto& p) { p.title = "Another Title"; },
       [&](const E& e) {
         // Sizes and digests all match here; what differs is the title stored inside the pack, so
         // this check has to open the unpacked file.
         EXPECT_EQ(e, (E{E::InvalidCatalogPack{"pack-f", "meta.title"}}));
         EXPECT_EQ(e.display(), "dictionary catalog pack pack-f has invalid field meta.title");
       }},
      {"wrong meta target", [](auto& p) { p.target_language = "de"; },
       [&](const E& e) {
         EXPECT_EQ(e, (E{E::InvalidCatalogPack{"pack-f", "meta.target_language"}}));
       }},
      {"plain http",
       [](auto& p) {
         p.source.value = DictionaryPackSource::Url{"http://127.0.0.1:1/a.glimmarydict.zst"};
       },
       [&](const E& e) {
         // The message is about the scheme and not about a failed connection, so the URL was
         // refused before its address mattered.
         EXPECT_EQ(e, (E{E::Network{"http://127.0.0.1:1/a.glimmarydict.zst",
                                    "only https downloads are allowed"}}));
       }},
      {"file URL from the catalog",
       [&](auto& p) {
         // Names a file that publish() really wrote, so the refusal comes from the scheme and not
         // from a missing file. Local files are installed only through a LocalFile source.
         p.source.value = DictionaryPackSource::Url{"file://" + (root_ / "pack-f-v1.db").string()};
       },
       [&](const E& e) {
         EXPECT_EQ(e, (E{E::Network{"file://" + (root_ / "pack-f-v1.db").string(),
                                    "only https downloads are allowed"}}));
       }},
      {"redirect to http",
       [](auto& p) {
         // The first request is proper HTTPS; it is the target of the redirect that must be
         // refused.
         p.source.value = DictionaryPackSource::Url{server_->url("/to-http.glimmarydict.zst")};
       },
       [&](const E& e) {
         ASSERT_NE(e.get<E::Network>(), nullptr) << e.debug();
         EXPECT_NE(e.display().find("http"), std::string::npos) << e.display();
       }},
      {"invalid id", [](auto& p) { p.id = "../x"; },
       [&](const E& e) {
         // The id becomes part of file names, and "../x" would lead out of the pack folder.
         EXPECT_EQ(e, (E{E::InvalidCatalogPack{"../x", "id"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so each row starts from the valid plan.
    auto plan = pub.plan;
    c.change(plan);
    Progress progress;
    auto result = install_pack(plan, folder_, progress.sink(), options_);
    ASSERT_FALSE(result.has_value());
    c.check(result.error());
    // All rows share one folder, so a file left behind by one would also fail the rows after it.
    EXPECT_TRUE(temporaries().empty());
    EXPECT_FALSE(fs::exists(folder_ / "pack-f.glimmarydict"));
  }
}

TEST_F(DictionaryInstall, UpdateReplacesAndFailedUpdateKeepsThePack) {
  auto v1 = publish("pack-u", "Pack U", "v1");
  auto v2 = publish("pack-u", "Pack U", "v2");
  // Same meta, different contents: make v2 differ by a table.
  {
    // Writes the database of v2 again with one more table, then renews what depends on its bytes:
    // the served body and the sizes and digests in the plan. Missing one of them would make the
    // second install fail its checks.
    gm_dictionary::testing::FixturePack pack;
    pack.set_meta("id", "pack-u");
    pack.set_meta("title", "Pack U");
    pack.extra_sql.push_back("CREATE TABLE extra (x)");
    auto file = root_ / "pack-u-v2.db";
    pack.write(file);
    v2.database = read_file(file);
    v2.compressed = zstd_compress(v2.database);
    server_->set_body("/pack-u-v2.glimmarydict.zst", v2.compressed);
    v2.plan.size_bytes = v2.database.size();
    v2.plan.sha256_hex = digest_of(v2.database);
    v2.plan.compressed_size_bytes = v2.compressed.size();
    v2.plan.compressed_sha256_hex = digest_of(v2.compressed);
  }
  // With equal digests the test could not tell whether the pack was replaced.
  ASSERT_NE(v1.plan.sha256_hex, v2.plan.sha256_hex);
  const auto pack = folder_ / "pack-u.glimmarydict";
  const auto sidecar = folder_ / "pack-u.glimmarydict.sha256";
  Progress progress;
  ASSERT_TRUE(install_pack(v1.plan, folder_, progress.sink(), options_).has_value());
  ASSERT_TRUE(install_pack(v2.plan, folder_, progress.sink(), options_).has_value());
  EXPECT_EQ(read_file(pack), v2.database);
  EXPECT_EQ(read_file(sidecar), v2.plan.sha256_hex + "\n");

  // Fails after the download, at the digest, while the next plan fails on the request itself. Both
  // are built from v1, so a failed install that still wrote its pack would show as a change from
  // v2.
  auto broken = v1.plan;
  broken.compressed_sha256_hex = std::string(64, '1');
  EXPECT_FALSE(install_pack(broken, folder_, progress.sink(), options_).has_value());
  auto missing = v1.plan;
  missing.source.value = DictionaryPackSource::Url{server_->url("/gone.glimmarydict.zst")};
  EXPECT_FALSE(install_pack(missing, folder_, progress.sink(), options_).has_value());
  EXPECT_EQ(read_file(pack), v2.database);
  // The hash file must go on describing the pack beside it, so it is checked along with the pack.
  EXPECT_EQ(read_file(sidecar), v2.plan.sha256_hex + "\n");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(DictionaryInstall, ReadOnlyFolderFailsBeforeAnyDownload) {
  auto pub = publish("pack-r", "Pack R", "v1");
  // The name an install uses for its compressed download, as if an earlier run had been cut short.
  const auto leftover = folder_ / "pack-r.glimmarydict.zst.tmp";
  // The super-user may delete in a read-only folder; a non-empty folder in the leftover's place
  // cannot be unlinked by anyone.
  if (::geteuid() == 0) {
    fs::create_directories(leftover / "x");
  } else {
    std::ofstream(leftover) << "old";
  }
  // Deleting a file needs write permission on its folder, so the leftover can no longer be
  // removed.
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  int before = server_->requests();
  Progress progress;
  auto result = install_pack(pub.plan, folder_, progress.sink(), options_);
  // Restored ahead of the assertions, because a failing ASSERT returns at once and the suite's
  // clean-up could not empty the folder.
  fs::permissions(folder_, fs::perms::owner_all);
  ASSERT_FALSE(result.has_value());
  ASSERT_NE(result.error().get<E::RemovePack>(), nullptr) << result.error().debug();
  EXPECT_EQ(result.error().get<E::RemovePack>()->path, leftover);
  // Not even the opening report at 0 bytes was made, so leftovers are cleared before the download
  // phase begins.
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_EQ(server_->requests(), before);
}

// The checked-in catalog names the checked-in compressed pack beside it by its size but with
// another file's digest: the download check refuses it and leaves nothing behind; with the
// right digest the same files install.
TEST_F(DictionaryInstall, CheckedInCatalogWithAWrongDigest) {
  const fs::path catalog_path = test_support::data_file("catalog-wrong-digest.json");
  auto catalog = load_catalog(catalog_path);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().display();
  ASSERT_EQ(catalog->size(), 1u);
  // Given the catalog's own path, the plan points to the file beside it and not to the URL.
  auto plan = install_plan(catalog->front(), catalog_path);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  const fs::path compressed = test_support::data_file("pack-small.glimmarydict.zst");
  ASSERT_EQ(plan->source.value,
            DictionaryPackSource{DictionaryPackSource::LocalFile{compressed}}.value);
  const std::string served_digest = digest_of(read_file(compressed));
  // Makes sure the checked-in files still disagree; otherwise the refusal below would have no
  // cause.
  ASSERT_NE(plan->compressed_sha256_hex, served_digest);

  Progress progress;
  auto refused = install_pack(*plan, folder_, progress.sink(), options_);
  ASSERT_FALSE(refused.has_value());
  // The path in the error is the temporary copy in the pack folder, so local files pass the same
  // check as downloads.
  EXPECT_EQ(refused.error(),
            (E{E::HashMismatch{"sample-en-en", folder_ / "sample-en-en.glimmarydict.zst.tmp",
                               plan->compressed_sha256_hex, served_digest}}));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_FALSE(fs::exists(folder_ / "sample-en-en.glimmarydict"));

  // Nothing but the digest changes, so the success that follows shows it was the only thing wrong.
  plan->compressed_sha256_hex = served_digest;
  auto installed = install_pack(*plan, folder_, progress.sink(), options_);
  ASSERT_TRUE(installed.has_value()) << installed.error().display();
  EXPECT_EQ(read_file(folder_ / "sample-en-en.glimmarydict"),
            read_file(test_support::data_file("pack-small.sqlite")));
}

TEST_F(DictionaryInstall, PlansAndLocalSources) {
  DictionaryCatalogPack entry{"glimmary-en-en",
                              "T",
                              "en",
                              "en",
                              1,
                              std::string(64, 'a'),
                              1,
                              std::string(64, 'b'),
                              "https://h/d/x-1.glimmarydict.zst?sig=1#f",
                              "2026-01-01T00:00:00Z"};
  // The starter id without a catalog path uses the frame built into the program; with a catalog
  // path, below, even this id comes from a file.
  EXPECT_EQ(install_plan(entry, std::nullopt)->source.value,
            DictionaryPackSource{DictionaryPackSource::Embedded{}}.value);
  EXPECT_EQ(
      install_plan(entry, fs::path("/dev/index.json"))->source.value,
      DictionaryPackSource{DictionaryPackSource::LocalFile{"/dev/x-1.glimmarydict.zst"}}.value);
  // A bare catalog name has no parent folder, so the current folder stands in.
  EXPECT_EQ(install_plan(entry, fs::path("index.json"))->source.value,
            DictionaryPackSource{DictionaryPackSource::LocalFile{"./x-1.glimmarydict.zst"}}.value);
  // The suffix now sits in the query and the path ends in a slash, so no file name is left to look
  // for.
  entry.compressed_download_url = "https://h/d/?x.glimmarydict.zst";
  EXPECT_EQ(install_plan(entry, fs::path("/dev/index.json")).error(),
            (E{E::InvalidCatalogPack{"glimmary-en-en", "compressed_download_url"}}));
  entry.id = "other";
  EXPECT_TRUE(std::holds_alternative<DictionaryPackSource::Url>(
      install_plan(entry, std::nullopt)->source.value));

  EXPECT_EQ(temp_pack_path("/p/a.glimmarydict"), fs::path("/p/a.glimmarydict.tmp"));
  EXPECT_EQ(temp_download_path("/p/a.glimmarydict"), fs::path("/p/a.glimmarydict.zst.tmp"));
  // A path that ends in a slash has no file name, and a fixed one takes its place.
  EXPECT_EQ(temp_pack_path("/p/"), fs::path("/p/dictionary.glimmarydict.tmp"));

  // A development catalog's pack beside it, copied with one report per chunk.
  auto pub = publish("pack-l", "Pack L", "v1");
  auto dev = root_ / "dev";
  fs::create_directories(dev);
  // Has to carry the file name from the URL publish() gave the entry, because the plan looks for
  // that name beside the catalog.
  std::ofstream(dev / "pack-l-v1.glimmarydict.zst", std::ios::binary) << pub.compressed;
  auto catalog_entry = pub.plan.catalog_pack();
  auto plan = install_plan(catalog_entry, dev / "index.json");
  ASSERT_TRUE(plan.has_value());
  Progress progress;
  auto result = install_pack(*plan, folder_, progress.sink(), options_);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(read_file(folder_ / "pack-l.glimmarydict"), pub.database);

  fs::remove(dev / "pack-l-v1.glimmarydict.zst");
  auto missing = install_pack(*plan, folder_, progress.sink(), options_);
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().get<E::Network>(), nullptr);
  EXPECT_EQ(missing.error().get<E::Network>()->url,
            "file://" + (dev / "pack-l-v1.glimmarydict.zst").string());
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(DictionaryInstall, EmbeddedStarterFrame) {
  auto pub = publish("glimmary-en-en", "Glimmary Definitions in English", "v1");
  // The embedded pack is given as a pointer and a length, so this string has to live until the
  // install is done.
  auto frame = std::make_shared<std::string>(pub.compressed);
  auto previous = glimmary::dictionary::starter_pack::embedded();
  glimmary::dictionary::starter_pack::install_embedded(
      {{reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()},
       {frame->size(), pub.plan.compressed_sha256_hex, pub.database.size(), pub.plan.sha256_hex}});
  auto plan = install_plan(pub.plan.catalog_pack(), std::nullopt);
  Progress progress;
  auto result = install_pack(*plan, folder_, progress.sink(), options_);
  // Puts an earlier frame back before the assertions can leave the test.
  if (previous) glimmary::dictionary::starter_pack::install_embedded(*previous);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const std::uint64_t total = frame->size();
  // The frame is already in memory, so the download phase makes exactly two reports, 0 and the
  // total, and the whole sequence can be compared.
  EXPECT_EQ(progress.reports,
            (std::vector<std::pair<Phase, std::uint64_t>>{{Phase::Downloading, 0},
                                                          {Phase::Downloading, total},
                                                          {Phase::VerifyingDownload, total},
                                                          {Phase::PreparingPack, total},
                                                          {Phase::VerifyingPack, total},
                                                          {Phase::Installing, total},
                                                          {Phase::Installing, total}}));
  // The scan must recognise what the install left behind; the digest it returns is that of the
  // unpacked pack, not of the frame.
  auto runtime = scan_installed_packs(folder_, {pub.plan.catalog_pack()});
  ASSERT_TRUE(runtime.has_value());
  ASSERT_EQ(runtime->size(), 1u);
  EXPECT_EQ(runtime->front().sha256_hex, pub.plan.sha256_hex);
}

// The exact texts for the phases, listed in the order an install reports them.
TEST(DictionaryInstallPhase, Labels) {
  EXPECT_EQ(phase_label(Phase::Downloading), "Downloading");
  EXPECT_EQ(phase_label(Phase::VerifyingDownload), "Verifying download");
  EXPECT_EQ(phase_label(Phase::PreparingPack), "Preparing pack");
  EXPECT_EQ(phase_label(Phase::VerifyingPack), "Verifying pack");
  EXPECT_EQ(phase_label(Phase::Installing), "Installing");
}

}  // namespace
