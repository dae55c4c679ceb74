// The CSV export: twelve columns, comma-separated, quoted only where needed, LF after every
// record, every data cell guarded against being read as a spreadsheet formula.

#include "history/lifecycle_export.hpp"

#include <gm-json/writer.hpp>

#include <array>

namespace glimmary::history::lifecycle {
namespace {

// The whole document is built in memory and returned as one string; writing it to disk is left to
// the caller. export_csv sends the header and then each entry's cells through append_record, which
// guards a data cell first and passes it to append_field for quoting second. Missing optional
// values become empty cells, so every record keeps the same number of columns.
constexpr std::array<std::string_view, 12> kHeader = {"term",
                                                      "ai_entry",
                                                      "ai_translation",
                                                      "ai_alternatives",
                                                      "ai_explanation",
                                                      "dictionaries",
                                                      "captured_at",
                                                      "source_app_name",
                                                      "source_window_title",
                                                      "ocr_context",
                                                      "source_language",
                                                      "target_language"};

// Control characters are U+0000..U+001F and U+007F..U+009F.
bool starts_with_control(std::string_view s, std::size_t& length) {
  if (s.empty()) return false;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c <= 0x1F || c == 0x7F) {
    length = 1;
    return true;
  }
  // In UTF-8 the range U+0080..U+009F is the byte C2 followed by 80..9F, so both bytes must be
  // there and both are skipped. C2 A0, the no-break space, lies just outside.
  if (s.size() >= 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) >= 0x80 &&
      static_cast<unsigned char>(s[1]) <= 0x9F) {
    length = 2;
    return true;
  }
  return false;
}

// Inside quotes a quote mark is doubled: a "b", c becomes "a ""b"", c".
void append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

template <class Cells>
void append_record(std::string& out, const Cells& cells, bool guarded) {
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) out.push_back(',');
    first = false;
    // Guarding has to come before quoting: on a quoted field the guard would see the quote mark
    // first and miss the formula. The cell =A1,B1 comes out as "'=A1,B1".
    append_field(out, guarded ? guard_formula_cell(cell) : std::string(cell));
  }
  out.push_back('\n');
}

std::string joined_alternatives(const std::vector<std::string>& alternatives) {
  std::string out;
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) out += "; ";
    out += alternatives[i];
  }
  return out;
}

}  // namespace

std::string guard_formula_cell(std::string_view cell) {
  std::string_view rest = cell;
  for (;;) {
    std::size_t length = 0;
    // White space and controls may alternate, so both tests run again after each skip; whichever
    // matches sets the length to drop.
    if (store::starts_with_white_space(rest, length) || starts_with_control(rest, length)) {
      rest.remove_prefix(length);
      continue;
    }
    break;
  }
  // The apostrophe goes before the skipped characters and the cell is kept whole. Plain negative
  // numbers are caught too: -5 becomes '-5. A cell of nothing but white space leaves rest empty
  // and stays unchanged.
  if (!rest.empty() && std::string_view("=-+@").find(rest.front()) != std::string_view::npos)
    return "'" + std::string(cell);
  return std::string(cell);
}

// No results give "[]". The text opens with a bracket, so the formula guard leaves this column
// unchanged.
std::string dictionaries_json(std::span<const store::HistoryDictionaryResult> dictionaries) {
  gm_json::Writer w(gm_json::Style::compact());
  w.begin_array();
  for (const auto& result : dictionaries)
    gm_json::Codec<store::HistoryDictionaryResult>{}.write(w, result);
  w.end_array();
  return std::move(w).text();
}

std::expected<std::string, std::string> export_csv(
    std::span<const store::HistoryExportEntry> entries) {
  std::string out;
  append_record(out, kHeader, false);
  for (const auto& entry : entries) {
    const auto& ai = entry.answer.ai_context;
    const auto& source = entry.source_context;
    // The order must follow kHeader. The compiler rejects a thirteenth cell, but it accepts two
    // swapped ones, and a left-out one would shift the later values under the wrong headings.
    const std::array<std::string, 12> cells = {
        entry.answer.term,
        ai ? ai->entry.value_or("") : "",
        ai ? ai->translation.value_or("") : "",
        ai ? joined_alternatives(ai->alternatives) : "",
        ai ? ai->explanation.value_or("") : "",
        dictionaries_json(entry.answer.dictionaries),
        util::rfc3339::format_utc(entry.captured_at, "+00:00"),
        source ? source->app_name : "",
        source ? source->window_title.value_or("") : "",
        entry.ocr_context.value_or(""),
        entry.source_language,
        entry.target_language,
    };
    append_record(out, cells, true);
  }
  // Every cell is stored text, checked when it was read; a broken one would be a fault here.
  if (!gm_json::is_valid_utf8(out))
    return std::unexpected(std::string("failed to write history CSV: invalid UTF-8"));
  return out;
}

}  // namespace glimmary::history::lifecycle
