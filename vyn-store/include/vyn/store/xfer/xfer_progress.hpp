// Transfer progress records: one small JSON file per transfer and direction in
// the home's "transfers" directory, replaced whole at each change of state, for
// an outside observer to read. Written by `shell send --file`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vyn/store/home.hpp"
#include "vyn/store/io_error.hpp"

namespace vyn::store {

struct XferProgress {
    std::string xfer_id;
    std::string path;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::string state;  // "active", "done", "error"
    bool operator==(const XferProgress&) const = default;
};

enum class XferDirection { Send, Recv };

std::string_view xfer_direction_word(XferDirection direction);  // "send", "recv"

// Every character of the id that is not an ASCII letter, digit, "-" or "_"
// becomes one "_", so no id can name a file outside the directory.
std::string xfer_id_sanitise(std::string_view xfer_id);
// "<sanitised id>.<direction>.json"
std::string xfer_file_name(std::string_view xfer_id, XferDirection direction);

// The record's compact JSON text; fails (invalid data) on text that is not UTF-8.
IoResult<std::string> xfer_progress_json(const XferProgress& progress);

// Creates the directory and replaces the transfer's file atomically.
IoResult<void> xfer_progress_write(const Path& dir, XferDirection direction, const XferProgress& progress);

}  // namespace vyn::store
