/*
 * Turns an install plan into a pack file through a chain of temporary files in the packs folder.
 * The compressed bytes come from the embedded frame, a local file or HTTPS, and all three end up
 * in the same ".zst.tmp" file. That file is checked for size and digest, unpacked to a ".tmp"
 * file, checked again together with its meta data, and only then renamed over the pack. The fetch
 * and unpack steps cut oversized data off just past the limit and leave the verdict to
 * verify_file(), so the checks must follow them. The folder lock is held for the whole run because
 * the temporary names are fixed per pack id.
 */
#include "dictionary/runtime/install.hpp"

#include "dictionary/runtime/folder_lock.hpp"
#include "dictionary/starter_pack.hpp"
#include "net/https_download.hpp"
#include "util/checksum.hpp"
#include "util/files.hpp"

#include "gm-log/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace glimmary::dictionary::runtime {
namespace {

namespace fs = std::filesystem;
using E = DictionaryCatalogError;

constexpr std::string_view kLogTarget = "glimmary_desktop::dictionary::runtime";
// These limits apply to download() only; the embedded and local sources run without a timeout.
constexpr long kTotalTimeoutSeconds = 600;
constexpr long kConnectTimeoutSeconds = 15;
constexpr auto kResponseHeadTimeout = std::chrono::seconds(30);
constexpr long kMaxRedirects = 5;

// Takes the code as an argument so that callers can capture errno before another call overwrites
// it.
std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Truncates an existing file. Mode 0600 takes effect only when the file is created, so an existing
// one keeps its permissions. O_CLOEXEC keeps the descriptor out of programs started by exec.
Fd open_for_writing(const fs::path& path) {
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// Writes the whole buffer; the errno of a failure, else 0.
int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may accept fewer bytes than asked, so continue after the accepted part: if 1000 of
    // 4096 are taken, the next round offers the remaining 3096.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads up to `size` bytes; -1 with errno on failure.
ssize_t read_some(int fd, void* data, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Stays in the target's folder, which lets the finished file be renamed into place within one
// folder. An empty or non-UTF-8 file name is replaced by a fixed one before the suffix is added.
fs::path sibling_with_suffix(const fs::path& target, std::string_view suffix) {
  std::string name = target.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "dictionary.glimmarydict";
  return target.parent_path() / (name + std::string(suffix));
}

// Cleanup on failure paths. Its own error is dropped so that the caller still returns the one that
// caused the cleanup.
void discard(const fs::path& path) {
  (void)remove_file_if_present(path);
}

// The download never writes more than one byte past the expected size: enough for the size
// check to fail, never enough for a server to fill the disk.
std::uint64_t download_cap(std::uint64_t expected) {
  // At the maximum value, adding one would wrap to 0 and nothing could be written.
  return expected == UINT64_MAX ? expected : expected + 1;
}

// Streams the body to `destination` through a sink that stops the transfer when it returns false.
// Success means only that the bytes were stored, possibly cut at the cap; verify_file() must still
// judge them.
std::expected<void, E> download(std::string_view url, const fs::path& destination,
                                const DictionaryInstallPlan& plan, const InstallProgress& progress,
                                const DownloadOptions& options) {
  Fd fd = open_for_writing(destination);
  if (!fd) return std::unexpected(E::WritePack{destination, errno_text(errno)});
  const std::uint64_t cap = download_cap(plan.compressed_size_bytes);
  std::uint64_t total = 0;
  bool capped = false;
  std::optional<E> write_error;
  auto sink = [&](std::span<const char> bytes) {
    std::size_t keep = bytes.size();
    // With an expected size of 100 the cap is 101. If 90 bytes are stored and 50 arrive, 11 are
    // kept, the total becomes 101 and the sink then stops the transfer.
    if (total + keep > cap) {
      keep = static_cast<std::size_t>(cap - total);
      capped = true;
    }
    if (keep > 0) {
      if (int error = write_all(fd.get(), bytes.data(), keep)) {
        write_error = E::WritePack{destination, errno_text(error)};
        return false;
      }
      total += keep;
      progress(DictionaryInstallPhase::Downloading, total);
    }
    return !capped;
  };
  const net::https_download::Limits limits{.total_timeout_seconds = kTotalTimeoutSeconds,
                                           .connect_timeout_seconds = kConnectTimeoutSeconds,
                                           .head_timeout = kResponseHeadTimeout,
                                           .max_redirects = kMaxRedirects,
                                           .chunk_bytes = kCopyChunkBytes,
                                           .headers = {}};
  auto fetched = net::https_download::get(url, limits, options.ca_bundle, sink);
  // The sink's own reasons for stopping are looked at before the transfer result, so a full disk
  // is reported as WritePack and an oversized body is left to the size check, rather than either
  // appearing as a network failure.
  if (write_error) return std::unexpected(std::move(*write_error));
  if (capped) return {};  // the size check names the oversized body
  if (!fetched) return std::unexpected(E::Network{std::string(url), fetched.error().detail});
  return {};
}

}  // namespace

std::string_view phase_label(DictionaryInstallPhase phase) {
  switch (phase) {
    case DictionaryInstallPhase::Downloading:
      return "Downloading";
    case DictionaryInstallPhase::VerifyingDownload:
      return "Verifying download";
    case DictionaryInstallPhase::PreparingPack:
      return "Preparing pack";
    case DictionaryInstallPhase::VerifyingPack:
      return "Verifying pack";
    case DictionaryInstallPhase::Installing:
      return "Installing";
  }
  // Reached only for a value outside the enumerators, which a cast could produce.
  return "Installing";
}

// Rebuilds the catalog entry so that validate_pack_meta() can compare against it; `source` is left
// out. The values are positional and many are strings, so swapping two neighbours would still
// compile.
DictionaryCatalogPack DictionaryInstallPlan::catalog_pack() const {
  return {id,
          title,
          source_language,
          target_language,
          size_bytes,
          sha256_hex,
          compressed_size_bytes,
          compressed_sha256_hex,
          compressed_download_url,
          updated_at};
}

fs::path pack_path(const fs::path& packs_folder, std::string_view id) {
  return packs_folder / fmt::format("{}.{}", id, kPackExtension);
}

fs::path hash_sidecar_path(const fs::path& pack) {
  fs::path out = pack;
  // Replaces the last extension: "a.glimmarydict" becomes "a.glimmarydict.sha256". For a pack path
  // from pack_path() this equals appending ".sha256".
  out.replace_extension("glimmarydict.sha256");
  return out;
}

fs::path temp_pack_path(const fs::path& target) {
  return sibling_with_suffix(target, ".tmp");
}

fs::path temp_download_path(const fs::path& target) {
  return sibling_with_suffix(target, ".zst.tmp");
}

std::expected<DictionaryInstallPlan, DictionaryCatalogError> install_plan(
    const DictionaryCatalogPack& pack, const std::optional<fs::path>& catalog_path) {
  // Positional initialisation: the empty braces are `source`, which is filled in by one of the
  // branches below.
  DictionaryInstallPlan plan{pack.id,
                             pack.title,
                             pack.source_language,
                             pack.target_language,
                             pack.sha256_hex,
                             pack.compressed_sha256_hex,
                             pack.compressed_download_url,
                             pack.updated_at,
                             {},
                             pack.size_bytes,
                             pack.compressed_size_bytes};
  // A catalog path takes precedence over the other sources, so with one given even the starter
  // pack is read from the local folder.
  if (catalog_path) {
    std::string_view url = pack.compressed_download_url;
    // Only the last path segment is wanted: "packs/a.zst?v=2" is cut to "packs/a.zst" and yields
    // "a.zst". The query goes first because it may itself contain a slash. A URL ending in a slash
    // yields an empty name, which is rejected below.
    url = url.substr(0, url.find_first_of("?#"));
    auto slash = url.rfind('/');
    std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    // The name is joined to a folder: nothing that could step out of it.
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(E::InvalidCatalogPack{pack.id, "compressed_download_url"});
    }
    fs::path folder = catalog_path->parent_path();
    // A bare "catalog.json" has no parent path, so its packs are looked up in the working
    // directory.
    if (folder.empty()) folder = ".";
    plan.source.value = DictionaryPackSource::LocalFile{folder / std::string(name)};
  } else if (pack.id == kStarterPackId) {
    plan.source.value = DictionaryPackSource::Embedded{};
  } else {
    plan.source.value = DictionaryPackSource::Url{pack.compressed_download_url};
  }
  return plan;
}

std::expected<void, DictionaryCatalogError> remove_file_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(E::RemovePack{path, errno_text(errno)});
}

// Local counterpart of download(). Source failures are reported as Network with the given `url`,
// destination failures as WritePack.
std::expected<void, DictionaryCatalogError> install_local_file(std::string_view url,
                                                               const fs::path& source,
                                                               const fs::path& destination,
                                                               const DictionaryInstallPlan& plan,
                                                               const InstallProgress& progress) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(E::Network{std::string(url), errno_text(errno)});
  Fd out = open_for_writing(destination);
  if (!out) return std::unexpected(E::WritePack{destination, errno_text(errno)});
  std::vector<char> buffer(kCopyChunkBytes);
  std::uint64_t total = 0;
  const std::uint64_t cap = download_cap(plan.compressed_size_bytes);
  while (total < cap) {
    // Asking for no more than the remaining allowance enforces the cap. For an expected size of
    // 100 and a 300-byte source, the first request is 101 bytes; once they are read the loop ends,
    // and verify_file() later finds 101 instead of 100.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - total));
    ssize_t n = read_some(in.get(), buffer.data(), want);
    if (n < 0) return std::unexpected(E::Network{std::string(url), errno_text(errno)});
    if (n == 0) break;
    if (int error = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
      return std::unexpected(E::WritePack{destination, errno_text(error)});
    }
    total += static_cast<std::uint64_t>(n);
    progress(DictionaryInstallPhase::Downloading, total);
  }
  return {};
}

// `pack_id` is used only to label mismatches. A file whose size cannot be read gives ReadDir, and
// one that cannot be hashed gives HashPack.
std::expected<void, DictionaryCatalogError> verify_file(std::string_view pack_id,
                                                        const fs::path& path,
                                                        std::uint64_t expected_size,
                                                        std::string_view expected_sha256) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(E::ReadDir{path, ec.message()});
  if (size != expected_size) {
    return std::unexpected(E::SizeMismatch{std::string(pack_id), path, expected_size,
                                           static_cast<std::uint64_t>(size)});
  }
  auto digest = util::checksum::sha256_file(path);
  if (!digest) return std::unexpected(E::HashPack{path, digest.error().message()});
  if (*digest != expected_sha256) {
    return std::unexpected(
        E::HashMismatch{std::string(pack_id), path, std::string(expected_sha256), *digest});
  }
  return {};
}

// Reads the input in chunks and lets zstd fill a fixed output buffer, so memory use does not grow
// with the pack. Reaching the output limit returns success with a truncated file, which makes a
// size check afterwards necessary. Once both files are open, any later failure is a DecodePack,
// including read and write errors.
std::expected<void, DictionaryCatalogError> decompress_pack(const fs::path& from,
                                                            const fs::path& to,
                                                            std::uint64_t max_output_bytes) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(E::ReadDir{from, errno_text(errno)});
  Fd out = open_for_writing(to);
  if (!out) return std::unexpected(E::WritePack{to, errno_text(errno)});
  auto decode_error = [&](std::string message) {
    return std::unexpected(E::DecodePack{from, to, std::move(message)});
  };
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(),
                                                                    &ZSTD_freeDStream);
  if (!stream) return decode_error("zstd could not allocate a decompression context");
  ZSTD_initDStream(stream.get());

  std::vector<char> input(ZSTD_DStreamInSize());
  std::vector<char> output(kDecodeOutputBytes);
  std::uint64_t written = 0;
  std::size_t last = 0;  // 0 when the last frame is complete
  bool read_any = false;
  while (true) {
    ssize_t n = read_some(in.get(), input.data(), input.size());
    if (n < 0) return decode_error(errno_text(errno));
    if (n == 0) break;
    read_any = true;
    ZSTD_inBuffer in_buffer{input.data(), static_cast<std::size_t>(n), 0};
    // One input chunk can expand to far more than the output buffer holds, so keep decoding until
    // the chunk is used up, writing at most 8192 bytes per round.
    while (in_buffer.pos < in_buffer.size) {
      ZSTD_outBuffer out_buffer{output.data(), output.size(), 0};
      // The result is an error code, 0 when a frame is fully decoded and flushed, or a positive
      // hint that more is expected. Further input after a 0 starts the next frame, so only the
      // last value tells whether the stream ended cleanly.
      last = ZSTD_decompressStream(stream.get(), &out_buffer, &in_buffer);
      if (ZSTD_isError(last)) return decode_error(ZSTD_getErrorName(last));
      std::size_t keep = out_buffer.pos;
      bool over = written + keep > max_output_bytes;
      // With a limit of 101, 96 bytes written and 20 decoded, 5 are kept and the file ends at
      // exactly 101 bytes.
      if (over) keep = static_cast<std::size_t>(max_output_bytes - written);
      if (int error = write_all(out.get(), output.data(), keep)) {
        return decode_error(errno_text(error));
      }
      written += keep;
      if (over) return {};  // the size check after this reports the oversized pack
    }
  }
  // Flush what the decoder still holds for a frame whose input has all been read.
  while (read_any && last != 0) {
    ZSTD_inBuffer in_buffer{input.data(), 0, 0};
    ZSTD_outBuffer out_buffer{output.data(), output.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &out_buffer, &in_buffer);
    if (ZSTD_isError(last)) return decode_error(ZSTD_getErrorName(last));
    // No input is left and nothing came out, so the frame can never finish. Leaving with `last`
    // still nonzero leads to the error below instead of an endless loop.
    if (out_buffer.pos == 0) break;
    std::size_t keep = out_buffer.pos;
    bool over = written + keep > max_output_bytes;
    if (over) keep = static_cast<std::size_t>(max_output_bytes - written);
    if (int error = write_all(out.get(), output.data(), keep))
      return decode_error(errno_text(error));
    written += keep;
    if (over) return {};
  }
  // A file that ends inside a frame fails here. An empty input leaves `last` at 0 and succeeds
  // with an empty output, which is left to the caller's size check.
  if (last != 0) return decode_error("incomplete frame");
  return {};
}

std::expected<OpenedPack, gm_dictionary::DictionaryPackError> open_pack(const fs::path& path) {
  auto pack = gm_dictionary::DictionaryPack::open(path);
  if (!pack) return std::unexpected(std::move(pack.error()));
  return OpenedPack{std::move(*pack), path};
}

std::expected<void, DictionaryCatalogError> validate_pack_meta(const DictionaryCatalogPack& pack,
                                                               const fs::path& path) {
  // Size and digest come first, so the pack library only opens a file whose bytes match the
  // catalog entry.
  if (auto ok = verify_file(pack.id, path, pack.size_bytes, pack.sha256_hex); !ok) return ok;
  auto opened = open_pack(path);
  if (!opened) return std::unexpected(E::ValidatePack{path, std::move(opened.error())});
  const auto& meta = opened->pack.meta();
  // Picks the first difference in this order: if both id and title differ, only "meta.id" is
  // reported. A null pointer means that all four agree.
  const char* field = meta.id != pack.id                             ? "meta.id"
                      : meta.title != pack.title                     ? "meta.title"
                      : meta.source_language != pack.source_language ? "meta.source_language"
                      : meta.target_language != pack.target_language ? "meta.target_language"
                                                                     : nullptr;
  if (field) return std::unexpected(E::InvalidCatalogPack{pack.id, field});
  return {};
}

// Writes to a temporary sibling and renames it, so a reader never finds a half-written digest
// under the final name. For "a.glimmarydict" the steps are "a.glimmarydict.sha256.tmp", then
// "a.glimmarydict.sha256".
void write_hash_sidecar(const fs::path& pack, std::string_view sha256_hex) {
  fs::path sidecar = hash_sidecar_path(pack);
  fs::path temporary = temp_pack_path(sidecar);
  std::string text = fmt::format("{}\n", sha256_hex);
  {
    // The inner scope closes the descriptor before the rename below.
    Fd fd = open_for_writing(temporary);
    int error = fd ? write_all(fd.get(), text.data(), text.size()) : errno;
    if (error) {
      gm_log::warn(kLogTarget, "Failed to write dictionary hash sidecar",
                   {{"operation", "dictionary_hash_sidecar_write"},
                    {"path", temporary.string()},
                    {"error", errno_text(error)}});
      discard(temporary);
      return;
    }
  }
  std::error_code ec;
  fs::rename(temporary, sidecar, ec);
  if (ec) {
    gm_log::warn(kLogTarget, "Failed to install dictionary hash sidecar",
                 {{"operation", "dictionary_hash_sidecar_write"},
                  {"temporary_path", temporary.string()},
                  {"sidecar_path", sidecar.string()},
                  {"error", ec.message()}});
    discard(temporary);
  }
}

std::expected<void, DictionaryCatalogError> install_pack(const DictionaryInstallPlan& plan,
                                                         const fs::path& packs_folder,
                                                         const InstallProgress& progress,
                                                         const DownloadOptions& options) {
  // The id becomes part of a file name, so it must be checked before any path is built from it.
  if (!is_valid_pack_id(plan.id)) return std::unexpected(E::InvalidCatalogPack{plan.id, "id"});
  // Taken before the temporary files are touched: another install of the same id would use the
  // same names and could delete or overwrite them midway.
  PacksFolderLock lock(packs_folder);
  if (auto error = util::files::create_private_dirs(packs_folder)) {
    return std::unexpected(E::CreateDir{packs_folder, error.message()});
  }
  const fs::path pack = pack_path(packs_folder, plan.id);
  const fs::path unpacked = temp_pack_path(pack);
  const fs::path compressed = temp_download_path(pack);
  // Clears what an interrupted run may have left. Both files are then created anew, so they get
  // the mode set in open_for_writing().
  if (auto ok = remove_file_if_present(unpacked); !ok) return ok;
  if (auto ok = remove_file_if_present(compressed); !ok) return ok;

  progress(DictionaryInstallPhase::Downloading, 0);
  // Each source returns through this one result, so a partly written file is discarded in a single
  // place below.
  auto fetched = [&]() -> std::expected<void, E> {
    if (std::holds_alternative<DictionaryPackSource::Embedded>(plan.source.value)) {
      const auto& starter = starter_pack::embedded();
      if (!starter) {
        return std::unexpected(
            E::WritePack{compressed, "this build carries no embedded starter pack"});
      }
      // The embedded frame is copied to the same temporary file as the other sources, so it passes
      // the same checks.
      Fd fd = open_for_writing(compressed);
      int error = fd ? write_all(fd.get(), starter->frame.data(), starter->frame.size()) : errno;
      if (error) return std::unexpected(E::WritePack{compressed, errno_text(error)});
      progress(DictionaryInstallPhase::Downloading, starter->frame.size());
      return {};
    }
    if (const auto* local = std::get_if<DictionaryPackSource::LocalFile>(&plan.source.value)) {
      return install_local_file(fmt::format("file://{}", local->path.string()), local->path,
                                compressed, plan, progress);
    }
    // The two branches above have returned for the other alternatives, so the variant holds a Url
    // here.
    const auto& url = std::get<DictionaryPackSource::Url>(plan.source.value).url;
    // Plain files come only from a development catalog (a LocalFile source); a catalog URL is
    // always downloaded, so download() refuses anything but https.
    return download(url, compressed, plan, progress, options);
  }();
  if (!fetched) {
    discard(compressed);
    return fetched;
  }

  // From this phase on the byte count stays at the full compressed size; only the phase changes.
  progress(DictionaryInstallPhase::VerifyingDownload, plan.compressed_size_bytes);
  if (auto ok =
          verify_file(plan.id, compressed, plan.compressed_size_bytes, plan.compressed_sha256_hex);
      !ok) {
    discard(compressed);
    return ok;
  }

  progress(DictionaryInstallPhase::PreparingPack, plan.compressed_size_bytes);
  // The limit is one byte above the unpacked size, so a pack that is too large ends up with the
  // wrong size and fails validation instead of being cut to a plausible length.
  if (auto ok = decompress_pack(compressed, unpacked, download_cap(plan.size_bytes)); !ok) {
    discard(compressed);
    discard(unpacked);
    return ok;
  }
  if (auto ok = remove_file_if_present(compressed); !ok) return ok;

  progress(DictionaryInstallPhase::VerifyingPack, plan.compressed_size_bytes);
  // Runs on the temporary file, so a failed check leaves the installed pack untouched.
  if (auto ok = validate_pack_meta(plan.catalog_pack(), unpacked); !ok) {
    discard(unpacked);
    return ok;
  }

  progress(DictionaryInstallPhase::Installing, plan.compressed_size_bytes);
  std::error_code ec;
  // Both names are in the same folder, so the rename replaces an existing pack in one step and the
  // pack name never refers to a partly written file.
  fs::rename(unpacked, pack, ec);
  if (ec) return std::unexpected(E::RenamePack{unpacked, pack, ec.message()});
  // Written only after the rename has succeeded, so a failed move does not leave the new digest
  // beside the old pack. A sidecar failure is logged and the install still succeeds.
  write_hash_sidecar(pack, plan.sha256_hex);
  progress(DictionaryInstallPhase::Installing, plan.compressed_size_bytes);
  return {};
}

}  // namespace glimmary::dictionary::runtime
