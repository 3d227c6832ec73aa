// The records of the drive and tunnel sockets are small and flat, and each may
// come as an object or as the array of its values in field order. This reader
// takes either form and answers each field by position and name; the texts of
// its errors name the field and the expected type, never the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/proto/record_codec.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::hubs {

class HubRecord {
  public:
    // `required` leading fields must be there; an array may also carry the
    // optional ones up to `total`.
    static std::expected<HubRecord, std::string> open(const proto::Json& payload, std::string_view name,
                                                      std::size_t required, std::size_t total);

    std::expected<std::string, std::string> text(std::size_t index, std::string_view key) const;
    std::expected<std::uint64_t, std::string> number(std::size_t index, std::string_view key) const;
    // Absent (or null) reads as none; present must be the right type.
    std::expected<std::optional<std::string>, std::string> text_opt(std::size_t index, std::string_view key) const;
    std::expected<std::optional<bool>, std::string> flag_opt(std::size_t index, std::string_view key) const;
    // The raw value, or null when absent.
    const proto::Json* value(std::size_t index, std::string_view key) const;

  private:
    explicit HubRecord(const proto::Json& payload) : payload_(&payload) {}
    const proto::Json* payload_;
};

// A request the hub does not answer has taken effect once the hub, having
// read it, hangs up on the client's finished side. Waiting for that keeps one
// caller's writes, sends and clears in the order it made them (each arrives on
// a connection of its own, served on a thread of its own) and ahead of its
// next take or recv. Bounded by `proto::limits::hub_idle_wait`.
void hub_request_settle(const wire::Stream& conn);

}  // namespace vyn::hubs
