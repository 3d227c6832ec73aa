#include "vyn/cli/picker/picker_rows.hpp"

namespace vyn::cli {

std::vector<EndpointRow> load_picker_rows() {
    return {};
}

}  // namespace vyn::cli
