#pragma once

// The labelled case files of the benchmarks: one case a block of "key: value" lines, blocks
// apart by a blank line. Other lines starting with "#" are comments, but for "# category: …",
// which opens a case and gives it the field "category". A key may stand more than once in a
// case ("fits" of the sense cases).

#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench_support {

struct CaseFields {
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of the key, empty when the case has none.
  std::string get(std::string_view key) const {
    for (const auto& [k, v] : fields) {
      if (k == key) return v;
    }
    return {};
  }

  std::vector<std::string> all(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields) {
      if (k == key) out.push_back(v);
    }
    return out;
  }
};

inline std::vector<CaseFields> read_case_file(const std::string& path) {
  std::ifstream in(path);
  std::vector<CaseFields> cases;
  CaseFields current;
  auto flush = [&] {
    if (!current.fields.empty()) cases.push_back(std::move(current));
    current = CaseFields{};
  };
  auto add = [&](std::string key, std::string value) {
    if (value.starts_with(' ')) value.erase(0, 1);
    current.fields.emplace_back(std::move(key), std::move(value));
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    if (line.starts_with("# category:")) {
      flush();
      add("category", line.substr(line.find(':') + 1));
      continue;
    }
    if (line.starts_with("#")) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    add(line.substr(0, colon), line.substr(colon + 1));
  }
  flush();
  return cases;
}

}  // namespace bench_support
