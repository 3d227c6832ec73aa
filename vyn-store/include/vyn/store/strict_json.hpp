// The strict JSON reading of the store's records: a key given twice in one object
// refuses the document (the generic codec would keep the last value silently), and
// a record may also be given as an array of its values in field order.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "vyn/proto/record_codec.hpp"

namespace vyn::store {

using Json = proto::Json;

// One JSON document and nothing after it but white space (no byte-order mark); none when it does not
// parse, is not valid UTF-8 or repeats a key in any object.
std::optional<Json> parse_json_strict(std::string_view text);

// The keys of a record's field table, in table order.
template <class R>
std::vector<std::string_view> record_field_names() {
    std::vector<std::string_view> names;
    std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, proto::Codec<R>::fields);
    return names;
}

// An array of values in field order as the object it stands for: the first
// `min_values` must be there, later ones missing read as missing keys, and more
// values than fields refuse it. Anything that is not an array is returned as is.
std::optional<Json> array_as_record(const Json& value, const std::vector<std::string_view>& names,
                                    std::size_t min_values);

}  // namespace vyn::store
