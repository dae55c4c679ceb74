#pragma once

// Settings that benchmarks compare beside the program's own, written as text so one run can
// carry several: variants separated by ';', each "name:key=value,key=value". Keys (absent keys
// keep the program's own value):
//   spin=MICROSECONDS   pool threads spin this long between steps; 0 never, -1 the runtime's own
//   stopspin=0|1        pool threads stop spinning when a run ends
//   plans=0|1           the runtime's memory plan per input shape
//   denormal=0|1        denormal floats flushed to zero
//   blockbase=N         the pool's dynamic work split (0: the runtime's static split)
//   arenas=N            allocator arenas (0: the C library's bound)
//   trim=0|1            free heap pages go back to the system when background work drains
//   mmap=MB             blocks from this size up are mapped on their own (0: sliding threshold)
// For example "now:;before:spin=-1,arenas=0,trim=0;nospin:spin=0,plans=0".

#include <gm-ocr/engine.hpp>

#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace glimmary::bench {

struct Variant {
  std::string name;
  std::string spec;  // the variant's text after "name:", to hand to a tunable program
  gm_ocr::engine::SessionTuning session;
  int arenas = 2;
  bool trim = true;
  int mmap_threshold_mb = 0;
};

inline std::expected<Variant, std::string> parse_variant(std::string_view text) {
  Variant v;
  const auto colon = text.find(':');
  v.name = std::string(text.substr(0, colon));
  std::string_view rest = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  v.spec = std::string(rest);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::unexpected("no value in " + std::string(item));
    const std::string key(item.substr(0, eq));
    const std::string value(item.substr(eq + 1));
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0')
      return std::unexpected("not a number in " + std::string(item));
    const int number = static_cast<int>(n);
    if (key == "spin") {
      v.session.spin_microseconds = number;
    } else if (key == "stopspin") {
      v.session.stop_spinning_after_run = number != 0;
    } else if (key == "plans") {
      v.session.memory_plans = number != 0;
    } else if (key == "denormal") {
      v.session.denormals_as_zero = number != 0;
    } else if (key == "blockbase") {
      v.session.dynamic_block_base = number;
    } else if (key == "arenas") {
      v.arenas = number;
    } else if (key == "trim") {
      v.trim = number != 0;
    } else if (key == "mmap") {
      v.mmap_threshold_mb = number;
    } else {
      return std::unexpected("unknown setting " + key);
    }
  }
  if (v.name.empty()) v.name = "now";
  return v;
}

inline std::expected<std::vector<Variant>, std::string> parse_variants(std::string_view text) {
  std::vector<Variant> out;
  while (!text.empty()) {
    const auto semi = text.find(';');
    const std::string_view one = text.substr(0, semi);
    text = semi == std::string_view::npos ? "" : text.substr(semi + 1);
    if (one.empty()) continue;
    auto v = parse_variant(one);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace glimmary::bench
