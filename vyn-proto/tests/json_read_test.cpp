// The bounded reader of outside JSON: the depth bound is exact for every kind of
// container, a hostile depth is refused without touching the stack, and within
// the bound it reads what nlohmann's own parser reads (random and mutated
// documents, compared with it).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <expected>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::proto {
namespace {

using JsonKind = JsonReadError::Kind;
constexpr std::size_t bound = limits::json_depth;

// `depth` containers, one inside the other, of the given opening form.
std::string nested(std::size_t depth, std::string_view open, std::string_view close, bool closed = true) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += "1";
    if (closed)
        for (std::size_t i = 0; i < depth; ++i)
            text += close;
    return text;
}

// Arrays and objects taking turns, so the bound counts both alike.
std::string mixed(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += i % 2 ? "{\"k\":" : "[0,";
    text += "1";
    for (std::size_t i = depth; i-- > 0;)
        text += i % 2 ? "}" : "]";
    return text;
}

template <class J>
void expect_depth_bound(const std::string& name, const std::function<std::string(std::size_t)>& make) {
    for (auto duplicates : {DuplicateKeys::LastWins, DuplicateKeys::RefusedAtTop, DuplicateKeys::Refused}) {
        for (std::size_t depth : {std::size_t{0}, std::size_t{1}, bound - 1, bound}) {
            auto got = json_read<J>(make(depth), {duplicates});
            EXPECT_TRUE(got.has_value()) << name << " depth " << depth << ": " << got.error().text();
        }
        for (std::size_t depth : {bound + 1, bound + 2, std::size_t{50'000}}) {
            auto got = json_read<J>(make(depth), {duplicates});
            ASSERT_FALSE(got.has_value()) << name << " depth " << depth;
            EXPECT_EQ(got.error().kind, JsonKind::TooDeep) << name << " depth " << depth;
            EXPECT_EQ(got.error().text(), "JSON nested deeper than 64 levels");
        }
    }
}

TEST(JsonRead, DepthBoundIsExactForArraysObjectsAndBothTogether) {
    const std::pair<std::string, std::function<std::string(std::size_t)>> forms[] = {
        {"arrays", [](std::size_t d) { return nested(d, "[", "]"); }},
        {"objects", [](std::size_t d) { return nested(d, R"({"a":)", "}"); }},
        {"mixed", mixed},
        // A deep value after flat siblings: only containers open at once count.
        {"after siblings",
         [](std::size_t d) {
             return d < 2 ? nested(d, "[", "]") : R"([[],{},"x",)" + nested(d - 1, "[", "]") + "]";
         }},
    };
    for (const auto& [name, make] : forms) {
        expect_depth_bound<nlohmann::json>(name, make);
        expect_depth_bound<nlohmann::ordered_json>(name, make);
    }
}

TEST(JsonRead, AnUnclosedHostileDepthIsRefusedAsTooDeep) {
    // The ~100 KB frame bodies of a hostile client: the bound stops the reader
    // long before the missing ends would.
    for (const auto& text : {nested(50'000, "[", "]", false), nested(50'000, R"({"a":)", "}", false)}) {
        auto got = json_read<nlohmann::json>(text);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, JsonKind::TooDeep);
    }
}

TEST(JsonRead, ASmallerBoundIsHonoured) {
    EXPECT_TRUE(json_read<nlohmann::json>("[[[1]]]", {DuplicateKeys::LastWins, 3}).has_value());
    auto got = json_read<nlohmann::json>("[[[[1]]]]", {DuplicateKeys::LastWins, 3});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "JSON nested deeper than 3 levels");
    EXPECT_FALSE(json_read<nlohmann::json>("[]", {DuplicateKeys::LastWins, 0}).has_value());
    EXPECT_TRUE(json_read<nlohmann::json>("\"flat\"", {DuplicateKeys::LastWins, 0}).has_value());
}

TEST(JsonRead, RepeatedKeysFollowTheChosenRule) {
    struct Case {
        const char* text;
        DuplicateKeys rule;
        const char* want;  // the document read, or the error text
    } cases[] = {
        {R"({"a":1,"a":2})", DuplicateKeys::LastWins, R"({"a":2})"},
        {R"({"a":{"x":1,"x":2}})", DuplicateKeys::LastWins, R"({"a":{"x":2}})"},
        {R"({"a":1,"a":2})", DuplicateKeys::RefusedAtTop, R"(duplicate key "a" in /)"},
        {R"({"a":{"x":1,"x":2}})", DuplicateKeys::RefusedAtTop, R"({"a":{"x":2}})"},
        {R"([{"x":1,"x":2}])", DuplicateKeys::RefusedAtTop, R"([{"x":2}])"},
        {R"({"a":{"x":1},"b":{"x":1}})", DuplicateKeys::Refused, R"({"a":{"x":1},"b":{"x":1}})"},
        {R"({"a":[{"x":1,"x":2}]})", DuplicateKeys::Refused, R"(duplicate key "x" in /a/0)"},
        {R"({"a~/b":{"x":1,"x":2}})", DuplicateKeys::Refused, R"(duplicate key "x" in /a~0~1b)"},
    };
    for (const auto& c : cases) {
        auto got = json_read<nlohmann::json>(c.text, {c.rule});
        std::string seen = got ? got->dump() : got.error().text();
        EXPECT_EQ(seen, c.want) << c.text;
    }
    // The ordered form keeps the first place of a repeated key and its last value.
    EXPECT_EQ(json_read<nlohmann::ordered_json>(R"({"z":1,"a":2,"z":3})")->dump(), R"({"z":3,"a":2})");
}

// A large ordered object (a map keyed by endpoint id, say) is read as
// nlohmann's own parser reads it: first places in order, the later value of a
// repeat, a repeat refused where the rule says so; and its keys are found by
// an index, not by a search from the front for each one.
TEST(JsonRead, ALargeOrderedObjectReadsAsTheParserReadsIt) {
    std::string text = "{";
    for (int i = 0; i < 3000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k7":"again","k2999":{"inner":1,"inner":2},"last":true})";
    auto got = json_read<nlohmann::ordered_json>(text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->dump(), nlohmann::ordered_json::parse(text).dump());
    EXPECT_EQ((*got)["k7"], "again");
    EXPECT_EQ(got->size(), 3001u);
    EXPECT_EQ(got->begin().key(), "k0");
    auto refused = json_read<nlohmann::ordered_json>(text, {DuplicateKeys::RefusedAtTop});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), R"(duplicate key "k7" in /)");

    // The square of the size would be millions of key comparisons here, the index a few.
    std::string wide = "{";
    for (int i = 0; i < 200'000; ++i) wide += "\"" + std::to_string(i) + "\":0,";
    wide.back() = '}';
    const auto start = std::chrono::steady_clock::now();
    auto big = json_read<nlohmann::ordered_json>(wide);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 200'000u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(JsonRead, ARepeatCanBeRefusedForChosenKeysAlone) {
    // Refuses a repeat of "id" in the records of the list "a" and nowhere else.
    JsonReadOptions options{DuplicateKeys::Refused};
    std::vector<std::pair<std::string, std::string>> asked;
    options.repeat_refused = [&](std::string_view pointer, std::string_view key) {
        asked.emplace_back(pointer, key);
        return pointer.starts_with("/a/") && pointer.rfind('/') == 2 && key == "id";
    };
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {R"({"a":[{"id":1,"x":1,"x":{"y":2}}]})", R"({"a":[{"id":1,"x":{"y":2}}]})"},
        {R"({"a":[{"x":0},{"id":1,"id":2}]})", R"(duplicate key "id" in /a/1)"},
        {R"({"id":1,"id":2})", R"({"id":2})"},
        {R"({"a":[{"x":{"id":1,"id":2}}]})", R"({"a":[{"x":{"id":2}}]})"},
    };
    for (const auto& c : cases) {
        auto got = json_read<nlohmann::json>(c.text, options);
        EXPECT_EQ(got ? got->dump() : got.error().text(), c.want) << c.text;
    }
    // Asked only for repeats, with the pointer of the object that repeats.
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"/a/0", "x"}));
    EXPECT_EQ(asked[3], (std::pair<std::string, std::string>{"/a/0/x", "id"}));
}

// A listed repeat as "<pointer> <key>", the form the tables below compare.
std::vector<std::string> listed(const RepeatedKeys& repeats) {
    std::vector<std::string> out;
    for (const auto& r : repeats.repeats)
        out.push_back(repeats.pointer(r.object) + " " + r.key);
    return out;
}

TEST(JsonRead, RepeatsLetThroughAreListedWithThePlaceOfTheirObject) {
    struct Case {
        const char* text;
        DuplicateKeys rule;
        const char* document;  // as read: the later value of each repeat
        std::vector<std::string> repeats;
    } cases[] = {
        {R"({"a":1,"b":2})", DuplicateKeys::LastWins, R"({"a":1,"b":2})", {}},
        {R"({"a":1,"a":2,"a":3})", DuplicateKeys::LastWins, R"({"a":3})", {" a", " a"}},
        {R"({"x":[0,{"k":1,"k":{"k":2,"k":3}}],"x2":{"y":{"z":0,"z":1}}})",
         DuplicateKeys::LastWins,
         R"({"x":[0,{"k":{"k":3}}],"x2":{"y":{"z":1}}})",
         {"/x/1 k", "/x/1/k k", "/x2/y z"}},
        // Pointer steps are escaped as JSON pointers escape them.
        {R"({"a~/b":[{"c":1,"c":2}]})", DuplicateKeys::LastWins, R"({"a~/b":[{"c":2}]})", {"/a~0~1b/0 c"}},
        // The root's repeat is refused; the ones below it are let through, so listed.
        {R"({"a":{"b":1,"b":2}})", DuplicateKeys::RefusedAtTop, R"({"a":{"b":2}})", {"/a b"}},
        // A repeat inside a value that a later repeat replaced still counts: it was in the text.
        {R"({"a":{"b":1,"b":2},"a":0})", DuplicateKeys::LastWins, R"({"a":0})", {"/a b", " a"}},
        // Siblings that are not repeats list nothing; objects in arrays are told apart by index.
        {R"([{"a":1},{"a":1,"a":1},[{"b":0,"b":0}]])",
         DuplicateKeys::LastWins,
         R"([{"a":1},{"a":1},[{"b":0}]])",
         {"/1 a", "/2/0 b"}},
    };
    for (const auto& c : cases) {
        for (bool ordered : {false, true}) {
            RepeatedKeys repeats;
            JsonReadOptions options{c.rule};
            options.repeats = &repeats;
            std::string seen;
            if (ordered) {
                auto got = json_read<nlohmann::ordered_json>(c.text, options);
                ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
                seen = nlohmann::json::parse(got->dump()).dump();  // key order aside
            } else {
                auto got = json_read<nlohmann::json>(c.text, options);
                ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
                seen = got->dump();
            }
            EXPECT_EQ(seen, c.document) << c.text << (ordered ? " (ordered)" : "");
            EXPECT_EQ(listed(repeats), c.repeats) << c.text << (ordered ? " (ordered)" : "");
        }
    }

    // Under `Refused`, only what `repeat_refused` lets through is listed.
    RepeatedKeys repeats;
    JsonReadOptions options{DuplicateKeys::Refused};
    options.repeats = &repeats;
    options.repeat_refused = [](std::string_view, std::string_view key) { return key == "id"; };
    EXPECT_TRUE(json_read<nlohmann::json>(R"({"x":{"n":1,"n":2}})", options).has_value());
    EXPECT_EQ(listed(repeats), std::vector<std::string>{"/x n"});
    EXPECT_FALSE(json_read<nlohmann::json>(R"({"x":{"n":1,"n":2},"id":1,"id":2})", options).has_value());
}

TEST(JsonRead, TheListOfAHostileDocumentStaysWithinItsSize) {
    // Thousands of small objects with a repeat each, under a long key: the
    // long key's step is shared, so the list holds it once, not per repeat.
    const std::string long_key(100'000, 'k');
    std::string text = "{\"" + long_key + "\":[";
    for (int i = 0; i < 20'000; ++i)
        text += std::string(i ? "," : "") + R"({"r":0,"r":1})";
    text += "]}";
    RepeatedKeys repeats;
    auto got = json_read<nlohmann::json>(text, {.repeats = &repeats});
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(repeats.repeats.size(), 20'000u);
    // One step per object holding a repeat, plus the shared one; each key of
    // the text copied at most once.
    EXPECT_EQ(repeats.steps.size(), 20'001u);
    std::size_t key_bytes = 0;
    for (const auto& step : repeats.steps)
        key_bytes += step.key.size();
    for (const auto& r : repeats.repeats)
        key_bytes += r.key.size();
    EXPECT_LT(key_bytes, text.size());
    EXPECT_EQ(repeats.pointer(repeats.repeats.back().object), "/" + long_key + "/19999");
}

TEST(JsonRead, SyntaxErrorsSayWhereAndCanLeaveOutTheInput) {
    for (std::string_view text :
         {"", "{", R"({"a":1} x)", "[1 2]", "{'a':1}", "// c\n{}", "\"\xff\"", "[1,]"}) {
        auto got = json_read<nlohmann::json>(text);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().kind, JsonKind::Syntax) << text;
        EXPECT_TRUE(got.error().text().starts_with("parse error at line 1")) << got.error().text();
        try {
            auto plain = nlohmann::json::parse(text);
            ADD_FAILURE() << "the plain parser read " << plain.dump();
        } catch (const nlohmann::json::parse_error& e) {
            EXPECT_EQ(got.error().byte, e.byte) << text;
        }
    }
    auto secret = json_read<nlohmann::json>("{\"code\":\"123456\x01\"}");
    ASSERT_FALSE(secret.has_value());
    EXPECT_NE(secret.error().text().find("123456"), std::string::npos);
    EXPECT_EQ(secret.error().text_without_input().find("123456"), std::string::npos);
    EXPECT_TRUE(secret.error().text_without_input().starts_with("parse error at line 1"));
}

// ---- Properties over random documents ----

class Documents {
  public:
    explicit Documents(std::uint32_t seed) : rng_(seed) {}

    // A random document whose deepest container sits at `depth` levels.
    std::string make(std::size_t depth) {
        std::string out;
        value(out, depth);
        return out;
    }

    // Random edits that keep the text plausible: brackets, quotes, separators,
    // deletions and repeats of pieces of the text itself.
    std::string mutate(std::string text) {
        static constexpr std::string_view pieces[] = {
            "[",   "]", "{",      "}", "\"", ",", ":", "\\", "1e999", "-", "\xC3", std::string_view("\0", 1),
            "nul", " ", "{\"a\":"};
        const int edits = pick(1, 4);
        for (int i = 0; i < edits; ++i) {
            const std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(pick(0, int(text.size())));
            switch (pick(0, 3)) {
                case 0:
                    text.insert(at, pieces[pick(0, std::size(pieces) - 1)]);
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, static_cast<std::size_t>(pick(1, 8)));
                    break;
                case 2:
                    if (at < text.size()) text[at] = static_cast<char>(pick(0, 255));
                    break;
                default:
                    if (at < text.size())
                        text.insert(at, text.substr(at, static_cast<std::size_t>(pick(1, 40))));
            }
        }
        return text;
    }

  private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    int pick(int lo, std::size_t hi) { return pick(lo, static_cast<int>(hi)); }

    void scalar(std::string& out) {
        static constexpr std::string_view scalars[] = {"0",
                                                       "-12",
                                                       "1.5e3",
                                                       "18446744073709551615",
                                                       "\"s\"",
                                                       "true",
                                                       "false",
                                                       "null",
                                                       "\"\\u00e9\\n\"",
                                                       "\"\"",
                                                       "-0.0",
                                                       "9223372036854775808"};
        out += scalars[pick(0, std::size(scalars) - 1)];
    }

    // One value whose deepest container is exactly `depth` levels down.
    void value(std::string& out, std::size_t depth) {
        if (depth == 0) return scalar(out);
        const bool object = pick(0, 1) == 1;
        out += object ? '{' : '[';
        const int n = pick(1, 3);
        const int deep = pick(0, n - 1);  // the member that reaches the full depth
        for (int i = 0; i < n; ++i) {
            if (i) out += ',';
            if (object) out += "\"" + std::string(1, static_cast<char>('a' + pick(0, 2))) + "\":";
            // Siblings stay shallow, so a document grows with its depth, not exponentially.
            value(out,
                  i == deep ? depth - 1 : static_cast<std::size_t>(pick(0, std::min(int(depth) - 1, 2))));
        }
        out += object ? '}' : ']';
    }

    std::mt19937 rng_;
};

TEST(JsonRead, RandomDocumentsReadAsThePlainParserReadsThemWithinTheBound) {
    const std::uint32_t seed = 20261217;
    Documents docs(seed);
    std::mt19937 depths(seed);
    for (int i = 0; i < 600; ++i) {
        // Mostly near the bound, where an off-by-one would show.
        const std::size_t depth = i % 3 == 0 ? static_cast<std::size_t>(depths() % 8)
                                             : bound - 3 + static_cast<std::size_t>(depths() % 7);
        const std::string text = docs.make(depth);
        SCOPED_TRACE(testing::Message() << "seed " << seed << " document " << i << " depth " << depth);
        auto plain = json_read<nlohmann::json>(text);
        auto ordered = json_read<nlohmann::ordered_json>(text);
        if (depth <= bound) {
            ASSERT_TRUE(plain.has_value()) << plain.error().text();
            ASSERT_TRUE(ordered.has_value()) << ordered.error().text();
            EXPECT_EQ(*plain, nlohmann::json::parse(text));
            EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(text).dump());
        } else {
            ASSERT_FALSE(plain.has_value());
            EXPECT_EQ(plain.error().kind, JsonKind::TooDeep);
            ASSERT_FALSE(ordered.has_value());
            EXPECT_EQ(ordered.error().kind, JsonKind::TooDeep);
        }
    }
}

TEST(JsonRead, MutatedDocumentsNeverCrashAndNeverAcceptWhatThePlainParserRefuses) {
    const std::uint32_t seed = 424242;
    Documents docs(seed);
    std::mt19937 depths(seed + 1);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = docs.mutate(docs.make(static_cast<std::size_t>(depths() % (bound + 4))));
        SCOPED_TRACE(testing::Message() << "seed " << seed << " document " << i);
        const bool plain_accepts = nlohmann::json::accept(text);
        for (auto rule : {DuplicateKeys::LastWins, DuplicateKeys::Refused}) {
            auto got = json_read<nlohmann::json>(text, {rule});
            if (got) {
                ASSERT_TRUE(plain_accepts) << text;
                EXPECT_EQ(*got, nlohmann::json::parse(text));
            } else if (plain_accepts) {
                // Within the plain parser's reach, only the bound or the key rule refuses.
                EXPECT_TRUE(got.error().kind == JsonKind::TooDeep ||
                            (rule == DuplicateKeys::Refused && got.error().kind == JsonKind::DuplicateKey))
                    << got.error().text();
            } else if (rule == DuplicateKeys::LastWins) {
                EXPECT_NE(got.error().kind, JsonKind::DuplicateKey) << text;
            }
        }
    }
}

TEST(JsonRead, ListedRepeatsAreExactlyWhatTheRefusingReaderRefuses) {
    // Random documents repeat their few key names often. Listing changes
    // nothing read, lists nothing exactly when refusing refuses nothing, and
    // lists first what refusing stops at.
    const std::uint32_t seed = 777001;
    Documents docs(seed);
    std::mt19937 depths(seed);
    int with_repeats = 0;
    for (int i = 0; i < 1500; ++i) {
        const std::string text = docs.make(static_cast<std::size_t>(depths() % 12));
        SCOPED_TRACE(testing::Message() << "seed " << seed << " document " << i << ": " << text);
        for (bool ordered : {false, true}) {
            RepeatedKeys repeats;
            JsonReadOptions listing;
            listing.repeats = &repeats;
            std::expected<void, JsonReadError> refusing;
            if (ordered) {
                auto got = json_read<nlohmann::ordered_json>(text, listing);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->dump(), nlohmann::ordered_json::parse(text).dump());
                auto strict = json_read<nlohmann::ordered_json>(text, {DuplicateKeys::Refused});
                if (!strict) refusing = std::unexpected(strict.error());
            } else {
                auto got = json_read<nlohmann::json>(text, listing);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(*got, nlohmann::json::parse(text));
                auto strict = json_read<nlohmann::json>(text, {DuplicateKeys::Refused});
                if (!strict) refusing = std::unexpected(strict.error());
            }
            ASSERT_EQ(repeats.empty(), refusing.has_value());
            if (repeats.empty()) continue;
            with_repeats += !ordered;
            EXPECT_EQ(refusing.error().kind, JsonKind::DuplicateKey);
            EXPECT_EQ(repeats.pointer(repeats.repeats.front().object), refusing.error().where);
            EXPECT_EQ(repeats.repeats.front().key, refusing.error().detail);
        }
    }
    EXPECT_GT(with_repeats, 100);  // the property was put to the test
}

TEST(JsonRead, ANulByteNeverEndsTheDocumentEarly) {
    // The parser under us stops at a NUL as at the end of input: text after it
    // must not go unread, nor a NUL pass as blank space.
    for (std::string text : {std::string("{\"a\":1}\0{\"b\":2}", 15), std::string("{\"a\":1}\0", 8),
                             std::string("\0{}", 3), std::string("[1,\0 2]", 7)}) {
        for (auto rule : {DuplicateKeys::LastWins, DuplicateKeys::Refused}) {
            auto got = json_read<nlohmann::json>(text, {rule});
            ASSERT_FALSE(got.has_value()) << text.size();
            EXPECT_EQ(got.error().kind, JsonKind::Syntax);
            EXPECT_EQ(got.error().byte, text.find('\0'));
        }
    }
    EXPECT_FALSE(json_read<nlohmann::json>(std::string("\"a\0b\"", 5)).has_value());
}

TEST(JsonRead, MinusZeroCanBeKeptApartFromZero) {
    // Only "-0" changes: other negative integers stay integers, "0" stays unsigned.
    JsonReadOptions digits_only;
    digits_only.minus_zero_is_float = true;
    auto got = json_read<nlohmann::json>(R"({"a":-0,"b":0,"c":-3,"d":[-0]})", digits_only).value();
    EXPECT_TRUE(got["a"].is_number_float());
    EXPECT_TRUE(std::signbit(got["a"].get<double>()));
    EXPECT_TRUE(got["b"].is_number_unsigned());
    EXPECT_TRUE(got["c"].is_number_integer());
    EXPECT_EQ(got["c"].get<std::int64_t>(), -3);
    EXPECT_TRUE(got["d"][0].is_number_float());
    auto plain = json_read<nlohmann::json>(R"({"a":-0})").value();
    EXPECT_TRUE(plain["a"].is_number_integer());
}

TEST(JsonRead, ARepeatedKeyIsFoundAtAnyPositionOfAWideObject) {
    // Sorted and ordered documents find the repeat alike, and name where it is.
    std::string wide = "{\"x\":{";
    for (int i = 0; i < 5000; ++i)
        wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    for (const char* again : {"k0", "k2500", "k4999"}) {
        const std::string text = wide + "\"" + again + "\":1}}";
        auto sorted = json_read<nlohmann::json>(text, {DuplicateKeys::Refused});
        auto ordered = json_read<nlohmann::ordered_json>(text, {DuplicateKeys::Refused});
        ASSERT_FALSE(sorted.has_value());
        ASSERT_FALSE(ordered.has_value());
        EXPECT_EQ(sorted.error().text(), "duplicate key \"" + std::string(again) + "\" in /x");
        EXPECT_EQ(ordered.error().text(), sorted.error().text());
        auto last_wins = json_read<nlohmann::json>(text);
        ASSERT_TRUE(last_wins.has_value());
        EXPECT_EQ((*last_wins)["x"][again], 1);
    }
}

}  // namespace
}  // namespace vyn::proto
