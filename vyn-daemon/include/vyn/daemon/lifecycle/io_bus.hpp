// The io bus: whatever happens in an endpoint's session that the rest of the
// system should know about is emitted once, and handed to every sink in a fixed
// order (shell-link, last-msg, io-log). Every sink runs whatever the others
// did; a failure comes back as text and the emitter warns and goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::daemon::lifecycle {

struct IoBusEvent {
    std::optional<std::uint64_t> digest_seq;
    std::string endpoint;
    std::string kind;  // an io-event kind word or a session trigger word
    std::string payload;
    std::optional<std::string> peer;
    std::optional<std::string> msg_id;
    bool mid = false;
};

IoBusEvent io_event_new(std::string_view endpoint, std::string_view kind, std::string_view payload);
IoBusEvent io_event_with_peer(IoBusEvent event, std::string_view peer);
IoBusEvent io_event_with_msg_id(IoBusEvent event, std::string msg_id);
IoBusEvent io_event_with_mid(IoBusEvent event, bool mid);

class IoSink {
  public:
    virtual ~IoSink() = default;
    virtual std::string_view name() const = 0;
    // Nothing on success, else the error text.
    virtual std::optional<std::string> on_event(const IoBusEvent& event) = 0;
};

struct IoBus {
    std::vector<std::unique_ptr<IoSink>> sinks;
};

struct IoSinkOutcome {
    std::string sink;
    std::optional<std::string> error;
    bool operator==(const IoSinkOutcome&) const = default;
};

// Shell-link, last-msg, io-log; `at_ms` is the time everything this emission writes carries.
IoBus iobus_default_sinks(const std::filesystem::path& endpoint_root, std::uint64_t at_ms);
IoBus iobus_default_sinks(std::string_view endpoint_root, std::uint64_t at_ms);

// One outcome per sink, in bus order.
std::vector<IoSinkOutcome> io_bus_emit(IoBus& bus, const IoBusEvent& event);

// The shell-channel record of an event: a boundary record for "boot",
// "clear" and "compact", an io record (with the payload's excerpt) otherwise.
std::string io_shell_record(const IoBusEvent& event);

// The emitter pattern: build the default bus at `at_ms`, emit, and write
// "IO_SINK_WARN:{name}: {error}" on standard error for each failed sink.
void io_bus_publish(const std::filesystem::path& endpoint_root, const IoBusEvent& event, std::uint64_t at_ms);

}  // namespace vyn::daemon::lifecycle
