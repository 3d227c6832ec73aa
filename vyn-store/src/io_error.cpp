#include "vyn/store/io_error.hpp"

#include <fmt/format.h>

namespace vyn::store {

std::string IoError::text() const {
    if (!detail.empty()) return detail;
    if (code.category() == std::system_category())
        return fmt::format("{} (os error {})", code.message(), code.value());
    return code.message();
}

}  // namespace vyn::store
