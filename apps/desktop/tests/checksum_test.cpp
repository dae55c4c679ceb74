/*
 * Checks SHA-256 and hex helpers against published digests. Each vector is hashed twice, from
 * memory and from a file holding the same bytes, so both routes must agree on one expected string.
 */
#include "util/checksum.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(Checksum, KnownVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const fs::path path = fs::temp_directory_path() / ("checksum-test-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    // The size names the case, since the longest input is a million characters.
    SCOPED_TRACE(c.input.size());
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size());
    EXPECT_EQ(glimmary::util::checksum::sha256_hex(bytes), c.digest);
    // The temporary stream closes, and so flushes, at the end of this statement, before the file
    // is read back; opening it again truncates the previous case.
    std::ofstream(path, std::ios::binary) << c.input;
    auto file_digest = glimmary::util::checksum::sha256_file(path);
    ASSERT_TRUE(file_digest);
    EXPECT_EQ(*file_digest, c.digest);
  }
  fs::remove(path);
}

TEST(Checksum, LowerHex) {
  // 0x0f must keep its leading zero and 0xa0 its trailing one.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(glimmary::util::checksum::lower_hex(bytes), "000fa0ff");
}

TEST(Checksum, FileErrorsAreTheBareIoError) {
  auto missing = glimmary::util::checksum::sha256_file("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto folder = glimmary::util::checksum::sha256_file(fs::temp_directory_path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

}  // namespace
