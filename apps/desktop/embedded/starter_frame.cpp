#include "embedded/starter_frame.hpp"

#include "dictionary/starter_pack.hpp"

#include <gm-log/log.hpp>

#include <cstdint>
#include <span>

#if GLIMMARY_EMBED_STARTER_PACK
#include "starter_figures.hpp"

// The zstd frame, placed by the assembler with .incbin.
extern "C" const std::uint8_t glimmary_starter_0_begin[];
extern "C" const std::uint8_t glimmary_starter_0_end[];
#endif

namespace glimmary::embedded {

void install_starter_pack() {
#if GLIMMARY_EMBED_STARTER_PACK
  namespace figures = starter_figures;
  std::span<const std::uint8_t> frame(
      glimmary_starter_0_begin,
      static_cast<std::size_t>(glimmary_starter_0_end - glimmary_starter_0_begin));
  // The figures are generated from the same file the assembler embeds; a mismatch means a stale
  // build, whose frame the install pipeline would reject anyway.
  if (frame.size() != figures::kCompressedSize) {
    gm_log::error("glimmary_desktop::embedded", "Embedded starter pack does not match its figures",
                  {{"operation", "starter_pack_embed"},
                   {"size", static_cast<std::uint64_t>(frame.size())},
                   {"expected_size", figures::kCompressedSize}});
    return;
  }
  dictionary::starter_pack::install_embedded({
      .frame = frame,
      .info = {.compressed_size = figures::kCompressedSize,
               .compressed_sha256 = figures::kCompressedSha256,
               .size = figures::kSize,
               .sha256 = figures::kSha256},
  });
#endif
}

}  // namespace glimmary::embedded
