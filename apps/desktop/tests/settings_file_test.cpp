/*
 * Checks the settings file from its bytes to its place on disk: the text a save writes, what a
 * load accepts, repairs or refuses, and which file is touched. Parsing and serialising are first
 * tested on strings and then used to check the files. Parsing takes odd values as they are and
 * loading repairs them, so the two are tested apart. Loading writes only when the file is missing,
 * and the tests compare bytes before and after to hold it to that. Tests that write do so in a
 * temporary folder of their own.
 */
#include "settings/file.hpp"

#include "gm-log/log.hpp"
#include "support/test_data.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace glimmary::settings {
namespace {

namespace fs = std::filesystem;

// The exact bytes of a default file: two spaces of indent, one dictionary id to a line and a line
// feed at the end. The hotkey letter is stored in lower case, although it is held and shown as a
// capital. A change to a default, a field or the layout has to be made here too.
const std::string kDefaultFile =
    "{\n"
    "  \"hotkey\": {\n"
    "    \"key\": \"s\",\n"
    "    \"shift\": true,\n"
    "    \"option\": true,\n"
    "    \"command\": false,\n"
    "    \"control\": false\n"
    "  },\n"
    "  \"use_native_lookup\": true,\n"
    "  \"force_click_enabled\": false,\n"
    "  \"appearance\": \"system\",\n"
    "  \"light_theme\": \"Glimmary Light\",\n"
    "  \"dark_theme\": \"Glimmary Dark\",\n"
    "  \"source_language\": \"en\",\n"
    "  \"target_language\": \"en\",\n"
    "  \"ai_context_enabled\": true,\n"
    "  \"selected_dictionary_ids\": [\n"
    "    \"glimmary-en-en\"\n"
    "  ]\n"
    "}\n";

// A complete file on one line, so that error columns are easy to read off.
const std::string kHotkey =
    R"("hotkey":{"key":"s","shift":true,"option":true,"command":false,"control":false})";
// Leaves out use_native_lookup and force_click_enabled, the two members that may be missing.
// Joined to the hotkey it makes a complete file, and the error cases below damage one part of it
// at a time.
const std::string kRest =
    R"("appearance":"system","light_theme":"L","dark_theme":"D","source_language":"en",)"
    R"("target_language":"en","ai_context_enabled":true,"selected_dictionary_ids":["a"])";

// The helper adds no space or line feed, so the size of the result is also the column of its
// closing brace.
std::string object(const std::string& members) {
  return "{" + members + "}";
}

// The column after the first occurrence of `marker` in a one-line text.
std::string at_end_of(const std::string& text, const std::string& marker) {
  // Columns count bytes from 1, and the result is the column of the marker's last byte. In {"a":1}
  // the marker "a" with its quotes starts at offset 1 and is 3 bytes long, which gives column 4,
  // its closing quote. A marker that occurs twice needs enough text around it to pick the right
  // place.
  const auto found = text.find(marker);
  EXPECT_NE(found, std::string::npos) << marker;
  return fmt::format(" at line 1 column {}", found + marker.size());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so the file is written and closed when the statement ends and can
  // be read by the next one.
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // stat follows links, so for a linked path this is the mode of the target. The mask below leaves
  // out the file type bits, which would spoil a comparison with 0600.
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "settings-file-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer it is given, so the pattern has to be a
    // writable string and not a literal. The folder it creates is new, which keeps tests that run
    // at the same time apart.
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Checks both directions against fixed text. A round trip alone would not notice a change of
// format that writer and reader share.
TEST(SettingsFile, DefaultFileBytes) {
  const auto text = store::serialize_settings(AppSettings::defaults());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kDefaultFile);

  const auto parsed = store::parse_settings(kDefaultFile);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(*parsed, AppSettings::defaults());
}

TEST(SettingsFile, WriterLayoutForOtherValues) {
  AppSettings s;
  // A capital K is written as "k" and read back as K, so the round trip at the end depends on both
  // conversions.
  s.hotkey = LookupHotkey{'K', false, false, true, true};
  s.appearance = Appearance::Dark;
  s.light_theme = "Caf\u00e9 \"Quote\"\\";
  s.selected_dictionary_ids = {};
  const auto text = store::serialize_settings(s);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"key\": \"k\",\n"), std::string::npos);
  EXPECT_NE(text->find("\"appearance\": \"dark\",\n"), std::string::npos);
  // Letters outside ASCII are written as they are, while the quotes and the backslash are escaped.
  EXPECT_NE(text->find("\"light_theme\": \"Caf\u00e9 \\\"Quote\\\"\\\\\",\n"), std::string::npos);
  // An empty list stays on one line as [], unlike a list with ids, which puts each on its own
  // line.
  EXPECT_NE(text->find("  \"selected_dictionary_ids\": []\n}\n"), std::string::npos);
  const auto parsed = store::parse_settings(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(*parsed, s);
}

TEST(SettingsFile, ReaderAcceptsAndRepairsLenientInput) {
  // Keys in any order, unknown keys skipped whatever their value, the two defaulted booleans
  // missing, the key letter trimmed and upper-cased.
  const std::string text = " \r\n\t{" + kRest +
                           R"(,"theme":{"nested":[1,null,{"x":true}]},"hotkey":{"control":true,)"
                           R"("command":false,"option":false,"shift":true,"extra":1,"key":" q "}})"
                           "\n\n";
  const auto parsed = store::parse_settings(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  // Neither boolean is in the text, so these are the defaults: native lookup on and Force Click
  // off.
  EXPECT_TRUE(parsed->use_native_lookup);
  EXPECT_FALSE(parsed->force_click_enabled);
  EXPECT_EQ(parsed->hotkey, (LookupHotkey{'Q', true, false, false, true}));
  EXPECT_EQ(parsed->light_theme, "L");
  EXPECT_EQ(parsed->selected_dictionary_ids, std::vector<std::string>{"a"});

  // Values the reader takes and normalisation repairs: empty strings, unsupported codes, set
  // Force Click.
  const std::string odd = object(
      kHotkey +
      R"(,"force_click_enabled":true,"use_native_lookup":false,"appearance":"light","light_theme":"",)"
      R"("dark_theme":"","source_language":"EN","target_language":"","ai_context_enabled":false,)"
      R"("selected_dictionary_ids":[])");
  // Parsing alone does not repair anything, so Force Click stays on and "EN" stays as written. The
  // repair belongs to loading a file, which is tested further down.
  const auto oddly = store::parse_settings(odd);
  ASSERT_TRUE(oddly.has_value()) << oddly.error().display();
  EXPECT_TRUE(oddly->force_click_enabled);
  EXPECT_FALSE(oddly->use_native_lookup);
  EXPECT_EQ(oddly->appearance, Appearance::Light);
  EXPECT_EQ(oddly->source_language, "EN");
  EXPECT_TRUE(oddly->selected_dictionary_ids.empty());
}

// The messages are compared whole, with line and column. Most positions are worked out from the
// text of the case, so that a change to the shared pieces does not break them.
TEST(SettingsFile, ReaderErrors) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  std::vector<Case> cases;
  const auto add = [&cases](std::string name, std::string text, std::string message) {
    cases.push_back({std::move(name), std::move(text), std::move(message)});
  };

  add("empty file", "", "EOF while parsing a value at line 1 column 0");
  add("white space only", " \n\t", "EOF while parsing a value at line 2 column 1");
  // The mark is not skipped: its first byte is already not a value, hence column 1.
  add("byte-order mark", "\xEF\xBB\xBF" + object(kHotkey + "," + kRest),
      "expected value at line 1 column 1");
  {
    const std::string text = object(kHotkey + "," + kRest) + " x";
    // The blank before the x is allowed and skipped. The x is the last byte, so its column is the
    // size of the text.
    add("trailing text", text, fmt::format("trailing characters at line 1 column {}", text.size()));
  }
  {
    const std::string text = object(kHotkey + "," + kRest) + "{}";
    // Two extra bytes follow the first object and the first of them is reported, hence the size
    // less 1.
    add("second value", text,
        fmt::format("trailing characters at line 1 column {}", text.size() - 1));
  }
  {
    // appearance and light_theme both missing: the first in field order is reported, after the
    // closing brace.
    std::string rest = kRest;
    // The comma is removed together with the two members, so the text stays valid JSON and the
    // missing field is the only fault.
    rest.replace(rest.find(R"("appearance":"system","light_theme":"L",)"),
                 std::string(R"("appearance":"system","light_theme":"L",)").size(), "");
    const std::string text = object(kHotkey + "," + rest);
    add("missing field", text,
        fmt::format("missing field `appearance` at line 1 column {}", text.size()));
  }
  {
    const std::string text = object(kRest);
    add("missing hotkey", text,
        fmt::format("missing field `hotkey` at line 1 column {}", text.size()));
  }
  {
    const std::string hotkey = R"("hotkey":{"key":"s","shift":true,"option":true,"command":false})";
    const std::string text = object(hotkey + "," + kRest);
    // The hotkey is checked when its own object closes, so the column is that of the inner brace
    // and not the end of the text.
    add("missing hotkey field", text,
        "missing field `control`" + at_end_of(text, R"("command":false})"));
  }
  {
    const std::string text = object(kHotkey + R"(,"light_theme":"X",)" + kRest);
    // The second light_theme is the one reported, at the end of its key and before its value is
    // read. The marker includes "system" because the first light_theme in the text follows the
    // hotkey.
    add("duplicate key", text,
        "duplicate field `light_theme`" + at_end_of(text, R"("system","light_theme")"));
  }
  {
    const std::string hotkey = R"("hotkey":{"key":"s","key":"t"})";
    const std::string text = object(hotkey + "," + kRest);
    // The repeated key is reported as soon as it is read, although shift and the other hotkey
    // fields are missing too. Those would only be noticed at the closing brace.
    add("duplicate hotkey key", text, "duplicate field `key`" + at_end_of(text, R"("s","key")"));
  }
  {
    std::string rest = kRest;
    // The 8 is the length of "system" with its quotes. The names are matched by case, so Dark is
    // not dark.
    rest.replace(rest.find("\"system\""), 8, "\"Dark\"");
    const std::string text = object(kHotkey + "," + rest);
    add("wrong enum spelling", text,
        "unknown variant `Dark`, expected one of `system`, `light`, `dark`" +
            at_end_of(text, R"("appearance":"Dark")"));
  }
  {
    std::string rest = kRest;
    // The only true in this part belongs to ai_context_enabled. A text in place of a boolean is
    // refused and not converted.
    rest.replace(rest.find("true"), 4, "\"yes\"");
    const std::string text = object(kHotkey + "," + rest);
    add("string for a boolean", text,
        "invalid type: string \"yes\", expected a boolean" + at_end_of(text, R"("yes")"));
  }
  {
    std::string rest = kRest;
    // null does not count as a missing member: the field is there with the wrong type, and the
    // error comes at the end of the value.
    rest.replace(rest.find("\"L\""), 3, "null");
    const std::string text = object(kHotkey + "," + rest);
    add("null for a string", text,
        "invalid type: null, expected a string" + at_end_of(text, R"("light_theme":null)"));
  }
  {
    std::string rest = kRest;
    // The first id is fine, so the error has to point into the list, at the 7 and not at the start
    // of the list.
    rest.replace(rest.find("[\"a\"]"), 5, "[\"a\",7]");
    const std::string text = object(kHotkey + "," + rest);
    add("number in the id list", text,
        "invalid type: integer `7`, expected a string" + at_end_of(text, R"(["a",7)"));
  }
  // No letter, two letters, a digit and a letter outside ASCII all break the same rule. The last
  // one is two bytes long, and the expected column counts both. The error is placed at the end of
  // the key's value and not at the end of the hotkey.
  for (const std::string key : {"", "sh", "1", "\u00e9"}) {
    const std::string hotkey = R"("hotkey":{"key":")" + key +
                               R"(","shift":true,"option":true,"command":false,"control":false})";
    const std::string text = object(hotkey + "," + kRest);
    add("hotkey key '" + key + "'", text,
        "lookup hotkey key must be one ASCII letter" + at_end_of(text, R"("key":")" + key + "\""));
  }
  // The list is refused before its bracket has been consumed, hence column 0.
  add("not an object", "[1]",
      "invalid type: sequence, expected struct AppSettings at line 1 column 0");
  // The brace is column 1, the key takes 2 to 9 and the blank 10. The 1 stands at column 11, where
  // the colon should have been.
  add("syntax error", "{\"hotkey\" 1}", "expected `:` at line 1 column 11");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = store::parse_settings(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().display(), c.message);
  }
}

// Builds the errors directly, without touching the disk, so that the wording is fixed apart from
// the situations that cause them. The serialise text names no path, unlike the others.
TEST(SettingsFile, ErrorTexts) {
  const fs::path path = "/data/settings.json";
  EXPECT_EQ(SettingsError::missing_parent("/").display(), "settings path has no parent: /");
  EXPECT_EQ(SettingsError::read(path, "Is a directory").display(),
            "failed to read /data/settings.json: Is a directory");
  EXPECT_EQ(
      SettingsError::parse(path, gm_json::Error("trailing characters", gm_json::Position{3, 2}))
          .display(),
      "failed to parse /data/settings.json: trailing characters at line 3 column 2");
  EXPECT_EQ(SettingsError::serialize("string contains invalid UTF-8").display(),
            "failed to serialize settings: string contains invalid UTF-8");
  EXPECT_EQ(SettingsError::write(path, "No space left on device").display(),
            "failed to write /data/settings.json: No space left on device");
}

TEST(SettingsFile, WriteCreatesPrivateFolderAndFileAtomically) {
  TempDir dir;
  const fs::path path = dir.root() / "a" / "b" / "settings.json";
  // Neither a nor b exists yet. The save has to create both, and the checks below want each of
  // them closed to other users, not just the last one.
  ASSERT_TRUE(store::write_settings_file(path, AppSettings::defaults()).has_value());
  EXPECT_EQ(read_file(path), kDefaultFile);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.root() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.root() / "a" / "b"), 0700u);

  // Replacing: a file under an earlier temporary name (even one open to others) is never
  // written; the temporary file always has a new name.
  const fs::path temporary = path.parent_path() / fmt::format("settings.json.{}.tmp", ::getpid());
  const std::string stale = "stale stale stale stale stale stale stale stale stale stale stale";
  write_file(temporary, stale);
  ::chmod(temporary.c_str(), 0644);
  // The replacement differs from the defaults, so reading it back proves that the second save
  // really replaced the first file.
  AppSettings changed;
  changed.appearance = Appearance::Light;
  ASSERT_TRUE(store::write_settings_file(path, changed).has_value());
  EXPECT_EQ(*store::parse_settings(read_file(path)), changed);
  EXPECT_EQ(mode_of(path), 0600u);
  // The leftover keeps both its bytes and its mode. Reusing it would have put the settings into a
  // file that others can read, at least for a while.
  EXPECT_EQ(read_file(temporary), stale);
  EXPECT_EQ(mode_of(temporary), 0644u);
  // The two entries are the settings file and the leftover. A third would be a temporary file that
  // the save failed to remove or rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 2);
}

// People may keep the settings in another folder and link to them. A save that simply renamed a
// new file onto the settings path would replace the link and leave the real file out of date.
TEST(SettingsFile, ALinkedSettingsFileIsSavedInTheLinksTarget) {
  TempDir dir;
  const fs::path dotfiles = dir.root() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(dir.root() / "data");
  // The old content is not valid JSON, so the save must not depend on reading the file it
  // replaces.
  write_file(dotfiles / "glimmary.json", "{ the user's old settings");
  struct Case {
    std::string name;
    fs::path settings;
    fs::path link_to;  // what the settings path links to
    fs::path target;   // the file the save must replace
  };
  // The relative link counts from the folder it lies in, not from the working folder. The chain
  // passes through hop.json, which has to be followed as well. The dangling link's target does not
  // exist yet and is created by the save.
  const std::vector<Case> cases = {
      {"relative link", dir.root() / "data" / "settings.json",
       fs::path("..") / "dotfiles" / "glimmary.json", dotfiles / "glimmary.json"},
      {"chain of links", dir.root() / "data" / "chained.json", dir.root() / "data" / "hop.json",
       dotfiles / "glimmary.json"},
      {"dangling link", dir.root() / "data" / "new.json", dotfiles / "fresh.json",
       dotfiles / "fresh.json"},
  };
  fs::create_symlink(dotfiles / "glimmary.json", dir.root() / "data" / "hop.json");
  AppSettings changed;
  changed.appearance = Appearance::Dark;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.link_to, c.settings);
    const auto written = store::write_settings_file(c.settings, changed);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    // The link itself has to remain, with its text unchanged: a relative link must not come back
    // as an absolute one.
    EXPECT_TRUE(fs::is_symlink(c.settings));
    EXPECT_EQ(fs::read_symlink(c.settings), c.link_to);
    EXPECT_EQ(*store::parse_settings(read_file(c.target)), changed);
    EXPECT_EQ(mode_of(c.target), 0600u);
    // No temporary file is left in either folder.
    for (const auto& item : fs::directory_iterator(dotfiles)) {
      EXPECT_FALSE(item.path().extension() == ".tmp") << item.path();
    }
    // The status is taken without following links. Since only links may lie in this folder, a
    // settings file or temporary file written beside the link would be found here.
    for (const auto& item : fs::directory_iterator(dir.root() / "data")) {
      EXPECT_TRUE(fs::is_symlink(item.symlink_status())) << item.path();
    }
  }
  // A loop of links is an error, and nothing is written.
  fs::create_symlink(dir.root() / "data" / "loop-b", dir.root() / "data" / "loop-a");
  // Each of the two links leads to the other, so following them never reaches a file. The save has
  // to give up with an error and not go on for ever.
  fs::create_symlink(dir.root() / "data" / "loop-a", dir.root() / "data" / "loop-b");
  const auto looped = store::write_settings_file(dir.root() / "data" / "loop-a", changed);
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().display(),
            fmt::format("failed to write {}: Too many levels of symbolic links",
                        (dir.root() / "data" / "loop-a").string()));
}

TEST(SettingsFile, WriteFailures) {
  TempDir dir;
  write_file(dir.root() / "blocker", "x");

  struct Case {
    std::string name;
    fs::path path;
    std::string message;
  };
  // The folder named settings.json has something in it, so the new file cannot be renamed onto it.
  // The write gets as far as the last step and fails there.
  fs::create_directories(dir.root() / "target-is-dir" / "settings.json" / "inside");
  fs::create_directories(dir.root() / "no-name");
  // The link leads into a folder that does not exist. Missing folders are created for a plain
  // path, but not for the target of a link.
  fs::create_symlink(dir.root() / "missing" / "settings.json", dir.root() / "dangling.json");
  // The path in the message shows which step failed: the folder when it cannot be used, and the
  // settings path itself when only the final rename fails. The root and the empty path have no
  // folder to write in and are refused before that.
  const std::vector<Case> cases = {
      {"root", "/", "settings path has no parent: /"},
      {"empty", "", "settings path has no parent: "},
      {"folder is a file", dir.root() / "blocker" / "settings.json",
       fmt::format("failed to write {}: Not a directory", (dir.root() / "blocker").string())},
      {"link into a missing folder", dir.root() / "dangling.json",
       fmt::format("failed to write {}: No such file or directory",
                   (dir.root() / "missing").string())},
      {"settings path is a folder", dir.root() / "target-is-dir" / "settings.json",
       fmt::format("failed to write {}: Is a directory",
                   (dir.root() / "target-is-dir" / "settings.json").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = store::write_settings_file(c.path, AppSettings::defaults());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), c.message);
  }
  // A failed rename leaves no temporary file behind.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir.root() / "target-is-dir"), fs::directory_iterator()),
      1);

  // A path without a file name writes a temporary "settings.json.XXXXXX.tmp", fails to rename
  // it onto the folder itself, and removes it again.
  const auto no_name = store::write_settings_file(dir.root() / "no-name" / "", AppSettings{});
  // Only the failure is checked here and not its wording. The point is the next line, that the
  // folder is left empty.
  ASSERT_FALSE(no_name.has_value());
  EXPECT_TRUE(fs::is_empty(dir.root() / "no-name"));
}

// A bare name has an empty parent path, yet unlike the empty path it is no error: the file goes
// into the working folder.
TEST(SettingsFile, WriteToBareFileNameUsesWorkingFolder) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.root());
  const auto written = store::write_settings_file("glimmary-desktop-settings.json", AppSettings{});
  // The working folder belongs to the whole process. It is put back before the first assertion,
  // because a failure there would leave the tests after it in a folder that is about to be
  // removed.
  fs::current_path(before);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(read_file(dir.root() / "glimmary-desktop-settings.json"), kDefaultFile);
}

// A missing file is not an error. The defaults are written at once, with the folder, and the load
// is logged as an ordinary one.
TEST(SettingsLoad, MissingFileIsCreatedWithDefaults) {
  TempDir dir;
  const fs::path path = dir.root() / "data" / "settings.json";
  gm_log::Capture capture;
  const store::LoadedSettings loaded = store::load_settings_file(path);
  EXPECT_FALSE(loaded.load_error.has_value());
  EXPECT_FALSE(loaded.damaged_file);
  EXPECT_EQ(loaded.settings, AppSettings::defaults());
  EXPECT_EQ(read_file(path), kDefaultFile);
  // The event shows the hotkey as text for people, with the option key as Alt, and the lookup
  // surface as a name: use_native_lookup set to true is reported as "native".
  const auto event = capture.find("Settings loaded", {{"operation", "settings_load"},
                                                      {"path", path.string()},
                                                      {"hotkey", "Shift+Alt+S"},
                                                      {"appearance", "System"},
                                                      {"source_language", "en"},
                                                      {"target_language", "en"},
                                                      {"lookup_surface_default", "native"},
                                                      {"lookup_surface_preference", "native"}});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, gm_log::Level::Info);
  EXPECT_EQ(event->target, "glimmary_desktop::settings::store");
}

TEST(SettingsLoad, ReadsAndNormalisesWithoutRewriting) {
  TempDir dir;
  const fs::path path = dir.root() / "settings.json";
  const std::string text = object(
      R"("hotkey":{"key":"S","shift":false,"option":true,"command":true,"control":false},)"
      R"("force_click_enabled":true,"use_native_lookup":false,"appearance":"dark",)"
      R"("light_theme":"L","dark_theme":"D","source_language":"xx","target_language":"ja",)"
      R"("ai_context_enabled":false,"selected_dictionary_ids":[" a ","a","","b"],"theme":"x")");
  write_file(path, text);
  gm_log::Capture capture;
  const store::LoadedSettings loaded = store::load_settings_file(path);
  ASSERT_FALSE(loaded.load_error.has_value()) << *loaded.load_error;
  // The file asks for Force Click and the unsupported language "xx", and loading turns these into
  // off and "en". The supported "ja" is kept. Of the ids " a ", "a", "" and "b", the first is
  // trimmed, the second is then a repeat and the third is empty, which leaves a and b.
  EXPECT_FALSE(loaded.settings.force_click_enabled);
  EXPECT_EQ(loaded.settings.source_language, "en");
  EXPECT_EQ(loaded.settings.target_language, "ja");
  EXPECT_EQ(loaded.settings.selected_dictionary_ids, (std::vector<std::string>{"a", "b"}));
  // The repairs are made in memory only. The user's text stays as it was, with its unknown theme
  // member, and the same repairs are made again at the next load.
  EXPECT_EQ(read_file(path), text);
  EXPECT_TRUE(capture
                  .find("Settings loaded", {{"hotkey", "Super+Alt+S"},
                                            {"appearance", "Dark"},
                                            {"source_language", "en"},
                                            {"lookup_surface_preference", "glimmary"}})
                  .has_value());
}

// Whatever goes wrong, the caller gets usable defaults, an error text and a flag that says whether
// the path holds something damaged.
TEST(SettingsLoad, FailuresKeepTheFileAndUseDefaults) {
  TempDir dir;
  write_file(dir.root() / "blocker", "x");
  struct Case {
    std::string name;
    fs::path path;
    std::optional<std::string> content;  // written first when present
    std::string error;
    // True where something lies at the path but cannot be used: broken text, wrong bytes or a
    // folder. False where there is nothing of the user's to keep, as when the defaults could not
    // be written or the parent is a plain file.
    bool damaged;
  };
  const fs::path parse_path = dir.root() / "parse" / "settings.json";
  const fs::path utf8_path = dir.root() / "utf8" / "settings.json";
  const fs::path folder_path = dir.root() / "folder" / "settings.json";
  fs::create_directories(parse_path.parent_path());
  fs::create_directories(utf8_path.parent_path());
  // The settings path itself is made a folder, so opening or reading it fails and there is no
  // content to write first.
  fs::create_directories(folder_path);
  // A link into a folder that does not exist: the defaults cannot be written.
  const fs::path write_path = dir.root() / "write" / "settings.json";
  const fs::path write_blocker = dir.root() / "write" / "missing";
  fs::create_directories(write_path.parent_path());
  fs::create_symlink(write_blocker / "settings.json", write_path);
  const std::vector<Case> cases = {
      {"empty file", parse_path, "",
       fmt::format("failed to parse {}: EOF while parsing a value at line 1 column 0",
                   parse_path.string()),
       true},
      {"invalid UTF-8", utf8_path, "{\"a\":\"\xff\"}",
       fmt::format("failed to read {}: stream did not contain valid UTF-8", utf8_path.string()),
       true},
      {"unreadable", folder_path, std::nullopt,
       fmt::format("failed to read {}: Is a directory", folder_path.string()), true},
      {"defaults cannot be written", write_path, std::nullopt,
       fmt::format("failed to write {}: No such file or directory", write_blocker.string()), false},
      {"folder is a file", dir.root() / "blocker" / "settings.json", std::nullopt,
       fmt::format("failed to read {}: Not a directory",
                   (dir.root() / "blocker" / "settings.json").string()),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) write_file(c.path, *c.content);
    gm_log::Capture capture;
    const store::LoadedSettings loaded = store::load_settings_file(c.path);
    // The comparison with an optional fails when there is no error at all, so no separate check is
    // needed.
    EXPECT_EQ(loaded.load_error, c.error);
    EXPECT_EQ(loaded.damaged_file, c.damaged);
    EXPECT_EQ(loaded.settings, AppSettings::defaults());
    if (c.content) {
      // The defaults must not be written over a file that could not be read, since that would
      // destroy what the user might still repair.
      EXPECT_EQ(read_file(c.path), *c.content);
    }
    const auto event = capture.find(
        "Settings load failed; blocking startup with safe render defaults",
        {{"operation", "settings_load"}, {"path", c.path.string()}, {"error", c.error}});
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->level, gm_log::Level::Error);
    // The two events exclude each other: a failed load must not also be logged as a successful
    // one.
    EXPECT_EQ(capture.count("Settings loaded"), 0u);
  }
}

// Files written by earlier versions or damaged outside the program, as they lie in tests/data.
TEST(SettingsLoad, CheckedInFilesOfAnOlderShapeOrDamaged) {
  struct Case {
    std::string file;
    std::optional<std::string> error;  // "{}" is the path
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"settings-older-shape.json", std::nullopt, false},
      {"settings-truncated.json",
       "failed to parse {}: EOF while parsing a string at line 10 column 7", true},
      {"settings-latin1-text.json", "failed to read {}: stream did not contain valid UTF-8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const fs::path path = dir.root() / "settings.json";
    // The load works on a copy, so the checked-in file cannot be altered and the path in the error
    // is known to the test.
    fs::copy_file(test_support::data_file(c.file), path);
    const std::string before = read_file(path);
    const store::LoadedSettings loaded = store::load_settings_file(path);
    EXPECT_EQ(loaded.damaged_file, c.damaged);
    // Nothing is rewritten on load, whether the file was read or not.
    EXPECT_EQ(read_file(path), before);
    if (c.error) {
      // The text comes from the table at run time, so it has to be marked as a runtime format for
      // fmt to accept it.
      EXPECT_EQ(loaded.load_error, fmt::format(fmt::runtime(*c.error), path.string()));
      EXPECT_EQ(loaded.settings, AppSettings::defaults());
      continue;
    }
    // Reached only by the case without an error, because the others continue with the next file
    // above.
    ASSERT_FALSE(loaded.load_error.has_value()) << *loaded.load_error;
    // The two keys the older shape lacks take their defaults; the rest is the file's.
    EXPECT_EQ(loaded.settings.use_native_lookup, AppSettings::defaults().use_native_lookup);
    EXPECT_EQ(loaded.settings.force_click_enabled, AppSettings::defaults().force_click_enabled);
    EXPECT_EQ(loaded.settings.hotkey, (LookupHotkey{'D', true, false, true, false}));
    EXPECT_EQ(loaded.settings.appearance, Appearance::Dark);
    EXPECT_EQ(loaded.settings.target_language, "ja");
    EXPECT_FALSE(loaded.settings.ai_context_enabled);
    EXPECT_EQ(loaded.settings.selected_dictionary_ids, std::vector<std::string>{"glimmary-en-en"});
  }
}

// A damaged file is renamed and not copied or deleted, so its text is kept while the settings path
// becomes free for a new file.
TEST(SettingsLoad, DamagedFileIsSetAsideOnce) {
  TempDir dir;
  const fs::path path = dir.root() / "settings.json";
  write_file(path, "{broken");
  gm_log::Capture capture;
  const auto first = store::set_aside_damaged_file(path);
  ASSERT_TRUE(first.has_value());
  // There are two layers: the outer one says whether the operation worked, the inner one whether
  // there was a file to keep. Both are checked before the path inside is used.
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(**first), "{broken");
  // rfind with position 0 tests only the start of the name, so this asks for the prefix and leaves
  // the rest of the name open.
  EXPECT_EQ((*first)->filename().string().rfind("settings.json.invalid-", 0), 0u);
  EXPECT_TRUE(capture
                  .find("Kept the damaged settings file aside",
                        {{"path", path.string()}, {"kept_path", (*first)->string()}})
                  .has_value());

  // A second damaged file within the same second keeps the first copy.
  write_file(path, "{broken again");
  const auto second = store::set_aside_damaged_file(path);
  ASSERT_TRUE(second.has_value() && second->has_value());
  // The names have to differ even when both copies are made within one second. With equal names
  // the second rename would replace the first copy without an error.
  EXPECT_NE(**second, **first);
  EXPECT_EQ(read_file(**first), "{broken");
  EXPECT_EQ(read_file(**second), "{broken again");

  // Nothing left to keep.
  const auto none = store::set_aside_damaged_file(path);
  // No file is a normal outcome, not an error, so a caller can run this without looking for the
  // file first.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Through a link the target is kept beside itself, the link stays, and the save that follows
  // writes a fresh target through it.
  fs::create_directories(dir.root() / "dotfiles");
  write_file(dir.root() / "dotfiles" / "glimmary.json", "{broken dotfile");
  // The path is free at this point because the damaged files were moved away, so the link can be
  // created in its place.
  fs::create_symlink(dir.root() / "dotfiles" / "glimmary.json", path);
  const auto linked = store::set_aside_damaged_file(path);
  ASSERT_TRUE(linked.has_value() && linked->has_value());
  // The copy lies beside the real file, so it is found where the user keeps the settings, and the
  // rename stays within one folder.
  EXPECT_EQ((*linked)->parent_path(), dir.root() / "dotfiles");
  EXPECT_EQ(read_file(**linked), "{broken dotfile");
  EXPECT_TRUE(fs::is_symlink(path));
  // After the move the link leads to nothing. The save has to write through it and create the
  // target again, and must not put a plain file where the link is.
  ASSERT_TRUE(store::write_settings_file(path, AppSettings::defaults()).has_value());
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(read_file(dir.root() / "dotfiles" / "glimmary.json"), kDefaultFile);
}

}  // namespace
}  // namespace glimmary::settings
