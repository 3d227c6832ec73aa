// Two small pieces of the boundary and drive-poll verbs: the record step that
// moves a perch to a new session at a clear or compact boundary, and the
// suffix that names the other kinds of item a drive poll delivered with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::store {
struct InfoJson;
}

namespace vyn::cli::api {

// What the record held before the swap.
struct SwappedSession {
    std::string previous_session_id;
    std::optional<std::string> cwd;
    std::optional<std::string> adapter;
    bool operator==(const SwappedSession&) const = default;
};

// Sets the record's session id; run inside the locked read-modify-write of
// info.json, whose caller writes the record back.
SwappedSession swap_session_id(store::InfoJson& record, std::string_view new_session_id);

// The labels present, in order, as " (+a+b)"; the empty text when none is.
std::string extras_suffix(const std::vector<std::optional<std::string_view>>& labels);

}  // namespace vyn::cli::api
