#pragma once

// A small, bounds-checked reader of one named section of an ELF64 file, through an open file
// descriptor (read with pread, so the caller's file offset is left alone and the bytes read are
// those of the file the descriptor holds, whatever happens to its path meanwhile).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace glimmary::update::elf {

struct SectionError {
  enum class Kind {
    Missing,    // not an ELF64 file, a malformed header table, or no such section
    Oversized,  // the section is larger than the caller's limit
    Read,       // the section's bytes cannot be read (an I/O error, or they lie past the end)
  };
  Kind kind = Kind::Missing;
  std::string detail;  // Read only: the I/O error's text
};

// The bytes of the one section called `name`; two sections of that name are Missing too, since
// nobody could tell which one counts.
std::expected<std::string, SectionError> read_section(int fd, std::string_view name,
                                                      std::size_t max_bytes);

}  // namespace glimmary::update::elf
