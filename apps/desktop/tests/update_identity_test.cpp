#include "update/installer.hpp"

#include "process/program_version.hpp"
#include "support/temp_dir.hpp"
#include "update/containment.hpp"
#include "update_registration.hpp"
#include "util/checksum.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace glimmary::update::installer {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const fs::path kFixtures = GLIMMARY_IDENTITY_FIXTURES;

// A re-stamped copy of this binary, started with GLIMMARY_TEST_REPORT_VERSION=<file>, writes the
// version it reads as its own and the reason of a fallback there, and exits before any test.
[[maybe_unused]] const bool kReporter = [] {
  const char* out = std::getenv("GLIMMARY_TEST_REPORT_VERSION");
  if (out == nullptr) return false;
  std::ofstream(out) << process::program_version::current() << '\n'
                     << process::program_version::fallback_reason().value_or("") << '\n';
  std::_Exit(0);
}();
constexpr const char* kOffered = "0.20.0";

PackageIdentity identity(std::string version, std::string package, std::string product = "full-v1",
                         std::string name = "Glimmary",
                         std::string target = "x86_64-unknown-linux-gnu") {
  return {std::move(name), std::move(version), std::move(target), std::move(product),
          std::move(package)};
}

TEST(PackageIdentity, ReadFromTheFixturesTheBuildMade) {
  struct Case {
    const char* fixture;
    std::expected<PackageIdentity, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"installer", identity(kOffered, "nsis-single-root-v1")},
      {"installer-wrong-product", identity(kOffered, "nsis-single-root-v1", "full-v2")},
      {"installer-wrong-version", identity("0.20.1", "nsis-single-root-v1")},
      {"app-next", identity(kOffered, "app-v1")},
      {"installer-two-translations",
       std::unexpected("Glimmary packages must have one version-resource translation.")},
      {"installer-truncated", std::unexpected("Invalid package identity field GlimmaryPackage.")},
      {"installer-repeated-field",
       std::unexpected("Invalid package identity field GlimmaryProduct.")},
      {"installer-past-end",
       std::unexpected("Cannot read package identity: the section lies past the end of the file")},
      {"plain", std::unexpected("Missing or oversized Glimmary package identity.")},
      {"no-such-file", std::unexpected("Missing or oversized Glimmary package identity.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(read_package_identity(kFixtures / c.fixture), c.expected);
  }
}

TEST(PackageIdentity, TheProgramCarriesItsOwnIdentity) {
  // Every executable built from the program, this test included, carries the build's identity.
  EXPECT_EQ(running_package_identity(), identity(std::string(kCurrentVersion), "app-v1", "full-v1",
                                                 "Glimmary", std::string(kTargetTriple)));
  EXPECT_EQ(read_package_identity(fs::path(GLIMMARY_EXECUTABLE)), running_package_identity());
}

TEST(ProgramVersion, IsTheOneTheExecutablesIdentitySectionCarries) {
  EXPECT_EQ(process::program_version::current(), running_package_identity()->product_version);
  EXPECT_EQ(process::program_version::fallback_reason(), std::nullopt);

  // A copy re-stamped as a release installer re-stamps the program it carries: it says the new
  // version; a copy with no section or no usable version says the built one, and why.
  TempDir dir;
  const auto fields = [](const std::string& version) {
    std::string text;
    for (const std::string& field : std::vector<std::string>{
             "Translation=040904b0", "ProductName=Glimmary", "FileDescription=Glimmary",
             "ProductVersion=" + version, "FileVersion=" + version,
             "GlimmaryTarget=" + std::string(kTargetTriple), "GlimmaryProduct=full-v1",
             "GlimmaryPackage=app-v1"}) {
      text += field;
      text += '\0';
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string objcopy_args;  // what changes the copy's section
    std::string version;
    std::string reason;
  };
  const std::string built(build::kVersion);
  const std::vector<Case> cases = {
      {"restamped", "--update-section .glimmary_identity=" + (dir.path() / "restamped").native(),
       "0.19.9", ""},
      {"not-a-version",
       "--update-section .glimmary_identity=" + (dir.path() / "not-a-version").native(), built,
       "release version is invalid: 0.19"},
      {"no-section", "--remove-section .glimmary_identity", built,
       "Missing or oversized Glimmary package identity."},
  };
  std::ofstream(dir.path() / "restamped", std::ios::binary) << fields("0.19.9");
  std::ofstream(dir.path() / "not-a-version", std::ios::binary) << fields("0.19");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir.path() / (std::string(c.name) + ".bin");
    const fs::path report = dir.path() / (std::string(c.name) + ".txt");
    ASSERT_EQ(std::system(("objcopy " + c.objcopy_args + " /proc/" + std::to_string(::getpid()) +
                           "/exe '" + copy.native() + "'")
                              .c_str()),
              0);
    const int status = std::system(("GLIMMARY_TEST_REPORT_VERSION='" + report.native() + "' '" +
                                    copy.native() + "' >/dev/null 2>&1")
                                       .c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(report);
    std::string version, reason;
    std::getline(in, version);
    std::getline(in, reason);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(PackageIdentity, SectionBytesAreReadStrictly) {
  using namespace std::string_literals;
  const std::string fields =
      "ProductName=Glimmary\0ProductVersion=1.0.0\0GlimmaryTarget=t\0GlimmaryProduct=full-v1\0"
      "GlimmaryPackage=app-v1\0"s;
  struct Case {
    const char* name;
    std::string section;
    std::expected<PackageIdentity, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"fields in any order, unknown ones ignored",
       "FileVersion=1.0.0\0GlimmaryPackage=app-v1\0Translation=040904b0\0ProductName=Glimmary\0"
       "GlimmaryTarget=t\0ProductVersion=1.0.0\0GlimmaryProduct=full-v1\0"s,
       identity("1.0.0", "app-v1", "full-v1", "Glimmary", "t")},
      {"no translation", fields,
       std::unexpected("Glimmary packages must have one version-resource translation.")},
      {"a translation that names no table", "Translation=0409\0"s + fields,
       std::unexpected("Missing or invalid package identity resource \\VarFileInfo\\Translation.")},
      {"a missing field",
       "Translation=040904b0\0ProductName=Glimmary\0ProductVersion=1.0.0\0GlimmaryTarget=t\0"
       "GlimmaryPackage=app-v1\0"s,
       std::unexpected("Missing or invalid package identity resource "
                       "\\StringFileInfo\\040904b0\\GlimmaryProduct.")},
      {"an empty value is read and fails in the comparison",
       "Translation=040904b0\0ProductName=\0ProductVersion=1.0.0\0GlimmaryTarget=t\0"
       "GlimmaryProduct=full-v1\0GlimmaryPackage=app-v1\0"s,
       identity("1.0.0", "app-v1", "full-v1", "", "t")},
      {"a value that is not UTF-8",
       "Translation=040904b0\0ProductName=Glimm\xff\0ProductVersion=1.0.0\0GlimmaryTarget=t\0"
       "GlimmaryProduct=full-v1\0GlimmaryPackage=app-v1\0"s,
       std::unexpected("invalid utf-8: invalid byte sequence found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_package_identity(c.section), c.expected);
  }
}

TEST(PackageIdentity, ComparedInOrderAndExactly) {
  const std::string v = "0.20.0", t = "x86_64-unknown-linux-gnu", p = "nsis-single-root-v1";
  const std::string not_ours = "The update is not a Glimmary full-product package.";
  struct Case {
    PackageIdentity identity;
    std::expected<void, std::string> expected;
  };
  const std::vector<Case> cases = {
      {identity(v, p), {}},
      {identity(v, p, "full-v2"), std::unexpected(not_ours)},
      {identity(v, p, "Full-v1"), std::unexpected(not_ours)},
      {identity(v, p, "full-v1", "glimmary"), std::unexpected(not_ours)},
      {identity("0.20.1", p, "full-v2"), std::unexpected(not_ours)},
      {identity("0.20.1", p),
       std::unexpected("Update version mismatch: expected 0.20.0, found 0.20.1.")},
      {identity(v, p, "full-v1", "Glimmary", "aarch64-unknown-linux-gnu"),
       std::unexpected("Update architecture mismatch: expected x86_64-unknown-linux-gnu, found "
                       "aarch64-unknown-linux-gnu.")},
      {identity(v, "app-v1"),
       std::unexpected(
           "Update package type mismatch: expected nsis-single-root-v1, found app-v1.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity.product + " " + c.identity.product_version + " " + c.identity.package);
    EXPECT_EQ(verify_package_identity(c.identity, v, t, p), c.expected);
  }
}

// A staging folder holding a copy of one fixture as its installer.
struct Staged {
  TempDir dir;
  fs::path stage;
  UpdateAvailable update;

  explicit Staged(const char* fixture, std::string target = std::string(kTargetTriple)) {
    stage = dir.path() / "pending-abc123";
    fs::create_directory(stage);
    fs::permissions(stage, fs::perms::owner_all, fs::perm_options::replace);
    fs::copy_file(kFixtures / fixture, installer());
    const auto digest = util::checksum::sha256_file(installer());
    update = UpdateAvailable{kOffered,
                             std::move(target),
                             {"https://dl.example/installer", *digest, fs::file_size(installer())}};
  }
  fs::path installer() const { return stage / kInstallerFileName; }
};

TEST(CheckInstaller, TheRightInstallerPassesAndStaysReadOnly) {
  Staged s("installer");
  auto file = check_installer(s.stage, s.update);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(util::checksum::sha256_fd(file->fd()), s.update.artifact.sha256);
  // What was checked is a sealed copy: nobody can change the bytes that will run.
  EXPECT_TRUE(containment::is_sealed(file->fd()));
  EXPECT_EQ(::write(file->fd(), "x", 1), -1);
  EXPECT_EQ(fs::status(s.installer()).permissions(), fs::perms::owner_read | fs::perms::owner_exec);
  // A second check, read-only, passes as well.
  EXPECT_TRUE(check_installer(s.stage, s.update));
}

TEST(CheckInstaller, EachRuleRefusesInItsOrder) {
  struct Case {
    const char* name;
    const char* fixture;
    std::function<void(Staged&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"one byte short", "installer",
       [](Staged& s) { fs::resize_file(s.installer(), s.update.artifact.size_bytes - 1); },
       "Installer size does not match the release contract."},
      {"one byte changed", "installer",
       [](Staged& s) {
         std::fstream f(s.installer(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('\x5a');
       },
       "Installer checksum does not match the release contract."},
      {"another target in the release", "installer",
       [](Staged& s) { s.update.target_triple = "aarch64-unknown-linux-gnu"; },
       "The update targets a different application architecture."},
      {"another product",
       "installer-wrong-product",
       {},
       "The update is not a Glimmary full-product package."},
      {"another version",
       "installer-wrong-version",
       {},
       "Update version mismatch: expected 0.20.0, found 0.20.1."},
      {"another architecture in the identity",
       "installer-wrong-target",
       {},
       "Update architecture mismatch: expected x86_64-unknown-linux-gnu, found "
       "aarch64-unknown-linux-gnu."},
      {"the application itself",
       "app-next",
       {},
       "Update package type mismatch: expected nsis-single-root-v1, found app-v1."},
      {"no identity", "plain", {}, "Missing or oversized Glimmary package identity."},
      {"a staging folder others can enter", "installer",
       [](Staged& s) { fs::permissions(s.stage, fs::perms::group_exec, fs::perm_options::add); },
       "Cannot lock the downloaded installer: the staging folder is open to other users"},
      {"an installer with a second name", "installer",
       [](Staged& s) { fs::create_hard_link(s.installer(), s.stage / "other"); },
       "Cannot lock the downloaded installer: the installer is not a plain file of this user"},
      {"a link in the installer's place", "installer",
       [](Staged& s) {
         fs::rename(s.installer(), s.stage / "real");
         fs::create_symlink(s.stage / "real", s.installer());
       },
       "Cannot lock the downloaded installer: Too many levels of symbolic links (os error 40)"},
      {"no installer", "installer", [](Staged& s) { fs::remove(s.installer()); },
       "Cannot lock the downloaded installer: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Staged s(c.fixture);
    if (c.change) c.change(s);
    auto file = check_installer(s.stage, s.update);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.expected);
  }
}

TEST(CheckInstaller, AWrongSizeIsRefusedBeforeHashing) {
  // An unreadable installer of the wrong size still fails on its size: nothing was read.
  Staged s("installer");
  s.update.artifact.size_bytes += 1;
  s.update.artifact.sha256 = std::string(64, '0');
  EXPECT_EQ(check_installer(s.stage, s.update).error(),
            "Installer size does not match the release contract.");
}

// The registration file under a config folder of the test's own.
class Registration : public ::testing::Test {
 protected:
  Registration() : registration_(dir_.path()) {
    install_ = dir_.path() / "install";
    fs::create_directories(install_);
    std::ofstream(install_ / "glimmary") << "";
  }
  void put(const std::string& text) const { registration_.put(text); }
  TempDir dir_;
  testing::ScopedRegistration registration_;
  fs::path install_;
};

TEST_F(Registration, TheFolderResolvesToItsExecutable) {
  using namespace std::string_literals;
  const std::string invalid = "Invalid Glimmary installation registration.";
  const fs::path executable = fs::canonical(install_ / "glimmary");
  struct Case {
    const char* name;
    std::string text;
    std::expected<fs::path, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"plain", install_.native(), executable},
      {"with a line break", install_.native() + "\n", executable},
      {"quoted", "\"" + install_.native() + "\"\n", executable},
      {"through a link to the folder", (dir_.path() / "link").native(), executable},
      {"empty", "", std::unexpected(invalid)},
      {"only quotes", "\"\"", std::unexpected(invalid)},
      {"two lines", install_.native() + "\n/opt/other", std::unexpected(invalid)},
      {"a NUL inside", install_.native() + "\0x"s, std::unexpected(invalid)},
      {"a relative folder", "install", std::unexpected(invalid)},
      {"larger than 64 KiB", "/" + std::string(65536, 'a'), std::unexpected(invalid)},
      {"not UTF-8", "/opt/\xc3(", std::unexpected("invalid utf-8: invalid byte sequence found")},
      {"a folder without the executable", (install_ / "empty").native(),
       std::unexpected(
           "Cannot resolve the installed Glimmary: No such file or directory (os error 2)")},
  };
  fs::create_directory_symlink(install_, dir_.path() / "link");
  fs::create_directory(install_ / "empty");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    EXPECT_EQ(installed_executable(), c.expected);
  }
  fs::remove(registration_.file());
  EXPECT_EQ(installed_executable(),
            std::unexpected("Cannot locate the current-user Glimmary installation: No such file or "
                            "directory (os error 2)"));
  // A FIFO in its place is refused at once instead of holding the attempt in open().
  ASSERT_EQ(::mkfifo(registration_.file().c_str(), 0600), 0);
  EXPECT_EQ(installed_executable(),
            std::unexpected("Cannot locate the current-user Glimmary installation: " +
                            registration_.file().native() + " is not a regular file"));
}

}  // namespace
}  // namespace glimmary::update::installer
