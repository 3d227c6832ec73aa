// The serving records as they travel outside the registry: a reply that holds
// served entries reads them by the registry's own rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyn/store/serving/serving_codec.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::store {
namespace {

// Stands in for a serve reply listing entries.
struct Listed {
    std::string outcome;
    std::vector<ServedEntry> entries;
};

}  // namespace
}  // namespace vyn::store

template <>
struct vyn::proto::Codec<vyn::store::Listed> {
    using R = vyn::store::Listed;
    // The order here is the order of the keys in the output, and these names appear in error paths
    // such as entries[0].kind.
    static constexpr auto fields = std::tuple{field("outcome", &R::outcome), field("entries", &R::entries)};
};

namespace vyn::store {
namespace {

// Unset optional fields are written as null instead of being left out, so an entry has the same
// ten keys whatever is set.
TEST(CarriedServingRecords, AnEntryTravelsWithAllTenKeysAndTheRegistryRules) {
    ServedEntry e;
    e.id = "0b7c1a52-5d4e-4c1e-9d59-3f1f2f4a6b7c";
    e.kind = ServedKind::Dir;
    e.path = "/srv/site";
    e.served_name = "site";
    e.registered_at_ms = 5;
    EXPECT_EQ(
        proto::encode_record(e).dump(),
        R"({"id":"0b7c1a52-5d4e-4c1e-9d59-3f1f2f4a6b7c","kind":"dir","path":"/srv/site","served_name":"site",)"
        R"("registered_at_ms":5,"ttl_ms":null,"audience":null,"origin":null,"adapter":null,"short_alias":false})");

    EXPECT_EQ(proto::encode_record(Listed{"listed", {}}).dump(), R"({"outcome":"listed","entries":[]})");
    const std::string entry = proto::encode_record(e).dump();
    // Runs the strict parser and then the decoder, and returns "ok" or the error text, so success
    // and failure are compared in the same way.
    auto read = [](const std::string& text) {
        auto doc = parse_stored_json(text);
        EXPECT_TRUE(doc);
        auto got = proto::decode_record<Listed>(*doc);
        return got ? std::string("ok") : got.error().text();
    };
    EXPECT_EQ(read(R"({"outcome":"listed","entries":[)" + entry + "]}"), "ok");
    std::string extra = entry;
    // Inserting one character before the end puts the new key inside the entry's closing brace.
    extra.insert(extra.size() - 1, R"(,"colour":1)");
    // An unknown key in a served entry is an error, unlike in the seal store, which ignores it on
    // reading. The path names the entry by its index in the list.
    EXPECT_EQ(read(R"({"outcome":"listed","entries":[)" + extra + "]}"),
              "field `entries[0]`: unknown field `colour`");
    std::string kind = entry;
    // The length 5 takes in both quotes of "dir", so the value is replaced as a whole.
    kind.replace(kind.find("\"dir\""), 5, "\"link\"");
    EXPECT_EQ(read(R"({"outcome":"listed","entries":[)" + kind + "]}"),
              "field `entries[0].kind`: expected one of \"file\", \"dir\", \"attachment\"");
}

TEST(CarriedServingRecords, AnAttachmentRefKeepsItsThreeKeysInOrder) {
    EXPECT_EQ(proto::encode_record(AttachmentRef{"a.txt", "http://localhost:1/n/f/a.txt", 0}).dump(),
              R"({"name":"a.txt","url":"http://localhost:1/n/f/a.txt","bytes":0})");
    // The bytes key is required: a reference without it is refused rather than read as zero.
    EXPECT_FALSE(proto::decode_record<AttachmentRef>(proto::Json::parse(R"({"name":"a","url":"u"})")));
}

}  // namespace
}  // namespace vyn::store
