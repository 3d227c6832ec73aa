// access.json and recent-outbound.json are stored documents anyone with the
// home can edit: their readers take mangled and hostile text. Every text
// either reads as a store that writes back to itself, or is refused as a
// whole; deep nesting is refused before it reaches the stack.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/access/recent_outbound.hpp"

namespace vyn::policy::access {
namespace {

// Flips, drops, repeats and inserts bytes of a valid text, the way a torn write,
// a hand edit or a hostile user would.
std::string mangle(std::string text, std::mt19937& rng) {
    using namespace std::string_view_literals;
    static constexpr std::string_view alphabet =
        "{}[]\":,0123456789-. \\\x00\xff\xc3nulltrueopenclosedallowdenykindnode"sv;
    std::uniform_int_distribution<int> edits(1, 4);
    for (int n = edits(rng); n > 0; --n) {
        if (text.empty()) text = "{";
        std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
        std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
        switch (rng() % 4) {
            case 0:
                text[at(rng)] = alphabet[pick(rng)];
                break;
            case 1:
                text.erase(at(rng), 1 + rng() % 3);
                break;
            case 2:
                text.insert(at(rng), 1, alphabet[pick(rng)]);
                break;
            default: {
                const std::size_t from = at(rng);
                text.insert(at(rng), text.substr(from, 1 + rng() % 12));
            }
        }
    }
    return text;
}

template <class Store>
void expect_each_text_reads_whole_or_not_at_all(const store::WholeFileFormat<Store>& format,
                                                const std::string& valid) {
    ASSERT_TRUE(format.parse(valid)) << valid;
    std::mt19937 rng(20240611);
    int read = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = mangle(valid, rng);
        auto store = format.parse(text);
        if (!store) {
            EXPECT_FALSE(store.error().empty()) << text;
            continue;
        }
        ++read;
        auto written = format.render(*store);
        if (!written) continue;  // text that is not UTF-8 cannot be written back
        auto again = format.parse(*written);
        ASSERT_TRUE(again) << *written;
        if constexpr (std::is_same_v<Store, AccessStore>) {
            store->version = 2;  // every write says 2
            // Whatever a readable file holds, migrating and evaluating it is safe.
            AccessStore migrated = *store;
            access_migrate_entries(migrated);
            AccessRequest request;
            request.endpoint = "e1";
            request.surface = "msg";
            request.sender_node = "n";
            request.sender_endpoint = "a";
            request.shared_subnets = {"red"};
            (void)access_evaluate(migrated, request);
        }
        EXPECT_TRUE(*again == *store) << text;
    }
    EXPECT_GT(read, 0);  // the mangler leaves some texts readable, or the check shows nothing
}

TEST(AccessFilesProperty, MangledAccessFilesReadWholeOrNotAtAll) {
    expect_each_text_reads_whole_or_not_at_all(
        access_store_format(),
        R"({"version":2,"endpoints":[{"endpoint":"e1","rules":[{"subject":{"kind":"sender-endpoint","id":"a"},)"
        R"("surfaces":["MSG","xfer"],"origin":"user","provenance":"knock-approve","decision":"allow"}],)"
        R"("modes":{"all":"closed","per_surface":{"WEB":"open"}}}],"node":{"rules":[{"subject":{"kind":"node",)"
        R"("node":"n"},"decision":"deny"},{"subject":{"kind":"subnet-wildcard","subnet":"red"},"decision":"allow"}],)"
        R"("modes":{"all":"open"}},"captured_subnets":[{"subnet":"red","modes":{"all":"closed"}}],)"
        R"("entries":[{"endpoint":"e2","nodes":["n1","n2"]}],"endpoints_can_grant_nodes":true})");
}

TEST(AccessFilesProperty, MangledOutboundFilesReadWholeOrNotAtAll) {
    expect_each_text_reads_whole_or_not_at_all(
        recent_outbound_format(),
        R"({"rows":[{"endpoint":"e1","node":"n1","ts_ms":5},{"endpoint":"e2","node":"n2","ts_ms":18446744073709551615}]})");
}

TEST(AccessFilesProperty, DeepNestingIsRefusedWithoutRecursion) {
    constexpr std::size_t depth = 100'000;  // far past proto::limits::json_depth
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    for (const std::string& text : {
             R"({"version":2,"later":)" + deep + "}",
             R"({"later":)" + deep + R"(,"version":2,"node":{}})",
             R"({"node":{"rules":)" + deep + "}}",
             R"({"node":{"rules":[{"subject":{"kind":"node","node":"n"},"surfaces":)" + deep +
                 R"(,"decision":"deny"}]}})",
         }) {
        auto parsed = access_store_format().parse(text);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().find("nested deeper than"), std::string::npos) << parsed.error();
    }
    EXPECT_FALSE(recent_outbound_format().parse(R"({"rows":)" + deep + R"(,"later":1})"));
}

}  // namespace
}  // namespace vyn::policy::access
