#pragma once

// A deck of vocabulary notes written as an Anki package: a zip archive holding a legacy-schema
// (version 11) collection database, the media map and the numbered media files. No state is kept
// between calls, no thread is started, and only the paths given are touched.
//
//   gm_anki_apkg::AnkiDeck deck{"Glimmary", {note}};
//   if (auto written = deck.write_apkg("/home/me/words.apkg"); !written)
//     show(written.error().fmt());   // "failed to write APKG sqlite collection"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gm_anki_apkg {

inline constexpr std::int64_t kNoteTypeId = 1700000001;
inline constexpr std::string_view kNoteTypeName = "Glimmary Vocabulary";
inline constexpr std::int64_t kDeckId = 1700000002;
inline constexpr std::int64_t kOptionsGroupId = 1;
inline constexpr std::int64_t kNoteIdBase = 1700000000000;
inline constexpr std::int64_t kCardIdBase = 1800000000000;
inline constexpr std::uint64_t kIdModulus = 100000000;

// The note type's fields in ordinal order; "Word" (1) is the sort field and the one the card
// template requires.
inline constexpr std::string_view kFieldNames[] = {
    "GlimmaryId", "Word",   "Translation",  "Alternatives", "Explanation",
    "Dictionary", "Source", "LanguagePair", "CapturedAt",   "Screenshot"};

class ApkgError {
 public:
  enum class Kind {
    EmptyDeck,
    TooManyNotes,
    TimestampOutOfRange,
    SystemClock,
    Io,
    Sqlite,
    Zip,
    Json
  };

  explicit ApkgError(Kind kind, std::string cause = {}) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  // What went wrong underneath (the system's, SQLite's or the zip writer's text); not part of
  // the message.
  const std::string& cause() const { return cause_; }
  // The variant's message alone, e.g. "failed to write APKG file".
  std::string_view fmt() const;

  friend bool operator==(const ApkgError&, const ApkgError&) = default;

 private:
  Kind kind_;
  std::string cause_;
};

struct AnkiMedia {
  std::string file_name;  // only its extension is used
  std::vector<std::uint8_t> data;

  friend bool operator==(const AnkiMedia&, const AnkiMedia&) = default;
};

// Every text is plain UTF-8; the library escapes it for HTML.
struct AnkiNote {
  std::string key;  // the stable identity: ids, guid, checksum and media name derive from it
  std::string word;
  std::string translation;
  std::vector<std::string> alternatives;
  std::string explanation;
  std::string dictionary;
  std::string source;
  std::string language_pair;
  std::string captured_at;  // display text
  std::vector<std::string> tags;
  std::optional<AnkiMedia> screenshot;

  friend bool operator==(const AnkiNote&, const AnkiNote&) = default;
};

// One media file of the package, made by the collection stage for the archive stage.
struct AnkiMediaEntry {
  std::string archive_name;  // "0", "1", ...: the zip entry and the media-map key
  std::string file_name;     // "glimmary-{slug}.{ext}": the name Anki stores it under
  std::vector<std::uint8_t> data;

  friend bool operator==(const AnkiMediaEntry&, const AnkiMediaEntry&) = default;
};

struct AnkiDeck {
  std::string name;
  std::vector<AnkiNote> notes;

  // ASCII digits, lower-case letters and "_" kept, upper-case letters lowered, every other
  // character one "-"; "-" trimmed at both ends; "item" when nothing is left.
  static std::string tag_slug(std::string_view text);
  // & < > and the double quote as entities, each escaped once.
  static std::string escape_html(std::string_view text);

  // The whole package at `destination`, private to the user (0600). The collection and the
  // archive are written inside a new private folder beside the destination (see
  // temporary_folder_pattern) and the archive is renamed into place, so a failure leaves an
  // earlier file there untouched and no other file beside it is ever touched; the folder is
  // removed on success and on failure.
  std::expected<void, ApkgError> write_apkg(const std::filesystem::path& destination) const;

  // The collection database at `path` (created; an existing collection there fails); returns
  // the media of the notes that have a screenshot, in note order.
  std::expected<std::vector<AnkiMediaEntry>, ApkgError> write_collection(
      const std::filesystem::path& path) const;
  // As write_collection, with the clock reading given.
  std::expected<std::vector<AnkiMediaEntry>, ApkgError> write_collection(
      const std::filesystem::path& path, std::chrono::system_clock::time_point now) const;

  // The archive from a finished collection file and its media entries (consumed).
  static std::expected<void, ApkgError> write_package(const std::filesystem::path& destination,
                                                      const std::filesystem::path& collection,
                                                      std::vector<AnkiMediaEntry> media);
};

// 64-bit FNV-1a of the UTF-8 bytes.
std::uint64_t fnv1a(std::string_view text);
std::int64_t note_id(std::string_view key);
std::int64_t card_id(std::string_view key);  // of the card of template 0
std::string note_guid(std::string_view key);
std::int64_t note_checksum(std::string_view key);

// Whole seconds since the Unix epoch: SystemClock before it, TimestampOutOfRange beyond int64.
std::expected<std::int64_t, ApkgError> clock_seconds(std::chrono::system_clock::time_point now);

// The media extension of a file name: the slug of the text after the last "." of its last
// component, "bin" when there is none.
std::string media_extension(std::string_view file_name);
// "glimmary-{slug of key}.{extension}".
std::string media_file_name(std::string_view key, std::string_view file_name);

// The working folder's name pattern beside the destination: the extension of its last
// component replaced by six random characters (the X's) and "tmp".
std::filesystem::path temporary_folder_pattern(const std::filesystem::path& destination);

}  // namespace gm_anki_apkg
