/*
 * Defines small record types for tests, each with a description of how its members map to JSON
 * keys. The descriptions are overloads that differ only in their Tag argument; as the tagged type
 * lives in this namespace, argument-dependent lookup can find them from library templates. Each
 * overload returns a reference to a function-local static, built on the first call and shared
 * afterwards. The defaulted equality operators compare whole records, nested ones included, so a
 * decoded value can be checked against an expected one in one step.
 */
#pragma once

#include <gm-json/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Fixture records shaped like the system's own: refused unknown keys and positional forms
// (article records), skipped unknown keys (lookup and settings records), a flattened record.
namespace fixture {

// An absent region is nullopt, which equality keeps distinct from a region holding an empty
// string.
struct Pronunciation {
  std::string value;
  std::string notation;
  std::optional<std::string> region;
  std::vector<std::string> labels;
  friend bool operator==(const Pronunciation&, const Pronunciation&) = default;
};

// The weight's type limits it to 0 to 255.
struct ContextTerm {
  std::string text;
  std::uint8_t weight = 0;
  friend bool operator==(const ContextTerm&, const ContextTerm&) = default;
};

// A custom codec whose check raises a position-less error, like the form-kind check.
struct KindCodec {
  using value_type = std::int64_t;
  // A failed integer read is passed on unchanged, so the custom message appears only for a
  // well-formed integer outside 0 to 4: reading 5 gives "invalid dictionary form kind 5". The
  // range is checked on reading only; write() emits the value as it is.
  std::expected<std::int64_t, gm_json::Error> read(gm_json::Reader& r) const {
    auto v = r.read_integer<std::int64_t>();
    if (!v) return v;
    if (*v < 0 || *v > 4)
      return std::unexpected(
          gm_json::Error::custom("invalid dictionary form kind " + std::to_string(*v)));
    return v;
  }
  void write(gm_json::Writer& w, std::int64_t v) const { w.integer(v); }
};

// The kind is a plain int64_t to match the value type of KindCodec, which its field description
// names; the type itself doesn't limit the range.
struct Variant {
  std::int64_t id = 0;
  std::string text;
  std::int64_t kind = 0;
  std::optional<std::string> script;
  std::vector<std::string> labels;
  std::vector<Pronunciation> pronunciations;
  friend bool operator==(const Variant&, const Variant&) = default;
};

struct Sense {
  std::int64_t id = 0;
  std::uint16_t prior = 0;
  std::vector<ContextTerm> context_terms;
  friend bool operator==(const Sense&, const Sense&) = default;
};

struct Article {
  std::vector<Variant> variants;
  std::vector<Sense> senses;
  friend bool operator==(const Article&, const Article&) = default;
};

// The JSON names come from the table in json_variants, so a new enumerator needs a row there as
// well.
enum class Tier { Exact, Typographic, Case, CaseTypographic };

struct FormMatch {
  std::string search_key;
  Tier tier = Tier::Exact;
  std::int32_t score = 0;
  friend bool operator==(const FormMatch&, const FormMatch&) = default;
};

struct Hotkey {
  std::string key;
  bool shift = false;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// A Settings built in C++ starts with an empty theme; the theme text in the field description
// belongs to the JSON mapping and isn't a member initialiser.
struct Settings {
  Hotkey hotkey;
  bool use_native_lookup = true;
  std::string theme;
  std::vector<std::string> ids;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Asset {
  std::string file;
  std::uint64_t bytes = 0;
  friend bool operator==(const Asset&, const Asset&) = default;
};

// Nested in C++ but flat in JSON: the asset's file and bytes keys sit beside url in one object.
struct DownloadAsset {
  Asset asset;
  std::string url;
  friend bool operator==(const DownloadAsset&, const DownloadAsset&) = default;
};

struct Model {
  std::string id;
  std::uint64_t classes = 0;
  friend bool operator==(const Model&, const Model&) = default;
};

struct Answer {
  std::string term;
  std::optional<std::string> context;
  friend bool operator==(const Answer&, const Answer&) = default;
};

using gm_json::field;
// Shared by the five article records: Pronunciation, ContextTerm, Variant, Sense and Article. The
// other descriptions either pass no options or, for Answer, set their own.
inline constexpr gm_json::RecordOptions kRefuse{.unknown = gm_json::UnknownFields::Refuse};

// The optional() and skip_if_empty() calls belong together: a key left out on writing has to be
// accepted as missing on reading, or a record with no region or labels wouldn't survive a round
// trip.
inline const gm_json::Record<Pronunciation>& json_record(gm_json::Tag<Pronunciation>) {
  static const gm_json::Record<Pronunciation> r{
      "DictionaryPronunciation",
      {field("v", &Pronunciation::value), field("n", &Pronunciation::notation),
       field("r", &Pronunciation::region).optional().skip_if_empty(),
       field("g", &Pronunciation::labels).optional().skip_if_empty()},
      kRefuse};
  return r;
}
inline const gm_json::Record<ContextTerm>& json_record(gm_json::Tag<ContextTerm>) {
  static const gm_json::Record<ContextTerm> r{
      "DictionaryContextTerm",
      {field("t", &ContextTerm::text), field("w", &ContextTerm::weight)},
      kRefuse};
  return r;
}
// Only i, t and k are required. The kind names its codec explicitly, because its int64_t type
// alone would not bring in the 0 to 4 check.
inline const gm_json::Record<Variant>& json_record(gm_json::Tag<Variant>) {
  static const gm_json::Record<Variant> r{
      "DictionaryVariant",
      {field("i", &Variant::id), field("t", &Variant::text),
       field("k", &Variant::kind, KindCodec{}),
       field("s", &Variant::script).optional().skip_if_empty(),
       field("g", &Variant::labels).optional().skip_if_empty(),
       field("p", &Variant::pronunciations).optional().skip_if_empty()},
      kRefuse};
  return r;
}
// Keys have meaning only within their own record: r is the prior here but the region in a
// pronunciation. All three are required, so a sense without context terms still needs its c key.
inline const gm_json::Record<Sense>& json_record(gm_json::Tag<Sense>) {
  static const gm_json::Record<Sense> r{
      "DictionarySense",
      {field("i", &Sense::id), field("r", &Sense::prior), field("c", &Sense::context_terms)},
      kRefuse};
  return r;
}
// Both lists are required, even when empty.
inline const gm_json::Record<Article>& json_record(gm_json::Tag<Article>) {
  static const gm_json::Record<Article> r{
      "DictionaryArticle", {field("v", &Article::variants), field("s", &Article::senses)}, kRefuse};
  return r;
}
// Pairs each enumerator with its JSON name, and the last argument also admits an object form
// besides the bare name.
inline const gm_json::Variants<Tier>& json_variants(gm_json::Tag<Tier>) {
  static const gm_json::Variants<Tier> v{"SearchTier",
                                         {{"Exact", Tier::Exact},
                                          {"Typographic", Tier::Typographic},
                                          {"Case", Tier::Case},
                                          {"CaseTypographic", Tier::CaseTypographic}},
                                         gm_json::VariantForms::NameOrUnitObject};
  return v;
}
inline const gm_json::Record<FormMatch>& json_record(gm_json::Tag<FormMatch>) {
  static const gm_json::Record<FormMatch> r{
      "DictionaryFormMatch",
      {field("search_key", &FormMatch::search_key), field("tier", &FormMatch::tier),
       field("score", &FormMatch::score)}};
  return r;
}
inline const gm_json::Record<Hotkey>& json_record(gm_json::Tag<Hotkey>) {
  static const gm_json::Record<Hotkey> r{
      "LookupHotkey", {field("key", &Hotkey::key), field("shift", &Hotkey::shift)}};
  return r;
}
// Only use_native_lookup and theme may be missing; hotkey and ids are required. The theme passes
// its fallback explicitly, unlike the flag.
inline const gm_json::Record<Settings>& json_record(gm_json::Tag<Settings>) {
  static const gm_json::Record<Settings> r{
      "AppSettings",
      {field("hotkey", &Settings::hotkey),
       field("use_native_lookup", &Settings::use_native_lookup).optional(),
       field("theme", &Settings::theme).optional(std::string("Glimmary Light")),
       field("ids", &Settings::ids)}};
  return r;
}
inline const gm_json::Record<Asset>& json_record(gm_json::Tag<Asset>) {
  static const gm_json::Record<Asset> r{
      "Asset", {field("file", &Asset::file), field("bytes", &Asset::bytes)}};
  return r;
}
// The flattened member has no key of its own, so Asset's keys must not clash with url.
inline const gm_json::Record<DownloadAsset>& json_record(gm_json::Tag<DownloadAsset>) {
  static const gm_json::Record<DownloadAsset> r{
      "DownloadAsset",
      {gm_json::flatten(&DownloadAsset::asset), field("url", &DownloadAsset::url)}};
  return r;
}
// Passes an integer codec instance for classes instead of relying on the type's default, so that
// it can carry its own type label.
inline const gm_json::Record<Model>& json_record(gm_json::Tag<Model>) {
  static const gm_json::Record<Model> r{
      "RecognitionModel",
      {field("id", &Model::id),
       field("classes", &Model::classes, gm_json::IntegerCodec<std::uint64_t>{"usize"})}};
  return r;
}
// The context may be missing on reading but, unlike a pronunciation's region, isn't marked to be
// skipped when empty. ObjectOnly restricts the accepted form without refusing unknown keys, which
// is a separate option.
inline const gm_json::Record<Answer>& json_record(gm_json::Tag<Answer>) {
  static const gm_json::Record<Answer> r{
      "HistoryAnswer",
      {field("term", &Answer::term), field("context", &Answer::context).optional()},
      {.forms = gm_json::Forms::ObjectOnly}};
  return r;
}

}  // namespace fixture
