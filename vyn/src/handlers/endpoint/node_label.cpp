#include "vyn/cli/handlers/endpoint/node_label.hpp"

#include <fmt/format.h>

#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::cli {

std::string node_label_of(const std::optional<std::string>& node_id, const std::optional<std::string>& computer) {
    if (!node_id) return "this node";
    const auto short_form = proto::short_id(*node_id);
    if (computer && !computer->empty()) return fmt::format("{} ({}\u2026)", *computer, short_form);
    return fmt::format("{}\u2026", short_form);
}

std::string this_node_label() {
    std::optional<std::string> node_id;
    if (auto key = store::node_key_load_or_create()) node_id = proto::public_key_hex(key->public_key());
    return node_label_of(node_id, sys::computer_name());
}

}  // namespace vyn::cli
