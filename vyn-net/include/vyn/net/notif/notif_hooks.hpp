#pragma once
// What the notification posting of the messaging layer reaches through its
// hooks, filled from here: the subnet registries (whose records belong to this
// layer) reduced to what routing reads, and the adapters' render commands.
// Also the knock answer intake in the form the answer feed calls it: the
// record as read off the stream, and the node that stream's handshake proved.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/msg/notif/notif_post.hpp"

namespace vyn::net::registry {
struct SubnetRegistry;
}
namespace vyn::net::wire {
struct AnswerRecord;
struct AnswerReply;
}  // namespace vyn::net::wire

namespace vyn::net::notif {

// Each instance's node, whether it is Offline, and its activity time.
msg::NotifRegistryMap notif_registry_view(const std::map<std::string, registry::SubnetRegistry>& registries);

// The registry files of the home's registry directory, and the render
// commands of the home's adapters directory.
msg::NotifHooks notif_hooks_default();
msg::NotifHooks notif_hooks_in(const std::filesystem::path& home);

// `answering_node` is the peer id the stream's handshake proved, never a node
// the record claims. None: no reply is due for this record.
std::optional<wire::AnswerReply> knock_answer_apply(const wire::AnswerRecord& record,
                                                    std::string_view answering_node);

}  // namespace vyn::net::notif
