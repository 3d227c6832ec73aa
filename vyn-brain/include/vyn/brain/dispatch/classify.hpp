#pragma once
// The opener of a peer stream turned into its kind and the endpoint it names.
// Only key presence and, for "kind" and the endpoint keys, string values are
// read; a value that is not an object has no keys.

#include <optional>
#include <string>
#include <string_view>

#include "vyn/brain/dispatch/stream_kind.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::brain::dispatch {

// The opener line as JSON; none when it is not JSON (the stream is Unknown).
std::optional<proto::Json> opener_parse(std::string_view line);
// Never fails; word comparisons are exact and case-sensitive.
StreamKind classify_opener(const proto::Json& opener);
// WanMsg "target", Attach "endpoint_id", Rest "endpoint", ShellLink "owner";
// nothing for a missing or non-string value and for every other kind.
std::optional<std::string> opener_endpoint(StreamKind kind, const proto::Json& opener);

}  // namespace vyn::brain::dispatch
