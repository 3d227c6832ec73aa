/*
 * Decides what a request path leads to: a finished response, a file to send, or an order to proxy
 * to another node. route_web_request reads the first segment and chooses between the shared docs
 * tree, this node's facets and a remote node. Local facets then go on to docs, messages, adapters
 * or entries of the serving registry, which is loaded anew for each request that needs it. The
 * route helpers work on views into the request path, so that path must outlive the call.
 */
#include "vyn/web/routes/web_routes.hpp"

#include <chrono>
#include <expected>
#include <system_error>

#include <fmt/format.h>

#include "vyn/net/registry/registry_lookup.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/serving/docs_dir.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/web/docs/docs_root.hpp"
#include "vyn/web/routes/message_page.hpp"

namespace vyn::web {

namespace fs = std::filesystem;

namespace {

// The words no served name may take; the facet dispatch compares them exactly,
// the docs-tree test ignoring case.
bool route_reserved(std::string_view word) {
    return store::is_reserved_served_prefix(word);
}

WebRoute ready(HttpResponse r) {
    return WebRoute{route::Ready{std::move(r)}};
}

// Text before the first "/", and after it ("" when there is none).
std::pair<std::string_view, std::string_view> route_split(std::string_view text) {
    // "x" and "x/" both give an empty second part. Callers that care about the difference look at
    // the end of the full path.
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return {text, {}};
    return {text.substr(0, slash), text.substr(slash + 1)};
}

std::string_view route_trimmed(std::string_view path) {
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return path;
}

bool route_iequal(std::string_view a, std::string_view b) {
    return ascii_lower(a) == ascii_lower(b);
}

std::uint64_t route_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0, because a negative count would turn into a huge unsigned
    // time and make entries look expired.
    return since.count() < 0 ? 0
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

WebRoute facet_not_found(std::string_view facet, bool head) {
    return ready(web_text_response(404, fmt::format("FACET_NOT_FOUND: {}\n", facet), head));
}

WebRoute served_not_found(std::string_view name, bool head) {
    return ready(web_text_response(404, fmt::format("NOT_FOUND: served resource {}\n", name), head));
}

// The error string is already a complete reply body with its newline, so the router can send it as
// the 500 text unchanged.
std::expected<store::ServingRegistry, std::string> load_web_registry(const fs::path& home) {
    const fs::path path = store::serving_registry_path_in(home);
    auto registry = store::serving_registry_load(path);
    if (!registry)
        return std::unexpected(
            fmt::format("SERVING_REGISTRY_LOAD_FAIL: {}\n", registry.error().text()));
    return std::move(*registry);
}

// The docs resolver gives either a finished answer, such as an error, or a file that is returned
// as a route to be opened later.
WebRoute serve_under_root(const fs::path& root, std::string_view rest, bool head) {
    auto resolved = resolve_docs_file(root, rest, head);
    if (auto* answer = std::get_if<HttpResponse>(&resolved)) return ready(std::move(*answer));
    auto& file = std::get<ResolvedDocsFile>(resolved);
    return WebRoute{route::File{std::move(file.path), std::move(file.content_type)}};
}

// Compares component by component, and both paths must end together: /a/b does not match /a/b/c.
bool route_same_path(const fs::path& a, const fs::path& b) {
    auto x = a.begin(), y = b.begin();
    for (; x != a.end() && y != b.end(); ++x, ++y)
        if (*x != *y) return false;
    return x == a.end() && y == b.end();
}

// Serves one registry entry, where rest is the path below the entry and path is the full request
// path. An expired entry and a target that fails its check give the same 404 as an unknown name.
WebRoute serve_entry(const fs::path& home, const store::ServedEntry& entry, std::string_view rest,
                     std::string_view path, const std::optional<std::string>& query, bool head) {
    if (store::served_entry_expired(entry, route_now_ms())) return served_not_found(entry.served_name, head);
    std::error_code ec;
    if (entry.adapter) {
        // An adapter's web root is resolved again on each request and must still be the directory
        // that the entry records. If the adapter now resolves elsewhere, the old entry is no
        // longer served.
        auto root = store::resolve_adapter_web_root(home, *entry.adapter);
        const fs::path canonical = fs::canonical(entry.path, ec);
        if (!root || ec || !route_same_path(*root, canonical))
            return served_not_found(entry.served_name, head);
    }
    switch (entry.kind) {
        case store::ServedKind::File:
            // A file has nothing beneath it, so any further path text is a 404.
            if (rest.empty() && fs::is_regular_file(entry.path, ec))
                return WebRoute{route::File{entry.path, std::string(docs_content_type(entry.path))}};
            break;
        case store::ServedKind::Dir:
            if (fs::is_directory(entry.path, ec)) {
                // Without the final slash, the browser would resolve relative links against the
                // parent. "/n/f/site" is therefore sent to "/n/f/site/" first.
                if (rest.empty() && !path.ends_with('/')) return ready(redirect_with_slash(path, query));
                return serve_under_root(entry.path, rest, head);
            }
            break;
        case store::ServedKind::Attachment:
            // The file must still lie in the snapshots directory. Its content type comes from the
            // served name, not from the name of the snapshot file.
            if (rest.empty() && attachment_snapshot_ok(home, entry.path))
                return WebRoute{route::File{entry.path, std::string(docs_content_type(entry.served_name))}};
            break;
    }
    return served_not_found(entry.served_name, head);
}

WebRoute serve_named_entry(const fs::path& home, const store::ServingRegistry& registry,
                           std::string_view rest, std::string_view path,
                           const std::optional<std::string>& query, bool head) {
    const auto [name_text, r3] = route_split(rest);
    const auto name = decode_one_segment(name_text);
    if (!name) return ready(web_text_response(400, "BAD_PATH: expected one served-name segment\n", head));
    for (const auto& entry : registry.entries)
        if (entry.served_name == *name) return serve_entry(home, entry, r3, path, query, head);
    return served_not_found(*name, head);
}

// Serves the docs directory named in the adapter's manifest, with no registry entry needed. A
// manifest that cannot be read or parsed, one without docs_dir, and a directory that does not
// resolve give the same 404.
WebRoute serve_adapter_docs(const fs::path& home, std::string_view adapter, std::string_view rest,
                            std::string_view path, const std::optional<std::string>& query, bool head) {
    const auto not_found = [&] {
        return ready(
            web_text_response(404, fmt::format("NOT_FOUND: facet a adapter {} docs\n", adapter), head));
    };
    const fs::path adapter_dir = store::adapters_dir_in(home) / std::string(adapter);
    auto text = sys::read_file_bounded(adapter_dir / "manifest.toml", proto::limits::home_document_bytes);
    if (!text) return not_found();
    auto manifest = runtime::manifest::manifest_parse(*text);
    if (!manifest || !manifest->adapter.docs_dir) return not_found();
    auto docs = store::resolve_docs_dir(adapter_dir, adapter, *manifest->adapter.docs_dir);
    if (!docs) return not_found();
    // The redirect comes after the lookups, so an adapter without docs gets its 404 at once and
    // not a redirect to one.
    if (rest.empty() && !path.ends_with('/')) return ready(redirect_with_slash(path, query));
    return serve_under_root(*docs, rest, head);
}

WebRoute serve_adapter_facet(const fs::path& home, const store::ServingRegistry& registry,
                             std::string_view rest, std::string_view path,
                             const std::optional<std::string>& query, bool head) {
    const auto [adapter_text, r3] = route_split(rest);
    const auto adapter = decode_one_segment(adapter_text);
    if (!adapter) return ready(web_text_response(400, "BAD_PATH: expected one adapter segment\n", head));
    const auto [s2, r4] = route_split(r3);
    // "docs" is taken before the registry is searched, so it hides a path of that name in the
    // adapter's own web root.
    if (s2 == "docs") return serve_adapter_docs(home, *adapter, r4, path, query, head);
    for (const auto& entry : registry.entries)
        if (entry.adapter && *entry.adapter == *adapter)
            return serve_entry(home, entry, r3, path, query, head);
    return ready(web_text_response(404, fmt::format("NOT_FOUND: facet a adapter {}\n", *adapter), head));
}

// Answers locally what needs no knowledge of the remote node: a bad segment, a bare f, a or m, and
// the unavailable facets. An unknown facet is still proxied, because it may be a short alias that
// only the remote registry holds. The label is kept for messages, while the node is what the
// stream is opened to.
WebRoute route_remote_node(std::string_view label, std::string_view node, std::string_view rest, bool head) {
    const auto proxy = [&] {
        return WebRoute{route::Proxy{ProxyOrder{std::string(label), std::string(node)}}};
    };
    if (rest.empty()) return proxy();
    const auto [facet_text, r2] = route_split(rest);
    const auto facet = decode_one_segment(facet_text);
    if (!facet) return ready(web_text_response(400, "BAD_PATH: expected one facet segment\n", head));
    if (*facet == "f" || *facet == "a" || *facet == "m") {
        if (r2.empty()) return facet_not_found(*facet, head);
    } else if (*facet == "bin" || *facet == "install") {
        return ready(web_text_response(404, fmt::format("FACET_UNAVAILABLE: {}\n", *facet), head));
    }
    return proxy();
}

}  // namespace

// Both paths are made canonical first, so links and ".." are resolved before the comparison.
// Comparing whole components means /s/snap2 does not count as inside /s/snap. A path that does not
// exist fails in canonical and gives false.
bool attachment_snapshot_ok(const fs::path& home, const fs::path& path) {
    std::error_code ec;
    const fs::path snapshots = fs::canonical(store::serve_snapshots_dir_in(home), ec);
    if (ec) return false;
    const fs::path file = fs::canonical(path, ec);
    if (ec) return false;
    auto s = snapshots.begin();
    auto f = file.begin();
    for (; s != snapshots.end(); ++s, ++f)
        if (f == file.end() || *s != *f) return false;
    // The snapshots directory itself passes the loop, and this test is what refuses it.
    return fs::is_regular_file(file, ec);
}

// Finds the registry entry a path refers to, without serving it. It follows the same node, facet
// and name rules as route_web_request, but gives nullopt wherever that would answer with an error
// or with something other than an entry. Expiry is not checked here; serve_entry does that.
std::optional<store::ServedEntry> served_entry_for_path(const fs::path& home, std::string_view node_name,
                                                        std::string_view path) {
    const auto sanitized = sanitize_docs_path(path);
    if (!sanitized) return std::nullopt;
    const std::string_view trimmed = route_trimmed(path);
    const auto [node_text, r1] = route_split(trimmed);
    const auto node = decode_one_segment(node_text);
    if (!node || !route_iequal(*node, node_name)) return std::nullopt;
    const auto [facet_text, r2] = route_split(r1);
    const auto facet = decode_one_segment(facet_text);
    if (!facet) return std::nullopt;
    auto registry = load_web_registry(home);
    if (!registry) return std::nullopt;
    // These facets are not backed by the registry, and returning here also keeps a short alias of
    // the same name from matching.
    if (*facet == "docs" || *facet == "m" || *facet == "bin" || *facet == "install") return std::nullopt;
    if (*facet == "f" || *facet == "a") {
        const auto name = decode_one_segment(route_split(r2).first);
        if (!name) return std::nullopt;
        // The first match wins, as in the routing functions. The entry is returned by value
        // because the registry is local to this call.
        for (const auto& entry : registry->entries)
            if (*facet == "f" ? entry.served_name == *name : (entry.adapter && *entry.adapter == *name))
                return entry;
        return std::nullopt;
    }
    // Other facet names can match only entries that opted in with short_alias; the rest are
    // reachable through f alone.
    for (const auto& entry : registry->entries)
        if (entry.short_alias && entry.served_name == *facet) return entry;
    return std::nullopt;
}

// The order of the tests sets the priority: the bare root, reserved words, this node's name, a
// plain file in the docs root, a known remote node, and last the docs tree, which answers for what
// is left.
WebRoute route_web_request(const fs::path& home, const fs::path& docs_root, std::string_view node_name,
                           std::string_view path, const std::optional<std::string>& query, bool head) {
    if (path == "/") return ready(redirect_to_node_root(node_name, query));
    const std::string_view trimmed = route_trimmed(path);

    const auto sanitized = sanitize_docs_path(path);
    if (!sanitized) {
        // There is no sanitized path to read here, so the first raw segment is decoded by itself.
        // A path aimed at this node gets a 400; for others the docs tree gives the answer.
        const auto piece = decode_one_segment(route_split(trimmed).first);
        if (piece && route_iequal(*piece, node_name) && !route_reserved(*piece))
            return ready(web_text_response(400, "BAD_PATH: rejected by the docs-root sanitizer\n", head));
        return ready(serve_docs_file(docs_root, path, head));
    }
    std::string_view c = *sanitized;
    while (c.starts_with('/'))
        c.remove_prefix(1);
    c = route_split(c).first;
    // Reserved words are tested before the node name, so a node with such a name cannot hide that
    // part of the docs tree.
    if (c.empty() || route_reserved(c)) return ready(serve_docs_file(docs_root, path, head));

    // True for "/foo" but not for "/foo/": only a lone segment without a final slash needs the
    // redirect to its slash form.
    const bool single =
        trimmed.find('/') == std::string_view::npos && decode_one_segment(trimmed).has_value();

    if (route_iequal(c, node_name)) {
        if (single) return ready(redirect_to_node_root(node_name, query));
        const auto [s1, r1] = route_split(trimmed);
        // c came from the sanitized path, so the raw first segment has to pass by itself. One with
        // an encoded slash ends here.
        if (!decode_one_segment(s1))
            return ready(web_text_response(400, "BAD_PATH: expected one node segment\n", head));
        // "/Foo" first goes to "/foo/", and that goes on to "/foo/docs/", each time with the query
        // kept.
        if (r1.empty())
            return ready(
                redirect_response("/" + percent_encode_segment(ascii_lower(node_name)) + "/docs/", query));
        const auto [facet_text, r2] = route_split(r1);
        const auto facet = decode_one_segment(facet_text);
        if (!facet) return ready(web_text_response(400, "BAD_PATH: expected one facet segment\n", head));
        if (*facet == "docs") {
            if (r2.empty() && !path.ends_with('/')) return ready(redirect_with_slash(path, query));
            return serve_under_root(docs_root, r2, head);
        }
        if (*facet == "m") {
            if (r2.empty()) return facet_not_found(*facet, head);
            return serve_message(home, r2, query, head);
        }
        if (*facet == "bin" || *facet == "install")
            return ready(web_text_response(404, fmt::format("FACET_UNAVAILABLE: {}\n", *facet), head));
        if ((*facet == "f" || *facet == "a") && r2.empty()) return facet_not_found(*facet, head);
        // Loaded only after the facets that do not use it, so an unreadable registry leaves docs
        // and messages working.
        auto registry = load_web_registry(home);
        if (!registry) return ready(web_text_response(500, registry.error(), head));
        if (*facet == "f") return serve_named_entry(home, *registry, r2, path, query, head);
        if (*facet == "a") return serve_adapter_facet(home, *registry, r2, path, query, head);
        // Short aliases come last, so an entry whose name equals a built-in facet is not reached
        // this way.
        for (const auto& entry : registry->entries)
            if (entry.short_alias && entry.served_name == *facet)
                return serve_entry(home, entry, r2, path, query, head);
        return facet_not_found(*facet, head);
    }

    std::error_code ec;
    // A file in the docs root wins over a node with the same label, but only for a lone segment;
    // "/name/..." can still reach the node.
    if (single && fs::is_regular_file(docs_root / std::string(c), ec))
        return ready(serve_docs_file(docs_root, path, head));
    const auto node = net::registry::registry_resolve_node_label(home, c);
    // A label that names no known node is treated as an ordinary docs path, whose own lookup
    // decides the reply.
    if (!node) return ready(serve_docs_file(docs_root, path, head));
    // A bare label is redirected here to its lower-case slash form, so no stream is opened for it.
    if (single) return ready(redirect_to_node_root(c, query));
    return route_remote_node(c, *node, route_split(trimmed).second, head);
}

}  // namespace vyn::web
