// The one reader of the home's JSON documents.
#pragma once

#include <string>

#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::store {

// The whole document, or the read's error: EFBIG for one longer than
// limits::home_document_bytes, which its callers treat as a document that does
// not parse; no_such_file_or_directory when it is absent.
sys::Result<std::string> read_document(const Path& path);
// The same for a document vyn keeps under a lock and replaces by rename: a
// link at its name is refused (is_not_regular holds), and its target is never
// read, so no byte of a file elsewhere reaches an error or a parse.
sys::Result<std::string> read_own_document(const Path& path);

}  // namespace vyn::store
