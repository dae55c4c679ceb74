#pragma once

// Declarative records: a record states its fields once, and reading and writing follow.
//
//   struct Pronunciation {
//     std::string value, notation;
//     std::optional<std::string> region;
//     std::vector<std::string> labels;
//   };
//   // Found by argument-dependent lookup, so declare it in the record's namespace.
//   const gm_json::Record<Pronunciation>& json_record(gm_json::Tag<Pronunciation>) {
//     static const gm_json::Record<Pronunciation> record{
//         "DictionaryPronunciation",
//         {gm_json::field("v", &Pronunciation::value),
//          gm_json::field("n", &Pronunciation::notation),
//          gm_json::field("r", &Pronunciation::region).optional().skip_if_empty(),
//          gm_json::field("g", &Pronunciation::labels).optional().skip_if_empty()},
//         {.unknown = gm_json::UnknownFields::Refuse}};
//     return record;
//   }
//   auto p = gm_json::from_json<Pronunciation>(R"({"v":"x","n":"IPA"})");  // expected<.., Error>
//   std::string text = gm_json::to_json(*p);                              // {"v":"x","n":"IPA"}
//   // from_json<Pronunciation>(R"({"v":"x"})").error().display() ==
//   //   "missing field `n` at line 1 column 9"
//
// Reading a record (the conventions every record of the system shares):
// - An object, or (unless Forms::ObjectOnly) an array of the field values in field order; any
//   other value: "invalid type: {found}, expected struct {Name}".
// - Object: keys matched exactly; a field key twice: "duplicate field `k`"; another key is skipped
//   with its (well-formed) value, or with UnknownFields::Refuse fails at once with
//   "unknown field `k`, expected {the keys in field order}". When the object ends, the first
//   missing required field in field order: "missing field `k`"; missing optional fields take
//   their defaults.
// - Array: values in field order; when it ends early, optional fields take their defaults and a
//   required one fails with "invalid length {values}, expected struct {Name} with {N} elements";
//   values beyond the last field fail with "trailing characters".
// - Field values by their codec (below); errors raised without a position get the record's.
//
// Field types (Codec<T>): std::string ("a string"), bool ("a boolean"), every integer type
// (named u8 ... i64; 1.0 and 1e3 are not integers), double ("f64"), std::vector<T>
// ("a sequence"), std::optional<T> (null is absent), std::map<std::string, T> ("a map"; a repeated
// key: the later value wins), Value and Number (anything / any number), records (json_record),
// enumerations by name (json_variants). A field may name its own codec instead:
//   gm_json::field("classes", &Model::classes, gm_json::IntegerCodec<std::uint64_t>{"usize"})
//   gm_json::field("k", &Variant::kind, KindCodec{})  // any type with read(Reader&) and write()
//
// Writing: always an object, keys in field order; skip_if_empty() leaves a field out when its
// value is empty (an empty list, an absent optional), otherwise an absent optional is null.

#include <gm-json/error.hpp>
#include <gm-json/reader.hpp>
#include <gm-json/value.hpp>
#include <gm-json/writer.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace gm_json {

template <class T>
struct Tag {};

// What a field codec offers: read one value of value_type, write one.
template <class C>
concept CodecType = requires(const C& c, Reader& r, Writer& w, const typename C::value_type& v) {
  { c.read(r) } -> std::same_as<std::expected<typename C::value_type, Error>>;
  c.write(w, v);
};

template <class T>
class Record;
template <class E>
class Variants;

namespace detail {
void json_record() = delete;
void json_variants() = delete;
template <class T>
concept HasRecord = requires {
  json_record(Tag<T>{});
};
template <class T>
concept HasVariants = std::is_enum_v<T> && requires {
  json_variants(Tag<T>{});
};
template <class T>
const Record<T>& record_of() {
  return json_record(Tag<T>{});
}
template <class T>
const Variants<T>& variants_of() {
  return json_variants(Tag<T>{});
}

// Which fields of a record have been seen; no allocation for records of up to 64 fields.
class SeenSet {
 public:
  explicit SeenSet(std::size_t n) {
    if (n > 64) big_.assign(n, 0);
  }
  bool test(std::size_t i) const { return big_.empty() ? ((bits_ >> i) & 1u) != 0 : big_[i] != 0; }
  void set(std::size_t i) {
    if (big_.empty())
      bits_ |= std::uint64_t{1} << i;
    else
      big_[i] = 1;
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<char> big_;
};
}  // namespace detail

// The codec of a type; specialise it for types of your own, or give them json_record.
template <class T>
struct Codec;

// ---------------------------------------------------------------- scalar codecs

struct StringCodec {
  using value_type = std::string;
  std::string_view expected = "a string";
  std::expected<std::string, Error> read(Reader& r) const { return r.read_string(expected); }
  void write(Writer& w, const std::string& v) const { w.string(v); }
};

struct BoolCodec {
  using value_type = bool;
  std::string_view expected = "a boolean";
  std::expected<bool, Error> read(Reader& r) const { return r.read_bool(expected); }
  void write(Writer& w, bool v) const { w.boolean(v); }
};

// An integer of type I within [min, max] (the whole type by default).
template <std::integral I>
struct IntegerCodec {
  using value_type = I;
  std::string_view expected = integer_name<I>();
  I min = std::numeric_limits<I>::min();
  I max = std::numeric_limits<I>::max();
  std::expected<I, Error> read(Reader& r) const {
    if constexpr (std::numeric_limits<I>::is_signed) {
      auto v = r.read_signed(min, max, expected);
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<I>(*v);
    } else {
      auto v = r.read_unsigned(min, max, expected);
      if (!v) return std::unexpected(std::move(v.error()));
      return static_cast<I>(*v);
    }
  }
  void write(Writer& w, I v) const { w.integer(v); }
};

struct DoubleCodec {
  using value_type = double;
  std::string_view expected = "f64";
  std::expected<double, Error> read(Reader& r) const { return r.read_double(expected); }
  void write(Writer& w, double v) const { w.number(v); }
};

struct ValueCodec {
  using value_type = Value;
  std::expected<Value, Error> read(Reader& r) const { return r.read_value(); }
  void write(Writer& w, const Value& v) const { w.value(v); }
};

struct NumberCodec {
  using value_type = Number;
  std::string_view expected = "a number";
  std::expected<Number, Error> read(Reader& r) const { return r.read_number(expected); }
  void write(Writer& w, const Number& v) const { w.number(v); }
};

// ---------------------------------------------------------------- composite codecs

// A JSON array of elements.
template <CodecType C>
struct ListCodec {
  using value_type = std::vector<typename C::value_type>;
  C element{};
  std::string_view expected = "a sequence";

  std::expected<value_type, Error> read(Reader& r) const {
    auto kind = r.peek_value();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != ValueKind::Array) return std::unexpected(r.invalid_type(expected));
    if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b.error()));
    value_type out;
    while (true) {
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto e = element.read(r);
      if (!e) return std::unexpected(r.fix_in_array(std::move(e.error())));
      out.push_back(std::move(*e));
    }
    if (auto e = r.end_array(); !e) return std::unexpected(std::move(e.error()));
    return out;
  }
  void write(Writer& w, const value_type& v) const {
    w.begin_array();
    for (const auto& e : v) element.write(w, e);
    w.end_array();
  }
};

// null reads as absent; an absent value is written as null.
template <CodecType C>
struct OptionalCodec {
  using value_type = std::optional<typename C::value_type>;
  C inner{};

  std::expected<value_type, Error> read(Reader& r) const {
    auto null = r.read_null();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return value_type{};
    auto v = inner.read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return value_type{std::move(*v)};
  }
  void write(Writer& w, const value_type& v) const {
    if (v)
      inner.write(w, *v);
    else
      w.null();
  }
};

// An object used as a map from its keys; a repeated key: the later value wins.
template <CodecType C>
struct MapCodec {
  using value_type = std::map<std::string, typename C::value_type>;
  C element{};
  std::string_view expected = "a map";

  std::expected<value_type, Error> read(Reader& r) const {
    auto kind = r.peek_value();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != ValueKind::Object) return std::unexpected(r.invalid_type(expected));
    if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
    value_type out;
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      if (auto c = r.expect_colon(); !c) return std::unexpected(std::move(c.error()));
      auto e = element.read(r);
      if (!e) return std::unexpected(r.fix_in_object(std::move(e.error())));
      out.insert_or_assign(std::move(**key), std::move(*e));
    }
    if (auto e = r.end_object(); !e) return std::unexpected(std::move(e.error()));
    return out;
  }
  void write(Writer& w, const value_type& v) const {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      element.write(w, e);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------- enumerations by name

enum class VariantForms {
  NameOnly,          // "Case"
  NameOrUnitObject,  // "Case" or {"Case": null}
};

// An enumeration written as the name of its value.
// Errors: "unknown variant `x`, expected one of `A`, `B`, ..." (case-sensitive), positioned right
// after the string; a value of another type: "invalid type: ..., expected enum {Name}".
template <class E>
class Variants {
 public:
  using value_type = E;
  Variants(std::string_view enum_name, std::initializer_list<std::pair<std::string_view, E>> names,
           VariantForms forms = VariantForms::NameOnly)
      : expecting_("enum " + std::string(enum_name)), entries_(names), forms_(forms) {
    for (const auto& [n, e] : entries_) names_.push_back(n);
  }

  std::expected<E, Error> read(Reader& r) const {
    auto kind = r.peek_value();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == ValueKind::String) {
      auto s = r.read_string(expecting_);
      if (!s) return std::unexpected(std::move(s.error()));
      return lookup(r, *s);
    }
    if (*kind == ValueKind::Object && forms_ == VariantForms::NameOrUnitObject)
      return read_object(r);
    return std::unexpected(r.invalid_type(expecting_));
  }
  void write(Writer& w, const E& v) const { w.string(name_of(v)); }

  std::string_view name_of(E v) const {
    for (const auto& [n, e] : entries_)
      if (e == v) return n;
    return {};
  }
  std::span<const std::string_view> names() const { return names_; }

 private:
  std::expected<E, Error> lookup(Reader& r, std::string_view s) const {
    for (const auto& [n, e] : entries_)
      if (n == s) return e;
    return std::unexpected(Error::unknown_variant(s, names_).with_position(r.position()));
  }
  std::expected<E, Error> read_object(Reader& r) const;

  std::string expecting_;
  std::vector<std::pair<std::string_view, E>> entries_;
  std::vector<std::string_view> names_;
  VariantForms forms_;
};

// ---------------------------------------------------------------- records

enum class UnknownFields { Skip, Refuse };
enum class Forms { ObjectOrArray, ObjectOnly };

struct RecordOptions {
  UnknownFields unknown = UnknownFields::Skip;
  Forms forms = Forms::ObjectOrArray;
};

// A member kept for a flattened record: its key and the text of its value.
struct RawMember {
  std::string key;
  std::string_view text;
};

// One field of a record of type T, made by gm_json::field or gm_json::flatten.
template <class T>
struct Field {
  std::string_view name;
  bool required = true;
  bool flattened = false;
  std::function<std::expected<void, Error>(Reader&, T&)> read;
  std::function<void(T&)> set_default;  // missing optional field; empty: keep T{}'s value
  std::function<void(Writer&, const T&)> write;
  std::function<bool(const T&)> skip;  // leave the field out when writing
  // flattened fields only
  std::function<std::expected<void, Error>(std::span<const RawMember>, T&)> read_members;
};

// Builder returned by gm_json::field; converts to Field<T>.
template <class T, class M, CodecType C>
class FieldSpec {
 public:
  FieldSpec(std::string_view name, M T::*member, C codec)
      : name_(name), member_(member), codec_(std::move(codec)) {}

  // Missing: the member keeps its value in T{} (or takes `fallback`).
  FieldSpec optional() && {
    required_ = false;
    return std::move(*this);
  }
  FieldSpec optional(M fallback) && {
    required_ = false;
    fallback_ = std::move(fallback);
    return std::move(*this);
  }
  // Not written when empty: an empty container or string, an absent optional.
  FieldSpec skip_if_empty() && {
    skip_ = [](const M& v) {
      if constexpr (requires { v.has_value(); })
        return !v.has_value();
      else
        return v.empty();
    };
    return std::move(*this);
  }
  FieldSpec skip_if(std::function<bool(const M&)> predicate) && {
    skip_ = std::move(predicate);
    return std::move(*this);
  }

  operator Field<T>() const {
    Field<T> f;
    f.name = name_;
    f.required = required_;
    auto member = member_;
    auto codec = codec_;
    f.read = [member, codec](Reader& r, T& t) -> std::expected<void, Error> {
      auto v = codec.read(r);
      if (!v) return std::unexpected(std::move(v.error()));
      t.*member = std::move(*v);
      return {};
    };
    if (fallback_) f.set_default = [member, fb = *fallback_](T& t) { t.*member = fb; };
    f.write = [member, codec](Writer& w, const T& t) { codec.write(w, t.*member); };
    if (skip_) f.skip = [member, skip = skip_](const T& t) { return skip(t.*member); };
    return f;
  }

 private:
  std::string_view name_;
  M T::*member_;
  C codec_;
  bool required_ = true;
  std::optional<M> fallback_;
  std::function<bool(const M&)> skip_;
};

template <class T>
class Record {
 public:
  using value_type = T;

  Record(std::string_view name, std::vector<Field<T>> fields, RecordOptions options = {})
      : name_(name),
        expecting_("struct " + std::string(name)),
        fields_(std::move(fields)),
        options_(options) {
    for (const auto& f : fields_) {
      if (f.flattened)
        has_flatten_ = true;
      else
        keys_.push_back(f.name);
    }
    expecting_length_ = expecting_ + " with " + std::to_string(fields_.size()) + " elements";
  }

  std::string_view name() const { return name_; }
  std::span<const std::string_view> keys() const { return keys_; }

  std::expected<T, Error> read(Reader& r) const {
    auto kind = r.peek_value();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == ValueKind::Object) return read_object(r);
    if (*kind == ValueKind::Array && options_.forms == Forms::ObjectOrArray && !has_flatten_)
      return read_array(r);
    return std::unexpected(r.invalid_type(expecting_));
  }

  void write(Writer& w, const T& v) const {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The record's members without braces (used when it is flattened into another).
  void write_members(Writer& w, const T& v) const {
    for (const auto& f : fields_) {
      if (f.flattened) {
        f.write(w, v);
        continue;
      }
      if (f.skip && f.skip(v)) continue;
      w.key(f.name);
      f.write(w, v);
    }
  }

  // Fills the record from members kept by an enclosing record; errors have no position.
  std::expected<void, Error> read_members(std::span<const RawMember> members, T& out) const {
    detail::SeenSet seen(fields_.size());
    for (const auto& m : members) {
      int i = index_of(m.key);
      if (i < 0) continue;
      if (seen.test(static_cast<std::size_t>(i)))
        return std::unexpected(Error::duplicate_field(fields_[i].name));
      seen.set(static_cast<std::size_t>(i));
      Reader sub(m.text);
      if (auto v = fields_[i].read(sub, out); !v)
        return std::unexpected(v.error().without_position());
    }
    return finish_missing(seen, out);
  }

 private:
  int index_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (!fields_[i].flattened && fields_[i].name == key) return static_cast<int>(i);
    return -1;
  }

  std::expected<void, Error> finish_missing(const detail::SeenSet& seen, T& out) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const auto& f = fields_[i];
      if (f.flattened || seen.test(i)) continue;
      if (f.required) return std::unexpected(Error::missing_field(f.name));
      if (f.set_default) f.set_default(out);
    }
    return {};
  }

  std::expected<T, Error> read_object(Reader& r) const {
    if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
    T out{};
    detail::SeenSet seen(fields_.size());
    std::vector<RawMember> kept;
    auto fail = [&r](Error e) { return std::unexpected(r.fix_in_object(std::move(e))); };
    while (true) {
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      int i = index_of(**key);
      if (i >= 0) {
        if (seen.test(static_cast<std::size_t>(i)))
          return fail(Error::duplicate_field(fields_[i].name));
        seen.set(static_cast<std::size_t>(i));
        if (auto c = r.expect_colon(); !c) return std::unexpected(std::move(c.error()));
        if (auto v = fields_[i].read(r, out); !v) return fail(std::move(v.error()));
      } else if (options_.unknown == UnknownFields::Refuse && !has_flatten_) {
        return fail(Error::unknown_field(**key, keys_));
      } else {
        if (auto c = r.expect_colon(); !c) return std::unexpected(std::move(c.error()));
        auto skipped = r.skip_value();
        if (!skipped) return std::unexpected(std::move(skipped.error()));
        if (has_flatten_) kept.push_back({std::move(**key), *skipped});
      }
    }
    if (auto e = r.end_object(); !e) return std::unexpected(std::move(e.error()));
    if (auto m = finish_missing(seen, out); !m)
      return std::unexpected(m.error().with_position(r.position()));
    for (const auto& f : fields_) {
      if (!f.flattened) continue;
      if (auto m = f.read_members(kept, out); !m)
        return std::unexpected(m.error().position() ? m.error()
                                                    : m.error().with_position(r.position()));
    }
    return out;
  }

  std::expected<T, Error> read_array(Reader& r) const {
    if (auto b = r.begin_array(); !b) return std::unexpected(std::move(b.error()));
    T out{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const auto& f = fields_[i];
      auto more = r.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) {
        if (auto v = f.read(r, out); !v)
          return std::unexpected(r.fix_in_array(std::move(v.error())));
      } else if (f.required) {
        return std::unexpected(r.fix_in_array(Error::invalid_length(i, expecting_length_)));
      } else if (f.set_default) {
        f.set_default(out);
      }
    }
    if (auto e = r.end_array(); !e) return std::unexpected(std::move(e.error()));
    return out;
  }

  std::string_view name_;
  std::string expecting_;
  std::string expecting_length_;
  std::vector<Field<T>> fields_;
  std::vector<std::string_view> keys_;
  RecordOptions options_;
  bool has_flatten_ = false;
};

// ---------------------------------------------------------------- the default codecs

template <>
struct Codec<std::string> : StringCodec {};
template <>
struct Codec<bool> : BoolCodec {};
template <std::integral I>
requires(!std::same_as<I, bool>) struct Codec<I> : IntegerCodec<I> {
};
template <>
struct Codec<double> : DoubleCodec {};
template <>
struct Codec<Value> : ValueCodec {};
template <>
struct Codec<Number> : NumberCodec {};
template <class T>
struct Codec<std::vector<T>> : ListCodec<Codec<T>> {};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};
template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<Codec<T>> {};

template <detail::HasRecord T>
struct Codec<T> {
  using value_type = T;
  std::expected<T, Error> read(Reader& r) const { return detail::record_of<T>().read(r); }
  void write(Writer& w, const T& v) const { detail::record_of<T>().write(w, v); }
};

template <detail::HasVariants E>
struct Codec<E> {
  using value_type = E;
  std::expected<E, Error> read(Reader& r) const { return detail::variants_of<E>().read(r); }
  void write(Writer& w, const E& v) const { detail::variants_of<E>().write(w, v); }
};

// Record records used as codecs directly.
template <class T>
struct RecordRef {
  using value_type = T;
  const Record<T>* record;
  std::expected<T, Error> read(Reader& r) const { return record->read(r); }
  void write(Writer& w, const T& v) const { record->write(w, v); }
};

// ---------------------------------------------------------------- field builders

template <class T, class M>
FieldSpec<T, M, Codec<M>> field(std::string_view name, M T::*member) {
  return {name, member, Codec<M>{}};
}
template <class T, class M, CodecType C>
requires std::same_as<typename C::value_type, M> FieldSpec<T, M, C> field(std::string_view name,
                                                                          M T::*member, C codec) {
  return {name, member, std::move(codec)};
}

// The members of a nested record (which has json_record) read from and written into this
// object. Members of the enclosing record that it does not name are offered to the flattened
// record, whose own checks (duplicates, missing fields, types) run after the object has ended.
// A record with a flattened field is read from an object only.
template <class T, detail::HasRecord M>
Field<T> flatten(M T::*member) {
  Field<T> f;
  f.flattened = true;
  f.required = false;
  f.read_members = [member](std::span<const RawMember> members, T& t) {
    return detail::record_of<M>().read_members(members, t.*member);
  };
  f.write = [member](Writer& w, const T& t) { detail::record_of<M>().write_members(w, t.*member); };
  return f;
}

// ---------------------------------------------------------------- whole texts

// One value of T from the whole text (only white space after it).
template <class T, CodecType C = Codec<T>>
std::expected<T, Error> from_json(std::string_view text, const C& codec = {},
                                  ReadOptions options = {}) {
  Reader r(text, options);
  auto v = codec.read(r);
  if (!v) return v;
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return v;
}

// The value as JSON text; invalid UTF-8 in strings is replaced (see Style::invalid_utf8).
template <class T, CodecType C = Codec<T>>
std::string to_json(const T& value, Style style = {}, const C& codec = {}) {
  Writer w(style);
  codec.write(w, value);
  return std::move(w).text();
}

// As to_json, with invalid UTF-8 refused: the error's message is kInvalidUtf8Message.
template <class T, CodecType C = Codec<T>>
std::expected<std::string, Error> to_json_checked(const T& value, Style style = {},
                                                  const C& codec = {}) {
  style.invalid_utf8 = Utf8Policy::Reject;
  Writer w(style);
  codec.write(w, value);
  return std::move(w).finish();
}

// ---------------------------------------------------------------- implementation

template <class E>
std::expected<E, Error> Variants<E>::read_object(Reader& r) const {
  // {"Name": null}: exactly one key naming a variant, with a null value.
  if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));
  auto key = r.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(r.invalid_type(expecting_));
  auto value = lookup(r, **key);
  if (!value) return value;
  if (auto c = r.expect_colon(); !c) return std::unexpected(std::move(c.error()));
  auto null = r.read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (!*null) return std::unexpected(r.invalid_type("unit"));
  auto more = r.next_key();
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(r.error_here("expected value"));
  if (auto e = r.end_object(); !e) return std::unexpected(std::move(e.error()));
  return value;
}

}  // namespace gm_json
