/*
 * Derives the ids, file names and escaped text an export needs, and turns error kinds into
 * messages. Each id starts from the 64-bit FNV-1a hash of a note's key, reduced modulo kIdModulus,
 * so the same key gives the same ids on each run; no state is kept between calls. tag_slug reduces
 * text to lowercase ASCII, and the media name functions build on it, so changing its output also
 * renames stored media.
 */
#include "gm-anki-apkg/deck.hpp"

#include <gm-json/writer.hpp>

#include <fmt/format.h>

#include <limits>

namespace gm_anki_apkg {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;

// The remainders stay below 10^8, so every id fits comfortably.
std::int64_t remainder(std::string_view text) {
  return static_cast<std::int64_t>(fnv1a(text) % kIdModulus);
}

// The length of the UTF-8 sequence starting at `i`, or 1 for a byte that starts none, so a
// broken sequence counts as one character per byte.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  // A plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass
  // for ASCII.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // The bytes C3 61 show the fallback: the lead asks for two bytes, the pair is not valid UTF-8,
  // so only C3 is consumed and 61 is read as its own character.
  if (i + length > text.size() || !gm_json::is_valid_utf8(text.substr(i, length))) return 1;
  return length;
}

}  // namespace

std::string_view ApkgError::fmt() const {
  switch (kind_) {
    case Kind::EmptyDeck:
      return "deck must contain at least one note";
    case Kind::TooManyNotes:
      return "deck contains too many notes";
    case Kind::TimestampOutOfRange:
      return "system timestamp does not fit in Anki schema";
    case Kind::SystemClock:
      return "failed to read system clock";
    case Kind::Io:
      return "failed to write APKG file";
    case Kind::Sqlite:
      return "failed to write APKG sqlite collection";
    case Kind::Zip:
      return "failed to write APKG zip archive";
    case Kind::Json:
      return "failed to encode APKG metadata";
  }
  return "failed to write APKG file";
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (char c : text) {
    // Without the cast a signed byte such as E9 would be sign-extended and flip the upper 56 bits
    // of the hash as well.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

std::int64_t note_id(std::string_view key) {
  return remainder(key) + kNoteIdBase;
}

std::int64_t card_id(std::string_view key) {
  // The suffix is part of the hashed text, so a card's number is not simply its note's number on
  // another base.
  return remainder(std::string(key) + ":0") + kCardIdBase;
}

// Shares its remainder with note_id and note_checksum, so two keys that clash in one clash in all
// three.
std::string note_guid(std::string_view key) {
  return fmt::format("gm{}", remainder(key));
}

std::int64_t note_checksum(std::string_view key) {
  return remainder(key);
}

std::expected<std::int64_t, ApkgError> clock_seconds(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) {
    const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(-since_epoch);
    return std::unexpected(ApkgError(ApkgError::Kind::SystemClock,
                                     fmt::format("{} ns before the Unix epoch", before.count())));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (seconds > std::numeric_limits<std::int64_t>::max())
    return std::unexpected(ApkgError(ApkgError::Kind::TimestampOutOfRange));
  return static_cast<std::int64_t>(seconds);
}

std::string AnkiDeck::tag_slug(std::string_view text) {
  std::string slug;
  slug.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_') {
      slug.push_back(c);
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
      ++i;
    } else {
      // One hyphen per character, not per byte: "für" becomes "f-r". Runs are not merged, so "a &
      // b" gives "a---b".
      slug.push_back('-');
      i += sequence_length(text, i);
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "item";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

std::string AnkiDeck::escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the ampersands of inserted entities are not escaped
  // again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string media_extension(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  const std::string_view component =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = component.rfind('.');
  // ".." needs its own test because its last dot is at index 1; a name such as ".png" has it at
  // index 0 and counts as having no extension.
  if (component == ".." || dot == std::string_view::npos || dot == 0) return "bin";
  const std::string_view extension = component.substr(dot + 1);
  if (!gm_json::is_valid_utf8(extension)) return "bin";
  return AnkiDeck::tag_slug(extension);
}

std::string media_file_name(std::string_view key, std::string_view file_name) {
  // Key "history-2" with file "lookup-2.WEBP" gives "glimmary-history-2.webp".
  return fmt::format("glimmary-{}.{}", AnkiDeck::tag_slug(key), media_extension(file_name));
}

std::filesystem::path temporary_folder_pattern(const std::filesystem::path& destination) {
  // "out/deck.apkg" becomes "out/deck.XXXXXX.tmp", which keeps the folder beside the destination.
  return std::filesystem::path(destination).replace_extension("XXXXXX.tmp");
}

}  // namespace gm_anki_apkg
