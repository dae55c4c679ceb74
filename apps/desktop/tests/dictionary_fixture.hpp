#pragma once

// Real packs for the dictionary library tests: small pack databases, their zstd forms beside a
// development catalog file, and the embedded starter frame made from a fixture pack.

#include "dictionary/runtime/catalog.hpp"
#include "dictionary/runtime/install.hpp"
#include "dictionary/starter_pack.hpp"

#include "../../../libs/gm-dictionary/tests/pack_fixture.hpp"
#include "util/checksum.hpp"

#include <stdlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace glimmary::dictionary::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string digest_of(const std::string& bytes) {
  return util::checksum::sha256_hex(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

inline std::string zstd_compress(const std::string& bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

struct PublishedPack {
  std::string database;
  std::string compressed;
  runtime::DictionaryCatalogPack entry;
};

// A temporary root with "packs" (the packs folder) and "dev" (a development catalog and the
// compressed packs it names).
class PackWorkshop {
 public:
  PackWorkshop() {
    std::string pattern = (fs::temp_directory_path() / "dictionary-test-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    packs = root / "packs";
    dev = root / "dev";
    catalog_path = dev / "index.json";
    fs::create_directories(dev);
  }
  ~PackWorkshop() {
    std::error_code ec;
    fs::permissions(packs, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  PackWorkshop(const PackWorkshop&) = delete;
  PackWorkshop& operator=(const PackWorkshop&) = delete;

  // A pack database with this meta, compressed into dev/ under the name its catalog URL gives.
  PublishedPack publish(const std::string& id, const std::string& title,
                        const std::string& source = "en", const std::string& target = "en") {
    gm_dictionary::testing::FixturePack pack;
    pack.set_meta("id", id);
    pack.set_meta("title", title);
    pack.set_meta("source_language", source);
    pack.set_meta("target_language", target);
    const fs::path file = root / fmt::format("{}.db", id);
    pack.write(file);
    PublishedPack p;
    p.database = read_file(file);
    p.compressed = zstd_compress(p.database);
    write_file(dev / fmt::format("{}-1.glimmarydict.zst", id), p.compressed);
    p.entry = {id,
               title,
               source,
               target,
               p.database.size(),
               digest_of(p.database),
               p.compressed.size(),
               digest_of(p.compressed),
               fmt::format("https://h/d/{}-1.glimmarydict.zst", id),
               "2026-01-01T00:00:00Z"};
    return p;
  }

  void write_catalog(const std::vector<runtime::DictionaryCatalogPack>& entries) const {
    std::string list;
    for (const auto& e : entries) {
      list += fmt::format(
          R"({}{{"id":"{}","title":"{}","source_language":"{}","target_language":"{}",)"
          R"("size_bytes":{},"sha256_hex":"{}","compressed_size_bytes":{},)"
          R"("compressed_sha256_hex":"{}","compressed_download_url":"{}","updated_at":"{}"}})",
          list.empty() ? "" : ",", e.id, e.title, e.source_language, e.target_language,
          e.size_bytes, e.sha256_hex, e.compressed_size_bytes, e.compressed_sha256_hex,
          e.compressed_download_url, e.updated_at);
    }
    write_file(catalog_path, fmt::format(R"({{"schema_version":4,"generation":"g","updated_at":)"
                                         R"("2026-01-01T00:00:00Z","packs":[{}]}})",
                                         list));
  }

  // The pack file placed in the packs folder as an install would leave it (without hash file).
  void place(const PublishedPack& pack) const {
    fs::create_directories(packs);
    write_file(runtime::pack_path(packs, pack.entry.id), pack.database);
  }

  fs::path root;
  fs::path packs;
  fs::path dev;
  fs::path catalog_path;
};

// Hands a fixture starter pack over as the embedded frame, so the built-in catalog's starter
// entry carries its figures. The frame lives until the next call.
inline void embed_starter(const PublishedPack& starter) {
  static std::unique_ptr<std::string> frame;
  frame = std::make_unique<std::string>(starter.compressed);
  starter_pack::install_embedded(
      {{reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()},
       {frame->size(), starter.entry.compressed_sha256_hex, starter.database.size(),
        starter.entry.sha256_hex}});
}

inline constexpr const char* kStarterTitle = "Glimmary Definitions in English";

}  // namespace glimmary::dictionary::testing
