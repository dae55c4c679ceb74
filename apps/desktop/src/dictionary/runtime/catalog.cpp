/*
 * Builds, reads and checks the dictionary catalog. The built-in catalog is not handed out as
 * structs: it is written as JSON text from a constant table and then goes through parse_catalog,
 * the same checks a catalog file gets. parse_catalog maps the text to records, checks the index,
 * then checks the packs in text order and stops at the first failure, so a caller gets the whole
 * list or one error. Nothing is cached, so each load builds or reads the text again.
 */
#include "dictionary/runtime/catalog.hpp"

#include "dictionary/starter_pack.hpp"

#include "gm-json/record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <utility>

namespace glimmary::dictionary::runtime {

// The whole catalog document as parsed. Only packs leaves parse_catalog; the other members serve
// its checks and are then dropped.
struct DictionaryCatalogIndex {
  std::int64_t schema_version = 0;
  std::string generation;
  std::string updated_at;
  std::vector<DictionaryCatalogPack> packs;
};

namespace {

using gm_json::field;

// Catalog records refuse unknown members: a catalog written for a newer layout must not be read
// as if the extra members were not there.
constexpr gm_json::RecordOptions kStrict{.unknown = gm_json::UnknownFields::Refuse,
                                         .forms = gm_json::Forms::ObjectOnly};

constexpr std::string_view kGeneration = "0ea582c40f9ffc2e";
// Written both as the index's date and as the date of every built-in pack, so it must pass
// is_rfc3339 or the built-in catalog fails as a whole.
constexpr std::string_view kUpdatedAt = "2026-07-21T17:44:15.413555+00:00";
constexpr std::string_view kUrlSuffix = ".glimmarydict.zst";

// The part of a built-in pack that is fixed in the source. Digests, download URL and date are
// added when embedded_catalog_text writes the entry.
struct BuiltInPack {
  std::string_view id;
  std::string_view title;
  std::string_view source_language;
  std::string_view target_language;
  std::uint64_t size_bytes;
  std::uint64_t compressed_size_bytes;
};

// The published packs. Their digests are not known to this build (kPlaceholderDigest); the
// starter entry takes its figures from the embedded frame when there is one.
constexpr std::array<BuiltInPack, 11> kBuiltInPacks{{
    {"glimmary-de-de", "Glimmary Definitionen auf Deutsch", "de", "de", 551817216, 86091378},
    {"glimmary-de-en", "Glimmary German\u2013English", "de", "en", 254742528, 37506263},
    {"glimmary-en-en", "Glimmary Definitions in English", "en", "en", 678891520, 118986085},
    {"glimmary-en-ru", "Glimmary English\u2013Russian", "en", "ru", 48975872, 9031800},
    {"glimmary-es-en", "Glimmary Spanish\u2013English", "es", "en", 108347392, 14550617},
    {"glimmary-ja-de", "Glimmary Japanese\u2013German", "ja", "de", 159510528, 23284346},
    {"glimmary-ja-zh-hans", "Glimmary Japanese\u2013Chinese (Simplified)", "ja", "zh-Hans",
     101322752, 12648045},
    {"glimmary-pt-en", "Glimmary Portuguese\u2013English", "pt", "en", 60239872, 8216346},
    {"glimmary-ru-en", "Glimmary Russian\u2013English", "ru", "en", 283553792, 33613554},
    {"glimmary-ru-ru",
     "Glimmary \u043e\u043f\u0440\u0435\u0434\u0435\u043b\u0435\u043d\u0438\u044f \u043d\u0430 "
     "\u0440\u0443\u0441\u0441\u043a\u043e\u043c",
     "ru", "ru", 1315045376, 152286787},
    {"glimmary-zh-hans-en", "Glimmary Chinese (Simplified)\u2013English", "zh-Hans", "en", 95170560,
     15294271},
}};

// A SHA-256 digest has 32 bytes, so its hex text has exactly 64 characters.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Looks only at the part before a query or fragment: "a.glimmarydict.zst?v=2" passes, while
// "a?f=b.glimmarydict.zst" fails because its path is just "a". Without "?" or "#", cut is npos and
// substr keeps the whole URL.
bool url_has_pack_suffix(std::string_view url) {
  auto cut = url.find_first_of("?#");
  std::string_view path = url.substr(0, cut);
  return path.size() >= kUrlSuffix.size() && path.ends_with(kUrlSuffix);
}

// The first failed check of one pack, by member name.
std::optional<std::string_view> invalid_pack_field(const DictionaryCatalogPack& pack) {
  // The order decides which member is reported when several are bad. Blank checks for the text
  // members come before the digest and URL shape checks, so a pack with an upper-case sha256_hex
  // and a blank URL is reported for compressed_download_url.
  if (!is_valid_pack_id(pack.id)) return "id";
  if (is_blank(pack.title)) return "title";
  if (is_blank(pack.source_language)) return "source_language";
  if (is_blank(pack.target_language)) return "target_language";
  if (is_blank(pack.sha256_hex)) return "sha256_hex";
  if (is_blank(pack.compressed_sha256_hex)) return "compressed_sha256_hex";
  if (is_blank(pack.compressed_download_url)) return "compressed_download_url";
  if (is_blank(pack.updated_at)) return "updated_at";
  if (!is_rfc3339(pack.updated_at)) return "updated_at";
  // Computed digests are lower case and compared exactly, so an upper-case digest could never
  // match: refuse it here rather than fail every install of the pack.
  if (!is_lower_hex_digest(pack.sha256_hex)) return "sha256_hex";
  if (!is_lower_hex_digest(pack.compressed_sha256_hex)) return "compressed_sha256_hex";
  if (!url_has_pack_suffix(pack.compressed_download_url)) return "compressed_download_url";
  return std::nullopt;
}

// Adds the quotes but escapes nothing, so it suits only text without quotes, backslashes or
// control characters, such as the constants of the built-in table.
std::string json_string(std::string_view text) {
  return fmt::format("\"{}\"", text);
}

}  // namespace

// Ties JSON member names to struct fields. embedded_catalog_text writes the same ten names by
// hand; a name written there but absent here would make the built-in catalog fail, because kStrict
// refuses unknown members.
const gm_json::Record<DictionaryCatalogPack>& json_record(gm_json::Tag<DictionaryCatalogPack>) {
  using R = DictionaryCatalogPack;
  static const gm_json::Record<R> record{
      "DictionaryCatalogPack",
      {
          field("id", &R::id),
          field("title", &R::title),
          field("source_language", &R::source_language),
          field("target_language", &R::target_language),
          field("size_bytes", &R::size_bytes),
          field("sha256_hex", &R::sha256_hex),
          field("compressed_size_bytes", &R::compressed_size_bytes),
          field("compressed_sha256_hex", &R::compressed_sha256_hex),
          field("compressed_download_url", &R::compressed_download_url),
          field("updated_at", &R::updated_at),
      },
      kStrict};
  return record;
}

const gm_json::Record<DictionaryCatalogIndex>& json_record(gm_json::Tag<DictionaryCatalogIndex>) {
  using R = DictionaryCatalogIndex;
  // Built once, on the first call, and returned by reference afterwards. The packs member is read
  // through the pack record above, so strictness holds at both levels.
  static const gm_json::Record<R> record{"DictionaryCatalogIndex",
                                         {
                                             field("schema_version", &R::schema_version),
                                             field("generation", &R::generation),
                                             field("updated_at", &R::updated_at),
                                             field("packs", &R::packs),
                                         },
                                         kStrict};
  return record;
}

// Accepts ASCII letters, digits, "-" and "_" only, whatever the locale. Dots and slashes are
// refused, so an id such as "../x" cannot pass, and an accepted id can stand as one part of a URL
// path.
bool is_valid_pack_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string out;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before any data arrives; this is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      std::error_code error(errno, std::system_category());
      ::close(fd);
      return std::unexpected(error);
    }
    // Zero bytes mean the end of the file. An empty file therefore gives an empty string, not an
    // error.
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_rfc3339(std::string_view s) {
  // Reads exactly n digits at position at. It checks the bounds itself, so a short text gives
  // false instead of a read past the end.
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The shortest valid form, "2026-07-21T17:44:15Z", has 20 characters. The size test stands
  // before the first direct index, so s[4] to s[16] are in range.
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 and 2024 are leap years, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12) return false;
  int month_days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is let through because RFC 3339 allows leap seconds; whether one really occurred at
  // that moment is not checked.
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) return false;
  // Index 19 is the first character after the seconds. In kUpdatedAt the fraction ".413555" moves
  // i to 26, and the six characters of "+00:00" end exactly at the size of 32.
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t first = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot needs at least one digit after it.
    if (i == first) return false;
  }
  if (i == s.size()) return false;  // no offset
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  int oh = 0, om = 0;
  return i + 6 == s.size() && digits(i + 1, 2, oh) && s[i + 3] == ':' && digits(i + 4, 2, om) &&
         oh <= 23 && om <= 59;
}

std::expected<std::vector<DictionaryCatalogPack>, DictionaryCatalogError> parse_catalog(
    std::string_view text, const std::filesystem::path& label) {
  auto index = gm_json::from_json<DictionaryCatalogIndex>(text);
  if (!index) {
    return std::unexpected(DictionaryCatalogError::CatalogJson{label, std::move(index.error())});
  }
  // Runs after the strict parse, so a newer layout with extra members is already reported as
  // CatalogJson. This check catches a different version whose members still fit the records.
  if (index->schema_version != kCatalogSchemaVersion) {
    return std::unexpected(DictionaryCatalogError::CatalogSchemaVersion{
        label, kCatalogSchemaVersion, index->schema_version});
  }
  if (!is_rfc3339(index->updated_at)) {
    return std::unexpected(DictionaryCatalogError::InvalidCatalogIndex{label, "updated_at"});
  }
  if (is_blank(index->generation)) {
    return std::unexpected(DictionaryCatalogError::InvalidCatalogIndex{label, "generation"});
  }
  if (index->packs.empty()) return std::unexpected(DictionaryCatalogError::EmptyCatalog{label});

  // Hold the packs accepted so far: an id may occur once, and so may a pair of source and target
  // language. The pair has a direction, so "de" to "en" and "en" to "de" can both be present.
  std::set<std::string, std::less<>> ids;
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& pack : index->packs) {
    auto field_name = invalid_pack_field(pack);
    if (!field_name && ids.contains(pack.id)) field_name = "id";
    if (!field_name && pairs.contains({pack.source_language, pack.target_language})) {
      // Not a JSON member: it names the combination of both languages. The error carries the id of
      // the later pack, not of the one that took the pair first.
      field_name = "language_pair";
    }
    if (field_name) {
      return std::unexpected(
          DictionaryCatalogError::InvalidCatalogPack{pack.id, std::string(*field_name)});
    }
    // Recorded only after all checks of this pack, or it would clash with itself.
    ids.insert(pack.id);
    pairs.emplace(pack.source_language, pack.target_language);
  }
  return std::move(index->packs);
}

// Doubled braces are fmt's escape for one literal brace.
std::string embedded_catalog_text() {
  const auto& starter = starter_pack::embedded();
  std::string text = fmt::format(
      "{{\r\n  \"schema_version\": {},\r\n  \"generation\": {},\r\n  \"updated_at\": {},\r\n"
      "  \"packs\": [",
      kCatalogSchemaVersion, json_string(kGeneration), json_string(kUpdatedAt));
  bool first = true;
  for (const auto& pack : kBuiltInPacks) {
    std::uint64_t size = pack.size_bytes;
    std::uint64_t compressed_size = pack.compressed_size_bytes;
    std::string_view sha256 = kPlaceholderDigest;
    std::string_view compressed_sha256 = kPlaceholderDigest;
    // The four figures are replaced together, so sizes and digests describe the same frame.
    if (pack.id == kStarterPackId && starter) {
      size = starter->info.size;
      compressed_size = starter->info.compressed_size;
      sha256 = starter->info.sha256;
      compressed_sha256 = starter->info.compressed_sha256;
    }
    // The file name carries the first 16 characters of the compressed digest, so a changed starter
    // frame also changes its URL. The suffix is the one url_has_pack_suffix asks for.
    std::string url =
        fmt::format("https://{}/dictionaries/releases/{}-{}{}", kDictionaryDownloadHost, pack.id,
                    compressed_sha256.substr(0, 16), kUrlSuffix);
    // The separator goes before each entry, which leaves no comma after the last one; strict JSON
    // does not allow it.
    text += first ? "\r\n" : ",\r\n";
    first = false;
    text += fmt::format(
        "    {{\r\n"
        "      \"id\": {},\r\n"
        "      \"title\": {},\r\n"
        "      \"source_language\": {},\r\n"
        "      \"target_language\": {},\r\n"
        "      \"size_bytes\": {},\r\n"
        "      \"sha256_hex\": {},\r\n"
        "      \"compressed_size_bytes\": {},\r\n"
        "      \"compressed_sha256_hex\": {},\r\n"
        "      \"compressed_download_url\": {},\r\n"
        "      \"updated_at\": {}\r\n"
        "    }}",
        json_string(pack.id), json_string(pack.title), json_string(pack.source_language),
        json_string(pack.target_language), size, json_string(sha256), compressed_size,
        json_string(compressed_sha256), json_string(url), json_string(kUpdatedAt));
  }
  text += "\r\n  ]\r\n}\r\n";
  return text;
}

std::expected<std::vector<DictionaryCatalogPack>, DictionaryCatalogError> embedded_catalog() {
  std::string text = embedded_catalog_text();
  if (!is_valid_utf8(text)) {
    // No file was read here, so bad text counts as a CatalogJson error, while load_catalog reports
    // the same fault in a file as CatalogRead.
    return std::unexpected(
        DictionaryCatalogError::CatalogJson{std::filesystem::path(kEmbeddedCatalogLabel),
                                            gm_json::Error("stream did not contain valid UTF-8")});
  }
  return parse_catalog(text, std::filesystem::path(kEmbeddedCatalogLabel));
}

std::expected<std::vector<DictionaryCatalogPack>, DictionaryCatalogError> load_catalog(
    const std::optional<std::filesystem::path>& catalog_path) {
  // The built-in catalog is used only when no path is given. A given file that cannot be read or
  // fails a check yields its error, with no fall back to the built-in one.
  if (!catalog_path) return embedded_catalog();
  auto text = read_whole_file(*catalog_path);
  if (!text) {
    return std::unexpected(
        DictionaryCatalogError::CatalogRead{*catalog_path, text.error().message()});
  }
  if (!is_valid_utf8(*text)) {
    return std::unexpected(
        DictionaryCatalogError::CatalogRead{*catalog_path, "stream did not contain valid UTF-8"});
  }
  return parse_catalog(*text, *catalog_path);
}

// parse_catalog does not make this test, so code that offers packs for install has to ask for each
// of them.
bool digests_published(const DictionaryCatalogPack& pack) {
  return pack.compressed_sha256_hex != kPlaceholderDigest && pack.sha256_hex != kPlaceholderDigest;
}

}  // namespace glimmary::dictionary::runtime
