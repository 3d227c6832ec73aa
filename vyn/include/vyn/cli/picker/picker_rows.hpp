// The endpoint rows the picker loads before it draws: this node's endpoints,
// then those of the other nodes it knows. The situational feed reads the same
// rows.
#pragma once

#include <vector>

#include "vyn/cli/picker/endpoint_row.hpp"

namespace vyn::cli {

// Local rows first, then remote rows. This build loads none yet: the picker's
// loader is still to come, and every reader treats no rows as nothing to say.
std::vector<EndpointRow> load_picker_rows();

}  // namespace vyn::cli
