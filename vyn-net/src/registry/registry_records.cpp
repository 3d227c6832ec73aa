/*
 * Converts registry records between JSON and their C++ types, accepting a record either as an
 * object or as an array of its values in field order. Reading runs in three stages: text is parsed
 * into a value plus a list of repeated keys, array forms are rewritten in place as objects, and
 * the shared codec decodes the result. The repeated keys travel beside the value because a parsed
 * object no longer shows them, and their places must be adjusted when the root changes shape.
 * Writing always produces the object form. The first stage that fails ends the read and supplies
 * the error.
 */
#include "vyn/net/registry/registry_records.hpp"

#include <array>
#include <span>
#include <utility>

#include "vyn/net/registry/registry_codec.hpp"
#include "vyn/proto/record_repeats.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::proto {

namespace {

// The position of each word is the numeric value of its Status, for reading and writing alike, so
// reordering either side changes what stored text means.
constexpr std::array<std::string_view, 4> registry_status_words{"Active", "Dormant", "Suspended", "Offline"};

// Matching is exact and case-sensitive: "Offline" gives index 3, while "offline" fails. A value
// that is not a string falls through to the same error as an unknown word.
template <class J>
std::expected<net::registry::Status, RecordError> registry_status_read(const J& in) {
    if (in.is_string()) {
        const auto& word = in.template get_ref<const typename J::string_t&>();
        for (std::size_t i = 0; i < registry_status_words.size(); ++i)
            if (registry_status_words[i] == word) return static_cast<net::registry::Status>(i);
    }
    return std::unexpected(RecordError::invalid(
        R"(expected variant identifier: one of "Active", "Dormant", "Suspended", "Offline")"));
}

}  // namespace

std::expected<net::registry::Status, RecordError> ValueCodec<net::registry::Status>::read(
    const nlohmann::json& in) {
    return registry_status_read(in);
}

// Both JSON types share one template, so they accept the same words and report the same error.
std::expected<net::registry::Status, RecordError> ValueCodec<net::registry::Status>::read(const Json& in) {
    return registry_status_read(in);
}

}  // namespace vyn::proto

namespace vyn::net::registry {

namespace {

using proto::RecordError;

// Collects the names at compile time in the order the codec lists its fields. That order defines
// the array form, so moving a field in a codec changes how arrays are read.
template <class R>
constexpr auto registry_field_names() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                      proto::Codec<R>::fields);
}

constexpr auto registry_instance_names = registry_field_names<Instance>();
constexpr auto registry_label_names = registry_field_names<NodeLabel>();
constexpr auto registry_top_names = registry_field_names<SubnetRegistry>();

// The array form of one record as its object, in place. Arrays shorter than
// `min_values` or longer than the record fail; missing trailing values read as
// missing keys.
std::expected<void, RecordError> registry_array_to_object(nlohmann::json& value,
                                                          std::span<const std::string_view> names,
                                                          std::size_t min_values, std::string_view what) {
    // Anything but an array passes through untouched and counts as success, which leaves objects
    // and wrong types for the decoder to judge.
    if (!value.is_array()) return {};
    const std::size_t size = value.size();
    if (size < min_values || size > names.size())
        return std::unexpected(RecordError::invalid("invalid length " + std::to_string(size) + ", expected " +
                                                    std::string(what) + " with " +
                                                    std::to_string(names.size()) + " elements"));
    // The object is built apart from `value` because the elements are moved out of it one by one,
    // and it replaces the array only once it is complete.
    nlohmann::json object = nlohmann::json::object();
    // Value i goes under name i. An Instance array of 3 values fills the first three names and
    // leaves the others absent; one of 2 values has already failed the length check above.
    for (std::size_t i = 0; i < size; ++i)
        object[std::string(names[i])] = std::move(value[i]);
    value = std::move(object);
    return {};
}

std::expected<void, RecordError> registry_instance_to_object(nlohmann::json& value) {
    return registry_array_to_object(value, registry_instance_names, 3, "struct Instance");
}

std::expected<void, RecordError> registry_label_to_object(nlohmann::json& value) {
    return registry_array_to_object(value, registry_label_names, 2, "struct NodeLabel");
}

// The records nested in a registry: every element of every "by_id" list and
// every "node_labels" value. Values of the wrong type are left to the decoder.
std::expected<void, RecordError> registry_nested_to_object(nlohmann::json& value) {
    // A registry of the wrong type is also left to the decoder, so success here does not mean that
    // the value is well formed.
    if (!value.is_object()) return {};
    if (auto by_id = value.find("by_id"); by_id != value.end() && by_id->is_object()) {
        for (auto& [id, list] : by_id->items()) {
            if (!list.is_array()) continue;
            std::size_t index = 0;
            for (auto& element : list) {
                if (element.is_array())
                    if (auto done = registry_instance_to_object(element); !done)
                        return std::unexpected(std::move(done.error())
                                                   .under("[" + std::to_string(index) + "]")
                                                   .under(id)
                                                   .under("by_id"));
                // Elements already in object form are counted too, so the index in an error is the
                // true position in the list.
                ++index;
            }
        }
    }
    if (auto labels = value.find("node_labels"); labels != value.end() && labels->is_object()) {
        for (auto& [node, label] : labels->items())
            if (label.is_array())
                if (auto done = registry_label_to_object(label); !done)
                    return std::unexpected(std::move(done.error()).under(node).under("node_labels"));
    }
    return {};
}

// A repeat's place names an index of the array form where the object form has
// a key: rewrite the steps at the root, the only array form that holds objects
// with keys of their own (the registry's two maps).
void registry_root_steps_to_keys(proto::RepeatedKeys& repeats) {
    // Steps deeper in the document already name keys that the rewrite keeps, so only indexed steps
    // directly under the root are touched. Index 0, for example, becomes the first name in the
    // registry's codec.
    for (auto& step : repeats.steps) {
        if (step.parent != proto::RepeatedKeys::root || !step.index) continue;
        if (*step.index < registry_top_names.size()) {
            step.key = std::string(registry_top_names[*step.index]);
            // Clearing the index leaves the step with a key alone, the same shape it would have
            // had if the root had been an object.
            step.index.reset();
        }
    }
}

template <class R>
std::expected<R, RecordError> registry_decode(const nlohmann::json& value,
                                              const proto::RepeatedKeys& repeats) {
    // The value no longer shows that a key was given twice, so the list recorded at parse time has
    // to come along for the decoder to refuse it.
    return proto::decode_value_refusing_repeats<R>(value, repeats, proto::RepeatRule::ListedKeys);
}

proto::Json registry_encoded(const SubnetRegistry& registry) {
    return proto::encode_value(registry);
}

}  // namespace

// The status indexes the table directly, so it must be one of the four listed values.
std::string_view status_word(Status status) {
    return proto::registry_status_words[static_cast<std::size_t>(status)];
}

// Rewrites `value` in place. The two single records are done after one conversion and leave
// `repeats` alone; a registry also needs its nested records converted. `repeats` may be null when
// the caller has no places to adjust.
std::expected<void, RecordError> registry_positional_to_object(nlohmann::json& value, RegistryRecord record,
                                                               proto::RepeatedKeys* repeats) {
    switch (record) {
        case RegistryRecord::Instance:
            return registry_instance_to_object(value);
        case RegistryRecord::NodeLabel:
            return registry_label_to_object(value);
        case RegistryRecord::SubnetRegistry:
            break;
    }
    if (value.is_array()) {
        // A minimum of 0 lets an empty array through as an empty object, and the decoder then
        // decides whether the absent fields are acceptable.
        if (auto done = registry_array_to_object(value, registry_top_names, 0, "struct SubnetRegistry");
            !done)
            return done;
        if (repeats) registry_root_steps_to_keys(*repeats);
    }
    // This must follow the conversion of the root, because the nested lists are looked up by the
    // names "by_id" and "node_labels", which an array does not have.
    return registry_nested_to_object(value);
}

// Both arguments are taken by value because the conversion rewrites them before decoding.
std::expected<SubnetRegistry, RecordError> subnet_registry_from_value(nlohmann::json value,
                                                                      proto::RepeatedKeys repeats) {
    if (auto done = registry_positional_to_object(value, RegistryRecord::SubnetRegistry, &repeats); !done)
        return std::unexpected(std::move(done.error()));
    return registry_decode<SubnetRegistry>(value, repeats);
}

std::expected<Instance, RecordError> instance_from_value(nlohmann::json value, proto::RepeatedKeys repeats) {
    if (auto done = registry_positional_to_object(value, RegistryRecord::Instance, &repeats); !done)
        return std::unexpected(std::move(done.error()));
    return registry_decode<Instance>(value, repeats);
}

std::expected<NodeLabel, RecordError> node_label_from_value(nlohmann::json value,
                                                            proto::RepeatedKeys repeats) {
    if (auto done = registry_positional_to_object(value, RegistryRecord::NodeLabel, &repeats); !done)
        return std::unexpected(std::move(done.error()));
    return registry_decode<NodeLabel>(value, repeats);
}

namespace {

// Shared front half of the text readers. `decode` receives the value and its repeats together,
// since the places in one refer to the other.
template <class R, class Decode>
std::expected<R, RecordError> registry_from_text(std::string_view text, Decode decode) {
    auto document = store::parse_peer_line_with_repeats(text);
    if (!document) return std::unexpected(RecordError::invalid(document.error().text_without_input()));
    return decode(std::move(document->value), std::move(document->repeats));
}

}  // namespace

std::expected<SubnetRegistry, RecordError> subnet_registry_from_text(std::string_view text) {
    return registry_from_text<SubnetRegistry>(text, subnet_registry_from_value);
}

std::expected<Instance, RecordError> instance_from_text(std::string_view text) {
    return registry_from_text<Instance>(text, instance_from_value);
}

std::expected<NodeLabel, RecordError> node_label_from_text(std::string_view text) {
    return registry_from_text<NodeLabel>(text, node_label_from_value);
}

// Text that is not UTF-8 (a peer's, stored as read) is written with U+FFFD in
// its place rather than failing the write.
std::string subnet_registry_file_text(const SubnetRegistry& registry) {
    return registry_encoded(registry).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An indent of -1 puts the whole document on one line. Line breaks inside strings are escaped by
// the JSON writer, so the result holds no raw newline.
std::string subnet_registry_compact(const SubnetRegistry& registry) {
    return registry_encoded(registry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string instance_compact(const Instance& instance) {
    return proto::encode_value(instance).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string node_label_compact(const NodeLabel& label) {
    return proto::encode_value(label).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reduces failure to an empty result and drops the reason; callers that report the error use
// subnet_registry_from_text instead.
std::optional<SubnetRegistry> subnet_registry_parse(std::string_view text) {
    auto registry = subnet_registry_from_text(text);
    if (!registry) return std::nullopt;
    return std::move(*registry);
}

std::map<std::string, SubnetRegistry> registry_files_load(const std::filesystem::path& dir) {
    return store::registry_file_read<SubnetRegistry>(dir, subnet_registry_parse);
}

// Keeps only the label text and leaves the epoch behind, so the pairs suit display but cannot be
// merged back into a registry.
std::vector<std::pair<std::string, std::string>> registry_node_label_pairs(const SubnetRegistry& registry) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(registry.node_labels.size());
    for (const auto& [node, label] : registry.node_labels)
        out.emplace_back(node, label.label);
    return out;
}

}  // namespace vyn::net::registry
