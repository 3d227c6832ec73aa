// Release records as text: what reads, what makes a document unreadable, the
// maps whose repeated keys keep the later value, the written wrapper and the
// debug form of a release.
#include "vyn/update/release/release_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vyn::update {
namespace {

// The edits further down search this text literally, spaces included. If a fragment is no longer
// found, find returns npos and replace throws, so a change of layout here must be carried into
// those fragments.
constexpr std::string_view metadata =
    R"({"version": 3, "channel": "stable", "expires_at_ms": 10, "key_id": "k", "artifact_sha256": "ab",
        "brain_ipc_version": 1, "broker_resource_abi": 1})";

TEST(ReleaseRecords, TheWrapper) {
    // The wrapper ignores unknown keys, even repeated ones, but refuses a known key given twice
    // with equal values. The metadata has to be a string: an object in its place would lose the
    // exact bytes that were signed.
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {R"({"metadata_json": "{}", "signature_hex": "00", "extra": {"any": [1, null]}})", true},
        {R"({"metadata_json": "{}", "signature_hex": "00", "x": 1, "x": 2})", true},
        {R"({"metadata_json": "{}"})", false},
        {R"({"metadata_json": {}, "signature_hex": "00"})", false},
        {R"({"metadata_json": "{}", "signature_hex": "00", "signature_hex": "00"})", false},
        {R"({"metadata_json": null, "signature_hex": "00"})", false},
        {R"([])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signed_release_read(c.text).has_value(), c.reads) << c.text;
    // Reading does not look inside the fields: "m" is no JSON and "s" no hex, yet both pass.
    // Judging them is left to verification.
    EXPECT_EQ(signed_update_set_read(R"({"metadata_json": "m", "signature_hex": "s"})"),
              (SignedUpdateSet{"m", "s"}));
}

TEST(ReleaseRecords, TheWrapperIsWrittenPrettyWithTheMetadataAsAnEscapedString) {
    // The metadata holds two backslashes, the JSON form of one. The wrapper escapes both again, so
    // the written text has four in that place, and the newlines become the two characters \n.
    const SignedRelease wrapper{"{\n  \"version\": 1,\n  \"channel\": \"st\\\\able\"\n}", "AbCd"};
    auto text = signed_release_write(wrapper);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "{\n"
              "  \"metadata_json\": \"{\\n  \\\"version\\\": 1,\\n  \\\"channel\\\": "
              "\\\"st\\\\\\\\able\\\"\\n}\",\n"
              "  \"signature_hex\": \"AbCd\"\n"
              "}");
    // Read back byte for byte: the signature covers these bytes.
    EXPECT_EQ(signed_release_read(*text), wrapper);
    // Both kinds of wrapper share one written form, so equal fields must give equal text.
    EXPECT_EQ(signed_update_set_write(SignedUpdateSet{wrapper.metadata_json, wrapper.signature_hex}), text);
    // A lone 0xFF is not UTF-8 and cannot stand in a JSON string. The write fails instead of
    // substituting a character, which would change the signed bytes.
    EXPECT_FALSE(signed_release_write(SignedRelease{"\xFF", ""}));
}

TEST(ReleaseRecords, ReleaseMetadataFields) {
    auto read = release_metadata_read(metadata);
    ASSERT_TRUE(read) << read.error();
    // The base text has no product_version, and the record shows that as an empty string.
    EXPECT_EQ(*read, (ReleaseMetadata{3, "stable", 10, "k", "ab", 1, 1, ""}));
    // Another key order and other whitespace: the same record.
    EXPECT_EQ(release_metadata_read(R"({ "broker_resource_abi":1,"brain_ipc_version":1,"artifact_sha256":"ab",
        "key_id":"k","expires_at_ms":10,"channel":"stable","version":3 })"),
              read);

    // Works on a fresh copy for each call, so edits do not add up. It replaces the first match and
    // returns the reader's result, which some callers dereference directly.
    auto with = [](std::string_view from, std::string_view to) {
        std::string text(metadata);
        text.replace(text.find(from), from.size(), to);
        return release_metadata_read(text);
    };
    // Surrounding spaces are kept; reading does not trim.
    EXPECT_EQ(with(R"("key_id": "k")", R"("key_id": "k", "product_version": " 0.7 ")")->product_version,
              " 0.7 ");
    struct Case {
        std::string_view from, to;
    } unreadable[] = {
        {R"(, "broker_resource_abi": 1)", ""},
        {R"("version": 3)", R"("version": -1)"},
        {R"("version": 3)", R"("version": 1.5)"},
        {R"("version": 3)", R"("version": "3")"},
        {R"("version": 3)", R"("version": 18446744073709551616)"},
        {R"("brain_ipc_version": 1)", R"("brain_ipc_version": 4294967296)"},
        {R"("key_id": "k")", R"("key_id": "k", "product_version": null)"},
        {R"("key_id": "k")", R"("key_id": "k", "key_id": "k")"},
        {R"("channel": "stable")", R"("channel": null)"},
    };
    // The two large numbers are the first beyond their type: 18446744073709551616 is 2^64 for the
    // version and 4294967296 is 2^32 for the stamp. They are refused, not wrapped to 0. A null
    // product_version is refused too, although leaving the key out is fine.
    for (const auto& c : unreadable)
        EXPECT_FALSE(with(c.from, c.to)) << c.to;
    // 2^32 - 1 is the largest stamp that still fits.
    EXPECT_EQ(with(R"("brain_ipc_version": 1)", R"("brain_ipc_version": 4294967295)")->brain_ipc_version,
              4294967295u);
    EXPECT_TRUE(with(R"("key_id": "k")", R"("key_id": "k", "unknown": 1, "unknown": [])"));
    EXPECT_EQ(release_compat_stamps(*read), (CompatStamps{1, 1}));
}

TEST(ReleaseRecords, UpdateSetMetadataFields) {
    // b-triple appears twice with different digests and stamps, so the result shows which entry
    // survived and that nothing of the two was merged.
    const std::string base = R"({"version": 4, "channel": "stable", "expires_at_ms": 0, "key_id": "k",
        "artifacts": {"b-triple": {"artifact_sha256": "11", "brain_ipc_version": 2, "broker_resource_abi": 1},
                      "a-triple": {"artifact_sha256": "22", "brain_ipc_version": 1, "broker_resource_abi": 1,
                                   "asset_name": "vyn-a"},
                      "b-triple": {"artifact_sha256": "33", "brain_ipc_version": 3, "broker_resource_abi": 1}},
        "provenance": {"git_commit": "abc", "git_dirty": false, "build_timestamp_ms": 5},
        "docs": null})";
    auto set = update_set_metadata_read(base);
    ASSERT_TRUE(set) << set.error();
    // Three entries with one repeated key leave two. The test must stop here on failure, since the
    // next line dereferences begin().
    ASSERT_EQ(set->artifacts.size(), 2u);
    // The map is ordered by triple, not by place in the document, where b-triple comes first.
    EXPECT_EQ(set->artifacts.begin()->first, "a-triple");
    EXPECT_EQ(set->artifacts.at("a-triple").asset_name, "vyn-a");
    // A map key given twice keeps its later entry.
    EXPECT_EQ(set->artifacts.at("b-triple"), (UpdateArtifactMetadata{"33", 3, 1, std::nullopt}));
    // The brain number comes first in the pair; 3 and 1 differ, so a swap would show.
    EXPECT_EQ(artifact_compat_stamps(set->artifacts.at("b-triple")), (CompatStamps{3, 1}));
    // The third member is not in the text and stays unset without spoiling the rest.
    EXPECT_EQ(set->provenance, (UpdateSetProvenance{"abc", false, std::nullopt, 5}));
    // A null docs entry counts as no entry.
    EXPECT_FALSE(set->docs);
    EXPECT_EQ(set->product_version, "");

    // The artifacts map may be empty but not absent: the third text of the loop below leaves it
    // out and is refused.
    auto empty = update_set_metadata_read(
        R"({"version": 1, "channel": "c", "expires_at_ms": 0, "key_id": "k", "artifacts": {},
            "docs": {"asset_name": "docs.zip", "sha256": "AA"}})");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->artifacts.empty());
    EXPECT_EQ(empty->docs, (UpdateDocsMetadata{"docs.zip", "AA"}));

    // The repeated-key rule holds inside nested records too. A flaw in an optional part, such as a
    // text for git_dirty, refuses the whole set instead of dropping that part.
    for (std::string text : {
             // A record key given twice inside an entry, and in the docs.
             R"({"version": 1, "channel": "c", "expires_at_ms": 0, "key_id": "k",
                 "artifacts": {"t": {"artifact_sha256": "1", "artifact_sha256": "1", "brain_ipc_version": 1,
                                     "broker_resource_abi": 1}}})",
             R"({"version": 1, "channel": "c", "expires_at_ms": 0, "key_id": "k", "artifacts": {},
                 "docs": {"asset_name": "d", "sha256": "1", "sha256": "1"}})",
             R"({"version": 1, "channel": "c", "expires_at_ms": 0, "key_id": "k"})",
             R"({"version": 1, "channel": "c", "expires_at_ms": 0, "key_id": "k", "artifacts": {},
                 "provenance": {"git_dirty": "yes"}})",
         })
        EXPECT_FALSE(update_set_metadata_read(text)) << text;
}

TEST(ReleaseRecords, TheKeysFile) {
    auto revoked_only = release_keys_file_read(R"({"revoked": ["k1", "k1"]})");
    ASSERT_TRUE(revoked_only) << revoked_only.error();
    // A missing keys map reads as empty, and the revoked ids form a set, so the repeated k1 is
    // kept once.
    EXPECT_EQ(*revoked_only, (ReleaseKeysFile{{}, {"k1"}, std::nullopt}));

    auto later = release_keys_file_read(R"({"keys": {"a": "01", "b": "02", "a": "03"}, "channel": null})");
    ASSERT_TRUE(later) << later.error();
    // Ids are map keys, so the later value "03" wins for "a" without an error.
    EXPECT_EQ(later->keys, (std::map<std::string, std::string>{{"a", "03"}, {"b", "02"}}));
    EXPECT_FALSE(later->channel);

    // The field name keys is itself a record key, so giving it twice is refused although a
    // repeated id inside it is not. Null is accepted for channel but not for keys or revoked.
    for (std::string_view text : {R"({"keys": {}, "keys": {}})", R"({"keys": null})", R"({"revoked": null})",
                                  R"({"revoked": [1]})", R"({"keys": {"a": 1}})", R"({"channel": 5})"})
        EXPECT_FALSE(release_keys_file_read(text)) << text;
    EXPECT_EQ(release_keys_file_read(R"({"channel": "beta"})")->channel, "beta");
}

TEST(ReleaseRecords, TheDebugFormOfARelease) {
    const ReleaseMetadata m{7, "st\"a\\b\nle", 10, "k\t1", "AB", 1, 2, "0.7\x01\x7F\xC2\x85\xC3\xA9"};
    EXPECT_EQ(
        release_metadata_debug(m),
        "ReleaseMetadata { version: 7, channel: \"st\\\"a\\\\b\\nle\", expires_at_ms: 10, key_id: \"k\\t1\", "
        "artifact_sha256: \"AB\", brain_ipc_version: 1, broker_resource_abi: 2, "
        "product_version: \"0.7\\u{1}\\u{7f}\\u{85}\xC3\xA9\" }");
}

}  // namespace
}  // namespace vyn::update
