// Loading the runtime library: only the pinned file is ever mapped. No test here loads the real
// runtime, so every case starts from a process without one (engine_test loads it).

#include "gm-ocr/runtime.hpp"

#include <fmt/format.h>
#include <gm-ocr/engine.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>
#include <array>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using gm_ocr::pack::Asset;
using gm_ocr::runtime::RuntimeError;

// A path that cannot be opened gives an empty string, not an error, so a caller that needs the
// bytes has to check for emptiness itself.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes two lower-case hex digits per byte, so byte 0x0a becomes "0a" and the 32-byte digest
// becomes 64 characters, the same length as the row of zeros used for the wrong digest.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique suffix over the six X characters, so this has to be a writable
    // array, and dir_ can be set from it only after the call.
    char pattern[] = "/tmp/gm-ocr-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file with these bytes and the asset that pins exactly them.
  Asset pinned(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path reaches the loader.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return Asset{name, bytes.size(), sha256_hex(bytes)};
  }

  fs::path dir_;
};

TEST_F(RuntimeTest, OnlyThePinnedLoadableRuntimeIsAccepted) {
  // Any shared library without the runtime's entry point stands in for a wrong library.
  const std::string shared_object = read_file("/lib/x86_64-linux-gnu/libz.so.1");
  ASSERT_FALSE(shared_object.empty());
  // Its size and digest match its pin, so this file passes both checks and is turned down only
  // when it is opened as a library.
  const Asset text = pinned("text.so", "not a shared object\n");
  const Asset other_library = pinned("libz.so.1", shared_object);
  // Each variant copies the good asset and changes one field, so a single check decides the
  // result. The text has 20 bytes, so this pin asks for 21 and the message must name both numbers.
  Asset wrong_size = text;
  wrong_size.bytes += 1;
  Asset wrong_digest = text;
  wrong_digest.sha256 = std::string(64, '0');
  Asset missing = text;
  missing.file = "missing.so";

  struct Case {
    std::string label;
    Asset asset;
    RuntimeError::Kind kind;
    std::string message;  // empty: any non-empty loader text
  };
  const std::string text_path = (dir_ / "text.so").string();
  const std::vector<Case> cases = {
      {"missing", missing, RuntimeError::Kind::Rejected,
       "asset " + (dir_ / "missing.so").string() + ": No such file or directory"},
      {"wrong size", wrong_size, RuntimeError::Kind::Rejected,
       fmt::format("asset {}: size {}, expected {}", text_path, text.bytes, wrong_size.bytes)},
      {"wrong digest", wrong_digest, RuntimeError::Kind::Rejected,
       "asset " + text_path + ": SHA-256 does not match the pinned asset"},
      {"pinned but no library", text, RuntimeError::Kind::Unloadable, ""},
      {"a library without the runtime's entry point", other_library, RuntimeError::Kind::Refused,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto loaded = gm_ocr::runtime::load_library(dir_ / c.asset.file, c.asset);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, c.kind);
    if (c.message.empty()) {
      EXPECT_FALSE(loaded.error().message.empty());
    } else {
      EXPECT_EQ(loaded.error().message, c.message);
    }
    // A failed attempt must leave nothing registered, or the later cases and the next test would
    // no longer start from a process without a runtime.
    EXPECT_FALSE(gm_ocr::runtime::loaded_library());
  }
}

TEST_F(RuntimeTest, NothingRunsBeforeTheRuntimeIsLoaded) {
  auto environment = gm_ocr::runtime::init_environment("default");
  ASSERT_FALSE(environment);
  EXPECT_EQ(environment.error().kind, RuntimeError::Kind::NotLoaded);
  EXPECT_FALSE(gm_ocr::runtime::environment_ready());
  EXPECT_FALSE(gm_ocr::runtime::version());

  // No det.onnx is ever written to dir_, yet the expected error speaks of the environment, so that
  // check has to come before any complaint about the model file.
  auto session = gm_ocr::engine::create_cpu_session(dir_ / "det.onnx", "detection");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().display(),
            "model load failed: detection: session builder: ONNX Runtime environment is not "
            "initialized");
}

}  // namespace
