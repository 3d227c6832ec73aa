// The element objects of `vyn endpoint gc --json`: key order, remedy null
// rather than absent, and directory names that are not UTF-8 still printing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "vyn/cli/handlers/endpoint/gc_json.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/perch_census.hpp"

namespace vyn::cli::gc_json_test {

// Keeps the order in which the document yields its keys, so comparing the result checks order as
// well as presence.
std::vector<std::string> keys_of(const JsonDoc& doc) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items())
        keys.push_back(k);
    return keys;
}

TEST(GcJson, EntryKeysAndRemedyPerClass) {
    const std::vector<std::string> order{"id", "path", "depth", "class", "reaped", "remedy"};
    for (auto verdict : {store::PerchVerdict::OccupiedRecord, store::PerchVerdict::ResidueWithSpool,
                         store::PerchVerdict::ResidueReapable}) {
        store::PerchCensusEntry e{"/h/qavery/bob", "bob", 2, true, verdict};
        auto doc = gc_entry_json(e);
        EXPECT_EQ(keys_of(doc), order);
        EXPECT_EQ(doc["class"], std::string(store::verdict_name(verdict)));
        EXPECT_EQ(doc["depth"], 2u);
        EXPECT_EQ(doc["reaped"], true);
        // Not every class has a remedy, so the expected value is taken from the same lookup: its
        // text, or an explicit null.
        if (auto remedy = store::verdict_remedy(verdict))
            EXPECT_EQ(doc["remedy"], std::string(*remedy));
        else
            EXPECT_TRUE(doc["remedy"].is_null()) << "a class without a remedy still has the key";
    }
    // Makes sure the loop went through the branch with a remedy at least once; otherwise a lookup
    // that always came back empty would pass.
    EXPECT_TRUE(store::verdict_remedy(store::PerchVerdict::ResidueWithSpool).has_value());
}

TEST(GcJson, NamesThatAreNotUtf8StillPrint) {
    // The byte 0xff can never occur in UTF-8, and nlohmann's dump throws on such text by default,
    // so printing has to replace it.
    store::PerchCensusEntry e{"/h/qavery/b\xffo", "b\xffo", 0, false, store::PerchVerdict::ResidueEmpty};
    JsonDoc doc = JsonDoc::array({gc_entry_json(e), gc_failure_json("/h/qavery/b\xffo", "busy")});
    proto::StringSink out, err;
    EXPECT_EQ(print_json_document(doc, out, err), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    auto back = JsonDoc::parse(out.str());
    // The bad byte becomes U+FFFD, the three bytes ef bf bd, and its neighbours b and o are kept.
    EXPECT_EQ(back[0]["id"], "b\xef\xbf\xbdo");
    EXPECT_EQ(back[1]["path"], "/h/qavery/b\xef\xbf\xbdo");
    EXPECT_EQ(keys_of(back[1]), (std::vector<std::string>{"path", "error"}));
}

}  // namespace vyn::cli::gc_json_test
