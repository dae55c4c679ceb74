// pack-builder: builds the English starter pack from a WordNet 3.0 database folder and, for the
// words WordNet lacks, the dictd files of GCIDE.
//
//   pack-builder --wordnet DIR --license FILE --pack OUT.glimmarydict
//                [--gcide-index FILE --gcide-data FILE.dz --gcide-license FILE]
//                [--frame OUT.zst --figures OUT.hpp] [--level N] [--senses FILE] [--parts FILE]
//                [--documentation FILE] [--order pack|listing|tag-counts]
//
// With --frame the pack is also compressed into one zstd frame, and with --figures the sizes and
// digests of both files are written as a C++ header for the program that embeds the frame. The
// senses keep WordNet's listing order. --senses (the predominant senses sense-corpus writes) and
// --parts (its noun shares) name the sense technical text means, which then stands second a
// near-tie behind the first, with the words of --documentation (documentation-terms writes them)
// that mark technical text as its terms. --order listing or tag-counts builds a pack in WordNet's
// own order instead, as a baseline for the sense benchmark.

#include "pack-builder/builder.hpp"
#include "pack-builder/frame.hpp"
#include "pack-builder/gcide.hpp"
#include "pack-builder/wordnet.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int fail(const std::string& message) {
  fmt::print(stderr, "pack-builder: {}\n", message);
  return 1;
}

// zstd's compression levels.
constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 22;

// The whole text as a level, or nothing.
std::optional<int> parse_level(const std::string& text) {
  int level = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, level);
  if (error != std::errc{} || stop != end || level < kMinLevel || level > kMaxLevel) {
    return std::nullopt;
  }
  return level;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !options.contains("--wordnet") || !options.contains("--license") ||
      !options.contains("--pack")) {
    return fail(
        "usage: pack-builder --wordnet DIR --license FILE --pack OUT [--gcide-index FILE "
        "--gcide-data FILE.dz --gcide-license FILE] [--frame OUT.zst --figures OUT.hpp] "
        "[--level N] [--senses FILE] [--parts FILE] [--documentation FILE] "
        "[--order pack|listing|tag-counts]");
  }
  int level = 19;
  if (options.contains("--level")) {
    auto parsed = parse_level(options["--level"]);
    if (!parsed) {
      return fail(fmt::format("--level takes a whole number from {} to {}, not \"{}\"", kMinLevel,
                              kMaxLevel, options["--level"]));
    }
    level = *parsed;
  }
  auto start = Clock::now();

  auto read_text = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
  auto license = read_text(options["--license"]);
  if (!license) return fail(fmt::format("cannot read {}", options["--license"]));
  std::string source = "WordNet 3.0";
  std::optional<gm_pack_builder::Gcide> gcide;
  if (options.contains("--gcide-index") || options.contains("--gcide-data") ||
      options.contains("--gcide-license")) {
    if (!options.contains("--gcide-index") || !options.contains("--gcide-data") ||
        !options.contains("--gcide-license")) {
      return fail("--gcide-index, --gcide-data and --gcide-license go together");
    }
    auto gcide_license = read_text(options["--gcide-license"]);
    if (!gcide_license) return fail(fmt::format("cannot read {}", options["--gcide-license"]));
    auto loaded = gm_pack_builder::Gcide::load(options["--gcide-index"], options["--gcide-data"]);
    if (!loaded) return fail(loaded.error().display());
    gcide = std::move(*loaded);
    source += "; GNU Collaborative International Dictionary of English (GCIDE)";
    *license += "\n\n" + *gcide_license;
  }

  std::optional<gm_pack_builder::SenseCountTable> predominant;
  if (options.contains("--senses")) {
    auto read = gm_pack_builder::read_sense_counts(options["--senses"]);
    if (!read) return fail(read.error().display());
    predominant = std::move(*read);
  }

  std::optional<gm_pack_builder::PartShareTable> noun_shares;
  if (options.contains("--parts")) {
    auto read = gm_pack_builder::read_part_shares(options["--parts"]);
    if (!read) return fail(read.error().display());
    noun_shares = std::move(*read);
  }

  auto order = gm_pack_builder::SenseOrder::Pack;
  if (options.contains("--order")) {
    const auto& name = options["--order"];
    if (name == "listing") {
      order = gm_pack_builder::SenseOrder::Listing;
    } else if (name == "tag-counts") {
      order = gm_pack_builder::SenseOrder::TagCounts;
    } else if (name != "pack") {
      return fail(fmt::format("--order takes pack, listing or tag-counts, not \"{}\"", name));
    }
  }

  auto wordnet = gm_pack_builder::WordNet::load(options["--wordnet"]);
  if (!wordnet) return fail(wordnet.error().display());
  double load_seconds = seconds_since(start);

  gm_pack_builder::PackInfo info{
      .id = "glimmary-en-en",
      .title = "Glimmary Definitions in English",
      .source_language = "en",
      .target_language = "en",
      .extra_meta = {{"source", source}, {"source_license", *license}},
  };
  std::optional<gm_pack_builder::DocumentationTerms> documentation;
  if (options.contains("--documentation")) {
    auto read = gm_pack_builder::read_documentation_terms(options["--documentation"]);
    if (!read) return fail(read.error().display());
    documentation = std::move(*read);
  }
  gm_pack_builder::SenseSources sources{
      .order = order,
      .predominant = predominant ? &*predominant : nullptr,
      .noun_shares = noun_shares ? &*noun_shares : nullptr,
      .documentation_terms = documentation ? &*documentation : nullptr,
  };
  auto figures = gm_pack_builder::build_pack(*wordnet, info, options["--pack"],
                                             gcide ? &*gcide : nullptr, sources);
  if (!figures) return fail(figures.error().display());
  double pack_seconds = seconds_since(start);
  fmt::print(
      "pack-builder: {} synsets read in {:.1f} s; {} entries, {} forms, {} bytes in {:.1f} s\n",
      wordnet->synset_count(), load_seconds, figures->entries, figures->forms, figures->bytes,
      pack_seconds);

  if (options.contains("--frame")) {
    if (auto ok = gm_pack_builder::compress_frame(options["--pack"], options["--frame"], level);
        !ok) {
      return fail(ok.error().display());
    }
    auto pack = gm_pack_builder::file_figures(options["--pack"]);
    if (!pack) return fail(pack.error().display());
    auto frame = gm_pack_builder::file_figures(options["--frame"]);
    if (!frame) return fail(frame.error().display());
    fmt::print("pack-builder: frame {} bytes (level {}), {:.1f} s in all\n", frame->size, level,
               seconds_since(start));
    if (options.contains("--figures")) {
      if (auto ok = gm_pack_builder::write_figures_header(options["--figures"], *pack, *frame);
          !ok) {
        return fail(ok.error().display());
      }
    }
  }
  return 0;
}
