// dict-query PACK TERM [CONTEXT-TOKEN...]: prints the lookup of TERM in a pack file as JSON.
// Exit status 0 when entries were found, 1 for no entry, 2 for a failure.

#include "pack-builder/query.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: dict-query PACK TERM [CONTEXT-TOKEN...]\n");
    return 2;
  }
  std::vector<std::string> tokens(argv + 3, argv + argc);
  auto outcome = gm_pack_builder::query_pack(argv[1], argv[2], std::move(tokens));
  if (auto* found = std::get_if<gm_dictionary::PackLookupOutcome::Found>(&outcome.result)) {
    fmt::print("{}\n", found->lookup.serialize(gm_json::Style::pretty_lf()));
    return 0;
  }
  if (auto* failed = std::get_if<gm_dictionary::PackLookupOutcome::Failed>(&outcome.result)) {
    fmt::print(stderr, "dict-query: {}\n", failed->message);
    return 2;
  }
  fmt::print(stderr, "dict-query: no entry for \"{}\"\n", argv[2]);
  return 1;
}
