/*
 * Turns a raw request path into the bytes of one file below the docs root, or into the answer that
 * says why not. The path is decoded and sanitized as text first, then resolved on disk with links
 * followed, and the resolved file must still lie under the resolved root. Resolving and reading
 * are separate steps, so the reading step checks the file again on what it opens. Nothing is kept
 * between calls, so a bundle that lands later is found by the next request.
 */
#include "vyn/web/docs/docs_root.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "vyn/proto/utf8.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::web {

namespace fs = std::filesystem;

namespace {

int docs_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Compares component by component, so /docs-old/a is not under /docs, which a plain string prefix
// test would accept. Both paths must already be canonical, since a ".." or a link would be
// compared as an ordinary name. The root counts as under itself.
bool docs_under_root(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

std::string docs_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Decodes in one pass only: %252e gives the text %2e and not a dot. A cut-off or non-hex escape
// rejects the whole path, and "+" stays a plus.
std::optional<std::string> percent_decode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        const int hi = docs_hex_digit(path[i + 1]);
        const int lo = docs_hex_digit(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Checked after decoding, because escapes can spell bytes that are not UTF-8, such as %FF.
    if (!proto::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// The result has no leading slash, so joining it to the root cannot replace the root as an
// absolute path would. The checks run on the decoded text, so %2e%2e is refused like "..".
std::optional<std::string> sanitize_docs_path(std::string_view request_path) {
    auto decoded = percent_decode_path(request_path);
    if (!decoded) return std::nullopt;
    if (decoded->find('\0') != std::string::npos) return std::nullopt;
    // A backslash separates components on Windows, and the split at "/" below would miss a ".."
    // written with it.
    if (decoded->find('\\') != std::string::npos) return std::nullopt;
    std::string_view stripped = *decoded;
    while (stripped.starts_with('/'))
        stripped.remove_prefix(1);
    if (stripped.empty()) return std::string("index.html");
    bool first = true;
    std::string_view rest = stripped;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        // Empty components are skipped, so a//b passes. A "." is refused only as the first
        // component, while ".." is refused anywhere, even in a/../b, which would stay inside. The
        // colon test covers drive letters and stream names on Windows.
        if (!component.empty()) {
            if (component == ".") {
                if (first) return std::nullopt;
            } else if (component == ".." || component.find(':') != std::string_view::npos) {
                return std::nullopt;
            }
            first = false;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::string(stripped);
}

std::string_view docs_content_type(std::string_view path) {
    while (path.ends_with('/'))
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string ext;
    const auto dot = name.rfind('.');
    // The last dot decides, so app.min.js is js. A name whose only dot is its first character,
    // such as .css, has no extension and falls to octet-stream.
    if (dot != std::string_view::npos && dot != 0) ext = docs_ascii_lower(name.substr(dot + 1));
    if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "js") return "text/javascript; charset=utf-8";
    if (ext == "json") return "application/json";
    if (ext == "md" || ext == "txt") return "text/plain; charset=utf-8";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    if (ext == "woff") return "font/woff";
    return "application/octet-stream";
}

std::string no_docs_landed_text(const fs::path& docs_root) {
    return fmt::format(
        "NO_DOCS_LANDED: no docs bundle has landed at {} yet.\nDocs ship with every release \u2014 run `vyn "
        "update "
        "fetch --apply` to land the version-matched bundle, then reload this page.\n",
        docs_root.string());
}

HttpResponse static_response(bool head, std::uint16_t status, std::string_view content_type,
                             std::string body) {
    return http_static_response(status, content_type, std::move(body), head);
}

HttpResponse text_response(bool head, std::uint16_t status, std::string body) {
    return static_response(head, status, "text/plain; charset=utf-8", std::move(body));
}

std::variant<ResolvedDocsFile, HttpResponse> resolve_docs_file(const fs::path& docs_root,
                                                               std::string_view request_path, bool head) {
    std::error_code ec;
    if (!fs::is_directory(docs_root, ec)) return text_response(head, 404, no_docs_landed_text(docs_root));
    auto relative = sanitize_docs_path(request_path);
    if (!relative) return text_response(head, 400, "BAD_PATH: rejected by the docs-root sanitizer\n");
    const std::string not_found = "NOT_FOUND: /" + *relative + "\n";
    // The root is resolved too: if it is reached through a link, the resolved file would otherwise
    // not compare as under it.
    const fs::path root = fs::canonical(docs_root, ec);
    if (ec) return text_response(head, 404, not_found);
    const fs::path file = fs::canonical(docs_root / *relative, ec);
    if (ec) return text_response(head, 404, not_found);
    // A second name of a file (a hard link) may be of one anywhere, a private
    // one outside the home included, however inside the root its name is; the
    // canonical path has no link left, so what is looked at is the file.
    if (!docs_under_root(root, file) || sys::sole_file_refusal(file) || !fs::is_regular_file(file, ec))
        return text_response(head, 404, not_found);
    return ResolvedDocsFile{file, std::string(docs_content_type(*relative))};
}

// A HEAD passes the same checks and reads the file as well; the flag only matters when the answer
// is built.
HttpResponse serve_docs_file(const fs::path& docs_root, std::string_view request_path, bool head) {
    auto resolved = resolve_docs_file(docs_root, request_path, head);
    if (auto* answer = std::get_if<HttpResponse>(&resolved)) return std::move(*answer);
    const auto& file = std::get<ResolvedDocsFile>(resolved);
    // Looked at again through what is read: the name may have changed since.
    auto fd = sys::open_read_sole(file.path);
    // A name that stopped being a regular file since it was resolved counts as missing, a 404;
    // other failures to open or read are a 500.
    if (!fd && sys::is_not_regular(fd.error()))
        return text_response(head, 404,
                             "NOT_FOUND: /" + sanitize_docs_path(request_path).value_or("") + "\n");
    if (!fd) return text_response(head, 500, "READ_FAIL: " + fd.error().message() + "\n");
    auto bytes = sys::read_all(*fd);
    if (!bytes) return text_response(head, 500, "READ_FAIL: " + bytes.error().message() + "\n");
    return static_response(head, 200, file.content_type, std::move(*bytes));
}

}  // namespace vyn::web
