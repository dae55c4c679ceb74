// The archive stage and the public operation: the collection file, the media map and the media
// files packed as one zip archive, every entry Deflate level 6 with one modification time.

#include "gm-anki-apkg/deck.hpp"

#include <gm-json/writer.hpp>

#include <fmt/format.h>
#include <zip.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <string_view>
#include <system_error>

namespace gm_anki_apkg {
namespace {

constexpr std::uint16_t kDeflateLevel = 6;

struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

// The zip format's date and time fields of a UTC instant (two-second resolution; the format
// cannot hold years before 1980).
DosTime dos_time_utc(std::time_t now) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int year = utc.tm_year + 1900;
  if (year < 1980) return {0, (1 << 5) | 1};
  return {static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2)),
          static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday)};
}

std::string zip_message(zip_error_t* error) {
  return zip_error_strerror(error);
}

std::string archive_message(zip_t* archive) {
  return zip_message(zip_get_error(archive));
}

// Failures of the file underneath (creating, reading, writing or renaming it) are I/O; the rest
// belong to the archive writer.
ApkgError close_failure(zip_error_t* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_TMPOPEN:
    case ZIP_ER_RENAME:
    case ZIP_ER_CLOSE:
    case ZIP_ER_OPEN:
    case ZIP_ER_REMOVE:
      return ApkgError(ApkgError::Kind::Io, zip_message(error));
    default:
      return ApkgError(ApkgError::Kind::Zip, zip_message(error));
  }
}

// An archive being written; discarded (its temporary output removed) unless closed.
class Archive {
 public:
  explicit Archive(zip_t* archive) : archive_(archive) {}
  ~Archive() {
    if (archive_) zip_discard(archive_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  zip_t* get() const { return archive_; }

  // Adds `source` (taken over, also on failure) as the entry `name`.
  std::expected<void, ApkgError> add(std::string_view name, zip_source_t* source, DosTime when) {
    if (!source) return std::unexpected(ApkgError(ApkgError::Kind::Zip, archive_message(archive_)));
    const zip_int64_t index =
        zip_file_add(archive_, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(ApkgError(ApkgError::Kind::Zip, archive_message(archive_)));
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_dostime(archive_, entry, when.time, when.date, 0) != 0)
      return std::unexpected(ApkgError(ApkgError::Kind::Zip, archive_message(archive_)));
    return {};
  }

  // Writes the whole archive beside the destination and renames it into place.
  std::expected<void, ApkgError> close() {
    if (zip_close(archive_) != 0) return std::unexpected(close_failure(zip_get_error(archive_)));
    archive_ = nullptr;
    return {};
  }

 private:
  zip_t* archive_;
};

std::expected<std::string, ApkgError> media_map(const std::vector<AnkiMediaEntry>& media) {
  gm_json::Writer w(gm_json::Style{.invalid_utf8 = gm_json::Utf8Policy::Reject});
  w.begin_object();
  for (const auto& entry : media) {
    w.key(entry.archive_name);
    w.string(entry.file_name);
  }
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return std::unexpected(ApkgError(ApkgError::Kind::Json, text.error().display()));
  return std::move(*text);
}

ApkgError io_error(int error) {
  return ApkgError(ApkgError::Kind::Io, std::error_code(error, std::generic_category()).message());
}

// A folder that did not exist before, 0700, its name the pattern with its X's random letters and
// digits: whatever is written inside is the export's own and unreadable by others until the
// finished package is renamed out of it.
std::expected<std::filesystem::path, ApkgError> make_private_folder(std::string pattern) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  const auto first = pattern.rfind("XXXXXX");
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = 0; i < 6; ++i) pattern[first + i] = kAlphabet[pick(random)];
    if (::mkdir(pattern.c_str(), 0700) == 0) return std::filesystem::path(pattern);
    if (errno != EEXIST) return std::unexpected(io_error(errno));
  }
  return std::unexpected(io_error(EEXIST));
}

}  // namespace

std::expected<void, ApkgError> AnkiDeck::write_package(const std::filesystem::path& destination,
                                                       const std::filesystem::path& collection,
                                                       std::vector<AnkiMediaEntry> media) {
  // libzip writes the archive to a temporary file beside the destination and renames it over
  // the destination only once it is complete.
  int code = 0;
  zip_t* opened = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!opened) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ApkgError failure(ApkgError::Kind::Io, zip_message(&error));
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  Archive archive(opened);
  const DosTime when = dos_time_utc(std::time(nullptr));

  std::FILE* file = std::fopen(collection.c_str(), "rb");
  if (!file)
    return std::unexpected(
        ApkgError(ApkgError::Kind::Io, std::error_code(errno, std::generic_category()).message()));
  // The source owns the file from here on; the collection is read in blocks while the archive
  // is written, never held whole.
  zip_source_t* collection_source = zip_source_filep(archive.get(), file, 0, -1);
  if (!collection_source) std::fclose(file);
  if (auto added = archive.add("collection.anki2", collection_source, when); !added) return added;

  const auto map = media_map(media);
  if (!map) return std::unexpected(map.error());
  if (auto added =
          archive.add("media", zip_source_buffer(archive.get(), map->data(), map->size(), 0), when);
      !added)
    return added;
  for (const auto& entry : media) {
    if (auto added = archive.add(
            entry.archive_name,
            zip_source_buffer(archive.get(), entry.data.data(), entry.data.size(), 0), when);
        !added)
      return added;
  }
  // The buffers above (the map and every media entry) must live until the archive is closed.
  if (auto closed = archive.close(); !closed) return closed;
  // A history export is the user's own data, private like the other exports.
  std::error_code error;
  std::filesystem::permissions(
      destination, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
  if (error) return std::unexpected(ApkgError(ApkgError::Kind::Io, error.message()));
  return {};
}

std::expected<void, ApkgError> AnkiDeck::write_apkg(
    const std::filesystem::path& destination) const {
  if (notes.empty()) return std::unexpected(ApkgError(ApkgError::Kind::EmptyDeck));
  auto made = make_private_folder(temporary_folder_pattern(destination).string());
  if (!made) return std::unexpected(made.error());
  const std::filesystem::path folder = std::move(*made);
  auto finish = [&](std::expected<void, ApkgError> result) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
  };
  const auto collection = folder / "collection.anki2";
  const auto package = folder / "package.apkg";
  auto media = write_collection(collection);
  if (!media) return finish(std::unexpected(media.error()));
  if (auto packed = write_package(package, collection, std::move(*media)); !packed) {
    return finish(packed);
  }
  if (std::rename(package.c_str(), destination.c_str()) != 0) {
    return finish(std::unexpected(io_error(errno)));
  }
  return finish({});
}

}  // namespace gm_anki_apkg
