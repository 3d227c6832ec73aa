// An adapter's documentation directory (`docs_dir` in its manifest): the text
// check the manifest validation runs, and the resolution on disk the web server
// runs before serving from it. Both refuse anything that could lead outside the
// adapter's directory. resolve_docs_dir is cheap: run it for every request and
// never cache its answer, so a link swapped in afterwards is caught.
#pragma once

#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

// Refuses (invalid input) a blank text, an absolute one (a leading "/" or "\" or
// a drive prefix such as "C:"), and a ".." component, splitting on "/" and "\"
// alike: manifests come from every platform. Messages begin
// "MANIFEST_DOCS_DIR_OUTSIDE:<adapter>: ".
IoResult<void> check_docs_dir(std::string_view adapter, std::string_view docs_dir);

// The canonical directory, strictly inside the canonical adapter directory, or
// invalid input "... <resolved path> is not a directory inside the adapter
// directory". Errors of canonicalisation pass up (a missing directory: not found).
IoResult<Path> resolve_docs_dir(const Path& adapter_dir, std::string_view adapter, std::string_view docs_dir);

}  // namespace vyn::store
