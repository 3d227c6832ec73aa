// The docs bundle the build generates: a section for every command of the
// command table and every record of the manifest schema, the guide's Markdown
// subset, and a fresh install whose docs server serves the guide and the
// manifest reference without a download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/cli/core/docs_bundle.hpp"
#include "vyn/cli/program/dispatch.hpp"
#include "vyn/runtime/manifest/schema.hpp"
#include "vyn/testing/web/http_client.hpp"

namespace vyn::test::docs_bundle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
namespace bundle = cli::docs_bundle;

const fs::path bundle_dir = fs::path(VYN_SHARE_DIR) / "docs";

void expect_sections(const cli::CommandPath& path, const std::string& page, std::size_t& count) {
    if (path.size() > 1) {
        ++count;
        EXPECT_THAT(page, HasSubstr("<h2 id=\"" + bundle::command_anchor(path) + "\">"))
            << bundle::command_path_name(path) << " has no section in commands.html";
    }
    for (const auto& sub : path.back()->subcommands) {
        if (!bundle::documented(sub)) continue;
        auto next = path;
        next.push_back(&sub);
        expect_sections(next, page, count);
    }
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST(DocsBundle, EveryCommandOfTheTableHasItsSectionAndNoOtherIsListed) {
    const auto page = test_support::read_file(bundle_dir / "commands.html");
    ASSERT_FALSE(page.empty()) << "no commands.html under " << bundle_dir;
    const auto root = cli::prepared_cli_command();
    std::size_t count = 0;
    expect_sections({&root}, page, count);
    EXPECT_GT(count, 100u);
    EXPECT_EQ(count_of(page, "<h2 id=\"cmd-"), count);
    EXPECT_THAT(page, HasSubstr("<h2 id=\"cmd-endpoint-create\">vyn endpoint create</h2>"));
    EXPECT_THAT(page, HasSubstr("Usage: vyn endpoint create [OPTIONS] &lt;NEW_ID&gt;"));
}

TEST(DocsBundle, EveryManifestRecordHasItsSectionAndItsTable) {
    const auto page = test_support::read_file(bundle_dir / "manifest.html");
    ASSERT_FALSE(page.empty());
    const auto schema = runtime::manifest::manifest_schema();
    for (auto it = schema["$defs"].begin(); it != schema["$defs"].end(); ++it) {
        EXPECT_THAT(page, HasSubstr("<h2 id=\"" + it.key() + "\">")) << it.key();
        EXPECT_FALSE(bundle::manifest_table_of(it.key()).empty()) << it.key() << " has no place in manifest.toml";
        if (!it.value().contains("properties")) continue;
        for (auto key = it.value()["properties"].begin(); key != it.value()["properties"].end(); ++key)
            EXPECT_THAT(page, HasSubstr("id=\"" + it.key() + "." + key.key() + "\"")) << it.key() << "." << key.key();
    }
}

TEST(DocsBundle, TheGuideMarkupBecomesHtml) {
    struct Case {
        std::string markdown, html;
    };
    const std::vector<Case> cases = {
        {"# Quick start", "<h1 id=\"quick-start\">Quick start</h1>\n"},
        {"one\ntwo\n\nthree", "<p>one two</p>\n<p>three</p>\n"},
        {"```sh\na <b> & c\n```", "<pre><code>a &lt;b&gt; &amp; c\n</code></pre>\n"},
        {"- a `<x>`\n  more\n- **b**", "<ul>\n<li>a <code>&lt;x&gt;</code> more</li>\n<li><strong>b</strong></li>\n</ul>\n"},
        {"see [the ref](manifest.html)", "<p>see <a href=\"manifest.html\">the ref</a></p>\n"},
        {"| k | v |\n|---|---|\n| `a|b` | c |",
         "<table>\n<tr><th>k</th><th>v</th></tr>\n<tr><td><code>a|b</code></td><td>c</td></tr>\n</table>\n"},
        {"a \"quote\" <br>", "<p>a &quot;quote&quot; &lt;br&gt;</p>\n"},
        // A numbered list, its items going on over indented lines, as the guide's legs are written.
        {"1. **Send**: one\n   more\n2. `two`",
         "<ol>\n<li><strong>Send</strong>: one more</li>\n<li><code>two</code></li>\n</ol>\n"},
        {"- `a\n  b` c", "<ul>\n<li><code>a b</code> c</li>\n</ul>\n"},
        {"a `b\nc` **d\ne**", "<p>a <code>b c</code> <strong>d e</strong></p>\n"},
        {"- a\n1. b\n- c", "<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>\n<ul>\n<li>c</li>\n</ul>\n"},
        {"text\n3. three\n4. four", "<p>text</p>\n<ol start=\"3\">\n<li>three</li>\n<li>four</li>\n</ol>\n"},
        {"1.5 is no item\n2) nor this\n12345678901. nor this",
         "<p>1.5 is no item 2) nor this 12345678901. nor this</p>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle::markdown_to_html(c.markdown), c.html) << c.markdown;
}

TEST(DocsBundleE2e, AFreshInstallServesTheGuideAndTheManifestReference) {
    BinaryHome home;
    home.keep_access_policy();
    const auto bin = fs::path(VYN_BINARY).parent_path();
    auto installed = run_vyn({"install", "--dir", bin.string(), "--no-path"});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_THAT(installed.out, HasSubstr("INSTALL_DOCS_LANDED: " + (home.home() / "docs").string()));
    auto started = start_node();
    ASSERT_EQ(started.exit_code, 0) << started.err;
    auto url = run_vyn({"docs", "url"});
    ASSERT_EQ(url.exit_code, 0) << url.err;
    ASSERT_THAT(url.out, ::testing::StartsWith("http://localhost:"));
    const auto rest = url.out.substr(17);
    const auto slash = rest.find('/');
    const auto port = static_cast<std::uint16_t>(std::stoul(rest.substr(0, slash)));
    std::string root = rest.substr(slash);
    while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();

    auto guide = testing::web::raw_request(port, testing::web::get_request(root));
    ASSERT_TRUE(guide.has_value());
    EXPECT_EQ(guide->status, 200) << guide->body;
    EXPECT_THAT(guide->body, HasSubstr("<h2 id=\"quick-start\">Quick start</h2>"));
    EXPECT_THAT(guide->body, HasSubstr("<h2 id=\"the-translation-program\">"));
    EXPECT_THAT(guide->body, HasSubstr("<h2 id=\"the-hook-verbs-a-harness-calls\">"));
    EXPECT_THAT(guide->body, HasSubstr("href=\"manifest.html\""));
    EXPECT_THAT(guide->body, HasSubstr("<ol>\n<li><strong>Send</strong>: "));
    EXPECT_THAT(guide->body, HasSubstr("<h3 id=\"mail-held-by-a-person-s-line\">"));
    auto reference = testing::web::raw_request(port, testing::web::get_request(root + "manifest.html"));
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(reference->status, 200);
    EXPECT_THAT(reference->body, HasSubstr("<code>[message-idle-translation-binary]</code>"));
    auto commands = testing::web::raw_request(port, testing::web::get_request(root + "commands.html"));
    ASSERT_TRUE(commands.has_value());
    EXPECT_THAT(commands->body, HasSubstr("id=\"cmd-adapter-add\""));
    (void)run_vyn({"node", "stop", "--force"});
}

}  // namespace
}  // namespace vyn::test::docs_bundle
