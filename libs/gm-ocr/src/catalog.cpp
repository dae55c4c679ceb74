// Reading and checking the OCR model catalog, and resolving a language to verified files.

#include <gm-json/record.hpp>

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "files.hpp"
#include "gm-ocr/alphabet.hpp"
#include "gm-ocr/pack.hpp"
#include "gm-ocr/pack_json.hpp"

namespace gm_ocr::pack {

const gm_json::Record<Asset>& json_record(gm_json::Tag<Asset>) {
  static const gm_json::Record<Asset> record{
      "Asset",
      {gm_json::field("file", &Asset::file), gm_json::field("bytes", &Asset::bytes),
       gm_json::field("sha256", &Asset::sha256)}};
  return record;
}

const gm_json::Record<DownloadAsset>& json_record(gm_json::Tag<DownloadAsset>) {
  static const gm_json::Record<DownloadAsset> record{
      "DownloadAsset",
      {gm_json::flatten(&DownloadAsset::asset), gm_json::field("url", &DownloadAsset::url),
       gm_json::field("source", &DownloadAsset::source),
       gm_json::field("license", &DownloadAsset::license)}};
  return record;
}

const gm_json::Record<RuntimeMember>& json_record(gm_json::Tag<RuntimeMember>) {
  static const gm_json::Record<RuntimeMember> record{
      "RuntimeMember",
      {gm_json::field("member", &RuntimeMember::member),
       gm_json::field("asset", &RuntimeMember::asset)}};
  return record;
}

const gm_json::Record<RuntimeDistribution>& json_record(gm_json::Tag<RuntimeDistribution>) {
  static const gm_json::Record<RuntimeDistribution> record{
      "RuntimeDistribution",
      {gm_json::field("arch", &RuntimeDistribution::arch),
       gm_json::field("version", &RuntimeDistribution::version),
       gm_json::field("archive", &RuntimeDistribution::archive),
       gm_json::field("members", &RuntimeDistribution::members)}};
  return record;
}

const gm_json::Record<RecognitionModel>& json_record(gm_json::Tag<RecognitionModel>) {
  static const gm_json::Record<RecognitionModel> record{
      "RecognitionModel",
      {gm_json::field("id", &RecognitionModel::id),
       gm_json::field("languages", &RecognitionModel::languages),
       gm_json::field("classes", &RecognitionModel::classes,
                      gm_json::IntegerCodec<std::uint64_t>{.expected = "usize"}),
       gm_json::field("model", &RecognitionModel::model),
       gm_json::field("alphabet", &RecognitionModel::alphabet)}};
  return record;
}

namespace {

// The catalog as written: the Windows files at the top level, this system's under "linux".
struct SectionJson {
  std::vector<RuntimeDistribution> runtimes;
  DownloadAsset detector;
  std::vector<RecognitionModel> recognizers;
};

struct CatalogJson {
  std::string id;
  std::string contract;
  std::uint32_t runtime_api = 0;
  std::vector<RuntimeDistribution> runtimes;
  DownloadAsset detector;
  std::vector<RecognitionModel> recognizers;
  SectionJson linux_section;
};

const gm_json::Record<SectionJson>& json_record(gm_json::Tag<SectionJson>) {
  static const gm_json::Record<SectionJson> record{
      "PlatformModels",
      {gm_json::field("runtimes", &SectionJson::runtimes),
       gm_json::field("detector", &SectionJson::detector),
       gm_json::field("recognizers", &SectionJson::recognizers)},
      {.forms = gm_json::Forms::ObjectOnly}};
  return record;
}

const gm_json::Record<CatalogJson>& json_record(gm_json::Tag<CatalogJson>) {
  static const gm_json::Record<CatalogJson> record{
      "ModelPack",
      {gm_json::field("id", &CatalogJson::id), gm_json::field("contract", &CatalogJson::contract),
       gm_json::field("runtime_api", &CatalogJson::runtime_api),
       gm_json::field("runtimes", &CatalogJson::runtimes),
       gm_json::field("detector", &CatalogJson::detector),
       gm_json::field("recognizers", &CatalogJson::recognizers),
       gm_json::field("linux", &CatalogJson::linux_section)},
      {.forms = gm_json::Forms::ObjectOnly}};
  return record;
}

std::unexpected<OcrError> refuse(std::string message) {
  return std::unexpected(OcrError::model_load(std::move(message)));
}

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// One rule for every file of the catalog, against the file names seen so far.
std::expected<void, OcrError> admit(const Asset& asset, std::set<std::string>& files) {
  const bool ok = !asset.file.empty() && is_plain_relative_path(asset.file) && asset.bytes > 0 &&
                  is_digest(asset.sha256) && files.insert(asset.file).second;
  if (!ok) return refuse(fmt::format("invalid or duplicate asset: {}", asset.file));
  return {};
}

// The runtime builds each system's section may list.
bool runtime_tuple_ok(std::string_view os, const RuntimeDistribution& runtime) {
  const std::string_view version = os == "linux" ? "1.31.1" : "1.31.0";
  const bool arch_ok = runtime.arch == "x86_64" || runtime.arch == "aarch64";
  return runtime.version == version && arch_ok && !runtime.members.empty();
}

std::expected<void, OcrError> check_platform(const PlatformModels& platform,
                                             std::set<std::string>& files) {
  if (auto a = admit(platform.detector.asset, files); !a) return a;
  for (const auto& runtime : platform.runtimes) {
    if (!runtime_tuple_ok(platform.os, runtime)) return refuse("unsupported CPU runtime tuple");
    if (auto a = admit(runtime.archive.asset, files); !a) return a;
    for (const auto& member : runtime.members) {
      if (member.member.empty() || !is_plain_relative_path(member.member)) {
        return refuse("invalid runtime archive member");
      }
      if (auto a = admit(member.asset, files); !a) return a;
    }
    if (auto library = runtime.library_path(); !library) return std::unexpected(library.error());
  }
  // Each language has one recogniser per system; sections need not cover the same languages.
  std::set<std::string> languages;
  for (const auto& recognizer : platform.recognizers) {
    if (recognizer.id.empty() || recognizer.languages.empty() || recognizer.classes < 3) {
      return refuse("invalid recognition model");
    }
    if (auto a = admit(recognizer.model.asset, files); !a) return a;
    if (auto a = admit(recognizer.alphabet.asset, files); !a) return a;
    for (const auto& code : recognizer.languages) {
      if (code.empty() || !languages.insert(code).second) {
        return refuse("empty or multiply-owned recognition language");
      }
    }
  }
  return {};
}

}  // namespace

std::expected<ModelPack, OcrError> ModelPack::embedded() {
  return embedded(builtin_catalog_text());
}

std::expected<ModelPack, OcrError> ModelPack::embedded(std::string_view catalog_text) {
  auto parsed = gm_json::from_json<CatalogJson>(catalog_text);
  if (!parsed) {
    return refuse(fmt::format("invalid built-in CPU manifest: {}", parsed.error().display()));
  }
  CatalogJson& json = *parsed;
  if (json.contract != kContract || json.runtime_api != kRuntimeApi || json.id.empty()) {
    return refuse("unsupported CPU model contract");
  }
  ModelPack pack{
      .id = std::move(json.id),
      .contract = std::move(json.contract),
      .runtime_api = json.runtime_api,
      .platforms = {},
  };
  pack.platforms.push_back(PlatformModels{.os = "windows",
                                          .runtimes = std::move(json.runtimes),
                                          .detector = std::move(json.detector),
                                          .recognizers = std::move(json.recognizers)});
  pack.platforms.push_back(
      PlatformModels{.os = "linux",
                     .runtimes = std::move(json.linux_section.runtimes),
                     .detector = std::move(json.linux_section.detector),
                     .recognizers = std::move(json.linux_section.recognizers)});
  std::set<std::string> files;
  for (auto& platform : pack.platforms) {
    for (auto& runtime : platform.runtimes) runtime.os = platform.os;
    if (auto checked = check_platform(platform, files); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return pack;
}

std::expected<ResolvedRecognition, OcrError> ModelPack::resolve_language(
    const std::filesystem::path& folder, std::string_view language) {
  return resolve_language(folder, language, builtin_catalog_text());
}

std::expected<ResolvedRecognition, OcrError> ModelPack::resolve_language(
    const std::filesystem::path& folder, std::string_view language, std::string_view catalog_text) {
  auto pack = embedded(catalog_text);
  if (!pack) return std::unexpected(pack.error());
  auto runtime = pack->runtime_for(kHostOs, kHostArch);
  if (!runtime) return std::unexpected(runtime.error());
  auto recognizer = pack->recognizer_for(kHostOs, language);
  if (!recognizer) return std::unexpected(recognizer.error());

  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(folder, error);
  if (error) return refuse(fmt::format("model pack {}: {}", folder.string(), error.message()));

  const DownloadAsset& detector = pack->platform(kHostOs)->detector;
  for (const auto& member : (*runtime)->members) {
    if (auto v = member.asset.verify(root); !v) return std::unexpected(v.error());
  }
  if (auto v = detector.asset.verify(root); !v) return std::unexpected(v.error());
  if (auto v = (*recognizer)->model.asset.verify(root); !v) return std::unexpected(v.error());
  const Asset& alphabet_asset = (*recognizer)->alphabet.asset;
  if (auto v = alphabet_asset.verify(root); !v) return std::unexpected(v.error());

  auto bytes = detail::read_whole_file(root / alphabet_asset.file);
  if (!bytes) return refuse(bytes.error().message());
  auto alphabet = Alphabet::load(*bytes);
  if (!alphabet) return std::unexpected(alphabet.error());
  if (alphabet->size() != (*recognizer)->classes) {
    return refuse("alphabet does not match the declared CTC class count");
  }

  auto library = (*runtime)->library_path();
  if (!library) return std::unexpected(library.error());
  return ResolvedRecognition{
      .root = root,
      .detector = detector,
      .recognizer = **recognizer,
      .runtime_library = root / (*library)->file,
      .runtime_library_asset = **library,
  };
}

}  // namespace gm_ocr::pack
