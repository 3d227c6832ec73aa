// The stored form of daemon.json, stated once as a field table of the record
// codec. The file is edited by hand, so it reads differently from a wire
// record: a key whose value is null counts as absent, an absent key keeps the
// record's own default, `relay` is stored as a word but resolved to a flag, and
// faults are worded for the person who edits it.
#include "vyn/daemon/daemon_config.hpp"

#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/proto/record_codec.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::daemon {
namespace {

using proto::Json;
using proto::RecordError;

// Counts (periods in milliseconds, lifetimes in seconds): any unsigned 64-bit value.
template <class T>
struct Count {
    // A duration is written as its bare count, so the unit is told only by the key's name, such as
    // _ms.
    static void write(Json& out, const T& value) {
        if constexpr (std::is_same_v<T, Millis>)
            out = value.count();
        else
            out = value;
    }
    template <class J>
    static std::expected<T, RecordError> read(const J& in) {
        // The JSON parser stores integers without a minus sign as unsigned, so 5000 passes while
        // -5, 5000.0 and "5000" are refused.
        if (!in.is_number_unsigned())
            return std::unexpected(RecordError::invalid("expected an unsigned 64-bit integer"));
        return T{in.template get<std::uint64_t>()};
    }
};

struct Port {
    static void write(Json& out, std::uint16_t port) { out = port; }
    template <class J>
    static std::expected<std::uint16_t, RecordError> read(const J& in) {
        // The type test comes first, so the number is fetched only when it is one. The range is
        // checked on the full 64 bits before the cast below: 65536 would otherwise wrap to 0 and
        // pass for a valid port.
        if (!in.is_number_unsigned() ||
            in.template get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
            return std::unexpected(RecordError::invalid("expected a port number from 0 to 65535"));
        return static_cast<std::uint16_t>(in.template get<std::uint64_t>());
    }
};

struct Flag {
    static void write(Json& out, bool on) { out = on; }
    template <class J>
    static std::expected<bool, RecordError> read(const J& in) {
        // Only the JSON words true and false are accepted; 0, 1 and "true" are faults.
        if (!in.is_boolean()) return std::unexpected(RecordError::invalid("expected true or false"));
        return in.template get<bool>();
    }
};

// relay_disabled as the word "disabled"; any other word reads as false.
struct RelayWord {
    // Only the flag is kept, so a different word typed by hand is read as false and comes back as
    // kRelayDefaultWord at the next save.
    static void write(Json& out, bool disabled) {
        out = std::string(disabled ? std::string_view("disabled") : kRelayDefaultWord);
    }
    template <class J>
    static std::expected<bool, RecordError> read(const J& in) {
        if (!in.is_string()) return std::unexpected(RecordError::invalid("expected a string"));
        // The comparison is exact, so "Disabled" also reads as false. get_ref looks at the stored
        // string without copying it.
        return in.template get_ref<const typename J::string_t&>() == "disabled";
    }
};

// "startup_endpoints[0].adapter: missing", "docs_port: expected a port number ...".
std::string fault_text(const RecordError& error) {
    // A missing key needs no detail beyond its path.
    if (error.kind == RecordError::Kind::Missing) return fmt::format("{}: missing", error.path);
    // Without a path there is nothing to put before the colon, so the detail stands alone.
    if (error.path.empty()) return error.detail;
    return fmt::format("{}: {}", error.path, error.detail);
}

}  // namespace
}  // namespace vyn::daemon

namespace vyn::proto {

template <>
struct Codec<daemon::StartupEndpoint> {
    using E = daemon::StartupEndpoint;
    // With null taken as absent, a null id or adapter is the same fault as leaving the key out,
    // while a null cwd simply means none.
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{
        field("id", &E::id, always, required),
        field("adapter", &E::adapter, always, required),
        field("cwd", &E::cwd, omitted, default_none),
    };
};

// Keys in the order the file is written; an absent key keeps the default the
// record's definition gives it.
template <>
struct Codec<daemon::DaemonConfig> {
    using C = daemon::DaemonConfig;
    // The table lives in vyn::proto, so these aliases bring in the daemon's codecs and types under
    // short names.
    template <class T>
    using Count = daemon::Count<T>;
    using Millis = daemon::Millis;
    // Reading and writing both go by the table below. A member added to DaemonConfig without a row
    // there would keep its initial value on reading and be lost on saving.
    static constexpr bool null_reads_as_absent = true;
    static constexpr auto fields = std::tuple{
        field_as<Count<Millis>>("pulse_period_ms", &C::pulse_period, always, default_initial),
        field_as<Count<std::uint64_t>>("protection_window_ms", &C::protection_window_ms, always,
                                       default_initial),
        field_as<Count<Millis>>("crash_grace_ms", &C::crash_grace, always, default_initial),
        field_as<daemon::Flag>("full_auto_update", &C::full_auto_update, always, default_initial),
        field_as<daemon::RelayWord>("relay", &C::relay_disabled, always, default_initial),
        field_as<daemon::Flag>("peer_pump", &C::peer_pump, always, default_initial),
        field_as<Count<Millis>>("registry_pump_period_ms", &C::registry_pump_period, always, default_initial),
        field_as<Count<Millis>>("registry_evict_after_ms", &C::registry_evict_after, always, default_initial),
        field_as<Count<Millis>>("notif_pump_period_ms", &C::notif_pump_period, always, default_initial),
        field_as<Count<Millis>>("sync_pull_period_ms", &C::sync_pull_period, always, default_initial),
        field_as<Count<Millis>>("update_check_period_ms", &C::update_check_period, always, default_initial),
        field_as<Count<std::uint64_t>>("auto_suspend_after_ms", &C::auto_suspend_after_ms, omitted,
                                       default_initial),
        field("resources_blurb", &C::resources_blurb, omitted, default_initial),
        field("detached_subnets", &C::detached_subnets, always, default_initial),
        field_as<Count<std::uint64_t>>("worker_reap_ttl_secs", &C::worker_reap_ttl_secs, always,
                                       default_initial),
        field("startup_endpoints", &C::startup_endpoints, always, default_initial),
        field_as<daemon::Port>("docs_port", &C::docs_port, omitted, default_initial),
        field_as<daemon::Port>("lan_bootstrap_port", &C::lan_bootstrap_port, omitted, default_initial),
        field("lookup_bootstrap", &C::lookup_bootstrap, omitted, default_initial),
        field("relay_urls", &C::relay_urls, omitted, default_initial),
        field("relay_username", &C::relay_username, omitted, default_initial),
        field("relay_password", &C::relay_password, omitted, default_initial),
    };
};

}  // namespace vyn::proto

namespace vyn::daemon {

// These are the same initial values an absent key falls back to, so a missing file and one holding
// just {} give the same configuration.
DaemonConfig daemon_config_default() {
    return DaemonConfig{};
}

// The text must first be strict JSON and then fit the field table. The first fault ends the parse,
// and the caller gets either a whole configuration or a message, never a half-filled record.
std::expected<DaemonConfig, std::string> daemon_config_parse(std::string_view text) {
    auto document = store::parse_strict_json(text);
    if (!document) return std::unexpected(document.error().text());
    auto config = proto::decode_record<DaemonConfig>(*document);
    if (!config) return std::unexpected(fault_text(config.error()));
    // config is an expected with another error type, so the record has to be moved out explicitly
    // to avoid a copy.
    return std::move(*config);
}

// Turns the record into JSON indented by two spaces. Text that cannot be encoded comes back as an
// error rather than an exception, so callers need no try block for it.
std::expected<std::string, std::string> daemon_config_render(const DaemonConfig& config) {
    try {
        return proto::encode_record(config).dump(2);
    } catch (const nlohmann::json::type_error& e) {
        // dump refuses text that is not UTF-8.
        std::string_view message = e.what();
        // The library puts a tag in front of its messages: "[json.exception.type_error.316]
        // invalid UTF-8 byte" is cut to "invalid UTF-8 byte". A message without "] " is kept
        // whole.
        if (auto close = message.find("] "); close != message.npos) message.remove_prefix(close + 2);
        // message only views the exception's own text, so it is copied before the exception goes
        // away.
        return std::unexpected(std::string(message));
    }
}

// Returns true when an entry was replaced and false when one was added. A replaced entry keeps its
// place in the list; a new one goes last.
bool startup_endpoint_apply_set(DaemonConfig& config, const StartupEndpoint& entry) {
    for (StartupEndpoint& existing : config.startup_endpoints) {
        if (existing.id == entry.id) {
            // The whole entry is overwritten, so a cwd the new entry lacks does not survive from
            // the old one.
            existing = entry;
            return true;
        }
    }
    config.startup_endpoints.push_back(entry);
    return false;
}

// Removes every entry with the id, since a file edited by hand may repeat it. True means at least
// one was there.
bool startup_endpoint_apply_remove(DaemonConfig& config, std::string_view id) {
    return std::erase_if(config.startup_endpoints, [&](const StartupEndpoint& e) { return e.id == id; }) > 0;
}

// Renames every match, then reduces the new id to one entry. With ids a, b, a and a renamed to b,
// all three become b and only the first, formerly a, is kept. When old_id is not found the list is
// left untouched, duplicates of new_id included.
bool startup_endpoint_apply_rename(DaemonConfig& config, std::string_view old_id, std::string_view new_id) {
    bool moved = false;
    for (StartupEndpoint& entry : config.startup_endpoints) {
        if (entry.id != old_id) continue;
        entry.id = std::string(new_id);
        moved = true;
    }
    if (!moved) return false;
    // One entry per id: the first under the new id stays, wherever it came from.
    bool kept = false;
    std::erase_if(config.startup_endpoints, [&](const StartupEndpoint& e) {
        if (e.id != new_id) return false;
        // The assignment inside the negation marks the first match as kept and yields false, so
        // that entry is not erased; later matches reach the line below.
        if (!kept) return !(kept = true);
        return true;
    });
    return true;
}

// Erasing first keeps the subnet listed at most once, however often it is detached. From [a, b],
// detaching a gives [b, a], and attaching it again gives [b].
void detached_subnets_apply(DaemonConfig& config, std::string_view subnet, bool detached) {
    std::erase(config.detached_subnets, subnet);
    if (detached) config.detached_subnets.emplace_back(subnet);
}

}  // namespace vyn::daemon
