#pragma once

// Which packs count as installed: the scan of the packs folder against the active catalog, and
// the library rows that pair every catalog pack with its status. A runtime is rebuilt whole after
// every preparation, install and removal, never edited.

#include "dictionary/runtime/catalog.hpp"
#include "dictionary/runtime/error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace glimmary::dictionary::runtime {

struct InstalledDictionaryPack {
  std::string id;
  std::string title;
  std::string source_language;
  std::string target_language;
  std::uint64_t size_bytes = 0;           // 0 when the file's metadata cannot be read
  std::optional<std::string> sha256_hex;  // from a sound hash file, as written
  friend bool operator==(const InstalledDictionaryPack&, const InstalledDictionaryPack&) = default;
};

enum class DictionaryPackStatus : std::uint8_t { Installed = 0, NotInstalled = 1, Outdated = 2 };

struct DictionaryLibraryEntry {
  std::string id;
  std::string title;
  std::string source_language;
  std::string target_language;
  std::uint64_t size_bytes = 0;
  DictionaryPackStatus status = DictionaryPackStatus::NotInstalled;
  // The catalog publishes the pack's digests, so it can be downloaded and verified.
  bool downloadable = true;
  friend bool operator==(const DictionaryLibraryEntry&, const DictionaryLibraryEntry&) = default;
};

struct DictionaryRuntime {
  std::filesystem::path packs_folder;
  std::vector<DictionaryCatalogPack> catalog;
  std::vector<InstalledDictionaryPack> installed;  // by title, then id
  std::vector<DictionaryLibraryEntry> library;     // Installed, Outdated, NotInstalled

  // Loads the catalog, scans the folder against it and builds the library.
  static std::expected<DictionaryRuntime, DictionaryCatalogError> rescan(
      const std::filesystem::path& packs_folder,
      const std::optional<std::filesystem::path>& catalog_path);
};

// The admitted packs of the folder, by title then id. A missing folder has none; a bad pack is
// logged and left out. Holds the packs-folder lock while it reads.
std::expected<std::vector<InstalledDictionaryPack>, DictionaryCatalogError> scan_installed_packs(
    const std::filesystem::path& packs_folder, const std::vector<DictionaryCatalogPack>& catalog);

std::vector<DictionaryLibraryEntry> build_library(
    const std::vector<DictionaryCatalogPack>& catalog,
    const std::vector<InstalledDictionaryPack>& installed);

}  // namespace glimmary::dictionary::runtime
