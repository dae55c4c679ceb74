#include "dictionary/starter_pack.hpp"

namespace glimmary::dictionary::starter_pack {
namespace {

std::optional<EmbeddedStarter>& slot() {
  static std::optional<EmbeddedStarter> starter;
  return starter;
}

}  // namespace

void install_embedded(EmbeddedStarter starter) {
  slot() = std::move(starter);
}

const std::optional<EmbeddedStarter>& embedded() {
  return slot();
}

}  // namespace glimmary::dictionary::starter_pack
