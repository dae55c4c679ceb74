#include "dictionary/runtime/scan.hpp"

#include "dictionary/runtime/folder_lock.hpp"
#include "dictionary/runtime/install.hpp"

#include "gm-log/log.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace glimmary::dictionary::runtime {
namespace {

namespace fs = std::filesystem;
using E = DictionaryCatalogError;

constexpr std::string_view kLogTarget = "glimmary_desktop::dictionary::runtime";

bool is_hex_digest_any_case(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The digest of a sound hash file; nothing (and a warning) for a bad one; nothing for none.
std::optional<std::string> read_hash_sidecar(const fs::path& sidecar) {
  auto read = read_whole_file(sidecar);
  if (!read && read.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  std::string error;
  if (!read)
    error = read.error().message();
  else if (!is_valid_utf8(*read))
    error = "stream did not contain valid UTF-8";
  if (!error.empty()) {
    gm_log::warn(kLogTarget, "Ignoring unreadable dictionary hash sidecar",
                 {{"operation", "dictionary_hash_sidecar_read"},
                  {"path", sidecar.string()},
                  {"error", error}});
    return std::nullopt;
  }
  auto digest = trim_white_space(*read);
  if (!is_hex_digest_any_case(digest)) {
    gm_log::warn(kLogTarget, "Ignoring invalid dictionary hash sidecar",
                 {{"operation", "dictionary_hash_sidecar_read"}, {"path", sidecar.string()}});
    return std::nullopt;
  }
  return std::string(digest);
}

// The pack of one folder entry, or the error that rejects it.
std::expected<InstalledDictionaryPack, E> admit(const fs::path& path, const std::string& stem) {
  InstalledDictionaryPack installed;
  {
    auto opened = open_pack(path);
    if (!opened) return std::unexpected(E::ValidatePack{path, std::move(opened.error())});
    const auto& meta = opened->pack.meta();
    if (meta.id != stem) {
      return std::unexpected(
          E::ValidatePack{path, gm_dictionary::DictionaryPackError::InvalidMetadata{
                                    "meta.id", "must match installed file name"}});
    }
    installed.sha256_hex = read_hash_sidecar(hash_sidecar_path(path));
    installed.id = meta.id;
    installed.title = meta.title;
    installed.source_language = meta.source_language;
    installed.target_language = meta.target_language;
  }  // the pack is closed before the file's length is read
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  installed.size_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  return installed;
}

}  // namespace

std::expected<std::vector<InstalledDictionaryPack>, DictionaryCatalogError> scan_installed_packs(
    const fs::path& packs_folder, const std::vector<DictionaryCatalogPack>& catalog) {
  PacksFolderLock lock(packs_folder);
  std::error_code ec;
  fs::directory_iterator it(packs_folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<InstalledDictionaryPack>{};
  if (ec) return std::unexpected(E::ReadDir{packs_folder, ec.message()});

  std::set<std::string, std::less<>> ids;
  for (const auto& pack : catalog) ids.insert(pack.id);

  std::vector<InstalledDictionaryPack> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;  // no extension
    std::string_view extension = std::string_view(name).substr(dot + 1);
    std::string stem = name.substr(0, dot);
    if (extension != kPackExtension || !is_valid_utf8(stem) || !ids.contains(stem)) continue;
    auto admitted = admit(path, stem);
    if (!admitted) {
      gm_log::warn(kLogTarget, "Skipping invalid dictionary pack",
                   {{"operation", "dictionary_pack_scan"},
                    {"path", path.string()},
                    {"error", admitted.error().display()}});
      continue;
    }
    out.push_back(std::move(*admitted));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.title, a.id) < std::tie(b.title, b.id);
  });
  return out;
}

std::vector<DictionaryLibraryEntry> build_library(
    const std::vector<DictionaryCatalogPack>& catalog,
    const std::vector<InstalledDictionaryPack>& installed) {
  std::map<std::string, const InstalledDictionaryPack*, std::less<>> by_id;
  for (const auto& pack : installed) by_id.emplace(pack.id, &pack);

  auto from_installed = [](const InstalledDictionaryPack& p, DictionaryPackStatus status) {
    return DictionaryLibraryEntry{p.id,         p.title, p.source_language, p.target_language,
                                  p.size_bytes, status};
  };
  std::vector<DictionaryLibraryEntry> out;
  for (const auto& pack : catalog) {
    auto found = by_id.find(pack.id);
    if (found == by_id.end()) {
      out.push_back({pack.id, pack.title, pack.source_language, pack.target_language,
                     pack.size_bytes, DictionaryPackStatus::NotInstalled, digests_published(pack)});
      continue;
    }
    const auto& p = *found->second;
    bool matches = p.title == pack.title && p.source_language == pack.source_language &&
                   p.target_language == pack.target_language && p.size_bytes == pack.size_bytes &&
                   (!p.sha256_hex || *p.sha256_hex == pack.sha256_hex);
    out.push_back(from_installed(
        p, matches ? DictionaryPackStatus::Installed : DictionaryPackStatus::Outdated));
    out.back().downloadable = digests_published(pack);
    by_id.erase(found);
  }
  for (const auto& [id, p] : by_id)
    out.push_back(from_installed(*p, DictionaryPackStatus::Installed));

  auto rank = [](DictionaryPackStatus s) {
    switch (s) {
      case DictionaryPackStatus::Installed:
        return 0;
      case DictionaryPackStatus::Outdated:
        return 1;
      case DictionaryPackStatus::NotInstalled:
        return 2;
    }
    return 2;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const auto& a, const auto& b) { return rank(a.status) < rank(b.status); });
  return out;
}

std::expected<DictionaryRuntime, DictionaryCatalogError> DictionaryRuntime::rescan(
    const fs::path& packs_folder, const std::optional<fs::path>& catalog_path) {
  auto catalog = load_catalog(catalog_path);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  auto installed = scan_installed_packs(packs_folder, *catalog);
  if (!installed) return std::unexpected(std::move(installed.error()));
  auto library = build_library(*catalog, *installed);
  return DictionaryRuntime{packs_folder, std::move(*catalog), std::move(*installed),
                           std::move(library)};
}

}  // namespace glimmary::dictionary::runtime
