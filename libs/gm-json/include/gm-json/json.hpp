#pragma once

// gm-json: strict JSON reading with the system's exact error texts, and exact writing.
//
//   #include <gm-json/json.hpp>
//
//   struct Term { std::string text; std::uint8_t weight = 0; };
//   const gm_json::Record<Term>& json_record(gm_json::Tag<Term>) {   // in Term's namespace
//     static const gm_json::Record<Term> r{"DictionaryContextTerm",
//                                          {gm_json::field("t", &Term::text),
//                                           gm_json::field("w", &Term::weight)},
//                                          {.unknown = gm_json::UnknownFields::Refuse}};
//     return r;
//   }
//
//   auto term = gm_json::from_json<Term>(R"({"t":"bank","w":256})");
//   // !term: term.error().display() ==
//   //   "invalid value: integer `256`, expected u8 at line 1 column 19"
//   std::string compact = gm_json::to_json(Term{"bank", 3});          // {"t":"bank","w":3}
//   std::string pretty = gm_json::to_json(Term{"bank", 3}, gm_json::Style::pretty_crlf());
//
// error.hpp   Error, Position and the standard message texts
// reader.hpp  the streaming reader (custom codecs read with it)
// value.hpp   the generic value tree (parse_value in reader.hpp)
// writer.hpp  the compact and pretty writer
// record.hpp  declarative records, codecs, from_json / to_json

#include <gm-json/error.hpp>
#include <gm-json/reader.hpp>
#include <gm-json/record.hpp>
#include <gm-json/value.hpp>
#include <gm-json/writer.hpp>
