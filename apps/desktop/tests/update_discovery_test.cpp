/*
 * Drives release discovery over HTTPS against a local contract server and checks which status,
 * version or error message comes back. The fixture builds a temporary folder, a test certificate
 * authority in it and then the server, and its request points discovery at that server and
 * authority. The large table puts a contract body on the server, runs discovery on it and reduces
 * the result to an outcome and a detail for comparison. The transport test calls the fetch step
 * directly, so it sees the error kind before it becomes a status. Version parsing and ordering are
 * tested without the server.
 */
#include "update/discovery.hpp"

#include "update_contract_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmary::update {
namespace {

using testing::contract;
using testing::ContractServer;
using testing::TestDir;

// What a discovery result says: its outcome code and, for Available the version, for a failure
// its message.
std::pair<std::string, std::string> summary(const UpdateStatus& result) {
  // The three statuses that carry text are picked out first. Whatever is left, such as "current",
  // is named by outcome() and gets an empty detail.
  if (const auto* a = std::get_if<status::Available>(&result)) {
    return {"available", a->update.version};
  }
  if (const auto* f = std::get_if<status::DiscoveryFailed>(&result)) {
    return {"error", f->error.display()};
  }
  if (const auto* f = std::get_if<status::InstallFailed>(&result)) return {"failed", f->message};
  return {std::string(outcome(result)), ""};
}

// Member order matters here: C++ initialises members in declaration order, so dir_ exists before
// pki_ writes into its path, and pki_ exists before server_ takes it. Destruction runs the other
// way, so the server goes before the folder its certificates lie in. Reordering the fields would
// break the constructor.
class ReleaseDiscovery : public ::testing::Test {
 protected:
  ReleaseDiscovery() : pki_(test_pki::TestPki::create(dir_.path)), server_(pki_) {}

  // ca_bundle names the test authority's certificate, which lets the client accept the local
  // server. The version tables below depend on kCurrentVersion being 0.19.3: a contract for 0.19.3
  // is "current" and one for 0.19.4 is "available".
  DiscoveryRequest request(const std::string& path) const {
    return DiscoveryRequest{
        .data_dir = dir_.path,
        .current_version = std::string(kCurrentVersion),
        .contract_url = server_.url(path),
        .target_triple = std::string(kTargetTriple),
        .acknowledge_failure = false,
        .ca_bundle = pki_.ca_path,
        .shown_failure = std::nullopt,
    };
  }

  TestDir dir_;
  test_pki::TestPki pki_;
  ContractServer server_;
};

TEST_F(ReleaseDiscovery, ContractCases) {
  const std::string digest = testing::kDigest;
  struct Case {
    const char* name;
    std::string body;
    std::string outcome;
    // An empty string matches any detail, since the loop tests with starts_with.
    std::string detail;  // a prefix of the version or message
  };
  const std::string prefix = "release contract JSON is invalid: ";
  // The rows also fix the order of checks. A contract that is not newer is "current" even when it
  // lacks this target or has a plain-http artifact, so those faults count only once the version is
  // newer. A repeated artifact key differs from a repeated member: the first entry, with its http
  // URL, short digest and size 0, is dropped without being validated, while a repeated "version"
  // or "url" is an error. For malformed JSON the column is the length read: {"schema":1, has 12
  // characters, so the end is reported at column 12. The size limit is inclusive: 512 * 1024 *
  // 1024 = 536870912 passes and one byte more fails.
  const std::vector<Case> cases = {
      {"newer patch", contract("0.19.4"), "available", "0.19.4"},
      {"newer minor", contract("0.20.0"), "available", "0.20.0"},
      {"newer major", contract("1.0.0"), "available", "1.0.0"},
      {"leading zeros, kept as written", contract("00.020.000"), "available", "00.020.000"},
      {"same version", contract("0.19.3"), "current", ""},
      {"older", contract("0.19.2"), "current", ""},
      {"below the version floor", contract("0.18.2"), "current", ""},
      {"not newer and only another target", contract("0.19.3", "aarch64-unknown-linux-gnu"),
       "current", ""},
      {"not newer with a plain-http artifact",
       contract("0.19.0", "x86_64-unknown-linux-gnu", "http://dl.example/g"), "current", ""},
      {"another target only", contract("0.20.0", "aarch64-unknown-linux-gnu"), "error",
       "release contract has no artifact for target x86_64-unknown-linux-gnu"},
      {"target keys are case-sensitive", contract("0.20.0", "X86_64-unknown-linux-gnu"), "error",
       "release contract has no artifact for target x86_64-unknown-linux-gnu"},
      {"unknown members are ignored",
       R"({"notes":"x","schema":1,"version":"0.20.0","published_at":"2026-12-01 10:00:00+02:00",)"
       R"("artifacts":{"x86_64-unknown-linux-gnu":{"url":"https://d/g","sha256":")" +
           digest + R"(","size_bytes":1,"extra":[]}}})",
       "available", "0.20.0"},
      {"arrays in member order",
       R"([1,"0.20.0","2026-12-01t10:00:00z",{"x86_64-unknown-linux-gnu":["https://d/g",")" +
           digest + R"(",5]}])",
       "available", "0.20.0"},
      {"a repeated artifact key: the later wins",
       R"({"schema":1,"version":"0.20.0","published_at":"2026-12-01T10:00:00Z","artifacts":{)"
       R"("x86_64-unknown-linux-gnu":{"url":"http://d/g","sha256":"x","size_bytes":0},)"
       R"("x86_64-unknown-linux-gnu":{"url":"https://d/g","sha256":")" +
           digest + R"(","size_bytes":9}}})",
       "available", "0.20.0"},
      {"malformed JSON", "{\"schema\":1,", "error",
       prefix + "EOF while parsing a value at line 1 column 12"},
      {"empty body", "", "error", prefix + "EOF while parsing a value at line 1 column 0"},
      {"text after the document", contract("0.20.0") + " x", "error",
       prefix + "trailing characters at line 1"},
      {"missing member", R"({"schema":1,"version":"0.20.0","artifacts":{}})", "error",
       prefix + "missing field `published_at` at line 1"},
      {"repeated member",
       R"({"schema":1,"version":"0.20.0","version":"0.20.1","published_at":"2026-12-01T10:00:00Z","artifacts":{}})",
       "error", prefix + "duplicate field `version` at line 1"},
      {"repeated artifact member",
       R"({"schema":1,"version":"0.20.0","published_at":"2026-12-01T10:00:00Z","artifacts":{"a":{"url":"https://d","url":"https://e","sha256":"x","size_bytes":1}}})",
       "error", prefix + "duplicate field `url` at line 1"},
      {"schema as text", R"({"schema":"1","version":"0.20.0","published_at":"x","artifacts":{}})",
       "error", prefix + "invalid type: string \"1\", expected u32 at line 1"},
      {"size as text", contract("0.20.0", "x86_64-unknown-linux-gnu", "https://d", digest, "\"5\""),
       "error", prefix + "invalid type: string \"5\", expected u64"},
      {"negative schema", R"({"schema":-1,"version":"0.20.0","published_at":"x","artifacts":{}})",
       "error", prefix + "invalid value: integer `-1`, expected u32"},
      {"schema past 32 bits",
       R"({"schema":4294967296,"version":"0.20.0","published_at":"x","artifacts":{}})", "error",
       prefix + "invalid value: integer `4294967296`, expected u32"},
      {"schema 2",
       R"({"schema":2,"version":"0.20.0","published_at":"2026-12-01T10:00:00Z","artifacts":{}})",
       "error", "release contract is invalid: schema must be 1, got 2"},
      {"published_at without offset",
       R"({"schema":1,"version":"0.20.0","published_at":"2026-12-01T10:00:00","artifacts":{}})",
       "error", "release contract is invalid: published_at must be an RFC3339 timestamp: "},
      {"version with a v", contract("v0.20.0"), "error", "release version is invalid: v0.20.0"},
      {"upper-case digest",
       contract("0.20.0", "x86_64-unknown-linux-gnu", "https://d/g",
                "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"),
       "error", "release contract is invalid: artifact sha256 must be 64 lowercase hex characters"},
      {"upper-case scheme", contract("0.20.0", "x86_64-unknown-linux-gnu", "HTTPS://d/g"), "error",
       "release contract is invalid: artifact url must use https"},
      {"size 0", contract("0.20.0", "x86_64-unknown-linux-gnu", "https://d/g", digest, "0"),
       "error", "release contract is invalid: artifact size_bytes must be positive"},
      {"an installer over 512 MiB",
       contract("0.20.0", "x86_64-unknown-linux-gnu", "https://d/g", digest, "536870913"), "error",
       "release contract is invalid: artifact size_bytes must be at most 536870912 (512 MiB)"},
      {"an installer of 512 MiB",
       contract("0.20.0", "x86_64-unknown-linux-gnu", "https://d/g", digest, "536870912"),
       "available", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // A path of its own for each row, /case-0, /case-1 and so on, keeps one row's body from being
    // served to another.
    const std::string path = fmt::format("/case-{}", i);
    server_.set_body(path, c.body);
    auto [outcome, detail] = summary(discover_release(request(path)));
    EXPECT_EQ(outcome, c.outcome);
    // Only the start is compared, because many messages go on with a column or the parser's own
    // wording. The full detail is printed on failure.
    EXPECT_TRUE(detail.starts_with(c.detail)) << detail;
  }
}

TEST_F(ReleaseDiscovery, AnAvailableReleaseCarriesItsArtifact) {
  server_.set_body("/latest", contract("0.20.0"));
  auto result = discover_release(request("/latest"));
  ASSERT_TRUE(std::holds_alternative<status::Available>(result));
  // Whole-struct equality covers the URL, digest and size along with the version; the expected
  // values are those contract() fills in when given only a version.
  EXPECT_EQ(std::get<status::Available>(result).update,
            (UpdateAvailable{"0.20.0",
                             std::string(kTargetTriple),
                             {"https://dl.example/glimmary.run", testing::kDigest, 1048576}}));
  // The client tells the server its own version and target. The first value is the running 0.19.3,
  // not the offered 0.20.0.
  EXPECT_EQ(server_.last_headers(),
            std::make_pair(std::string("0.19.3"), std::string(kTargetTriple)));
}

TEST_F(ReleaseDiscovery, TransportFailuresAreNetworkErrors) {
  // The byte 0xE9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text cannot
  // be decoded. The failure must come from the fetch, before any JSON is parsed.
  server_.set_body("/latin1", "{\"version\":\"caf\xe9\"}");
  // The padding alone is as long as the limit, so the contract in front of it always takes the
  // body over. Trailing spaces are legal JSON, which leaves size as the only reason to refuse it.
  server_.set_body("/huge", contract("0.20.0") + std::string(kMaxContractBytes, ' '));
  struct Case {
    const char* name;
    std::string path;
    std::string cause;  // a prefix of the client's description
  };
  // No body is set for /missing, hence the 404. The redirect row leaves its cause empty, so only
  // the error kind and the part of the message up to the URL are checked; that URL is the one
  // requested, not the redirect's target.
  const std::vector<Case> cases = {
      {"not found", "/missing", "The requested URL returned error: 404"},
      {"not UTF-8", "/latin1", "stream did not contain valid UTF-8"},
      {"oversize", "/huge", "release contract is larger than 1048576 bytes"},
      {"redirect to plain http", "/to-http", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetched = fetch_release_contract(server_.url(c.path), pki_.ca_path);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind_code(), "network");
    EXPECT_TRUE(fetched.error().display().starts_with(
        fmt::format("network error while accessing {}: {}", server_.url(c.path), c.cause)))
        << fetched.error().display();
  }
  // A server whose certificate the client does not trust.
  auto untrusted = fetch_release_contract(server_.url("/missing"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, DiscoveryError::Kind::Network);
}

TEST(ReleaseVersion, ParsesThreeUnsignedNumbersAndOrdersThem) {
  // The parts are unsigned 64-bit numbers: 18446744073709551615 is the largest that fits, and one
  // more is refused rather than wrapped round to 0. Leading zeros parse, so 00.020.000 equals
  // 0.20.0, but signs, spaces, empty parts, suffixes and a fourth part do not.
  const std::vector<std::pair<std::string, std::optional<Version>>> cases = {
      {"0.19.3", Version{0, 19, 3}},
      {"00.020.000", Version{0, 20, 0}},
      {"18446744073709551615.0.1", Version{18446744073709551615ull, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},
      {"v0.20.0", std::nullopt},
      {"0.20", std::nullopt},
      {"0.20.0-beta.1", std::nullopt},
      {"0.20.0.1", std::nullopt},
      {" 0.20.0", std::nullopt},
      {"0..1", std::nullopt},
      {"+0.1.2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_version(text);
    if (expected) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, *expected);
    } else {
      ASSERT_FALSE(parsed);
      // The message repeats the input unchanged, so for the empty string it ends right after the
      // colon and space.
      EXPECT_EQ(parsed.error().display(), "release version is invalid: " + text);
      EXPECT_EQ(parsed.error().kind_code(), "invalid_version");
    }
  }
  // Parts compare as numbers: 10 is greater than 9, although as text "0.19.10" sorts before
  // "0.19.9". In the next line the major part decides before the others are looked at.
  EXPECT_GT(*parse_version("0.19.10"), *parse_version("0.19.9"));
  EXPECT_GT(*parse_version("1.0.0"), *parse_version("0.99.99"));
}

}  // namespace
}  // namespace glimmary::update
