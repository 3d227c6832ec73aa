// The ledger's event-driven reader against the stored-document reader plus the
// row checks: over mutations of real ledgers and of hostile shapes, both
// accept the same texts and read the same rows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "vyn/policy/contacts/contacts.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::policy::contacts::contacts_reader_property_test {
namespace {

// What the ledger reader must agree with: the whole document first, then the rows.
std::optional<ContactLedger> reference_parse(std::string_view text) {
    // A parse failure anywhere in the text refuses the whole ledger, even in a member the rows do
    // not use. A reader that works event by event must therefore read on to the end before it
    // accepts.
    auto json = store::parse_stored_json(text);
    if (!json || !json->is_object()) return std::nullopt;
    ContactLedger ledger;
    auto rows = json->find("rows");
    // No "rows" member means an empty ledger, but "rows" with any value other than an array, null
    // included, is refused by the next check.
    if (rows == json->end()) return ledger;
    if (!rows->is_array()) return std::nullopt;
    for (const auto& r : *rows) {
        if (!r.is_object()) return std::nullopt;
        auto dir = r.find("direction");
        auto ep = r.find("endpoint");
        auto node = r.find("node");
        auto seen = r.find("last_seen_ms");
        // The four members are required, while others in the row are ignored, whatever they hold.
        if (dir == r.end() || ep == r.end() || node == r.end() || seen == r.end()) return std::nullopt;
        // The stamp must be a non-negative integer that fits 64 bits. 1.0 is read as a float and
        // refused although it equals 1, -1 is a signed number, and 18446744073709551616, one past
        // the largest value, is also read as a float.
        if (!dir->is_string() || !ep->is_string() || !node->is_string() || !seen->is_number_unsigned())
            return std::nullopt;
        ContactRow row;
        if (*dir == "inbound")
            row.direction = ContactDirection::Inbound;
        else if (*dir == "outbound")
            row.direction = ContactDirection::Outbound;
        else
            return std::nullopt;
        row.endpoint = ep->get<std::string>();
        row.node = node->get<std::string>();
        row.last_seen_ms = seen->get<std::uint64_t>();
        ledger.rows.push_back(std::move(row));
    }
    return ledger;
}

// Compares acceptance first and the rows only when both accept; the error texts may differ. A
// failed ASSERT returns from this helper alone, so the caller has to ask whether it failed.
void expect_agree(const std::string& text) {
    auto ours = contact_ledger_parse(text);
    auto ref = reference_parse(text);
    ASSERT_EQ(ours.has_value(), ref.has_value()) << text << (ours ? "" : " / " + ours.error());
    if (ours) {
        ASSERT_EQ(*ours, *ref) << text;
    }
}

// nested(3, "[", "]") gives "[[[]]]".
std::string nested(int levels, const std::string& open, const std::string& close) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += open;
    for (int i = 0; i < levels; ++i) out += close;
    return out;
}

TEST(ContactLedgerReader, AgreesWithTheDocumentReaderOverMutations) {
    // Forty rows in alternating directions with non-ASCII node names, so that mutations also
    // strike inside long, valid text.
    ContactLedger full;
    for (int i = 0; i < 40; ++i)
        full.rows.push_back({i % 2 ? ContactDirection::Inbound : ContactDirection::Outbound,
                             "ep" + std::to_string(i), "node-\xc3\xa9" + std::to_string(i),
                             static_cast<std::uint64_t>(i) * 1000});
    // Holds accepted and refused texts, so edits cross the line from both sides. With the object
    // around them the three "x" seeds nest 63, 64 and 65 levels deep. Inside a row three levels
    // are already open, so 61 and 60 brackets reach 64 and 63. The seed with a NUL gives its
    // length, 13, because the string would otherwise end at the NUL.
    const std::vector<std::string> seeds = {
        contact_ledger_render(full),
        "{}",
        R"({"x":{"rows":[1]},"rows":[{"direction":"inbound","endpoint":"a","node":"b","last_seen_ms":1,)"
        R"("extra":{"direction":[1,{"a":null}]}}],"y":[[],{}]})",
        R"({"rows":[{"direction":"inbound","endpoint":"a","node":"b","last_seen_ms":1,"node":"c"}]})",
        R"({"rows":[{"direction":"inbound","endpoint":"a","node":"b","last_seen_ms":1.0}]})",
        R"({"rows":[{"direction":"inbound","endpoint":"a","node":"b","last_seen_ms":18446744073709551616}]})",
        R"({"rows":[{"direction":"inbound","endpoint":["a"],"node":"b","last_seen_ms":1}]})",
        R"({"rows":[[]]})",
        R"({"rows":null})",
        R"({"a":{"b":1,"b":2}})",
        "{\"rows\":[]}\n",
        "\xEF\xBB\xBF{}",
        std::string("{\"rows\":[]}\0x", 13),
        "{\"x\":" + nested(62, "[", "]") + "}",
        "{\"x\":" + nested(63, "[", "]") + "}",
        "{\"x\":" + nested(64, "[", "]") + "}",
        "{\"rows\":[{\"direction\":\"inbound\",\"endpoint\":\"a\",\"node\":\"b\",\"last_seen_ms\":1,\"z\":" +
            nested(61, "[", "]") + "}]}",
        "{\"rows\":[{\"direction\":\"inbound\",\"endpoint\":\"a\",\"node\":\"b\",\"last_seen_ms\":1,\"z\":" +
            nested(60, "[", "]") + "}]}",
    };
    for (const auto& seed : seeds) expect_agree(seed);

    std::mt19937 rng(20261218);
    // JSON punctuation, digits, the letters of null, true and false, a control byte, the two bytes
    // of é and 0xff, which no UTF-8 text contains. Edits pick single bytes, so half of an é can
    // land anywhere.
    const std::string alphabet = "{}[]\",:0123456789-.eE \\/nultrfasxy\x01\xc3\xa9\xff";
    for (const auto& seed : seeds) {
        // 18 seeds with 400 rounds each give 7200 mutated texts.
        for (int round = 0; round < 400; ++round) {
            std::string text = seed;
            const int edits = 1 + static_cast<int>(rng() % 3);
            // One to three edits. An earlier edit may have emptied the text, and the remainder by
            // its size below would then divide by zero.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const std::size_t at = rng() % text.size();
                const char c = alphabet[rng() % alphabet.size()];
                switch (rng() % 4) {
                    case 0:
                        text[at] = c;
                        break;
                    case 1:
                        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                        break;
                    case 2:
                        text.erase(at, 1);
                        break;
                    default:
                        // Cuts the text off at this point, like a file that was written only in
                        // part.
                        text.resize(at);
                        break;
                }
            }
            expect_agree(text);
            // Stops at the first disagreement, so that one text is reported and not thousands.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace vyn::policy::contacts::contacts_reader_property_test
