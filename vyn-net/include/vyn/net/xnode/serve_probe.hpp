#pragma once
// The serve probe: does a peer serve a named subnet (hold it in subnet.json
// and not have it detached)? The asking command line opens one stream and
// writes one request; the answering brain's dispatch worker replies with one
// line and finishes its side. No access check: the seed-possession proof that
// gates every peer connection is the admission.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vyn/wire/broker_client.hpp"

namespace vyn::net::xnode {

struct ServeProbeOutcome {
    enum class Kind { Answered, BadRequest } kind = Kind::BadRequest;
    std::string subnet;  // Answered: the name asked for
    bool serving = false;
    std::string text;  // BadRequest: why
    bool operator==(const ServeProbeOutcome&) const = default;
};
// `Answered { subnet: "lab", serving: true }`, `BadRequest("stream ended before a request")`.
std::string serve_probe_outcome_debug(const ServeProbeOutcome& outcome);

// Whether this node serves the subnet, from the home's files as they are now.
bool subnet_is_served_in(const std::filesystem::path& home, std::string_view subnet);
bool subnet_is_served(std::string_view subnet);

// Answers the first request on the stream; every wait is bounded by the
// client's read deadline when it has one.
std::expected<ServeProbeOutcome, vyn::wire::IoError> serve_probe_serve(vyn::wire::BrokerClient& client,
                                                                       std::uint64_t stream_id,
                                                                       const std::filesystem::path& home);
// Asks over an open peer connection; the end of the stream without a reply is false.
std::expected<bool, vyn::wire::IoError> serve_probe_ask(vyn::wire::BrokerClient& client, std::uint64_t conn_id,
                                                        std::string_view subnet);

}  // namespace vyn::net::xnode
