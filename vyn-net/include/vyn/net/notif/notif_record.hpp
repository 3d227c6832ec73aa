#pragma once
// The notification push: one node hands the notification rows of one subnet
// to a peer, one row per line, on a one-way stream. The only tag word is
// "row"; the row's own `kind` is the notification's and sits one level down.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vyn/net/wire/ndjson.hpp"
#include "vyn/store/notif/notif_store.hpp"

namespace vyn::net::notif {

// The one variant, tagged "row".
struct Row {
    store::NotifRow row;
    bool operator==(const Row&) const = default;
};
using NotifRecord = std::variant<Row>;

// The bytes of one write: the rows by creation time, then id, those kept to
// their node left out; none when nothing is left (no stream is opened).
std::optional<std::string> notif_push_payload(std::vector<store::NotifRow> rows);

}  // namespace vyn::net::notif

VYN_NDJSON_EXTERN(vyn::net::notif::NotifRecord);
