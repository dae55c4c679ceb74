// Lookup latency of single-word queries on a pack: p50 and p99 over a list of common words, each
// looked up the way the lookup flow does (pack opened afresh, keys, forms, articles, ranking).
//
//   dictionary_lookup_bench [pack-path] [rounds]

#include <gm-dictionary/pack.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : GLIMMARY_STARTER_PACK_PATH;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::vector<std::string> words = {
      "run",   "ran",    "mice",  "better", "running", "house",    "serendipity", "light",
      "bank",  "Bank",   "set",   "take",   "went",    "children", "quickly",     "New York",
      "don’t", "colour", "spoke", "leaves", "best",    "studies",  "analysis",    "data"};
  std::vector<double> samples;
  std::size_t found = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& word : words) {
      gm_dictionary::PackLookupJob job{
          "glimmary-en-en", "bench", "en", "en", path, {word, {"money", "river"}, {"browser"}}};
      auto start = std::chrono::steady_clock::now();
      auto outcome = gm_dictionary::DictionaryPack::lookup(std::move(job));
      samples.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      if (const auto* failed =
              std::get_if<gm_dictionary::PackLookupOutcome::Failed>(&outcome.result)) {
        fmt::print(stderr, "lookup of {} failed: {}\n", word, failed->message);
        return 1;
      }
      if (std::holds_alternative<gm_dictionary::PackLookupOutcome::Found>(outcome.result)) ++found;
    }
  }
  std::sort(samples.begin(), samples.end());
  auto percentile = [&](double p) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))];
  };
  fmt::print(
      "dictionary lookup on {}: {} lookups, {} found, p50 {:.3f} ms, p99 {:.3f} ms (target p50 < "
      "0.2 ms)\n",
      path, samples.size(), found, percentile(0.50), percentile(0.99));
  return 0;
}
