/*
 * Checks the signed transfer grant end to end: the canonical byte encoding of a GrantRecord and
 * its decoder, the rule validators for grants, filters, receipt policies and the receiver's clock
 * and identity, and the signed envelope that wraps the canonical bytes with an SSHSIG armor. Each
 * test starts from sample_grant(), changes one field or splices raw bytes, and expects either an
 * exact round trip or one exact error text, so the error strings are part of what is tested.
 * kSampleCanonicalHex pins the fixed 159-byte layout. The envelope tests cross-check signatures
 * with ssh-keygen and the transcript digest with BLAKE3 computed directly.
 */
#include <blake3.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "attest/canonical_grant.h"
#include "attest/grant_envelope.h"
#include "attest/grant_rules.h"
#include "attest/namespaces.h"
#include "crypto/openssh_key.h"
#include "crypto/sshsig.h"
#include "testing/grant_samples.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace vez::attest {
namespace {

using testing::from_hex;
using testing::sample_grant;
using testing::to_hex;

// The sample grant, field by field, as the canonical form lays it out.
const std::string kSampleCanonicalHex =
    "00112233445546778899aabbccddeeff"                                  // enrollment_id
    "087265636569766572"                                                // target_login
    "1376657a2d656e726f6c6c6d656e742d74657374"                          // signer
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"  // request_id
    "80c49fd50c"                                                        // issued_at
    "88c39fd50c"                                                        // not_before
    "8889aad50c"                                                        // start_by
    "80aee9d50c"                                                        // finish_by
    "00"                                                                // copy
    "052f64617461"                                                      // destination
    "01052f6461746101"                                                  // scopes
    "00000000"                   // placement, existing, deletion, publication
    "010001000000000000000000"   // options
    "0000"                       // TCP ports
    "e807c0843de8078080040500"   // limits
    "00"                         // rate
    "000000"                     // filters
    "00"                         // root existence
    "01008092f401808080800201";  // receipt policy

// Encodes a record for tests that need its bytes. It uses EXPECT rather than ASSERT because the
// helper returns a value. On failure it logs the error and yields an empty string, so the caller's
// later comparisons fail instead of crashing.
std::string canonical(const GrantRecord& r) {
  auto bytes = encode_canonical_grant(r);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
  return bytes.value_or("");
}

// Pins the fixed layout, then decodes the pinned bytes and expects a record equal to the sample,
// so encoder and decoder agree on every field.
TEST(CanonicalGrant, SampleMatchesTheFieldLayout) {
  const std::string bytes = canonical(sample_grant());
  EXPECT_EQ(to_hex(bytes), kSampleCanonicalHex);
  auto back = decode_canonical_grant(bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, sample_grant());
}

// Each case adds one optional constraint. The 159 fixed bytes must stay identical, with the
// extension bytes after them. An extension is its name behind a one-byte length prefix (0x11 is
// the 17 characters of tcp-congestion-v1), followed by its payload.
TEST(CanonicalGrant, ExtensionsEndTheGrant) {
  const std::string digest(32, '\x5a');
  struct Case {
    std::string name;
    std::function<void(GrantRecord&)> change;
    std::string tail_hex;  // what follows the 159 bytes of the fixed fields
  };
  const Case cases[] = {
      {"none", [](GrantRecord&) {}, ""},
      {"tcp only", [](GrantRecord& r) { r.constraints.tcp_congestion = "bbr"; },
       "11" + to_hex("tcp-congestion-v1") + "03" + to_hex("bbr")},
      {"mapping of 1000 bytes",
       [](GrantRecord& r) {
         // Mapping payload: a 00 byte, then 1000 as the varint e8 07 (0x68 + 7 * 128 = 1000), then
         // 32 zero bytes for the empty digest, written as 64 hex zeros.
         r.constraints.mapping = MappingCommitment{1000, {}};
       },
       "0a" + to_hex("mapping-v1") + "00" + "e807" + std::string(64, '0')},
      {"mapping and tcp",
       [](GrantRecord& r) {
         // With mapping present, the congestion name travels inside the mapping payload (01,
         // length 03, bbr). No separate tcp extension is written, so the tail holds a single
         // extension.
         r.constraints.tcp_congestion = "bbr";
         r.constraints.mapping = MappingCommitment{1, {}};
       },
       "0a" + to_hex("mapping-v1") + "0103" + to_hex("bbr") + "01" + std::string(64, '0')},
      {"hashing",
       [](GrantRecord& r) {
         r.constraints.hashing =
             CopyHashing{HashPolicy{HashAlgorithm::kSha256, true, HashAlgorithm::kMd5},
                         DigestInput{HashAlgorithm::kMd5, std::string(32, 'a')}};
       },
       "0f" + to_hex("copy-hashing-v2") + "00" + "00" + "01" + "01" + "0102" + "01" + "02" + "20" +
           to_hex(std::string(32, 'a'))},
  };
  // Each hex pair is one byte: 318 hex characters give a fixed part of 159 bytes.
  const size_t fixed = kSampleCanonicalHex.size() / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantRecord r = sample_grant();
    c.change(r);
    const std::string bytes = canonical(r);
    // Guards the substr(fixed) below, which throws std::out_of_range if the encoding is shorter
    // than the fixed part.
    ASSERT_GE(bytes.size(), fixed);
    EXPECT_EQ(to_hex(bytes.substr(0, fixed)), kSampleCanonicalHex);
    EXPECT_EQ(to_hex(bytes.substr(fixed)), c.tail_hex);
    auto back = decode_canonical_grant(bytes);
    ASSERT_OK(back);
    // Decoding must restore the changed record exactly, extension included.
    EXPECT_EQ(*back, r);
  }
}

// Every case is a byte string the encoder would never produce, either a second encoding of a valid
// grant or plain garbage. The decoder must refuse each one with the listed text.
TEST(CanonicalGrant, SecondFormsAndBadBytesAreRefused) {
  const std::string good = from_hex(kSampleCanonicalHex);
  // Finds the first occurrence of from_hex_text in the sample bytes and splices in to_hex_text.
  // The EXPECT_NE flags a pattern that is absent, since replace at npos would throw.
  auto replace = [&](std::string_view from_hex_text, std::string_view to_hex_text) {
    const std::string from = from_hex(from_hex_text);
    std::string out = good;
    size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos);
    out.replace(at, from.size(), from_hex(to_hex_text));
    return out;
  };
  GrantRecord upper = sample_grant();
  upper.constraints.hashing =
      CopyHashing{HashPolicy{}, DigestInput{HashAlgorithm::kMd5, std::string(32, 'a')}};
  std::string upper_bytes = canonical(upper);
  // The digest is stored as its 32 hex characters at the very end. Rewriting them in upper case
  // keeps the value but breaks the canonical lower-case form.
  upper_bytes.replace(upper_bytes.size() - 32, 32, std::string(32, 'A'));
  GrantRecord long_tcp = sample_grant();
  long_tcp.constraints.tcp_congestion = "x";
  std::string long_tcp_bytes = canonical(long_tcp);
  // With tcp congestion as the only extension, the encoding ends in the length byte 01 and the
  // name x. Dropping those two bytes and appending a 16-byte name with length 0x10 builds bytes
  // the encoder itself refuses to produce.
  long_tcp_bytes.resize(long_tcp_bytes.size() - 2);  // the name "x" and its length
  long_tcp_bytes += "\x10" + std::string(16, 'x');
  GrantRecord pruning = sample_grant();
  pruning.constraints.mapping = MappingCommitment{1, {}};
  std::string pruning_bytes = canonical(pruning);
  // The four zero bytes are placement, existing, deletion and publication, so offset +2 sets the
  // deletion byte. Combined with the mapping extension, the decoder must refuse it.
  pruning_bytes[pruning_bytes.find(from_hex("00000000")) + 2] = 1;  // deletion: destination-only

  // Shared texts: end covers input cut off inside the fixed fields, and invalid covers a variant
  // value the schema does not define.
  const std::string end = "decode signed grant: Hit the end of buffer, expected more data";
  const std::string invalid =
      "decode signed grant: Deserialization failed: the message holds a value its definition "
      "refuses";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // 85 00 is an overlong varint for the value that 05 writes in one byte, so the grant means the
  // same but is not canonical. A single zero byte after the grant reads as an extension name of
  // length zero, hence an unknown extension.
  const Case cases[] = {
      {"max_connections 85 00", replace("8080040500", "808004850000"),
       "signed grant uses a noncanonical encoding"},
      {"one trailing zero", good + std::string(1, '\0'), "unknown signed grant extension"},
      {"unknown name",
       good + "\x03"
              "abc",
       "unknown signed grant extension"},
      {"name cut short",
       good + "\x05"
              "ab",
       "decode signed grant extension: Hit the end of buffer, expected more data"},
      {"payload cut short",
       good + "\x11"
              "tcp-congestion-v1"
              "\x03"
              "bb",
       "Hit the end of buffer, expected more data"},
      {"tcp extension then a byte",
       good + "\x11"
              "tcp-congestion-v1"
              "\x03"
              "bbr"
              "x",
       "signed grant uses a noncanonical encoding"},
      {"upper-case digest", upper_bytes, "signed grant uses a noncanonical encoding"},
      {"16-byte congestion name", long_tcp_bytes,
       "congestion-control algorithm must be at most 15 bytes"},
      {"mapping with pruning", pruning_bytes, "mapping authorization does not permit pruning"},
      {"fewer than 16 bytes", good.substr(0, 15), end},
      {"operation 1", replace("80aee9d50c00", "80aee9d50c01"), invalid},
      {"placement 3", replace("01052f646174610100", "01052f646174610103"), invalid},
      {"bad boolean", replace("01052f6461746101", "01052f6461746102"),
       "decode signed grant: Found a bool that wasn't 0 or 1"},
      {"suite 1", good.substr(0, good.size() - 1) + from_hex("0001") + std::string(32, '\1'),
       invalid},
      {"login not UTF-8", replace("087265636569766572", "0872656365697665ff"),
       "decode signed grant: Tried to parse invalid utf-8"},
      {"receipt not required", replace("01008092f401", "00008092f401"),
       "receipt policy must require a receipt"},
  };
  // Exact texts confirm that each mutation trips the intended check rather than some other one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(decode_canonical_grant(c.bytes), c.error);
  }
}

// The encoder refuses records it cannot encode canonically, using the same messages as the
// decoder. The closing check shows a 15-byte congestion name is accepted, one below the refused
// 16.
TEST(CanonicalGrant, EncoderRefusals) {
  struct Case {
    std::string name;
    std::function<void(GrantRecord&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"empty congestion name", [](GrantRecord& r) { r.constraints.tcp_congestion = ""; },
       "congestion-control algorithm cannot be empty"},
      {"16-byte congestion name",
       [](GrantRecord& r) { r.constraints.tcp_congestion = std::string(16, 'c'); },
       "congestion-control algorithm must be at most 15 bytes"},
      {"short digest",
       [](GrantRecord& r) {
         // 63 hex characters, while a BLAKE3 digest needs exactly 64.
         r.constraints.hashing =
             CopyHashing{HashPolicy{}, DigestInput{HashAlgorithm::kBlake3, std::string(63, 'a')}};
       },
       "blake3 hash must contain exactly 64 hexadecimal characters"},
      {"mapping with pruning",
       [](GrantRecord& r) {
         // Pruning (delete destination-only) together with a mapping commitment is refused,
         // matching the decoder case that was built from raw bytes.
         r.grant.operation.policy.deletion = Deletion::kDeleteDestinationOnly;
         r.constraints.mapping = MappingCommitment{};
       },
       "mapping authorization does not permit pruning"},
      {"zero recipient key",
       [](GrantRecord& r) { r.constraints.receipt_policy.delivery = AttachedEncrypted{}; },
       "receipt recipient public key must be nonzero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantRecord r = sample_grant();
    c.change(r);
    EXPECT_ERROR_TEXT(encode_canonical_grant(r), c.error);
  }
  GrantRecord fifteen = sample_grant();
  fifteen.constraints.tcp_congestion = std::string(15, 'c');
  EXPECT_OK(encode_canonical_grant(fifteen));
}

// Validates a bare TransferGrant. An empty error means the change must be accepted, which pins
// boundaries on both sides: a 86,400 s window passes and 86,401 fails, and finish-by at 30 days
// (2,592,000 s) passes while one second more fails.
TEST(GrantRules, EachRuleRefusesWithItsMessage) {
  struct Case {
    std::string name;
    std::function<void(TransferGrant&)> change;
    std::string error;  // empty: accepted
  };
  // Builds a change that sets the destination and a single recursive scope equal to it, so only
  // the form of the path itself is under test.
  auto dest = [](std::string d) {
    return [d](TransferGrant& g) {
      g.operation.destination = d;
      g.operation.mutation_scopes = {{d, true}};
    };
  };
  // Byte 8 must carry the variant bits 10 in its top two bits (0x40 has 01), and the high nibble
  // of byte 6 is the version, which may not be 0. The login forbids a slash while the signer
  // allows it, but the signer refuses a tab and the C1 control encoded as c2 85.
  const Case cases[] = {
      {"sample", [](TransferGrant&) {}, ""},
      {"uuid variant", [](TransferGrant& g) { g.enrollment_id[8] = 0x40; },
       "enrollment ID must be an RFC 4122 UUID"},
      {"uuid version 0", [](TransferGrant& g) { g.enrollment_id[6] = 0x00; },
       "enrollment ID must be an RFC 4122 UUID"},
      {"zero request", [](TransferGrant& g) { g.request_id = {}; },
       "request ID must be random and nonzero"},
      {"login with slash", [](TransferGrant& g) { g.target_login = "a/b"; },
       "grant target login contains a forbidden character"},
      {"empty login", [](TransferGrant& g) { g.target_login = ""; },
       "grant target login length is outside the supported range"},
      {"signer with slash", [](TransferGrant& g) { g.signer = "a/b"; }, ""},
      {"signer with tab", [](TransferGrant& g) { g.signer = "a\tb"; },
       "grant signer contains a forbidden character"},
      {"signer with C1", [](TransferGrant& g) { g.signer = "a\xc2\x85"; },
       "grant signer contains a forbidden character"},
      {"issued-at -1", [](TransferGrant& g) { g.issued_at = -1; },
       "grant issued-at timestamp is out of range"},
      {"finish-by past 9999", [](TransferGrant& g) { g.finish_by = kMaxGrantTime + 1; },
       "grant finish-by timestamp is out of range"},
      {"times out of order", [](TransferGrant& g) { g.issued_at = g.start_by + 1; },
       "grant times must satisfy not-before <= issued-at <= start-by <= finish-by"},
      {"start-by equals not-before",
       [](TransferGrant& g) { g.not_before = g.issued_at = g.start_by; },
       "grant start-by time must be between 1 second and 24 hours after not-before"},
      {"window 86400", [](TransferGrant& g) { g.start_by = g.not_before + 86'400; }, ""},
      {"window 86401", [](TransferGrant& g) { g.start_by = g.not_before + 86'401; },
       "grant start-by time must be between 1 second and 24 hours after not-before"},
      {"finish 30 days", [](TransferGrant& g) { g.finish_by = g.issued_at + 2'592'000; }, ""},
      {"finish 30 days and 1 s", [](TransferGrant& g) { g.finish_by = g.issued_at + 2'592'001; },
       "grant finish-by time is more than 30 days after issue"},
      {"trailing slash", dest("/tmp/x/"), "grant destination has a noncanonical trailing slash"},
      {"double slash", dest("/tmp//x"), "grant destination has a noncanonical path component"},
      {"dot", dest("/tmp/./x"), "grant destination has a noncanonical path component"},
      {"relative", dest("tmp/x"), "grant destination must be a bounded absolute path"},
      {"NUL", dest(std::string("/tmp/\0", 6)), "grant destination contains NUL"},
      {"root", dest("/"), ""},
      {"no scopes", [](TransferGrant& g) { g.operation.mutation_scopes.clear(); },
       "copy mutation-scope count is outside the supported range"},
      {"scope below",
       [](TransferGrant& g) {
         // A scope below the destination is accepted.
         g.operation.mutation_scopes = {{"/data/sub", true}};
       },
       ""},
      {"scope beside",
       [](TransferGrant& g) {
         // A scope that is not at or below the destination is refused, even though its text starts
         // the same way.
         g.operation.mutation_scopes = {{"/database", false}};
       },
       "copy mutation scope is outside the requested destination"},
      {"nonrecursive descendants", [](TransferGrant& g) { g.operation.options.recursive = false; },
       "nonrecursive copy cannot authorize descendant mutations"},
      {"zero entries", [](TransferGrant& g) { g.operation.limits.max_entries = 0; },
       "copy max-entries is outside the supported range"},
      {"zero file bytes", [](TransferGrant& g) { g.operation.limits.max_file_bytes = 0; },
       "copy byte limits are outside the supported range"},
      {"file above total", [](TransferGrant& g) { g.operation.limits.max_file_bytes = 1'000'001; },
       "copy max-file-bytes exceeds max-total-bytes"},
      {"both mode choices",
       [](TransferGrant& g) { g.operation.options.receiver_managed_modes = true; },
       "copy must authorize exactly one of source-mode preservation or receiver-managed modes"},
      {"neither mode choice",
       [](TransferGrant& g) { g.operation.options.preserve_permissions = false; },
       "copy must authorize exactly one of source-mode preservation or receiver-managed modes"},
      {"small hash block", [](TransferGrant& g) { g.operation.limits.hash_block_bytes = 65'535; },
       "copy hash block size is outside protocol limits"},
      {"129 connections", [](TransferGrant& g) { g.operation.limits.max_connections = 129; },
       "copy max-connections is outside the supported range"},
      {"reversed ports",
       [](TransferGrant& g) {
         g.operation.options.tcp_port_lo = 2;
         g.operation.options.tcp_port_hi = 1;
       },
       "copy TCP port range is reversed"},
      {"pruning without deletions",
       [](TransferGrant& g) { g.operation.policy.deletion = Deletion::kDeleteDestinationOnly; },
       "copy deletion limit is outside the supported range"},
      {"pruning with all entries",
       [](TransferGrant& g) {
         // Pruning needs a nonzero deletion limit. 1,000, which the case name calls all entries,
         // passes, while the case above with the sample's zero limit is refused.
         g.operation.policy.deletion = Deletion::kDeleteDestinationOnly;
         g.operation.limits.max_deletions = 1'000;
       },
       ""},
      {"deletions while forbidden", [](TransferGrant& g) { g.operation.limits.max_deletions = 1; },
       "copy forbids deletion but has a nonzero deletion limit"},
  };
  // Each case starts from a fresh copy of the sample grant, so changes never accumulate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferGrant g = sample_grant().grant;
    c.change(g);
    if (c.error.empty()) {
      EXPECT_OK(validate_grant_rules(g));
    } else {
      EXPECT_ERROR_TEXT(validate_grant_rules(g), c.error);
    }
  }
}

// Roots must be sorted and unique and must come with rules. normalize_filter_policy sorts and
// deduplicates the roots, after which the policy validates. With no rules, normalising resets the
// whole policy to its default.
TEST(GrantRules, FilterPolicies) {
  // /data is a recursive scope and /other a nonrecursive one: roots may lie anywhere under /data,
  // but only /other itself is allowed under /other.
  const std::vector<MutationScope> scopes = {{"/data", true}, {"/other", false}};
  FilterPolicy unsorted{{"*.tmp"}, {"/data/b", "/data/a", "/data/a"}, true};
  EXPECT_ERROR_TEXT(validate_filter_policy(unsorted, scopes),
                    "signed filter roots must be sorted and unique");
  normalize_filter_policy(unsorted);
  EXPECT_EQ(unsorted.destination_roots, (std::vector<std::string>{"/data/a", "/data/b"}));
  EXPECT_OK(validate_filter_policy(unsorted, scopes));
  FilterPolicy no_rules{{}, {"/data"}, true};
  EXPECT_ERROR_TEXT(validate_filter_policy(no_rules, scopes),
                    "signed filter roots require filter rules");
  normalize_filter_policy(no_rules);
  EXPECT_EQ(no_rules, FilterPolicy{});

  struct Case {
    FilterPolicy filters;
    std::string error;
  };
  // An empty root list, a rule containing NUL, a 4,097-byte rule and 4,097 rules are each refused.
  // Roots go through the same path-form checks as the destination, hence the trailing-slash text.
  const Case cases[] = {
      {{{"*.tmp"}, {}, false}, "signed filter-root count is outside the supported range"},
      {{{"*.tmp"}, {"/other/x"}, false},
       "signed filter root is outside the destination mutation scopes"},
      {{{"*.tmp"}, {"/other"}, false}, ""},
      {{{"*.tmp"}, {"/data/"}, false}, "grant destination has a noncanonical trailing slash"},
      {{{std::string("a\0", 2)}, {"/data"}, false},
       "signed filter rule is outside the supported range"},
      {{{std::string(4'097, 'a')}, {"/data"}, false},
       "signed filter rule is outside the supported range"},
      {{std::vector<std::string>(4'097, "a"), {"/data"}, false},
       "signed filter-rule count exceeds the supported range"},
  };
  for (const Case& c : cases) {
    // The error text doubles as the trace label, so the accepted case traces as an empty string.
    SCOPED_TRACE(c.error);
    if (c.error.empty()) {
      EXPECT_OK(validate_filter_policy(c.filters, scopes));
    } else {
      EXPECT_ERROR_TEXT(validate_filter_policy(c.filters, scopes), c.error);
    }
  }
}

// Range ends taken from the cases: record limits of 0 and 4,000,001 are refused, and so is a byte
// limit of 536,870,913. Attached encrypted delivery needs a nonzero recipient key.
TEST(GrantRules, ReceiptPolicies) {
  struct Case {
    ReceiptPolicy policy;
    std::string error;
  };
  AttachedEncrypted key;
  // Setting one byte makes the key nonzero, unlike the default-constructed key in the last case,
  // which is refused.
  key.recipient_public_key[31] = 1;
  const Case cases[] = {
      {{true, true, 1, 1, key}, ""},
      {{false, false, 1, 1, DetachedSignedPlaintext{}}, "receipt policy must require a receipt"},
      {{true, false, 0, 1, DetachedSignedPlaintext{}},
       "receipt record limit is outside the supported range"},
      {{true, false, 4'000'001, 1, DetachedSignedPlaintext{}},
       "receipt record limit is outside the supported range"},
      {{true, false, 1, 536'870'913, DetachedSignedPlaintext{}},
       "receipt byte limit is outside the supported range"},
      {{true, false, 1, 1, AttachedEncrypted{}}, "receipt recipient public key must be nonzero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.error.empty()) {
      EXPECT_OK(validate_receipt_policy(c.policy));
    } else {
      EXPECT_ERROR_TEXT(validate_receipt_policy(c.policy), c.error);
    }
  }
}

// check_grant_against_receiver returns a ceiling on current wall time. It is observed_wall_seconds
// plus the monotonic time elapsed since observed_instant, rounded up to whole seconds. The same
// instant gives issued_at, and 10 s plus 1 ns later gives issued_at + 11.
TEST(GrantRules, ReceiverClockAndIdentity) {
  const TransferGrant grant = sample_grant().grant;
  ReceiverGrantExpectations e;
  e.enrollment_id = grant.enrollment_id;
  e.target_login = grant.target_login;
  e.signer = grant.signer;
  e.clock_skew_seconds = 60;
  e.observed_wall_seconds = grant.issued_at;
  // The wall reading and this monotonic instant are taken as one observation; the instant passed
  // to each call is measured against it.
  e.observed_instant = {1'000, 500};
  const struct timespec same { 1'000, 500 };
  const struct timespec later { 1'010, 501 };  // 10 s and a nanosecond later
  auto ceiling = check_grant_against_receiver(e, grant, same);
  ASSERT_OK(ceiling);
  EXPECT_EQ(*ceiling, grant.issued_at);
  ceiling = check_grant_against_receiver(e, grant, later);
  ASSERT_OK(ceiling);
  EXPECT_EQ(*ceiling, grant.issued_at + 11);

  struct Case {
    std::string name;
    std::function<void(ReceiverGrantExpectations&, TransferGrant&)> change;
    std::string error;
  };
  // Skew is 60 s. A grant issued 61 s past the receiver's time is refused, and so is a start-by 61
  // s behind it; exactly 60 s ahead is tolerated, as the not-before boundary below shows.
  const Case cases[] = {
      {"clock backwards",
       [](auto& x, auto&) {
         // An observed instant one nanosecond after the instant passed in means the monotonic
         // clock went backwards.
         x.observed_instant = {1'000, 501};
       },
       "receiver monotonic clock moved backwards"},
      {"overflow",
       [](auto& x, auto&) {
         x.observed_wall_seconds = INT64_MAX;
         // From {990, 500} to {1000, 500} is 10 s, and INT64_MAX plus 10 cannot be represented.
         x.observed_instant = {990, 500};
       },
       "receiver time overflow"},
      {"bad expected uuid", [](auto& x, auto&) { x.enrollment_id = {}; },
       "enrollment ID must be an RFC 4122 UUID"},
      {"bad expected login", [](auto& x, auto&) { x.target_login = "a/b"; },
       "grant expected target login contains a forbidden character"},
      {"clock past 9999", [](auto& x, auto&) { x.observed_wall_seconds = kMaxGrantTime + 1; },
       "receiver clock is outside the supported range"},
      {"skew 301", [](auto& x, auto&) { x.clock_skew_seconds = 301; },
       "receiver clock skew allowance is outside the supported range"},
      {"other enrollment", [](auto&, auto& g) { g.enrollment_id[15] ^= 1; },
       "grant is for a different receiver enrollment"},
      {"other login", [](auto&, auto& g) { g.target_login = "other"; },
       "grant is for a different target login"},
      {"other signer", [](auto&, auto& g) { g.signer = "other"; },
       "grant names an unexpected signer"},
      {"issued in the future", [](auto& x, auto& g) { x.observed_wall_seconds = g.issued_at - 61; },
       "grant was issued too far in the future"},
      {"not yet valid",
       [](auto& x, auto& g) { g.issued_at = g.not_before = x.observed_wall_seconds + 60; },
       "grant is not yet valid"},
      {"start-by passed", [](auto& x, auto& g) { x.observed_wall_seconds = g.start_by + 61; },
       "grant start-by time has passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverGrantExpectations x = e;
    TransferGrant g = grant;
    c.change(x, g);
    // First shows the boundary: not_before exactly floor + 60 passes, then one more second fails.
    // The case set issued_at to the same time so it is not refused as issued in the future.
    if (c.name == "not yet valid") {
      // not_before == floor + skew is accepted; one second later is not.
      EXPECT_OK(check_grant_against_receiver(x, g, same));
      g.not_before += 1;
    }
    EXPECT_ERROR_TEXT(check_grant_against_receiver(x, g, same), c.error);
  }
  // 300 s is the largest skew allowance accepted; 301 fails above.
  ReceiverGrantExpectations skew300 = e;
  skew300.clock_skew_seconds = 300;
  EXPECT_OK(check_grant_against_receiver(skew300, grant, same));
}

// The enrollment key and the allowed-signers line of the principal
// "vez-enrollment-{id}", in a temporary directory.
struct SigningFixture {
  testing::TempDir dir;
  crypto::OpenSshPrivateKey key;
  std::string principal = "vez-enrollment-00112233";

  // Generates a fresh Ed25519 key and writes an allowed-signers file with one line, the principal
  // followed by the public key line, which ssh-keygen -Y verify reads.
  SigningFixture() {
    key.ed25519.emplace(crypto::Ed25519PrivateKey::generate());
    key.public_key = crypto::ssh_public_key(key.ed25519->public_key());
    dir.write("allowed",
              principal + " " + crypto::format_ssh_public_key_line(key.public_key, "") + "\n");
  }
  // Writes the armor to a file and runs ssh-keygen -Y verify, passing the message on standard
  // input along with the fixture principal and the grant namespace. Returns the exit code, which
  // is 0 when the signature verifies.
  int keygen_verify(std::string_view message, const std::string& armor) {
    dir.write("sig", armor);
    return testing::run_program(
               {"ssh-keygen", "-Y", "verify", "-f", dir.join("allowed"), "-I", principal, "-n",
                std::string(GRANT_SIGNATURE_NAMESPACE), "-s", dir.join("sig")},
               std::string(message))
        .exit_code;
  }
};

TEST(GrantEnvelope, SignedByVezVerifiedBySshKeygen) {
  SigningFixture f;
  GrantRecord record = sample_grant();
  // The signer must equal the principal in the allowed-signers file for ssh-keygen to accept the
  // signature.
  record.grant.signer = f.principal;
  auto envelope = sign_restricted_grant(record, f.key);
  ASSERT_OK(envelope);
  auto decoded = decode_signed_grant_envelope(*envelope);
  ASSERT_OK(decoded);
  EXPECT_EQ(decoded->record, record);

  auto message = encode_signed_grant_message(record);
  ASSERT_OK(message);
  const std::string canonical_bytes = canonical(record);
  EXPECT_EQ(message->substr(0, 8), std::string("VEZGRNT\0", 8));
  // The message is the 8-byte magic, a 4-byte big-endian grant length and the canonical grant. The
  // envelope shares the first 12 bytes, puts the armor length at 12, the grant at 16 and the armor
  // after it.
  EXPECT_EQ(to_hex(message->substr(8, 4)), "000000a3");  // 163 bytes of canonical grant
  EXPECT_EQ(message->substr(12), canonical_bytes);
  EXPECT_EQ(envelope->substr(0, 12), message->substr(0, 12));
  EXPECT_EQ(envelope->substr(16, canonical_bytes.size()), canonical_bytes);
  EXPECT_EQ(envelope->substr(16 + canonical_bytes.size()), decoded->signature);

  EXPECT_EQ(f.keygen_verify(*message, decoded->signature), 0);
  std::string changed = *message;
  // Byte 20 lies inside the canonical grant, which starts at 12, so the signed content changes.
  // Both the signature check and the transcript digest must reject it.
  changed[20] ^= 1;
  EXPECT_NE(f.keygen_verify(changed, decoded->signature), 0);

  // The transcript digest: BLAKE3 over the domain, the message length and
  // the message.
  std::string input(GRANT_TRANSCRIPT_DOMAIN);
  // This is the message length as 8 big-endian bytes: 175 = 8 magic + 4 length + 163 grant bytes.
  input += from_hex("00000000000000af");
  input += *message;
  Digest32 expected;
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input.data(), input.size());
  blake3_hasher_finalize(&h, expected.data(), expected.size());
  EXPECT_EQ(grant_transcript_digest(*message), expected);
  // signed_grant_digest over the envelope gives the same digest as grant_transcript_digest over
  // the message it carries.
  auto digest = signed_grant_digest(*envelope);
  ASSERT_OK(digest);
  EXPECT_EQ(*digest, expected);
  EXPECT_NE(grant_transcript_digest(changed), expected);
}

// A passphrase-protected key parses but cannot sign, and an ECDSA key is refused by its type.
TEST(GrantEnvelope, EncryptedOrForeignKeysCannotSign) {
  testing::TempDir dir;
  ASSERT_EQ(testing::run_program(
                {"ssh-keygen", "-q", "-t", "ed25519", "-N", "secret", "-f", dir.join("k")})
                .exit_code,
            0);
  auto key = crypto::parse_openssh_private_key(dir.read("k"));
  ASSERT_OK(key);
  EXPECT_ERROR_TEXT(sign_restricted_grant(sample_grant(), *key),
                    "cannot sign a grant with an encrypted enrollment key");
  ASSERT_EQ(testing::run_program({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", dir.join("e")})
                .exit_code,
            0);
  auto ecdsa = crypto::parse_openssh_private_key(dir.read("e"));
  ASSERT_OK(ecdsa);
  EXPECT_ERROR_TEXT(sign_restricted_grant(sample_grant(), *ecdsa),
                    "sign restricted transfer grant: unsupported enrollment key type "
                    "ecdsa-sha2-nistp256");
}

TEST(GrantEnvelope, DecoderRefusals) {
  SigningFixture f;
  auto envelope = sign_restricted_grant(sample_grant(), f.key);
  ASSERT_OK(envelope);
  const std::string env = *envelope;
  const size_t l = canonical(sample_grant()).size();
  const std::string armor = env.substr(16 + l);
  // Builds an envelope header by hand: magic, then the grant and armor lengths as 4-byte
  // big-endian values, then the body. This lets sizes be set without matching content.
  auto with_lengths = [&](uint32_t gl, uint32_t sl, std::string body) {
    std::string out("VEZGRNT\0", 8);
    for (uint32_t v : {gl, sl}) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
    }
    return out + body;
  };
  // An armor wrapped at 64 characters instead of 70.
  auto blob = crypto::check_sshsig_armor(armor);
  ASSERT_OK(blob);
  // Cuts the 30-byte BEGIN line and the 28-byte END line, each including its newline, and strips
  // line breaks to get bare base64 for rewrapping.
  std::string b64 = armor.substr(30, armor.size() - 30 - 28);
  b64.erase(std::remove(b64.begin(), b64.end(), '\n'), b64.end());
  std::string wrapped64 = "-----BEGIN SSH SIGNATURE-----\n";
  for (size_t at = 0; at < b64.size(); at += 64) wrapped64 += b64.substr(at, 64) + "\n";
  wrapped64 += "-----END SSH SIGNATURE-----\n";
  // The rewrapped armor must differ from the original, or the wrapping case below would test
  // nothing.
  ASSERT_NE(wrapped64, armor);

  GrantRecord bad_rules = sample_grant();
  bad_rules.grant.operation.limits.max_connections = 0;
  std::string bad_rules_bytes = canonical(bad_rules);

  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Limits from the cases: grant length 1 to 32,768, armor length at least 1, and a total of 16 +
  // 32,768 + 16,384 = 49,168 bytes. A 49,153-byte body makes 49,169 and is refused. The body must
  // match the two lengths exactly.
  const Case cases[] = {
      {"49,169 bytes", with_lengths(32'768, 16'384, std::string(49'153, 'x')),
       "signed grant envelope exceeds size limit"},
      {"other magic", "VEZGRNX" + env.substr(7), "not a VEZ signed grant envelope"},
      {"15 bytes", env.substr(0, 15), "not a VEZ signed grant envelope"},
      {"L 0", with_lengths(0, 1, "x"), "signed grant length is outside the supported range"},
      {"L 32,769", with_lengths(32'769, 1, "x"),
       "signed grant length is outside the supported range"},
      {"S 0", with_lengths(1, 0, "x"), "SSHSIG length is outside the supported range"},
      {"one byte more", env + "x", "signed grant envelope length is noncanonical"},
      {"armor wrapped at 64",
       with_lengths(static_cast<uint32_t>(l), static_cast<uint32_t>(wrapped64.size()),
                    env.substr(16, l) + wrapped64),
       "SSHSIG armor has noncanonical line wrapping"},
      {"grant breaks a rule",
       with_lengths(static_cast<uint32_t>(bad_rules_bytes.size()),
                    static_cast<uint32_t>(armor.size()), bad_rules_bytes + armor),
       "copy max-connections is outside the supported range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_TEXT(decode_signed_grant_envelope(c.bytes), c.error);
  }
  // The largest sizes pass the size checks and fail later.
  auto largest = decode_signed_grant_envelope(with_lengths(32'768, 16'384, std::string(49'152, 0)));
  ASSERT_FALSE(largest.has_value());
  EXPECT_NE(largest.error().to_string(), "signed grant envelope exceeds size limit");
}

TEST(GrantEnvelope, RequestIds) {
  // The first 8 bytes are the issue time, big-endian, and the rest varies between calls. So two
  // IDs for time 0 differ, and a negative time is refused.
  auto zero_time = generate_signed_request_id(0);
  ASSERT_OK(zero_time);
  EXPECT_EQ(to_hex(std::string(zero_time->begin(), zero_time->begin() + 8)), "0000000000000000");
  auto now = generate_signed_request_id(0x0102030405060708);
  ASSERT_OK(now);
  EXPECT_EQ(to_hex(std::string(now->begin(), now->begin() + 8)), "0102030405060708");
  EXPECT_NE(*zero_time, *generate_signed_request_id(0));
  EXPECT_ERROR_TEXT(generate_signed_request_id(-1), "request ID issue time before epoch");
  EXPECT_ERROR_TEXT(check_signed_request_id_nonzero(RequestId{}),
                    "request ID must be random and nonzero");
  RequestId one{};
  one[31] = 1;
  EXPECT_OK(check_signed_request_id_nonzero(one));
}

// Building a local grant applies the same checks as signing: filter normalisation, copy limits,
// receipt policy and the canonical size cap.
TEST(GrantEnvelope, NamedDestinationLocalGrants) {
  const GrantRecord sample = sample_grant();
  EXPECT_OK(build_named_destination_local_grant(sample.grant.operation, sample.constraints));
  // Filters are normalised as for signing: unsorted roots pass.
  GrantConstraints filtered = sample.constraints;
  filtered.filters = FilterPolicy{{"*.tmp"}, {"/data/b", "/data/a"}, false};
  EXPECT_OK(build_named_destination_local_grant(sample.grant.operation, filtered));
  CopyOperation no_connections = sample.grant.operation;
  no_connections.limits.max_connections = 0;
  EXPECT_ERROR_TEXT(build_named_destination_local_grant(no_connections, sample.constraints),
                    "copy max-connections is outside the supported range");
  GrantConstraints no_receipt = sample.constraints;
  no_receipt.receipt_policy.max_records = 0;
  EXPECT_ERROR_TEXT(build_named_destination_local_grant(sample.grant.operation, no_receipt),
                    "receipt record limit is outside the supported range");
  // 4,000 rules of 10 bytes, each with at least one length byte, need at least 44,000 bytes, past
  // the 32,768-byte limit.
  GrantConstraints huge = sample.constraints;
  huge.filters =
      FilterPolicy{std::vector<std::string>(4'000, std::string(10, 'r')), {"/data"}, false};
  EXPECT_ERROR_TEXT(build_named_destination_local_grant(sample.grant.operation, huge),
                    "canonical grant exceeds 32768 bytes");

  // Generated IDs must carry version 4 in the high nibble of byte 6 and variant bits 10 in byte 8.
  // Eight draws guard against passing by chance.
  for (int i = 0; i < 8; ++i) {
    const EnrollmentId id = generate_uuid_v4();
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] & 0xC0, 0x80);
    EXPECT_TRUE(is_rfc4122_uuid(id));
  }
}

// These strings enter signatures and digests, so changing one alters every signature and digest
// made with it. The transcript domain includes its trailing NUL, 36 bytes in all.
TEST(GrantNamespaces, AreFixedForEver) {
  EXPECT_EQ(GRANT_SIGNATURE_NAMESPACE, "vez-grant-v1@vez.invalid");
  EXPECT_EQ(GRANT_TRANSCRIPT_DOMAIN, std::string_view("vez-grant-transcript-v1@vez.invalid\0", 36));
  EXPECT_EQ(RECEIPT_SIGNATURE_NAMESPACE, "vez-receipt-v1@vez.invalid");
  EXPECT_EQ(RECEIPT_HPKE_NAMESPACE, "vez-receipt-hpke-v1@vez.invalid");
}

}  // namespace
}  // namespace vez::attest
