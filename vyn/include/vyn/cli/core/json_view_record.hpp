// `print_json_view` for a record with a field table on the record codec. Include
// it only in .cpp files: it brings in the codec and nlohmann json.
#pragma once

#include "vyn/cli/core/json_view.hpp"
#include "vyn/proto/record_codec.hpp"

namespace vyn::cli {

// The record's document (its fields in table order), printed by
// print_json_document; the result is the command's exit code.
template <class Record>
int print_json_view(const Record& record) {
    return print_json_document(proto::encode_value(record));
}

template <class Record>
int print_json_view(const Record& record, proto::Sink& out, proto::Sink& err) {
    return print_json_document(proto::encode_value(record), out, err);
}

}  // namespace vyn::cli

// The two definitions a view record's .cpp gives beside its field table, for
// the declarations in its view header (groups/*_view.hpp): the record's
// document, and its `print_json_view`. Use inside namespace vyn::cli.
#define VYN_CLI_JSON_DOCUMENT(Record)                  \
    JsonDoc json_view_document(const Record& record) { \
        return ::vyn::proto::encode_value(record);     \
    }
#define VYN_CLI_JSON_VIEW(Record)                               \
    VYN_CLI_JSON_DOCUMENT(Record)                               \
    int print_json_view(const Record& record) {                 \
        return print_json_document(json_view_document(record)); \
    }
