// The stored form of daemon.json, stated once as a table of fields that both
// the reader and the writer walk. The file is not read through the IPC record
// codec: here every key whose value is null counts as absent (its default
// applies), and `relay` is stored as a word but resolved to a flag, neither of
// which a wire record has.
#include "vyn/daemon/daemon_config.hpp"

#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/store/strict_json.hpp"

namespace vyn::daemon {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// How a field is stored: Plain follows the member's type; RelayWord stores the
// boolean relay_disabled as the word "disabled" (anything else reads as false).
struct Plain {};
struct RelayWord {};

template <class Record, class T, class Tag = Plain>
struct Field {
    std::string_view key;
    T Record::*member;
    bool required = false;
    using TagType = Tag;
};

// Keys in the order the file is written.
constexpr auto kConfigFields = std::tuple{
    Field<DaemonConfig, Millis>{"pulse_period_ms", &DaemonConfig::pulse_period},
    Field<DaemonConfig, std::uint64_t>{"protection_window_ms", &DaemonConfig::protection_window_ms},
    Field<DaemonConfig, Millis>{"crash_grace_ms", &DaemonConfig::crash_grace},
    Field<DaemonConfig, bool>{"full_auto_update", &DaemonConfig::full_auto_update},
    Field<DaemonConfig, bool, RelayWord>{"relay", &DaemonConfig::relay_disabled},
    Field<DaemonConfig, bool>{"peer_pump", &DaemonConfig::peer_pump},
    Field<DaemonConfig, Millis>{"registry_pump_period_ms", &DaemonConfig::registry_pump_period},
    Field<DaemonConfig, Millis>{"registry_evict_after_ms", &DaemonConfig::registry_evict_after},
    Field<DaemonConfig, Millis>{"notif_pump_period_ms", &DaemonConfig::notif_pump_period},
    Field<DaemonConfig, Millis>{"sync_pull_period_ms", &DaemonConfig::sync_pull_period},
    Field<DaemonConfig, Millis>{"update_check_period_ms", &DaemonConfig::update_check_period},
    Field<DaemonConfig, std::optional<std::uint64_t>>{"auto_suspend_after_ms",
                                                      &DaemonConfig::auto_suspend_after_ms},
    Field<DaemonConfig, std::optional<std::string>>{"resources_blurb", &DaemonConfig::resources_blurb},
    Field<DaemonConfig, std::vector<std::string>>{"detached_subnets", &DaemonConfig::detached_subnets},
    Field<DaemonConfig, std::uint64_t>{"worker_reap_ttl_secs", &DaemonConfig::worker_reap_ttl_secs},
    Field<DaemonConfig, std::vector<StartupEndpoint>>{"startup_endpoints", &DaemonConfig::startup_endpoints},
    Field<DaemonConfig, std::optional<std::uint16_t>>{"docs_port", &DaemonConfig::docs_port},
    Field<DaemonConfig, std::optional<std::uint16_t>>{"lan_bootstrap_port",
                                                      &DaemonConfig::lan_bootstrap_port},
};

constexpr auto kStartupFields = std::tuple{
    Field<StartupEndpoint, std::string>{"id", &StartupEndpoint::id, /*required=*/true},
    Field<StartupEndpoint, std::string>{"adapter", &StartupEndpoint::adapter, /*required=*/true},
    Field<StartupEndpoint, std::optional<std::string>>{"cwd", &StartupEndpoint::cwd},
};

// ---- reading: each returns the fault's description, empty when the value fits

// `path` leads from the document's root to the faulty value (".startup_endpoints[0].adapter").
struct Fault {
    std::string path;
    std::string message;
    bool ok() const { return message.empty(); }
    Fault& under(std::string_view step) {
        path.insert(0, step);
        return *this;
    }
};

Fault fault(std::string message) {
    return Fault{{}, std::move(message)};
}

template <class Record, class Fields>
Fault decode_record(const Json& v, Record& out, const Fields& fields);

Fault decode(const Json& v, std::uint64_t& out, Plain) {
    if (!v.is_number_unsigned()) return fault("expected an unsigned 64-bit integer");
    out = v.get<std::uint64_t>();
    return {};
}

Fault decode(const Json& v, Millis& out, Plain) {
    std::uint64_t ms = 0;
    if (Fault f = decode(v, ms, Plain{}); !f.ok()) return f;
    out = Millis{ms};
    return {};
}

Fault decode(const Json& v, std::uint16_t& out, Plain) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
        return fault("expected a port number from 0 to 65535");
    }
    out = static_cast<std::uint16_t>(v.get<std::uint64_t>());
    return {};
}

Fault decode(const Json& v, bool& out, Plain) {
    if (!v.is_boolean()) return fault("expected true or false");
    out = v.get<bool>();
    return {};
}

Fault decode(const Json& v, bool& out, RelayWord) {
    if (!v.is_string()) return fault("expected a string");
    out = v.get_ref<const std::string&>() == "disabled";
    return {};
}

Fault decode(const Json& v, std::string& out, Plain) {
    if (!v.is_string()) return fault("expected a string");
    out = v.get<std::string>();
    return {};
}

template <class T>
Fault decode(const Json& v, std::optional<T>& out, Plain) {
    T value{};
    if (Fault f = decode(v, value, Plain{}); !f.ok()) return f;
    out = std::move(value);
    return {};
}

Fault decode(const Json& v, StartupEndpoint& out, Plain) {
    return decode_record(v, out, kStartupFields);
}

template <class T>
Fault decode(const Json& v, std::vector<T>& out, Plain) {
    if (!v.is_array()) return fault("expected an array");
    std::vector<T> items;
    items.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        T item{};
        if (Fault f = decode(v[i], item, Plain{}); !f.ok()) return f.under(fmt::format("[{}]", i));
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

template <class Record, class Fields>
Fault decode_record(const Json& v, Record& out, const Fields& fields) {
    if (!v.is_object()) return fault("expected an object");
    Fault first;
    std::apply(
        [&](const auto&... field) {
            // Stops at the first fault: `&&` skips the fields after it.
            (... && [&](const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                auto it = v.find(std::string(f.key));
                // A key whose value is null counts as absent.
                if (it == v.end() || it->is_null()) {
                    if (f.required) first = Fault{fmt::format(".{}", f.key), "missing"};
                    return first.ok();
                }
                if (Fault e = decode(*it, out.*(f.member), typename F::TagType{}); !e.ok()) {
                    first = std::move(e.under(fmt::format(".{}", f.key)));
                }
                return first.ok();
            }(field));
        },
        fields);
    return first;
}

// ---- writing: nothing for an absent optional value

template <class T>
std::optional<OrderedJson> encode(const T& v, Plain) {
    return OrderedJson(v);
}

std::optional<OrderedJson> encode(const Millis& v, Plain) {
    return OrderedJson(v.count());
}

std::optional<OrderedJson> encode(const bool& disabled, RelayWord) {
    return OrderedJson(disabled ? std::string_view("disabled") : kRelayDefaultWord);
}

template <class T>
std::optional<OrderedJson> encode(const std::optional<T>& v, Plain) {
    if (!v) return std::nullopt;
    return encode(*v, Plain{});
}

template <class Record, class Fields>
OrderedJson encode_record(const Record& r, const Fields& fields);

std::optional<OrderedJson> encode(const StartupEndpoint& e, Plain) {
    return encode_record(e, kStartupFields);
}

template <class T>
std::optional<OrderedJson> encode(const std::vector<T>& v, Plain) {
    OrderedJson out = OrderedJson::array();
    for (const T& item : v)
        out.push_back(*encode(item, Plain{}));
    return out;
}

template <class Record, class Fields>
OrderedJson encode_record(const Record& r, const Fields& fields) {
    OrderedJson out = OrderedJson::object();
    std::apply(
        [&](const auto&... field) {
            (..., [&](const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                if (auto value = encode(r.*(f.member), typename F::TagType{}))
                    out[std::string(f.key)] = *value;
            }(field));
        },
        fields);
    return out;
}

}  // namespace

DaemonConfig daemon_config_default() {
    return DaemonConfig{};
}

std::expected<DaemonConfig, std::string> daemon_config_parse(std::string_view text) {
    auto document = store::parse_strict_json(text);
    if (!document) return std::unexpected(document.error().text());
    DaemonConfig config;
    if (Fault f = decode_record(*document, config, kConfigFields); !f.ok()) {
        if (f.path.empty()) return std::unexpected(f.message);
        // ".startup_endpoints[0].adapter" -> "startup_endpoints[0].adapter: missing"
        return std::unexpected(fmt::format("{}: {}", std::string_view(f.path).substr(1), f.message));
    }
    return config;
}

std::expected<std::string, std::string> daemon_config_render(const DaemonConfig& config) {
    try {
        return encode_record(config, kConfigFields).dump(2);
    } catch (const nlohmann::json::type_error& e) {
        // dump refuses text that is not UTF-8.
        std::string_view message = e.what();
        if (auto close = message.find("] "); close != message.npos) message.remove_prefix(close + 2);
        return std::unexpected(std::string(message));
    }
}

bool startup_endpoint_apply_set(DaemonConfig& config, const StartupEndpoint& entry) {
    for (StartupEndpoint& existing : config.startup_endpoints) {
        if (existing.id == entry.id) {
            existing = entry;
            return true;
        }
    }
    config.startup_endpoints.push_back(entry);
    return false;
}

bool startup_endpoint_apply_remove(DaemonConfig& config, std::string_view id) {
    return std::erase_if(config.startup_endpoints, [&](const StartupEndpoint& e) { return e.id == id; }) > 0;
}

void detached_subnets_apply(DaemonConfig& config, std::string_view subnet, bool detached) {
    std::erase(config.detached_subnets, subnet);
    if (detached) config.detached_subnets.emplace_back(subnet);
}

}  // namespace vyn::daemon
