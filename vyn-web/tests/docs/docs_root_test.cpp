// The docs root: which request paths name which file, what is refused and
// with which answer, the content types, and that a missing root answers
// NO_DOCS_LANDED before anything else is looked at.
#include <gtest/gtest.h>

#include <filesystem>

#include "vyn/testing/fixtures.hpp"
#include "vyn/web/docs/docs_root.hpp"

namespace vyn::web::docs_root_test {
namespace {

namespace fs = std::filesystem;

struct DocsFixture {
    test_support::TempDir dir;
    fs::path root = dir.path / "docs";
    DocsFixture() {
        fs::create_directories(root / "a");
        fs::create_directories(root / "guide");
        std::ofstream(root / "index.html") << "<h1>home</h1>";
        std::ofstream(root / "a" / "b.html") << "b";
        std::ofstream(dir.path / "secret.txt") << "secret";
        fs::create_symlink(dir.path / "secret.txt", root / "out.txt");
        fs::create_symlink(root / "a" / "b.html", root / "in.html");
        fs::create_hard_link(dir.path / "secret.txt", root / "second.txt");
    }
};

TEST(DocsRoot, RequestPathsNameFilesOrAreRefused) {
    DocsFixture f;
    struct Case {
        std::string path;
        int status;
        std::string body;  // the whole body, or the file's bytes
    };
    const std::string bad = "BAD_PATH: rejected by the docs-root sanitizer\n";
    const Case cases[] = {
        {"/", 200, "<h1>home</h1>"},
        {"", 200, "<h1>home</h1>"},
        {"/a/./b.html", 200, "b"},
        {"//a//b.html", 200, "b"},
        {"/a%2Fb.html", 200, "b"},
        {"/in.html", 200, "b"},  // a link that stays inside
        {"/guide/", 404, "NOT_FOUND: /guide/\n"},
        {"/nothing.html", 404, "NOT_FOUND: /nothing.html\n"},
        {"/out.txt", 404, "NOT_FOUND: /out.txt\n"},        // a link that leads outside
        {"/second.txt", 404, "NOT_FOUND: /second.txt\n"},  // a second name of a file outside
        {"/a/../b", 400, bad},
        {"/%2e%2e/x", 400, bad},
        {"/./a", 400, bad},
        {"/a%5Cb", 400, bad},
        {"/a%00b", 400, bad},
        {"/C:/x", 400, bad},
        {"/a:b", 400, bad},
        {"/%zz", 400, bad},
        {"/a%2", 400, bad},
        {"/%C3", 400, bad},  // decodes to no UTF-8
    };
    for (const auto& c : cases) {
        const auto r = serve_docs_file(f.root, c.path, false);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.text(), c.body) << c.path;
        // A HEAD gets the GET's status, type and length without the body.
        const auto h = serve_docs_file(f.root, c.path, true);
        EXPECT_EQ(h.status, c.status) << c.path;
        EXPECT_EQ(h.headers, r.headers) << c.path;
        EXPECT_EQ(h.text(), "") << c.path;
        EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.path;
    }
    // With no index, the empty path names index.html all the same.
    fs::remove(f.root / "index.html");
    EXPECT_EQ(serve_docs_file(f.root, "/", false).text(), "NOT_FOUND: /index.html\n");
}

TEST(DocsRoot, NoLandedBundleAnswersFirstWhateverThePath) {
    test_support::TempDir dir;
    const fs::path root = dir.path / "docs";
    for (const std::string path : {"/", "/a/../b", "/x.html"}) {
        const auto r = serve_docs_file(root, path, false);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.text(),
                  "NO_DOCS_LANDED: no docs bundle has landed at " + root.string() +
                      " yet.\nDocs ship with every release \u2014 run `vyn update fetch --apply` to land "
                      "the version-matched bundle, then reload this page.\n");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    std::ofstream(root) << "not a directory";
    EXPECT_EQ(serve_docs_file(root, "/", false).status, 404);
}

TEST(DocsRoot, TheContentTypeFollowsTheRequestedNamesExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/logo.PNG", "image/png"},
        {"/README", "application/octet-stream"},
        {"/archive.tar.gz", "application/octet-stream"},
        {"/notes.md", "text/plain; charset=utf-8"},
        {"/.profile", "application/octet-stream"},
        {"/a.b/c", "application/octet-stream"},
        {"/x.HTM", "text/html; charset=utf-8"},
        {"/s.css", "text/css; charset=utf-8"},
        {"/m.js", "text/javascript; charset=utf-8"},
        {"/d.json", "application/json"},
        {"/i.svg", "image/svg+xml"},
        {"/f.woff2", "font/woff2"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(docs_content_type(path), type) << path;

    // The requested name decides, not the name a link points to.
    DocsFixture f;
    fs::create_symlink(f.root / "a" / "b.html", f.root / "b.txt");
    const auto resolved = resolve_docs_file(f.root, "/b.txt", false);
    ASSERT_TRUE(std::holds_alternative<ResolvedDocsFile>(resolved));
    EXPECT_EQ(std::get<ResolvedDocsFile>(resolved).content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(std::get<ResolvedDocsFile>(resolved).path, fs::canonical(f.root / "a" / "b.html"));
}

}  // namespace
}  // namespace vyn::web::docs_root_test
