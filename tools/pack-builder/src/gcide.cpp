#include "pack-builder/gcide.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

namespace gm_pack_builder {
namespace {

std::string_view trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The headword between the backslashes, without the syllable and stress marks ("Ac*quaint"ance").
std::string plain_headword(std::string_view marked) {
  std::string out;
  for (char c : marked) {
    if (c != '*' && c != '"' && c != '`' && c != '\'') out.push_back(c);
  }
  return ascii_lower(out);
}

// Skips a balanced group that opens at `pos` with `open`; returns the position after it.
std::size_t skip_group(std::string_view text, std::size_t pos, char open, char close) {
  int depth = 0;
  for (; pos < text.size(); ++pos) {
    if (text[pos] == open) ++depth;
    if (text[pos] == close && --depth == 0) return pos + 1;
  }
  return text.size();
}

struct PartName {
  std::string_view abbreviation;
  std::string_view name;
  bool closed;
};
// In the order they are looked for: longer abbreviations before the ones they contain.
constexpr std::array<PartName, 13> kParts = {{
    {"definite article", "definite article", true},
    {"indefinite article", "indefinite article", true},
    {"article", "article", true},
    {"pron.", "pronoun", true},
    {"prep.", "preposition", true},
    {"conj.", "conjunction", true},
    {"interj.", "interjection", true},
    {"auxiliary", "auxiliary verb", true},
    {"adv.", "adverb", false},
    {"imp.", "verb", false},
    {"v.", "verb", false},
    {"a.", "adjective", false},
    {"n.", "noun", false},
}};

// "pron. & a." -> "pronoun and adjective"; "v. i. & auxiliary" -> "auxiliary verb".
std::pair<std::string, bool> part_of_speech(std::string_view text) {
  text = text.substr(0, text.find(';'));
  std::vector<std::string_view> names;
  bool closed = false;
  std::string rest(text);
  for (const auto& part : kParts) {
    auto at = rest.find(part.abbreviation);
    // An abbreviation counts only as a word of its own ("a." is not the end of "pl.").
    while (at != std::string::npos && at > 0 &&
           std::isalpha(static_cast<unsigned char>(rest[at - 1]))) {
      at = rest.find(part.abbreviation, at + 1);
    }
    if (at == std::string::npos) continue;
    rest.replace(at, part.abbreviation.size(), std::string(part.abbreviation.size(), ' '));
    if (part.name == "verb" &&
        std::find(names.begin(), names.end(), "auxiliary verb") != names.end()) {
      continue;
    }
    if (std::find(names.begin(), names.end(), part.name) == names.end()) names.push_back(part.name);
    closed = closed || part.closed;
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " and ";
    out += names[i];
  }
  return {out, closed};
}

struct Markup {
  std::string_view code;
  std::string_view text;
};
constexpr std::array<Markup, 14> kMarkup = {{
    {"[th]", "th"},
    {"[eth]", "ð"},
    {"[thorn]", "þ"},
    {"[ae]", "æ"},
    {"[oe]", "œ"},
    {"[=a]", "ā"},
    {"[=e]", "ē"},
    {"[=i]", "ī"},
    {"[=o]", "ō"},
    {"[=u]", "ū"},
    {"[imac]", "ī"},
    {"[,c]", "ç"},
    {"['e]", "é"},
    {"[`a]", "à"},
}};

// A definition as a reader sees it: cross-reference braces and the letter codes resolved, labels
// such as "[R.]" and the quotations with their authors dropped.
std::string clean_definition(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '{' || c == '}') {
      ++i;
      continue;
    }
    if (c == '"' && !out.empty() && out.back() == ' ') break;  // a quotation follows
    // "--Milton." names an author; "-- used before" is a dash.
    if (text.substr(i, 2) == "--" && (i == 0 || text[i - 1] == ' ') && i + 2 < text.size() &&
        text[i + 2] != ' ') {
      break;
    }
    if (c == '[') {
      bool decoded = false;
      for (const auto& markup : kMarkup) {
        if (text.substr(i, markup.code.size()) == markup.code) {
          out += markup.text;
          i += markup.code.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
      auto close = text.find(']', i);
      if (close != std::string_view::npos && close - i <= 40) {  // a label
        i = close + 1;
        continue;
      }
    }
    if (c == ' ' && !out.empty() && out.back() == ' ') {
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  auto trimmed = trim(out);
  while (!trimmed.empty() && (trimmed.back() == ',' || trimmed.back() == ';')) {
    trimmed.remove_suffix(1);
    trimmed = trim(trimmed);
  }
  return std::string(trimmed);
}

bool is_source_line(std::string_view line) {
  return line.size() > 2 && line.front() == '[' && line.back() == ']';
}

bool starts_numbered(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  return digits > 0 && digits + 1 < text.size() && text[digits] == '.' && text[digits + 1] == ' ';
}

void add_sense(GcideEntry& entry, std::string_view text) {
  bool obsolete = text.find("[Obs.") != std::string_view::npos;
  auto definition = clean_definition(text);
  // Nothing but a reference ("See Thee.", "-- Chaucer.") is no definition.
  if (obsolete || definition.empty() || definition.starts_with("--") ||
      definition.starts_with("See ") || definition.starts_with("Same as")) {
    return;
  }
  entry.definitions.push_back(std::move(definition));
}

}  // namespace

std::optional<std::uint64_t> dictd_number(std::string_view text) {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = kDigits.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    value = value * 64 + digit;
  }
  return value;
}

std::optional<GcideEntry> parse_gcide_entry(std::string_view text, std::string_view word) {
  auto first = text.find('\\');
  auto second = first == std::string_view::npos ? first : text.find('\\', first + 1);
  if (second == std::string_view::npos ||
      plain_headword(text.substr(first + 1, second - first - 1)) != word) {
    return std::nullopt;
  }
  // After the headword: a pronunciation in parentheses, then ", pos." up to the etymology in
  // brackets or the end of the line.
  std::size_t pos = second + 1;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos < text.size() && text[pos] == '(') pos = skip_group(text, pos, '(', ')');
  std::size_t part_end = pos;
  // The part of speech may start on the next line, after a long pronunciation.
  auto has_letter = [&](std::size_t from, std::size_t to) {
    return std::any_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                       text.begin() + static_cast<std::ptrdiff_t>(to),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
  };
  while (part_end < text.size() && text[part_end] != '[' &&
         (text[part_end] != '\n' || !has_letter(pos, part_end))) {
    part_end = text[part_end] == '(' ? skip_group(text, part_end, '(', ')') : part_end + 1;
  }
  GcideEntry entry;
  auto [part, closed] = part_of_speech(text.substr(pos, part_end - pos));
  entry.part_of_speech = std::move(part);
  entry.closed_class = closed;
  pos = part_end;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
  // Bracketed groups follow: the inflected forms ("[imp. {Should}.]"), then the etymology.
  while (pos < text.size() && text[pos] == '[') {
    pos = skip_group(text, pos, '[', ']');
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
  }

  // The rest in paragraphs; the first is the definition of an entry without numbered senses,
  // numbered ones are its senses, deeper indented ones quotations, the others notes.
  std::vector<std::pair<std::size_t, std::string>> paragraphs;  // indentation, joined text
  bool open = false;
  bool at_start = true;
  std::string_view rest = text.substr(std::min(pos, text.size()));
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    auto line = trim(raw);
    if (line.empty() || is_source_line(line)) {
      open = false;
      at_start = false;
      continue;
    }
    if (!open) {
      std::size_t indent = at_start ? 3 : raw.find_first_not_of(' ');
      paragraphs.emplace_back(indent, std::string(line));
      open = true;
      at_start = false;
      continue;
    }
    paragraphs.back().second += ' ';
    paragraphs.back().second += line;
  }
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    const auto& [indent, paragraph] = paragraphs[i];
    if (indent > 3) continue;
    if (starts_numbered(paragraph)) {
      add_sense(entry, paragraph.substr(paragraph.find(' ') + 1));
    } else if (i == 0 && !paragraph.starts_with("Note:") && !paragraph.starts_with("Syn:") &&
               !paragraph.starts_with("Usage:") && !paragraph.starts_with("{")) {
      add_sense(entry, paragraph);
    }
  }
  if (entry.definitions.empty() || entry.part_of_speech.empty()) return std::nullopt;
  return entry;
}

std::expected<Gcide, BuildError> Gcide::load(const std::filesystem::path& index,
                                             const std::filesystem::path& data) {
  Gcide gcide;
  std::ifstream in(index, std::ios::binary);
  if (!in) return std::unexpected(BuildError{fmt::format("cannot read {}", index.string())});
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    auto tab = line.find('\t');
    auto tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    auto offset = tab2 == std::string::npos
                      ? std::nullopt
                      : dictd_number(std::string_view(line).substr(tab + 1, tab2 - tab - 1));
    auto length = tab2 == std::string::npos
                      ? std::nullopt
                      : dictd_number(trim(std::string_view(line).substr(tab2 + 1)));
    if (!offset || !length) {
      return std::unexpected(
          BuildError{fmt::format("{} line {}: not a dictd index line", index.string(), number)});
    }
    auto& places = gcide.index_[ascii_lower(line.substr(0, tab))];
    std::pair place{*offset, *length};
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  }

  gzFile file = gzopen(data.c_str(), "rb");
  if (file == nullptr)
    return std::unexpected(BuildError{fmt::format("cannot read {}", data.string())});
  std::array<char, 1 << 16> buffer{};
  int got = 0;
  while ((got = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
    gcide.data_.append(buffer.data(), static_cast<std::size_t>(got));
  }
  bool failed = got < 0;
  gzclose(file);
  if (failed)
    return std::unexpected(BuildError{fmt::format("cannot decompress {}", data.string())});
  for (const auto& [word, places] : gcide.index_) {
    for (const auto& [offset, length] : places) {
      if (offset + length > gcide.data_.size()) {
        return std::unexpected(BuildError{fmt::format("{}: the entry of \"{}\" lies outside {}",
                                                      index.string(), word, data.string())});
      }
    }
  }
  return gcide;
}

std::vector<std::string> Gcide::headwords() const {
  std::vector<std::string> out;
  out.reserve(index_.size());
  for (const auto& [word, places] : index_) out.push_back(word);
  return out;
}

std::vector<GcideEntry> Gcide::entries(const std::string& word) const {
  std::vector<GcideEntry> out;
  auto it = index_.find(word);
  if (it == index_.end()) return out;
  for (const auto& [offset, length] : it->second) {
    auto entry = parse_gcide_entry(std::string_view(data_).substr(offset, length), word);
    if (entry) out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace gm_pack_builder
