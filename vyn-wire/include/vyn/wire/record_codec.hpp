#pragma once
// The daemon's records are tables on the shared codec of the protocol module;
// these names let the daemon's code call it unqualified. Specialise
// `vyn::proto::Codec<R>` (and `EnumWords`, `ValueCodec`) for a new record.

#include "vyn/proto/record_codec.hpp"

namespace vyn::wire {

using proto::decode_record;
using proto::encode_record;
using proto::Json;
using proto::RecordError;

}  // namespace vyn::wire
