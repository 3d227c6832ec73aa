// The routes of the local web view over a fixture home on a machine named
// DESKTOP-7: the docs tree, served entries of every kind, an adapter's root
// and docs, the message facet, another node's label and the refusals, as one
// table of paths and the answers they get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "vyn/net/registry/registry_lookup.hpp"
#include "vyn/net/registry/registry_records.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/web/route_home.hpp"
#include "vyn/web/routes/web_routes.hpp"

namespace vyn::web::web_routes_test {
namespace {

namespace fs = std::filesystem;
using testing::web::RouteHome;

// What a route came to, in words a table can hold.
struct Seen {
    // Stays 0 for a file or a proxy order, which is how the table below marks a path that is not
    // answered directly.
    int status = 0;            // Ready
    std::string text;          // Ready: the body, or the location of a redirect
    std::string file;          // File: the path's file name
    std::string content_type;  // File
    std::string proxy;         // Proxy: "label node"
};

// Flattens the three kinds of route into one record. Only the fields of the kind that came are
// filled and the rest keep their defaults, so comparing all of them also proves which kind it was.
Seen seen(WebRoute route) {
    Seen s;
    if (auto* ready = std::get_if<route::Ready>(&route)) {
        s.status = ready->response.status;
        // A redirect without a location shows up as "?", which matches no expected text.
        s.text = s.status == 302 ? std::string(ready->response.header("location").value_or("?"))
                                 : ready->response.text();
    } else if (auto* file = std::get_if<route::File>(&route)) {
        // The file name alone is kept, because the directory is a temporary one that differs from
        // run to run.
        s.file = file->path.filename().string();
        s.content_type = file->content_type;
    } else {
        const auto& order = std::get<route::Proxy>(route).order;
        s.proxy = order.label + " " + order.node;
    }
    return s;
}

TEST(WebRoutes, EveryPathFormGetsItsAnswer) {
    RouteHome h;
    const std::string msg = h.message("bob", "alice", "hello");
    // The machine's name is given in capitals while the paths spell it in several ways, so each
    // match of the own label also tests that case is ignored.
    auto route = [&](std::string_view path, std::optional<std::string> query = std::nullopt) {
        return seen(route_web_request(h.home, h.docs, "DESKTOP-7", path, query, false));
    };
    struct Case {
        std::string path;
        int status;
        std::string text;
        // The default lets rows that expect no file stop after the text.
        std::string file = {};
    };
    const std::string bad = "BAD_PATH: rejected by the docs-root sanitizer\n";
    // A row with status 0 and a file name expects a File route, the others a finished answer. An
    // encoded slash is refused with a 400 and never splits a segment. An empty segment is refused
    // where the facet word belongs, yet accepted inside the docs path. The dot-dot check comes
    // before the lookup of the first segment: /nowhere/x is a 404, but /nowhere/../x a 400. A file
    // entry has nothing below it, so report.pdf/x is a miss, while a directory entry without its
    // final slash is redirected.
    const Case cases[] = {
        // The node root and the docs.
        {"/Desktop-7", 302, "/desktop-7/"},
        {"/desktop-7/", 302, "/desktop-7/docs/"},
        {"/desktop-7/docs", 302, "/desktop-7/docs/"},
        {"/desktop-7/docs/", 0, "", "index.html"},
        {"/DESKTOP-7/docs//guide/a.html", 0, "", "a.html"},
        {"/desktop-7/docs/../x", 400, bad},
        {"/desktop-7//docs/", 400, "BAD_PATH: expected one facet segment\n"},
        {"/desktop-7%2Fx/docs/", 400, "BAD_PATH: expected one node segment\n"},
        {"/desktop-7/a%2Fb/x", 400, "BAD_PATH: expected one facet segment\n"},
        // Facet words are compared exactly; the docs tree's test ignores case.
        {"/desktop-7/DOCS/x", 404, "FACET_NOT_FOUND: DOCS\n"},
        {"/DOCS/x", 404, "NOT_FOUND: /DOCS/x\n"},
        {"/desktop-7/f", 404, "FACET_NOT_FOUND: f\n"},
        {"/desktop-7/f/", 404, "FACET_NOT_FOUND: f\n"},
        {"/desktop-7/a", 404, "FACET_NOT_FOUND: a\n"},
        {"/desktop-7/m", 404, "FACET_NOT_FOUND: m\n"},
        {"/desktop-7/bin/x", 404, "FACET_UNAVAILABLE: bin\n"},
        {"/desktop-7/install", 404, "FACET_UNAVAILABLE: install\n"},
        {"/desktop-7/nothing/x", 404, "FACET_NOT_FOUND: nothing\n"},
        // Served entries.
        {"/desktop-7/f/report.pdf", 0, "", "report.pdf"},
        {"/desktop-7/f/report.pdf/x", 404, "NOT_FOUND: served resource report.pdf\n"},
        {"/desktop-7/f/none", 404, "NOT_FOUND: served resource none\n"},
        {"/desktop-7/f/a%2Fb", 400, "BAD_PATH: expected one served-name segment\n"},
        {"/desktop-7/f/site", 302, "/desktop-7/f/site/"},
        {"/desktop-7/f/site/", 0, "", "index.html"},
        {"/desktop-7/f/site/page.css", 0, "", "page.css"},
        {"/desktop-7/f/old.txt", 404,
         "NOT_FOUND: served resource old.txt\n"},             // expired, though the file is there
        {"/desktop-7/f/note.txt", 0, "", h.attachment_file},  // an attachment snapshot
        // Adapters: the root by name or short alias, the docs the manifest names.
        {"/desktop-7/a/tool", 302, "/desktop-7/a/tool/"},
        {"/desktop-7/a/tool/", 0, "", "index.html"},
        {"/desktop-7/toolbox/", 0, "", "index.html"},
        {"/desktop-7/a/tool/docs", 302, "/desktop-7/a/tool/docs/"},
        {"/desktop-7/a/tool/docs/guide.md", 0, "", "guide.md"},
        {"/desktop-7/a/other", 404, "NOT_FOUND: facet a adapter other\n"},
        {"/desktop-7/a/other/docs/", 404, "NOT_FOUND: facet a adapter other docs\n"},
        {"/desktop-7/a/%2E%2E", 400, bad},
        {"/desktop-7/a/x%2Fy", 400, "BAD_PATH: expected one adapter segment\n"},
        // Messages.
        {"/desktop-7/m/abcdefgh", 404, "NOT_FOUND: message abcdefgh\n"},
        // Top-level assets, labels of other nodes and everything else.
        {"/page.css", 200, "body{}"},
        {"/laptop", 302, "/laptop/"},
        {"/Laptop/bin", 404, "FACET_UNAVAILABLE: bin\n"},
        {"/laptop/f", 404, "FACET_NOT_FOUND: f\n"},
        {"/laptop/%2Fx", 400, "BAD_PATH: expected one facet segment\n"},
        {"/nowhere/x", 404, "NOT_FOUND: /nowhere/x\n"},
        {"/nowhere/../x", 400, bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Seen s = route(c.path);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.file, c.file);
        // No row may become a proxy order. The /laptop rows are therefore settled here, without
        // asking the other node: the missing slash, the facet that is unavailable, the bare f and
        // the bad segment.
        EXPECT_EQ(s.proxy, "");
    }
    // The bare root leads to the machine's own node root and keeps the query.
    EXPECT_EQ(route("/", "x=1").text, "/desktop-7/?x=1");
    // The order carries the label as it was typed, so LAPTOP stays in capitals, next to the node
    // id it resolves to whatever its case.
    EXPECT_EQ(route("/laptop/docs/").proxy, "laptop " + h.laptop);
    EXPECT_EQ(route("/LAPTOP/m/" + msg).proxy, "LAPTOP " + h.laptop);
    // A word that is no known facet goes to the other node, where it may be a short alias as
    // toolbox is here. Under the own label such a word, as in /desktop-7/nothing/x, is a 404.
    EXPECT_EQ(route("/laptop/shortcut/x").proxy, "laptop " + h.laptop);
    // The type does not follow from the .pdf ending of the name.
    EXPECT_EQ(route("/desktop-7/f/report.pdf").content_type, "application/octet-stream");
    EXPECT_EQ(route("/desktop-7/f/note.txt").content_type, "text/plain; charset=utf-8");
    // A message page is rendered at once and comes back as Ready, with the extra segment after the
    // id ignored.
    const Seen page = route("/desktop-7/m/" + msg + "/anything");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.text, ::testing::HasSubstr("<pre>hello</pre>"));
}

TEST(WebRoutes, AnAdaptersEntryServesOnlyItsOwnWebRoot) {
    RouteHome h;
    // The web directory now leads elsewhere: the entry stays, and serves nothing.
    fs::rename(h.home / "adapters" / "tool" / "web", h.dir.path / "moved-web");
    // The link takes the old directory's place, so the path and the files behind it are unchanged
    // and only the resolved location differs. A check of the path's text alone would still serve
    // them. The rename has to come first, since a link cannot be created over an existing
    // directory.
    fs::create_directory_symlink(h.dir.path / "moved-web", h.home / "adapters" / "tool" / "web");
    // Both forms reach the same entry, which is why the refusal names toolbox even when the path
    // says tool.
    for (const std::string path : {"/desktop-7/a/tool/", "/desktop-7/toolbox/"}) {
        const Seen s = seen(route_web_request(h.home, h.docs, "DESKTOP-7", path, std::nullopt, false));
        EXPECT_EQ(s.status, 404) << path;
        EXPECT_EQ(s.text, "NOT_FOUND: served resource toolbox\n") << path;
    }
}

TEST(WebRoutes, ARegistryThatDoesNotLoadIsA500) {
    RouteHome h;
    // Opening the stream empties the registry of the fixture, and the temporary closes before the
    // request reads the file.
    std::ofstream(store::serving_registry_path_in(h.home)) << "{ not json";
    const Seen s =
        seen(route_web_request(h.home, h.docs, "DESKTOP-7", "/desktop-7/f/report.pdf", std::nullopt, false));
    // A registry that cannot be read is reported as such. Taken for an empty one, it would make
    // report.pdf look like a plain 404.
    EXPECT_EQ(s.status, 500);
    // Only the code and the path are compared, as the reason after them is the loader's own
    // wording.
    EXPECT_THAT(s.text, ::testing::StartsWith("SERVING_REGISTRY_LOAD_FAIL: " +
                                              store::serving_registry_path_in(h.home).string() + ": "));
}

TEST(WebRoutes, EntriesAndNodesThePathsName) {
    RouteHome h;
    // An entry is found by its served name under f, by its adapter under a, and by its short alias
    // directly after the label.
    EXPECT_EQ(served_entry_for_path(h.home, "DESKTOP-7", "/desktop-7/f/report.pdf")->served_name,
              "report.pdf");
    EXPECT_EQ(served_entry_for_path(h.home, "DESKTOP-7", "/Desktop-7/a/tool/x")->adapter, "tool");
    EXPECT_EQ(served_entry_for_path(h.home, "DESKTOP-7", "/desktop-7/toolbox/")->served_name, "toolbox");
    // These paths name no entry of this machine: docs, a message, another node's label, f without
    // a name, a path with dot-dot and a name nobody serves.
    for (const std::string path : {"/desktop-7/docs/x", "/desktop-7/m/ABCDEFGH", "/laptop/f/report.pdf",
                                   "/desktop-7/f", "/desktop-7/../x", "/desktop-7/f/none"})
        EXPECT_FALSE(served_entry_for_path(h.home, "DESKTOP-7", path)) << path;

    // Labels resolve to node ids with case ignored.
    EXPECT_EQ(net::registry::registry_resolve_node_label(h.home, "LapTop"), h.laptop);
    // The registry's label for a member stands before the member's own.
    EXPECT_EQ(net::registry::registry_resolve_node_label(h.home, "studio"), h.studio);
    // The member's own label does not resolve as a second name beside the registry's.
    EXPECT_FALSE(net::registry::registry_resolve_node_label(h.home, "old-studio-label"));
    // An endpoint's name leads to the node it lives on, and an unknown one to nothing.
    EXPECT_EQ(net::registry::registry_endpoint_node(h.home, "planner"), h.laptop);
    EXPECT_FALSE(net::registry::registry_endpoint_node(h.home, "nobody"));
}

}  // namespace
}  // namespace vyn::web::web_routes_test
