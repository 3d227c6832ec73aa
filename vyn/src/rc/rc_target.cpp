#include "vyn/cli/rc/rc_target.hpp"

#include "vyn/proto/endpoint_id.hpp"

namespace vyn::cli::rc {

std::string rc_endpoint_part(std::string_view target) {
    auto addr = proto::parse_qualified_addr(target);
    if (!addr) return std::string(target);
    return std::move(addr->endpoint);
}

bool rc_target_is_bare(std::string_view target) {
    return rc_endpoint_part(target) == target;
}

std::string rc_log_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out.push_back(c);
    }
    return out;
}

}  // namespace vyn::cli::rc
