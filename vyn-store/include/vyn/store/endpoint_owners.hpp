// Which endpoint records name a process as their owner (`pid` or
// `parent_pid`), kept beside the records so that a caller is found from its
// few ancestors' pids instead of by reading every record of the home:
// ".owners/<pid>/<dir name>", one empty file per claim, and
// ".owners/by-dir/<dir name>", a file listing the claims the record made
// last, so that a rewrite takes its old ones away. Every entry is only a
// hint: readers check it against the record itself. "complete" says that
// every record's claims are in; a home without it is scanned once and filled.
// Only a home's endpoint root ("qavery") is indexed; any other directory of
// records is always scanned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/store/home.hpp"

namespace vyn::store {

struct InfoJson;

// The index's directory inside the endpoint root: never an endpoint of its own.
inline constexpr std::string_view owners_index_name = ".owners";

// The claims of the record just written in `endpoint_dir`, in place of the
// ones it made before. Best effort: a failure leaves hints out, which only the
// record's own owner would miss until the next write.
void owners_note(const Path& endpoint_dir, const InfoJson& record);
// The claims added, none taken away: for a scan that may race a writer.
void owners_add(const Path& endpoint_dir, const InfoJson& record);

// The directory names whose record may claim `pid`, sorted; none when the
// home's claims are not all in yet (the caller scans instead).
std::optional<std::vector<std::string>> owners_claiming(const Path& root, std::uint32_t pid);
// A hint that its record no longer bears out.
void owners_forget(const Path& root, std::uint32_t pid, std::string_view dir_name);
// Every record's claims are in (after a full scan that added them).
void owners_mark_complete(const Path& root);

}  // namespace vyn::store
