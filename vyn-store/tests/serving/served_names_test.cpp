// Served-name rules, allocation with "~N" suffixes, links and the node label.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

#include "../store_test_support.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::store {
namespace {

TEST(ServedNames, TheNamePredicates) {
    // Spaces at either end are allowed, but a name of nothing else is not. Both separators and the
    // colon are refused, as are control characters, including DEL and the two-byte U+0085, and
    // bytes that are not valid UTF-8.
    const struct {
        std::string_view name;
        bool safe;
    } names[] = {
        {"con", true},   {"a.b.c", true}, {" lead", true}, {"trail ", true}, {"é.txt", true},
        {"", false},     {"   ", false},  {".", false},    {"..", false},    {"a/b", false},
        {"c:d", false},  {"a\\b", false}, {"a\tb", false}, {"a\x7f", false}, {"a\xc2\x85", false},  // U+0085
        {"\xff", false},
    };
    for (const auto& n : names)
        EXPECT_EQ(is_safe_served_name(n.name), n.safe) << '"' << n.name << '"';

    // Reserved words match whole and in any case, so docs2 and ff stay free. The empty string is
    // not reserved; is_safe_served_name is what refuses it.
    for (std::string_view reserved : {"docs", "DOCS", "f", "A", "m", "bin", "Install"})
        EXPECT_TRUE(is_reserved_served_prefix(reserved)) << reserved;
    for (std::string_view free : {"docs2", "ff", "", "inst"})
        EXPECT_FALSE(is_reserved_served_prefix(free)) << free;

    using Split = std::pair<std::string_view, std::string_view>;
    // The split is at the last dot, and the extension keeps that dot. A dot in first place starts
    // no extension, so .profile is all stem.
    EXPECT_EQ(split_served_name("report.tar.gz"), (Split{"report.tar", ".gz"}));
    EXPECT_EQ(split_served_name(".profile"), (Split{".profile", ""}));
    EXPECT_EQ(split_served_name("notes"), (Split{"notes", ""}));
    EXPECT_EQ(split_served_name("a."), (Split{"a", "."}));

    // Doubled separators, "." segments and a trailing slash all pass as normalized; what fails is
    // a ".." segment, a relative path or an empty one.
    EXPECT_TRUE(is_absolute_normalized_path("/a//b/./c/"));
    EXPECT_FALSE(is_absolute_normalized_path("/a/../b"));
    EXPECT_FALSE(is_absolute_normalized_path("a/b"));
    EXPECT_FALSE(is_absolute_normalized_path(""));
    // The comparison overlooks the same spellings, but whole segments must agree: /a/bb is not
    // /a/b.
    EXPECT_TRUE(same_served_path("/a//b/", "/a/./b"));
    EXPECT_FALSE(same_served_path("/a/b", "/a/bb"));
    EXPECT_FALSE(same_served_path("/a/b", "/a/b/.."));
}

// A registry whose history holds the given names, each owned by `path` as a file.
ServingRegistry with_history(std::initializer_list<std::pair<const char*, const char*>> owners) {
    // Fills the owners alone, with no entries or counters. Tests that need a counter set it
    // themselves; the others show how allocation copes without one.
    ServingRegistry r;
    for (const auto& [name, path] : owners)
        r.name_owners[name] = NameOwner{path, ServedKind::File};
    return r;
}

// The registry is const: allocation only works out a name and the counter that should follow it,
// and recording them is left to registration. On failure the helper returns an empty allocation,
// so the caller's comparison fails as well.
ServedNameAllocation allocate(const ServingRegistry& r, std::string_view base, std::string_view path,
                              ServedKind kind = ServedKind::File) {
    auto got = allocate_served_name(r, base, path, kind);
    EXPECT_TRUE(got) << got.error().text();
    return got.value_or(ServedNameAllocation{});
}

TEST(ServedNames, ASourceKeepsItsNameAndComesBackToIt) {
    testing::TempDir home;
    for (const char* dir : {"a", "b", "c"}) {
        std::filesystem::create_directories(home / dir);
        std::ofstream(home / dir / "report.pdf") << dir;
    }
    ServingRegistry r;
    auto reg = [&](const char* dir) {
        auto e = register_served_source(r, home / dir / "report.pdf", std::nullopt, std::nullopt, 1);
        EXPECT_TRUE(e) << e.error().text();
        return e ? e->served_name : std::string();
    };
    auto remove = [&](const std::string& name) { ASSERT_TRUE(remove_served_entry(r, name)); };
    // Declarators in one declaration are evaluated from left to right, so a registers first. The
    // counter goes 1, 2, 3 as the names go plain, ~1, ~2.
    std::string a = reg("a"), b = reg("b"), c = reg("c");
    EXPECT_EQ(a, "report.pdf");
    EXPECT_EQ(b, "report~1.pdf");
    EXPECT_EQ(c, "report~2.pdf");
    EXPECT_EQ(r.next_suffix.at("report.pdf"), 3u);
    // Removal drops the entry but keeps its owner in the history. The same path therefore gets ~1
    // back, and the counter stays at 3.
    remove(b);
    EXPECT_EQ(reg("b"), "report~1.pdf");
    EXPECT_EQ(r.next_suffix.at("report.pdf"), 3u);
    remove(a);
    EXPECT_EQ(reg("a"), "report.pdf");
    EXPECT_TRUE(serving_registry_validate(r));
}

TEST(ServedNames, AllocationAgainstTheHistory) {
    using A = ServedNameAllocation;
    // B's smallest old name wins; report~01.pdf was never handed out by the counter.
    auto r = with_history({{"report.pdf", "/a/report.pdf"},
                           {"report~4.pdf", "/b/report.pdf"},
                           {"report~1.pdf", "/b/report.pdf"},
                           {"report~01.pdf", "/c/report.pdf"}});
    // One above the highest suffix in the history, 4. Giving an old name back leaves it at 5; a
    // new name takes 5 and moves it to 6.
    r.next_suffix["report.pdf"] = 5;
    EXPECT_EQ(allocate(r, "report.pdf", "/b//report.pdf"), (A{"report~1.pdf", 5}));
    EXPECT_EQ(allocate(r, "report.pdf", "/c/report.pdf"), (A{"report~5.pdf", 6}));
    // Another kind at the same path is another source.
    EXPECT_EQ(allocate(r, "report.pdf", "/b/report.pdf", ServedKind::Dir), (A{"report~5.pdf", 6}));

    // With no counter recorded, suffixes start at 1 and the next is 2. The suffix goes before the
    // extension, and .env has none, so it becomes .env~1.
    auto other = with_history({{"notes", "/x/notes"}, {".env", "/x/.env"}});
    EXPECT_EQ(allocate(other, "notes", "/y/notes"), (A{"notes~1", 2}));
    EXPECT_EQ(allocate(other, ".env", "/y/.env"), (A{".env~1", 2}));
    EXPECT_EQ(allocate(other, "fresh.txt", "/y/fresh.txt"), (A{"fresh.txt", 1}));

    // A candidate someone asked for by name is skipped.
    auto taken = with_history({{"report.pdf", "/a/report.pdf"}, {"report~1.pdf", "/z/explicit.pdf"}});
    // ~1 belongs to another path, so the search moves on to ~2 and leaves the counter at 3.
    EXPECT_EQ(allocate(taken, "report.pdf", "/b/report.pdf"), (A{"report~2.pdf", 3}));

    auto full = with_history({{"report.pdf", "/a/report.pdf"}});
    // The largest value cannot be advanced. Wrapping to 0 would start handing out old suffixes
    // again, so allocation fails instead.
    full.next_suffix["report.pdf"] = std::numeric_limits<std::uint64_t>::max();
    auto exhausted = allocate_served_name(full, "report.pdf", "/b/report.pdf", ServedKind::File);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().text(), "served-name suffix counter exhausted");
    EXPECT_TRUE(exhausted.error().is(serving_errc::other));
}

TEST(ServedNames, Links) {
    ServedEntry file;
    file.served_name = "a b.txt";
    // The label is lower-cased, the space is encoded, and only a directory's link ends in a slash.
    EXPECT_EQ(served_entry_url("Office-PC", 7777, file), "http://localhost:7777/office-pc/f/a%20b.txt");
    ServedEntry dir;
    dir.kind = ServedKind::Dir;
    dir.served_name = "site";
    EXPECT_EQ(served_entry_url("Office-PC", 7777, dir), "http://localhost:7777/office-pc/f/site/");
    // With an adapter set, the main link goes through /a/ and the adapter's name. The alias puts
    // the served name directly below the label, next to `f` and `a`, which is why such words are
    // reserved.
    ServedEntry web = dir;
    web.served_name = "ui";
    web.adapter = "web-ui";
    web.short_alias = true;
    EXPECT_EQ(served_entry_url("n", 1, web), "http://localhost:1/n/a/web-ui/");
    EXPECT_EQ(served_alias_url("n", 1, web), "http://localhost:1/n/ui/");
    EXPECT_EQ(served_alias_url("n", 1, dir), std::nullopt);
    // Each UTF-8 byte is encoded by itself. "/" and "%" are encoded too, so a name cannot add a
    // path segment or pass for an escape already made.
    EXPECT_EQ(percent_encode("é~.-_/%"), "%C3%A9~.-_%2F%25");
    // The label takes the full lower-case mapping before it is encoded.
    EXPECT_EQ(served_base_url("ÉTÉ", 80), "http://localhost:80/%C3%A9t%C3%A9");
}

TEST(ServedNames, TheNodeLabel) {
    testing::EnvGuard env;
    // The argument is trimmed and wins unless it is blank; then COMPUTERNAME is tried. A variable
    // that is set but blank or not UTF-8 gives no label at all: the system's own name is used only
    // when the variable is unset.
    env.set("COMPUTERNAME", "  Office-PC ");
    EXPECT_EQ(node_label(), "Office-PC");
    EXPECT_EQ(node_label("  given "), "given");
    EXPECT_EQ(node_label("   "), "Office-PC");
    env.set("COMPUTERNAME", "  ");
    EXPECT_EQ(node_label(), std::nullopt);
    env.set("COMPUTERNAME", "\xff");
    EXPECT_EQ(node_label(), std::nullopt);
    env.unset("COMPUTERNAME");
    EXPECT_EQ(node_label(), sys::computer_name());
}

TEST(ServedNames, TheShortWebPath) {
    // Unsafe and reserved names share one message and one code, so a caller cannot tell from the
    // error which rule applied.
    for (std::string_view refused : {"docs", "Install", "a/b", ""}) {
        auto r = check_web_short_path(refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error().text(), "adapter.web_short_path must be a safe, non-reserved served name");
        EXPECT_TRUE(r.error().is(serving_errc::invalid_input));
    }
    EXPECT_TRUE(check_web_short_path("ui"));
    EXPECT_TRUE(check_web_short_path("docs2"));
}

}  // namespace
}  // namespace vyn::store
