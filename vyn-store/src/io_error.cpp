#include "vyn/store/io_error.hpp"

#include <fmt/format.h>

namespace vyn::store {

std::string IoError::text() const {
    if (!detail.empty()) return detail;
    // What O_NOFOLLOW reports when a link was planted at a name vyn writes.
    if (code == std::errc::too_many_symbolic_link_levels)
        return fmt::format("a symbolic link stands at that name, and vyn writes through none (os error {})",
                           code.value());
    if (code.category() == std::system_category())
        return fmt::format("{} (os error {})", code.message(), code.value());
    return code.message();
}

}  // namespace vyn::store
