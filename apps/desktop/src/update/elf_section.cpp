#include "update/elf_section.hpp"

#include "update/handoff.hpp"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace glimmary::update::elf {

namespace {

// Section names are short; a string table larger than this is not one we read.
constexpr std::uint64_t kMaxNameTableBytes = 1 << 20;

std::unexpected<SectionError> missing() {
  return std::unexpected(SectionError{SectionError::Kind::Missing, {}});
}

// Whether [offset, offset + size) lies inside a file of `file_size` bytes, without overflow.
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// Reads exactly `size` bytes at `offset`; an early end of file is an error like any other.
std::expected<void, std::string> read_exact(int fd, std::uint64_t offset, void* out,
                                            std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(handoff::os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("unexpected end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<std::string, SectionError> read_section(int fd, std::string_view name,
                                                      std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return missing();
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  Elf64_Ehdr header{};
  if (file_size < sizeof header || !read_exact(fd, 0, &header, sizeof header)) return missing();
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_ident[EI_VERSION] != EV_CURRENT) {
    return missing();
  }
  // No extended numbering (a count of 0 or an escaped string-table index): our builds never
  // need it, and a table we cannot bound is not read.
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
      header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum ||
      !inside(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), file_size)) {
    return missing();
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_exact(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
    return missing();
  }
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || names.sh_size > kMaxNameTableBytes ||
      !inside(names.sh_offset, names.sh_size, file_size)) {
    return missing();
  }
  std::string table(static_cast<std::size_t>(names.sh_size), '\0');
  if (!read_exact(fd, names.sh_offset, table.data(), table.size())) return missing();

  const Elf64_Shdr* found = nullptr;
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_name >= table.size()) continue;
    // The table's last byte ends every name; one that runs to the end unterminated is not ours.
    const std::size_t end = table.find('\0', section.sh_name);
    if (end == std::string::npos) continue;
    if (std::string_view(table).substr(section.sh_name, end - section.sh_name) != name) continue;
    if (found) return missing();
    found = &section;
  }
  if (!found || found->sh_type == SHT_NOBITS || found->sh_size == 0) return missing();
  if (found->sh_size > max_bytes) {
    return std::unexpected(SectionError{SectionError::Kind::Oversized, {}});
  }
  if (!inside(found->sh_offset, found->sh_size, file_size)) {
    return std::unexpected(
        SectionError{SectionError::Kind::Read, "the section lies past the end of the file"});
  }
  std::string bytes(static_cast<std::size_t>(found->sh_size), '\0');
  if (auto read = read_exact(fd, found->sh_offset, bytes.data(), bytes.size()); !read) {
    return std::unexpected(SectionError{SectionError::Kind::Read, std::move(read.error())});
  }
  return bytes;
}

}  // namespace glimmary::update::elf
