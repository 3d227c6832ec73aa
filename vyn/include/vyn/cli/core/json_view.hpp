// The one writer of the `--json` documents of the read commands. A view record
// is filled by its handler and handed to `print_json_view`; the document is
// written in one pretty form whatever command made it:
//
//   {
//     "id": "bob",
//     "tags": [],
//     "extra": {}
//   }
//
// Two blanks per level, "[]" and "{}" on one line, control characters below
// U+0020 escaped (lower-case hex), every other character as UTF-8, and one line
// break after the closing brace or bracket. Text that is not UTF-8 cannot be
// written: the command says "JSON_ENCODE_FAIL: …" on standard error, prints
// nothing on standard output and ends with 1. Paths are turned into display
// text lossily (`path_display_text`) when a record is filled, so a directory
// name never fails a listing.
//
// This header stays light (the JSON forward declarations only); the record
// form of `print_json_view` is in json_view_record.hpp, for the .cpp files
// that fill records.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vyn::proto {
class Sink;
}

namespace vyn::cli {

using JsonDoc = nlohmann::ordered_json;

// The document in the pretty form, without the final line break; the error
// text of the serialiser when a text in it is not UTF-8.
std::expected<std::string, std::string> render_json_view(const JsonDoc& doc);

// Writes the document and one line break to `out` and returns 0, or the
// JSON_ENCODE_FAIL line to `err` and returns 1. A failed write of the document
// is not a failure of the command: it ends silently with 0.
int print_json_document(const JsonDoc& doc, proto::Sink& out, proto::Sink& err);
// The same on standard output and (locked) standard error.
int print_json_document(const JsonDoc& doc);

// A path as display text: ill-formed bytes become U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

}  // namespace vyn::cli
