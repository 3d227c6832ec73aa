// The endpoint access group's table. The parser enforces only the exclusion pairs and
// allow's "a rule about somebody"; every value check is the handler's.
// Each command's definition lives beside its handler (handlers/endpoint/).
#include "vyn/cli/groups/endpoint_access.hpp"

#include "vyn/cli/core/help_text.hpp"

namespace vyn::cli {

namespace endpoint_access_action {}  // namespace endpoint_access_action

std::expected<EndpointAccessAction, ParseError> endpoint_access_record_from_matches(Matches& matches) {
    return endpoint_access_action::table.read(matches);
}

}  // namespace vyn::cli
