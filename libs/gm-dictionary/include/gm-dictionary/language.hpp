#pragma once

// The fixed table of supported languages, shared by the app and the dictionary library. Rows are
// constants: callers hold references to them, never copies made at run time.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace gm_dictionary {

class LanguageCodeError {
 public:
  enum class Kind { Empty, Unsupported };

  static LanguageCodeError empty() { return LanguageCodeError(Kind::Empty, {}); }
  static LanguageCodeError unsupported(std::string code) {
    return LanguageCodeError(Kind::Unsupported, std::move(code));
  }

  Kind kind() const { return kind_; }
  const std::string& code() const { return code_; }  // the trimmed code (Unsupported)
  std::string display() const;

  friend bool operator==(const LanguageCodeError&, const LanguageCodeError&) = default;

 private:
  LanguageCodeError(Kind kind, std::string code) : kind_(kind), code_(std::move(code)) {}
  Kind kind_;
  std::string code_;
};

struct SupportedLanguage {
  std::string_view code;
  std::string_view name;    // English display name
  std::string_view region;  // upper-case; lower-cased it names the flag "flags/{}.svg"
  std::uint8_t group;       // 0 CJK, 1 English, 2 Korean, 3 Western European, 4 Russian

  static std::span<const SupportedLanguage> all();
  // Exact comparison: no trimming, no case folding.
  static const SupportedLanguage* from_code(std::string_view code);
  // Trims Unicode white space, then from_code.
  static std::expected<const SupportedLanguage*, LanguageCodeError> parse(std::string_view text);
  // The English name of a supported code, else the code itself.
  static std::string display_name(std::string_view code);

  // "flags/us.svg" for English.
  std::string flag_asset() const;
};

}  // namespace gm_dictionary
