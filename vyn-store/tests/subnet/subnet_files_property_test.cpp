// subnet.json and rotation-pending.json are stored documents anyone with the
// home can edit: their readers take mangled and hostile text. Every text either
// reads as a store that writes back to itself, or is refused; deep nesting is
// refused before it reaches the stack.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vyn/store/subnet/rotation_pending.hpp"
#include "vyn/store/subnet_store.hpp"

namespace vyn::store {
namespace {

// Flips, drops, repeats and inserts bytes of a valid text, the way a torn write,
// a hand edit or a hostile user would.
std::string mangle(std::string text, std::mt19937& rng) {
    using namespace std::string_view_literals;
    static constexpr std::string_view alphabet = "{}[]\":,0123456789-. \\\x00\xff\xc3nulltrueOpenclosed"sv;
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
void expect_each_text_reads_whole_or_not_at_all(const WholeFileFormat<Store>& format,
                                                const std::string& valid) {
    ASSERT_TRUE(format.parse(valid)) << valid;
    std::mt19937 rng(20240517);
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
        EXPECT_TRUE(*again == *store) << text;
    }
    EXPECT_GT(read, 0);  // the mangler leaves some texts readable, or the check shows nothing
}

TEST(SubnetFilesProperty, MangledSubnetFilesReadWholeOrNotAtAll) {
    expect_each_text_reads_whole_or_not_at_all(
        subnet_store_format(),
        R"({"subnets":[{"name":"a","seed_hex":"0011","epoch":7,"prev_seed_hex":"ff","admin_seed_hex":"ee",)"
        R"("mode":"closed","declared_seen":{"mode":"open","seen_ms":12},"user":"u","created":"5",)"
        R"("hide_new_endpoints":true},{"name":"b","seed_hex":"","epoch":1,"created":"0"}]})");
}

TEST(SubnetFilesProperty, MangledRotationFilesReadWholeOrNotAtAll) {
    expect_each_text_reads_whole_or_not_at_all(
        rotation_pending_format(),
        R"({"subnets":{"a":{"deadline_ms":5,"revokees":["x","y"],"pending_admin_hex":"00ff"},)"
        R"("b":{"deadline_ms":18446744073709551615,"revokees":[]}}})");
}

TEST(SubnetFilesProperty, DeepNestingIsRefusedWithoutRecursion) {
    constexpr int depth = 100000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string record = R"({"name":"a","seed_hex":"00","epoch":1,"created":"5",)";
    // Refused even under a key no record names, and with keys after it in its object.
    EXPECT_FALSE(subnet_store_format().parse(R"({"subnets":[)" + record + R"("later":)" + deep + "}]}"));
    EXPECT_FALSE(subnet_store_format().parse(R"({"subnets":[{"later":)" + deep +
                                             R"(,"name":"a","seed_hex":"00","epoch":1,"created":"5"}]})"));
    EXPECT_FALSE(subnet_store_format().parse(R"({"subnets":[)" + record + R"("mode":)" + deep + "}]}"));
    EXPECT_FALSE(
        rotation_pending_format().parse(R"({"subnets":{"a":{"deadline_ms":1,"revokees":)" + deep + "}}}"));
    // A few levels of unknown content are still dropped.
    auto shallow = subnet_store_format().parse(R"({"subnets":[)" + record + R"("later":[[[{"x":[]}]]]}]})");
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->subnets.size(), 1u);
}

}  // namespace
}  // namespace vyn::store
