// The quick pass over plain JSON stands in for nlohmann's parser: wherever it
// gives an answer, the reader saw exactly the events nlohmann hands it, and a
// reader that refuses one is refused at the same event; every other text it
// leaves to nlohmann.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyn/proto/plain_json_scan.hpp"

namespace vyn::proto {
namespace {

// Writes down every event, and refuses the one numbered `refuse_at` (0 is the first).
class Recorder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    explicit Recorder(std::optional<std::size_t> refuse_at = std::nullopt) : refuse_at_(refuse_at) {}
    std::vector<std::string> events;

    bool null() override { return take("null"); }
    bool boolean(bool v) override { return take(v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return take("int " + std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return take("uint " + std::to_string(v)); }
    bool number_float(number_float_t, const string_t& s) override { return take("float " + s); }
    bool string(string_t& v) override { return take("string " + v); }
    bool binary(binary_t&) override { return take("binary"); }
    bool start_object(std::size_t n) override { return take("{" + std::to_string(n)); }
    bool key(string_t& k) override { return take("key " + k); }
    bool end_object() override { return take("}"); }
    bool start_array(std::size_t n) override { return take("[" + std::to_string(n)); }
    bool end_array() override { return take("]"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        events.push_back("error");
        return false;
    }

  private:
    bool take(std::string event) {
        events.push_back(std::move(event));
        return !refuse_at_ || events.size() - 1 != *refuse_at_;
    }
    std::optional<std::size_t> refuse_at_;
};

struct Parsed {
    bool ok = false;
    std::vector<std::string> events;
};

Parsed by_nlohmann(const std::string& text, std::optional<std::size_t> refuse_at = std::nullopt) {
    Recorder recorder(refuse_at);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &recorder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    return {ok, recorder.events};
}

// The quick pass's answer, checked against nlohmann's where it gives one.
std::optional<bool> expect_as_nlohmann(const std::string& text, std::optional<std::size_t> refuse_at = std::nullopt) {
    Recorder quick(refuse_at);
    const auto answer = plain_json_scan(text, quick);
    if (!answer) return answer;
    const Parsed general = by_nlohmann(text, refuse_at);
    EXPECT_EQ(*answer, general.ok) << text;
    EXPECT_EQ(quick.events, general.events) << text;
    return answer;
}

TEST(PlainJsonScan, ReadsPlainTextAsNlohmannAndLeavesTheRestToIt) {
    struct Case {
        std::string text;
        bool plain;
    };
    const Case cases[] = {
        {R"({"schema":1,"endpoints":{"a":{"refs":[{"id":"p"}],"updated_ms":18446744073709551615}}})", true},
        {" \t\r\n{ \"a\" : [ 1 , \"x\" , [ ] , { } ] } \n", true},
        {R"([])", true},
        {R"("caf)" "\xC3\xA9" R"(")", true},
        {"0", true},
        {R"({"a":"x\"y"})", false},            // an escape
        {"{\"a\":\"x\ty\"}", false},           // a raw control byte
        {R"({"a":18446744073709551616})", false},  // past 64 bits: a float to nlohmann
        {R"({"a":-1})", false},
        {R"({"a":1.5})", false},
        {R"({"a":1e3})", false},
        {R"({"a":01})", false},
        {R"({"a":null,"b":[true,false]})", true},
        {R"({"a":nul})", false},
        {R"({"a":nullx})", false},
        {R"({"a":True})", false},
        {"\"\xC3\"", false},           // not UTF-8: nlohmann refuses it
        {"\"\xED\xA0\x80\"", false},  // a surrogate's code
        {"\xC3\xA9", false},
        {"\xEF\xBB\xBF{}", false},  // nlohmann skips a byte-order mark
        {R"({"a":1,})", false},
        {R"({"a":1)", false},
        {R"({"a" 1})", false},
        {R"([1,])", false},
        {R"([1 2])", false},
        {R"({"a":1]})", false},
        {R"({} {})", false},
        {R"({"a":"unterminated)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto answer = expect_as_nlohmann(c.text);
        EXPECT_EQ(answer.has_value(), c.plain) << c.text;
        if (c.plain && answer) {
            EXPECT_TRUE(*answer) << c.text;
        }
    }
}

TEST(PlainJsonScan, AReaderRefusedAtAnyEventIsRefusedWhereNlohmannRefusesIt) {
    const std::string text = R"({"schema":1,"endpoints":{"a":{"refs":[{"id":"p","dir":"/w"}],"n":7}},"z":[]})";
    const std::size_t events = by_nlohmann(text).events.size();
    for (std::size_t at = 0; at < events; ++at) EXPECT_EQ(expect_as_nlohmann(text, at), false) << at;
}

// Flips, drops and repeats bytes of plain texts, as a torn write or a hand
// edit would, so most results are not plain or not JSON at all.
TEST(PlainJsonScan, MangledTextsReadAsNlohmannReadsThem) {
    const std::string seeds[] = {
        R"({"schema":1,"generated_ms":1798735781551,"endpoints":{"live0":{"project_id":"root","refs":[{"id":"root","dir":"/tmp/r"}]}}})",
        R"([[],{"":")" "\xC3\xA9" R"("},[0,10,200],{"k":{"k":["v",true,false,null]}}])",
    };
    static constexpr std::string_view alphabet = "{}[]\":,0123456789-.eE \n\\tnulx\x01\xC3\xA9\xED\xA0";
    std::mt19937 rng(1231);
    int plain = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = seeds[round % 2];
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
            std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 4) {
                case 0: text[at(rng)] = c; break;
                case 1: text.erase(at(rng), 1 + rng() % 3); break;
                case 2: text.insert(at(rng), 1, c); break;
                default: {
                    const std::size_t from = at(rng);
                    text.insert(at(rng), text.substr(from, 1 + rng() % 16));
                }
            }
            if (text.empty()) text = "[";
        }
        if (expect_as_nlohmann(text)) ++plain;
    }
    // Many mangled texts were still plain, so answers were compared, not only hand-offs.
    EXPECT_GT(plain, 400);
}

}  // namespace
}  // namespace vyn::proto
