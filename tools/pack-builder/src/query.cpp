#include "pack-builder/query.hpp"

namespace gm_pack_builder {

gm_dictionary::PackLookupOutcome query_pack(const std::filesystem::path& pack, std::string term,
                                            std::vector<std::string> context_tokens) {
  gm_dictionary::PackLookupJob job;
  job.path = pack;
  // The job names the pack as the installed record would; the lookup itself reads the file.
  if (auto opened = gm_dictionary::DictionaryPack::open(pack)) {
    job.id = opened->meta().id;
    job.title = opened->meta().title;
    job.source_language = opened->meta().source_language;
    job.target_language = opened->meta().target_language;
  }
  job.request.query = std::move(term);
  job.request.strong_tokens = std::move(context_tokens);
  return gm_dictionary::DictionaryPack::lookup(std::move(job));
}

}  // namespace gm_pack_builder
