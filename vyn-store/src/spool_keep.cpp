/*
 * Finds a directory's connection by database path, with spool_open as its opener.
 */
#include "vyn/store/spool_keep.hpp"

namespace vyn::store {

SpoolValue<Database*> SpoolKeep::open(const std::filesystem::path& dir) {
    return kept_.get(dir / spool_db_name, [&] { return spool_open(dir); });
}

}  // namespace vyn::store
