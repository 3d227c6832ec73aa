#pragma once
// The docs root, `<home>/docs`: the version-matched documentation bundle that
// updates land there. A request path becomes a file inside the root that
// cannot lie outside it (percent-decoded, sanitized, canonicalised and
// compared component by component), with its content type, and the plain
// answers of the local web server are built here. Only reads; the root is
// looked at afresh on every request, since an update may replace it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyn/web/http/http_message.hpp"

namespace vyn::web {

// Percent-decoding of a request path: "%" and two hex digits (either case)
// become their byte, "+" stays; none for a cut or bad escape or a result that
// is not UTF-8.
std::optional<std::string> percent_decode_path(std::string_view path);

// The relative path a request path names, or none when refused: decoded, no
// NUL, no backslash, leading "/" stripped ("index.html" when nothing is left),
// no "." first component, no ".." or drive prefix or ":" in any component.
// Empty components and "." after the first are dropped when it is split, but
// the text is kept as it was (a trailing "/" stays).
std::optional<std::string> sanitize_docs_path(std::string_view request_path);

// The content type of a path by the extension of its last component.
std::string_view docs_content_type(std::string_view path);

struct ResolvedDocsFile {
    std::filesystem::path path;  // canonical, inside the canonical root
    std::string content_type;    // by the requested name
};

// The file, or the finished error answer: 404 NO_DOCS_LANDED when the root is
// no directory (tested first), 400 BAD_PATH for a refused path, 404 NOT_FOUND
// for what cannot be canonicalised, lies outside the root or is no regular file.
std::variant<ResolvedDocsFile, HttpResponse> resolve_docs_file(const std::filesystem::path& docs_root,
                                                               std::string_view request_path, bool head);

// The whole file as one answer (200), or the error answer; 500 READ_FAIL when
// it cannot be read.
HttpResponse serve_docs_file(const std::filesystem::path& docs_root, std::string_view request_path,
                             bool head);

// A status, its content-type and a content-length of the body (a HEAD keeps
// the length of the body it does not get, as its GET would carry).
HttpResponse static_response(bool head, std::uint16_t status, std::string_view content_type,
                             std::string body);
// The same with "text/plain; charset=utf-8".
HttpResponse text_response(bool head, std::uint16_t status, std::string body);

std::string no_docs_landed_text(const std::filesystem::path& docs_root);

}  // namespace vyn::web
