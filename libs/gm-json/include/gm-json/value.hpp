#pragma once

// A generic JSON value tree, for records whose shape is decided by their content (tagged
// unions, maps keyed by data). Numbers keep their lexeme; objects keep every member in text
// order, duplicates included, so the caller decides what a repeated key means.
//
//   auto value = gm_json::parse_value  (reader.hpp)(R"({"a":[1,2.5,"x"]})");
//   const gm_json::Value* a = value->find("a");       // first member named "a"
//   a->as_array()[1].as_number().lexeme()               // "2.5"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gm_json {

// A JSON number as written. Classified as the message conventions want: an integer without
// fraction or exponent is unsigned when not negative, signed when negative (-0 is a float),
// and a float when it does not fit 64 bits.
class Number {
 public:
  enum class Kind { Unsigned, Signed, Float };
  Number() = default;
  explicit Number(std::string lexeme) : lexeme_(std::move(lexeme)) {}
  static Number from(std::int64_t value);
  static Number from(std::uint64_t value);

  const std::string& lexeme() const { return lexeme_; }
  Kind kind() const;
  std::uint64_t as_unsigned() const;  // meaningful for Kind::Unsigned
  std::int64_t as_signed() const;     // meaningful for Kind::Signed
  double as_double() const;           // any kind

  friend bool operator==(const Number&, const Number&) = default;

 private:
  std::string lexeme_;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;
  enum class Type { Null, Boolean, Number, String, Array, Object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Boolean; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors for the held type; calling the wrong one is a programming error (std::get).
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The first member with this key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

}  // namespace gm_json
