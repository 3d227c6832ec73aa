#pragma once
// The codec tables of the registry records (registry_records.hpp), apart from
// the records so that headers naming them stay free of the codec. Included by
// the .cpp files that write or read them inside records of their own; such a
// reader calls `registry_positional_to_object` on the value first, so that the
// array form of a record reads there too, and refuses repeats with
// `proto::RepeatRule::ListedKeys`.

#include <array>
#include <string_view>

#include "vyn/net/registry/registry_records.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::proto {

template <>
struct ValueCodec<net::registry::Status> {
    static void write(Json& out, net::registry::Status status) {
        out = std::string(net::registry::status_word(status));
    }
    static std::expected<net::registry::Status, RecordError> read(const nlohmann::json& in);
    static std::expected<net::registry::Status, RecordError> read(const Json& in);
};

template <>
struct Codec<net::registry::NodeLabel> {
    using R = net::registry::NodeLabel;
    static constexpr std::string_view expecting = "struct NodeLabel";
    static constexpr auto fields = std::tuple{
        field("label", &R::label, always, required),
        field("epoch", &R::epoch, always, required),
    };
};

template <>
struct Codec<net::registry::Instance> {
    using R = net::registry::Instance;
    static constexpr std::string_view expecting = "struct Instance";
    static constexpr auto fields = std::tuple{
        field("node", &R::node, always, required),
        field("status", &R::status, always, required),
        field("epoch", &R::epoch, always, required),
        field("resources", &R::resources, omitted, default_none),
        field("last_active_ms", &R::last_active_ms, omitted, default_none),
        field("shell_adapters", &R::shell_adapters, omitted, default_empty),
        field("node_label", &R::node_label, omitted, default_none),
        field("machine_id", &R::machine_id, omitted, default_none),
        field("endpoint_type", &R::endpoint_type, omitted, default_none),
        field("bound", &R::bound, always, default_value(true)),
        field("controller_node", &R::controller_node, omitted, default_none),
        field("harness_only", &R::harness_only, omitted, default_empty),
        field("adapter", &R::adapter, omitted, default_none),
        field("recent_projects", &R::recent_projects, omitted, default_empty),
        field("controlled", &R::controlled, omitted, default_empty),
    };
};

template <>
struct Codec<net::registry::SubnetRegistry> {
    using R = net::registry::SubnetRegistry;
    static constexpr std::string_view expecting = "struct SubnetRegistry";
    static constexpr auto fields = std::tuple{
        field("by_id", &R::by_id, always, default_empty),
        field("node_labels", &R::node_labels, always, default_empty),
    };
};

}  // namespace vyn::proto

namespace vyn::net::registry {

// Which record a value stands for, for the array form.
enum class RegistryRecord { Instance, NodeLabel, SubnetRegistry };

// Rewrites the array form of `record` at `value`, and of the records inside it,
// into the object form, in place; an array of the wrong length gives the
// error ("invalid length 2, expected struct Instance with 15 elements"). Other
// values are left to the decoder. `repeats`, when given, is the list read with
// `value` (at the root): its places are rewritten alongside.
std::expected<void, proto::RecordError> registry_positional_to_object(nlohmann::json& value,
                                                                      RegistryRecord record,
                                                                      proto::RepeatedKeys* repeats = nullptr);

// The decoders, read through the strict rule above (array form included).
std::expected<SubnetRegistry, proto::RecordError> subnet_registry_from_value(nlohmann::json value,
                                                                             proto::RepeatedKeys repeats);
std::expected<Instance, proto::RecordError> instance_from_value(nlohmann::json value,
                                                                proto::RepeatedKeys repeats);
std::expected<NodeLabel, proto::RecordError> node_label_from_value(nlohmann::json value,
                                                                   proto::RepeatedKeys repeats);

}  // namespace vyn::net::registry
