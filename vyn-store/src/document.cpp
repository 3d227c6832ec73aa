/*
 * Reads a stored document whole, bounded by the home document byte limit; the second reader goes
 * through the no-follow variant instead.
 */
#include "vyn/store/document.hpp"

#include "vyn/proto/limits.hpp"

namespace vyn::store {

sys::Result<std::string> read_document(const Path& path) {
    return sys::read_file_bounded(path, proto::limits::home_document_bytes);
}

sys::Result<std::string> read_own_document(const Path& path) {
    return sys::read_file_bounded_no_follow(path, proto::limits::home_document_bytes);
}

}  // namespace vyn::store
