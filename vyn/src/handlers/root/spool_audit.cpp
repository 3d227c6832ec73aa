// `vyn spool-audit`: a diagnostic read of one endpoint's spool with its takers.
#include "vyn/cli/handlers/root/spool_audit.hpp"

#include <fmt/format.h>

#include "vyn/cli/core/entry.hpp"
#include "vyn/cli/core/json_view_record.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/spool_maintenance.hpp"

namespace vyn::cli {

std::string audit_pid_text(std::optional<std::uint32_t> pid) {
    return pid ? std::to_string(*pid) : std::string("-");
}

std::string audit_time_text(std::optional<std::uint64_t> at_ms) {
    return at_ms ? std::to_string(*at_ms) : std::string("-");
}

std::string spool_audit_text(std::string_view id, const std::vector<store::SpoolAuditRow>& rows) {
    std::string text = fmt::format("spool audit for {} — {} row(s)\n", id, rows.size());
    for (const auto& row : rows) {
        const std::string state =
            row.delivered ? fmt::format("taken by {} sid={} pid={} at={}", row.taken_leg.value_or("?"),
                                        row.taken_sid.value_or("-"), audit_pid_text(row.taken_pid),
                                        audit_time_text(row.taken_at_ms))
                          : std::string("pending");
        text += fmt::format("  #{} from={} {}\n", row.id, row.from.empty() ? "-" : row.from, state);
    }
    return text;
}

namespace {

int spool_audit_fail(std::string_view id, std::string_view why) {
    (void)proto::emit_line(fmt::format("SPOOL_AUDIT_FAIL:{}: {}", id, why));
    return 1;
}

}  // namespace

void command::define_spool_audit(Command& cmd) {
    cmd.arg(positional(&SpoolAudit::id).required().help("The endpoint id whose spool to read"))
        .arg(flag(&SpoolAudit::json).help("Emit the audit rows as JSON (default: a human table)"))
        .about(
            "Debug read of a perch's spool taker-audit (W5, REQ-SPOOL-TAKE-AUDIT): every retained row with "
            "WHO "
            "took it (leg + sid + pid + take wall-ms). Hidden — a diagnostic surface, not a public verb (so "
            "no "
            "docs-drift)")
        .hidden();
}

int command::handle_spool_audit(const SpoolAudit& audit, const Invocation&) {
    // The id becomes a path segment: it is judged before any path is built.
    if (auto valid = proto::validate_endpoint_id(audit.id); !valid)
        return spool_audit_fail(audit.id, valid.error().text());
    auto dir = store::endpoint_dir(audit.id);
    if (!dir) return spool_audit_fail(audit.id, dir.error().text());
    auto rows = store::spool_audit(*dir);
    if (!rows) return spool_audit_fail(audit.id, rows.error().text());
    // Only the command's own --json: the global one leaves this view as text.
    if (!audit.json) {
        print_stdout(spool_audit_text(audit.id, *rows));
        return 0;
    }
    auto text = render_json_view(proto::encode_value(*rows));
    if (!text) return spool_audit_fail(audit.id, text.error());
    print_stdout(*text + "\n");
    return 0;
}

}  // namespace vyn::cli
