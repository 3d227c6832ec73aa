// `vyn spool-audit <ID> [--json]`: every row of one endpoint's spool, oldest
// first, with who took each message. A read: nothing is created or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::store {
struct SpoolAuditRow;
}

namespace vyn::cli {

// The decimal pid, or "-" when the taker recorded none.
std::string audit_pid_text(std::optional<std::uint32_t> pid);
// The decimal taking time in epoch milliseconds, or "-" when none was recorded.
std::string audit_time_text(std::optional<std::uint64_t> at_ms);

// The text view: "spool audit for {id} — {n} row(s)", then one
// "  #{row} from={sender} {state}" line per row; each line ends with a line break.
std::string spool_audit_text(std::string_view id, const std::vector<store::SpoolAuditRow>& rows);

}  // namespace vyn::cli
