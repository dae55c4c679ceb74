// The removal of the app data in a private folder, with the in-memory credential store holding
// the saved session: what is deleted, in which order, and what a refusal leaves in place.

#include "ui/reset_dialog.hpp"

#include "account_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace glimmary::ui::reset_dialog {
namespace {

namespace fs = std::filesystem;
using account::auth_session::CredentialStoreSettings;

constexpr std::string_view kService = "glimmary-reset-test";
constexpr std::string_view kUser = "session-token";

class ResetTest : public ::testing::Test {
 protected:
  ResetTest() {
    std::string pattern = "/tmp/gm-reset-XXXXXX";
    root = ::mkdtemp(pattern.data());
    data = root / "data";
    touch(data / "settings.json");
    touch(data / "history" / "history.sqlite3");
    touch(data / "history" / "screenshots" / "1.png");
    touch(data / "dictionary-packs" / "en.glimmarydict");
    touch(root / "elsewhere.txt");
    install(keyring.store);
    EXPECT_TRUE(keyring.store->set_password(kService, kUser, "tok-1").has_value());
  }
  ~ResetTest() override {
    account::credential_store::install_process_store(nullptr);
    fs::remove_all(root);
  }

  static void install(std::shared_ptr<account::credential_store::Store> store) {
    account::credential_store::install_process_store(std::move(store));
  }
  static void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  ResetInputs inputs(fs::path packs, std::vector<std::string> ids = {}) const {
    return {data, std::move(packs),
            CredentialStoreSettings{CredentialStoreSettings::Kind::Mock, std::string(kService), {}},
            std::move(ids)};
  }
  bool token_present() { return keyring.store->get_password(kService, kUser).has_value(); }

  account_test::FreshKeyring keyring;
  fs::path root;
  fs::path data;
};

TEST_F(ResetTest, PacksInsideTheDataFolderGoWithIt) {
  const auto in = inputs(data / "dictionary-packs", {"en"});
  EXPECT_EQ(pack_files(in).value(), std::vector<fs::path>{});
  ASSERT_TRUE(remove_app_data(in).has_value());
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(token_present());
  EXPECT_TRUE(fs::exists(root / "elsewhere.txt"));
}

TEST_F(ResetTest, PacksElsewhereAreRemovedHashFileFirstSkippingMissingFiles) {
  const fs::path packs = root / "packs";
  touch(packs / "A.glimmarydict");
  touch(packs / "B.glimmarydict");
  touch(packs / "B.glimmarydict.sha256");
  touch(packs / "other.glimmarydict");
  const auto in = inputs(packs, {"A", "B"});
  EXPECT_EQ(pack_files(in).value(),
            (std::vector<fs::path>{packs / "A.glimmarydict.sha256", packs / "A.glimmarydict",
                                   packs / "B.glimmarydict.sha256", packs / "B.glimmarydict"}));
  ASSERT_TRUE(remove_app_data(in).has_value());
  EXPECT_FALSE(fs::exists(data));
  for (const char* gone : {"A.glimmarydict", "B.glimmarydict", "B.glimmarydict.sha256"}) {
    EXPECT_FALSE(fs::exists(packs / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(packs / "other.glimmarydict"));
}

TEST_F(ResetTest, ABadPackIdStopsBeforeAnythingIsDeleted) {
  for (const std::string id : {"a.b", "a\\b", "", "../x", "caf\xc3\xa9"}) {
    SCOPED_TRACE(id);
    auto result = remove_app_data(inputs(root / "packs", {"ok-1_a", id}));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "invalid installed dictionary pack id " + id);
    EXPECT_TRUE(fs::exists(data / "settings.json"));
    EXPECT_TRUE(token_present());
  }
}

TEST_F(ResetTest, AMissingDataFolderOrTokenIsAlreadyRemoved) {
  fs::remove_all(data);
  ASSERT_TRUE(keyring.store->delete_credential(kService, kUser).has_value());
  EXPECT_TRUE(remove_app_data(inputs(data / "dictionary-packs")).has_value());
}

TEST_F(ResetTest, ARefusedTokenDeletionLeavesTheDataFolder) {
  auto refusing = std::make_shared<account_test::RefusingStore>();
  refusing->refuse_delete = true;
  install(refusing);
  auto result = remove_app_data(inputs(data / "dictionary-packs"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<ResetError::SessionToken>(result.error().value));
  EXPECT_FALSE(result.error().display().empty());
  EXPECT_TRUE(fs::exists(data / "settings.json"));
}

TEST_F(ResetTest, AFileThatCannotBeRemovedStopsTheListThere) {
  const fs::path packs = root / "packs";
  touch(packs / "A.glimmarydict.sha256" / "inside");  // a non-empty folder in a file's place
  touch(packs / "A.glimmarydict");
  auto result = remove_app_data(inputs(packs, {"A"}));
  ASSERT_FALSE(result.has_value());
  const auto* removal = std::get_if<ResetError::Remove>(&result.error().value);
  ASSERT_NE(removal, nullptr);
  EXPECT_EQ(removal->path, packs / "A.glimmarydict.sha256");
  EXPECT_EQ(result.error().display(),
            fmt::format("failed to remove {}: {}", (packs / "A.glimmarydict.sha256").string(),
                        removal->system_error));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(fs::exists(packs / "A.glimmarydict"));
}

TEST(PathWithin, ComparesWholeComponents) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"/d/data/packs", "/d/data", true}, {"/d/data", "/d/data", true},
      {"/d/data/", "/d/data", true},      {"/d/data/packs", "/d/data/", true},
      {"/d/database", "/d/data", false},  {"/d/other/packs", "/d/data", false},
      {"/d/data/../x", "/d/data", false}, {"/d", "/d/data", false},
  };
  for (const auto& [inner, outer, within] : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", inner, outer));
    EXPECT_EQ(path_within(inner, outer), within);
  }
}

}  // namespace
}  // namespace glimmary::ui::reset_dialog
