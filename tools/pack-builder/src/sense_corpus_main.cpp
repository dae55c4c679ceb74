// sense-corpus: counts which sense of each word the documentation on this machine means, and
// writes the counts file the pack build orders senses by. Run by hand; the build reads the
// committed file and needs no corpus.
//
//   sense-corpus --wordnet DIR --out FILE [--parts-out FILE] [--exclude-cases FILE]...
//                [--root DIR]...
//
// --parts-out writes, per lemma that is a noun and a verb, the share of its uses that are the
// noun, told by the word before it.
//
// The default roots are the English manual pages, the README, NEWS, changelog and copyright files
// of /usr/share/doc, the licence texts of /usr/share/common-licenses and /usr/share/info. Every
// file that a labelled case quotes (its "source:" line) is left out, and so is every file holding
// eight words in a row of any case's passage, so the counts never draw on the test texts.

#include "pack-builder/sense_corpus.hpp"
#include "pack-builder/wordnet.hpp"
#include "pack-builder/words.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShingle = 8;
// A huge changelog would outweigh all the manual pages; its start is enough.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
// Lemmas met fewer times than this say too little to change an order.
constexpr std::uint64_t kMinOccurrences = 50;
// The lemmas counted: those written at least kMinUses times, at most kMaxLemmas of them, each
// against the kContexts most written.
constexpr std::uint64_t kMinUses = 20;
constexpr std::size_t kMaxLemmas = 24000;
constexpr std::size_t kContexts = 5000;

struct LemmaUses {
  std::unordered_map<std::string, std::uint64_t> by_lemma;
  std::unordered_map<std::string, gm_pack_builder::PartCues> cues;
  void merge(const LemmaUses& other) {
    for (const auto& [lemma, n] : other.by_lemma) by_lemma[lemma] += n;
    for (const auto& [lemma, c] : other.cues) {
      auto& mine = cues[lemma];
      mine.base += c.base;
      mine.after_determiner += c.after_determiner;
      mine.after_verb_cue += c.after_verb_cue;
    }
  }
};

int fail(const std::string& message) {
  fmt::print(stderr, "sense-corpus: {}\n", message);
  return 1;
}

std::string read_gz(const fs::path& path) {
  std::string text;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[65536];
  while (text.size() < kMaxFileBytes) {
    int n = gzread(file, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  gzclose(file);
  return text;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  gm_pack_builder::for_each_word(text, 1, [&](const std::string& word) { words.push_back(word); });
  return words;
}

std::uint64_t shingle_hash(const std::vector<std::string>& words, std::size_t at) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (std::size_t k = at; k < at + kShingle; ++k) {
    for (char c : words[k]) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    hash = (hash ^ ' ') * 1099511628211ULL;
  }
  return hash;
}

struct Exclusions {
  std::unordered_set<std::string> paths;      // canonical
  std::unordered_set<std::string> man_pages;  // page names ("bash")
  std::unordered_set<std::uint64_t> shingles;
};

bool read_cases(const fs::path& path, Exclusions& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("source: ")) {
      auto source = line.substr(8);
      if (source.starts_with("man ")) {
        out.man_pages.insert(source.substr(4));
      } else {
        std::error_code error;
        auto canonical = fs::canonical(source, error);
        out.paths.insert(error ? source : canonical.string());
      }
    } else if (line.starts_with("text: ")) {
      auto words = words_of(line.substr(6));
      for (std::size_t i = 0; i + kShingle <= words.size(); ++i) {
        out.shingles.insert(shingle_hash(words, i));
      }
    }
  }
  return true;
}

bool is_doc_file(const std::string& name) {
  return name.starts_with("README") || name.starts_with("NEWS") || name.starts_with("changelog") ||
         name == "copyright";
}

// The corpus files under the default roots, symbolic links left out (they repeat a file).
std::vector<fs::path> default_files() {
  std::vector<fs::path> files;
  std::error_code error;
  auto add_regular = [&](const fs::directory_entry& entry) {
    if (entry.is_regular_file(error) && !entry.is_symlink(error)) files.push_back(entry.path());
  };
  for (const auto& dir : fs::directory_iterator("/usr/share/man", error)) {
    // English pages only: man1 … man9, not the translations in man/<language>/.
    auto name = dir.path().filename().string();
    if (!name.starts_with("man") || name.size() != 4) continue;
    for (const auto& entry : fs::directory_iterator(dir.path(), error)) add_regular(entry);
  }
  for (const auto& package : fs::directory_iterator("/usr/share/doc", error)) {
    if (package.is_symlink(error) || !package.is_directory(error)) continue;
    for (const auto& entry : fs::directory_iterator(package.path(), error)) {
      if (is_doc_file(entry.path().filename().string())) add_regular(entry);
    }
  }
  for (const auto* root : {"/usr/share/common-licenses", "/usr/share/info"}) {
    for (const auto& entry : fs::directory_iterator(root, error)) add_regular(entry);
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool is_man_page(const fs::path& path) {
  auto parent = path.parent_path().filename().string();
  return parent.starts_with("man") && parent.size() == 4;
}

bool excluded(const fs::path& path, const std::string& text, const Exclusions& exclusions) {
  std::error_code error;
  auto canonical = fs::canonical(path, error);
  if (!error && exclusions.paths.contains(canonical.string())) return true;
  if (is_man_page(path)) {
    auto name = path.filename().string();
    // "bash.1.gz" is the page "bash"; "git-log.1.gz" the page "git-log".
    auto dot = name.find('.');
    if (exclusions.man_pages.contains(name.substr(0, dot))) return true;
  }
  if (exclusions.shingles.empty()) return false;
  auto words = words_of(text);
  for (std::size_t i = 0; i + kShingle <= words.size(); ++i) {
    if (exclusions.shingles.contains(shingle_hash(words, i))) return true;
  }
  return false;
}

// A corpus file as plain text: manual pages lose their roff.
std::string read_text(const fs::path& path) {
  auto text = read_gz(path);
  if (is_man_page(path)) text = gm_pack_builder::strip_roff(text);
  return text;
}

// Runs `f` (file index, text, the worker's own result) on every file in four workers, then
// merges the workers' results into `total`.
template <class Result, class F>
void for_each_file(const std::vector<fs::path>& files, F&& f, Result& total) {
  std::atomic<std::size_t> next{0};
  std::mutex merge;
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::jthread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      Result mine;
      for (std::size_t i = next++; i < files.size(); i = next++) f(i, read_text(files[i]), mine);
      std::lock_guard lock(merge);
      total.merge(mine);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string wordnet_dir;
  std::string out_path;
  std::string parts_path;
  std::vector<std::string> case_files;
  std::vector<std::string> roots;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    std::string value = argv[i + 1];
    if (option == "--wordnet") {
      wordnet_dir = value;
    } else if (option == "--out") {
      out_path = value;
    } else if (option == "--exclude-cases") {
      case_files.push_back(value);
    } else if (option == "--parts-out") {
      parts_path = value;
    } else if (option == "--root") {
      roots.push_back(value);
    } else {
      return fail(fmt::format("unknown option {}", option));
    }
  }
  if (argc % 2 == 0 || wordnet_dir.empty() || out_path.empty()) {
    return fail(
        "usage: sense-corpus --wordnet DIR --out FILE [--parts-out FILE] [--exclude-cases FILE]... "
        "[--root DIR]...");
  }
  Exclusions exclusions;
  for (const auto& file : case_files) {
    if (!read_cases(file, exclusions)) return fail(fmt::format("cannot read {}", file));
  }

  auto wordnet = gm_pack_builder::WordNet::load(wordnet_dir);
  if (!wordnet) return fail(wordnet.error().display());

  std::vector<fs::path> files;
  if (roots.empty()) {
    files = default_files();
  } else {
    for (const auto& root : roots) {
      auto under = files_under(root);
      files.insert(files.end(), under.begin(), under.end());
    }
  }

  // First pass: which files count, and how often each lemma is written.
  auto forms = gm_pack_builder::lemma_forms(*wordnet);
  std::vector<char> keep(files.size(), 0);
  LemmaUses uses;
  for_each_file(
      files,
      [&](std::size_t i, const std::string& text, LemmaUses& mine) {
        if (excluded(files[i], text, exclusions)) return;
        keep[i] = 1;
        gm_pack_builder::count_lemmas(forms, text, mine.by_lemma);
        gm_pack_builder::count_part_cues(forms, text, mine.cues);
      },
      uses);
  std::vector<std::pair<std::uint64_t, std::string>> ranked;
  for (const auto& [lemma, n] : uses.by_lemma) {
    if (n >= kMinUses) ranked.emplace_back(n, lemma);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (ranked.size() > kMaxLemmas) ranked.resize(kMaxLemmas);
  std::vector<std::string> frequent;
  for (auto& [n, lemma] : ranked) frequent.push_back(std::move(lemma));

  // Second pass: what is written round each of them.
  const gm_pack_builder::ContextTermModel terms(*wordnet);
  const gm_pack_builder::SenseCounter counter(*wordnet, frequent, kContexts);
  const gm_pack_builder::SignatureCounter signatures(*wordnet, terms, frequent);
  auto counts = counter.empty_counts();
  gm_pack_builder::SignatureCounts signature_counts;
  for_each_file(
      files,
      [&](std::size_t i, const std::string& text, gm_pack_builder::SignatureCounts& mine) {
        if (keep[i] == 0) return;
        counter.count(text, *counts);
        signatures.count(text, mine);
      },
      signature_counts);
  std::size_t used = 0;
  for (auto k : keep) used += k;
  std::size_t left_out = files.size() - used;
  auto neighbours = counter.results(*counts, kMinOccurrences);
  auto signature_fits = signatures.results(signature_counts, kMinOccurrences);
  auto domain = gm_pack_builder::domain_fits(*wordnet, terms, uses.by_lemma, kMinOccurrences);
  auto table = gm_pack_builder::agreed_senses({&neighbours, &signature_fits, &domain});
  auto header = fmt::format(
      "The predominant senses of untagged text, written by sense-corpus (tools/pack-builder): per\n"
      "lemma, the WordNet 3.0 sense (part of speech, offset; =3: the measures that agreed) that\n"
      "three measures each find the best fit to the text: the words WordNet relates to the sense\n"
      "are distributionally like the lemma (words within {} of them); the sense's signature words\n"
      "are within {} words of the lemma more often than chance; the signature's words are more\n"
      "typical of the corpus than of WordNet's glosses. Lemmas where they disagree are not "
      "listed.\n"
      "Computed from {} files ({} bytes of text) of the English manual pages in /usr/share/man, "
      "the\n"
      "README, NEWS, changelog and copyright files of /usr/share/doc, the licence texts of\n"
      "/usr/share/common-licenses and /usr/share/info, as installed on a Debian 12 build machine;\n"
      "{} files that the labelled sense cases of bench/senses quote, or that hold a run of eight "
      "of\n"
      "their passages' words, were left out. Lemmas written fewer than {} times are not counted.",
      5, 20, used, counts->bytes.load(), left_out, kMinOccurrences);
  if (auto ok = gm_pack_builder::write_sense_counts(out_path, header, table); !ok) {
    return fail(ok.error().display());
  }
  if (!parts_path.empty()) {
    auto shares = gm_pack_builder::noun_shares(*wordnet, uses.cues, kMinOccurrences);
    auto parts_header = fmt::format(
        "Noun shares of untagged text, written by sense-corpus (tools/pack-builder): per lemma "
        "that\n"
        "WordNet 3.0 has as a noun and a verb, the share of its uses written as itself that are "
        "the\n"
        "noun (0 to 1000), told by the word before it (\"the\", \"a\" … before a noun; \"to\",\n"
        "\"must\" … before a verb) and the rates of those cues before the words that are only "
        "one.\n"
        "From the same {} files as the predominant senses; lemmas written as themselves fewer\n"
        "than {} times are not listed.",
        used, kMinOccurrences);
    if (auto ok = gm_pack_builder::write_part_shares(parts_path, parts_header, shares); !ok) {
      return fail(ok.error().display());
    }
  }
  fmt::print("sense-corpus: {} files, {} left out, {} lemmas counted, {} pairs, {} fitted\n", used,
             left_out, frequent.size(), counts->pairs.load(), table.size());
  return 0;
}
