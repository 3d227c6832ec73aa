#pragma once
// Tables of (TOML snippet, road) -> record or exact error, run through both
// front-ends: a record case runs on both roads, so text and value tree give
// equal records for the same snippet.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "manifest/sections.hpp"
#include "vyn/runtime/manifest/front_ends.hpp"

namespace vyn::runtime::manifest::tests {

enum class On { Both, Text, Tree };

struct Fault {
    std::string message;
    std::string path;  // the key path, outermost first, joined with "."
};

template <class R>
struct CaseFor {
    std::string_view what;
    On on;
    std::string toml;
    std::variant<R, Fault> want;
};
using Case = CaseFor<Sections>;

inline std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys)
        out += (out.empty() ? "" : ".") + k;
    return out;
}

template <class R>
void check(const CaseFor<R>& c, bool text_road, Read<R> (*reader)(const Value&)) {
    SCOPED_TRACE(std::string(c.what) + (text_road ? " (text)" : " (value tree)") + "\n" + c.toml);
    std::expected<R, TomlError> got;
    if (text_road) {
        got = read_document(c.toml, reader);
    } else {
        auto tree = parse_toml_value(c.toml);
        ASSERT_TRUE(tree) << tree.error().text();
        got = read_value_tree(*tree, reader);
    }
    if (const R* want = std::get_if<R>(&c.want)) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, *want);
        return;
    }
    const Fault& want = std::get<Fault>(c.want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, want.message);
    EXPECT_EQ(joined(got.error().key_path), want.path);
    // from text an error inside the root stands at a place in the text; a
    // tree has none to give, and neither has the root of a document
    EXPECT_EQ(got.error().position.has_value(), text_road && !want.path.empty());
}

template <class R>
void run_cases(const std::vector<CaseFor<R>>& cases, Read<R> (*reader)(const Value&)) {
    for (const CaseFor<R>& c : cases) {
        if (c.on != On::Tree) check(c, true, reader);
        if (c.on != On::Text) check(c, false, reader);
    }
}

inline void run(const std::vector<Case>& cases) {
    run_cases(cases, read_sections);
}

template <class F>
Sections with(F&& fill) {
    Sections s;
    fill(s);
    return s;
}

}  // namespace vyn::runtime::manifest::tests
