/*
 * Flattens the node's and endpoints' access rules into uniform rows, then presents them as JSON or
 * as an aligned text table. Building a row resolves node keys to labels through a map made from
 * the roster and this machine's own identity. The table escapes cell text before measuring it, so
 * widths and padding are computed from exactly what is printed. JSON is encoded from the row
 * itself and bypasses that escaping.
 */
#include "vyn/policy/briefing/ruleset_rows.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "vyn/proto/identity.hpp"
#include "vyn/proto/record_codec.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/stamps.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::proto {

template <>
struct Codec<vyn::policy::briefing::RulesetRow> {
    using R = vyn::policy::briefing::RulesetRow;
    static constexpr auto fields = std::tuple{
        field("scope", &R::scope, always, required),
        field("tier", &R::tier, always, required),
        field("subject", &R::subject, always, required),
        field("subject_label", &R::subject_label, omitted, default_none),
        field("surface", &R::surface, always, required),
        field("decision", &R::decision, always, required),
        field("origin", &R::origin, omitted, default_none),
        field("provenance", &R::provenance, always, required),
        field("remove", &R::remove, always, required),
    };
};

}  // namespace vyn::proto

namespace vyn::policy::briefing {

namespace {

constexpr std::size_t ruleset_columns = 7;
// The order must match the cells built in ruleset_cells(), because headers and values are paired
// only by index. The row's remove command has no column and appears only in the JSON form.
constexpr std::array<std::string_view, ruleset_columns> ruleset_headers{
    "SCOPE", "TIER", "SUBJECT", "SURFACE", "ORIGIN", "DECISION", "FROM"};

// The endpoint case breaks to the final return, so every path returns a string without a default
// label, and a compiler can still warn when a new kind is left unhandled.
std::string ruleset_subject_text(const access::Subject& subject) {
    switch (subject.kind) {
        case access::Subject::Kind::Node:
            return "node:" + subject.value;
        case access::Subject::Kind::SubnetWildcard:
            return "subnet:" + subject.value;
        case access::Subject::Kind::SenderEndpoint:
            break;
    }
    return "endpoint:" + subject.value;
}

// C0 and C1 controls, DEL and the two Unicode line separators: whatever could
// break a line of the table or steer the reader's terminal.
bool ruleset_is_control(char32_t ch) {
    return ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch < 0xA0) || ch == 0x2028 || ch == 0x2029;
}

std::string ruleset_escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const proto::Utf8Char c = proto::utf8_decode_at(text, pos);
        if (!c.valid || !ruleset_is_control(c.ch)) {
            out.append(text.substr(pos, c.len));
        } else if (c.ch == U'\n') {
            out += "\\n";
        } else if (c.ch == U'\r') {
            out += "\\r";
        } else if (c.ch == U'\t') {
            out += "\\t";
        } else {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.ch));
        }
        pos += c.len;
    }
    return out;
}

// Counts decoded characters rather than bytes: a two-byte "é" counts as one, where size() would
// leave its column a space short. It does not measure terminal columns, so a double-width
// character also counts as one.
std::size_t ruleset_char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        pos += proto::utf8_decode_at(text, pos).len;
    return count;
}

using RulesetCells = std::array<std::string, ruleset_columns>;

// A label replaces the key for display only; row.subject keeps the key for the JSON form. The cell
// escape runs over every column at the end, label included, and an unset origin is shown as "-".
RulesetCells ruleset_cells(const RulesetRow& row) {
    const std::string subject =
        row.subject_label ? "node:" + ruleset_escape_controls(*row.subject_label) : row.subject;
    RulesetCells cells{row.scope,    row.tier,      subject, row.surface, row.origin.value_or("-"),
                       row.decision, row.provenance};
    for (auto& cell : cells)
        cell = store::ruleset_cell_escape(cell);
    return cells;
}

// Each width must be at least the character count of its cell. The subtraction is unsigned, so a
// smaller width would wrap and ask append() for a huge run of spaces. With width 7 and the cell
// "node", three spaces are added.
void ruleset_line(std::string& out, const RulesetCells& cells,
                  const std::array<std::size_t, ruleset_columns>& widths) {
    out += "| ";
    for (std::size_t i = 0; i < ruleset_columns; ++i) {
        if (i != 0) out += " | ";
        out += cells[i];
        out.append(widths[i] - ruleset_char_count(cells[i]), ' ');
    }
    out += " |\n";
}

}  // namespace

nlohmann::ordered_json ruleset_row_json(const RulesetRow& row) {
    return proto::encode_record(row);
}

// Later insertions win: a key repeated in the roster takes its last label, and this machine's
// computer name is applied last, so it overrides a roster label for the same key. Without both the
// own key and the name, the roster stands alone.
NodeLabelMap node_label_map_from(const store::RosterStore& roster,
                                 const std::optional<std::string>& own_node_id,
                                 const std::optional<std::string>& computer_name) {
    NodeLabelMap labels;
    for (const auto& member : roster.members)
        labels.insert_or_assign(member.pubkey_hex, member.label);
    if (own_node_id && computer_name) labels.insert_or_assign(*own_node_id, *computer_name);
    return labels;
}

// If the node key cannot be loaded, own stays empty and the map holds the roster labels only.
NodeLabelMap node_label_map() {
    std::optional<std::string> own;
    if (auto key = store::node_key_load()) own = proto::public_key_hex(key->public_key());
    return node_label_map_from(store::roster_store_load(), own, sys::computer_name());
}

// The scope goes into both the row and its remove command, so the command addresses the place the
// rule was read from. Labels are looked up for node subjects only, since the map is keyed by node
// key.
RulesetRow ruleset_row(std::string_view scope, std::string_view tier, const access::AccessRule& rule,
                       const NodeLabelMap& labels) {
    RulesetRow row;
    row.scope = std::string(scope);
    row.tier = std::string(tier);
    row.subject = ruleset_subject_text(rule.subject);
    if (rule.subject.kind == access::Subject::Kind::Node)
        if (auto at = labels.find(rule.subject.value); at != labels.end()) row.subject_label = at->second;
    // A rule with no surfaces listed is shown as "every"; one listing MSG and WEB becomes
    // "MSG,WEB".
    row.surface =
        rule.surfaces.empty() ? std::string("every") : fmt::format("{}", fmt::join(rule.surfaces, ","));
    row.decision = std::string(access::rule_decision_word(rule.decision));
    // Leaving origin unset for Any records that the rule has no origin restriction.
    if (rule.origin != access::OriginQualifier::Any)
        row.origin = std::string(access::origin_qualifier_word(rule.origin));
    row.provenance = std::string(access::provenance_word(rule.provenance));
    row.remove = access::access_remove_command_text(scope, rule);
    return row;
}

// An empty filter accepts every rule. A set one is asked with the scope and the original rule
// before the row is built, so rejected rules cost no formatting.
std::vector<RulesetRow> ruleset_rows(const access::AccessStore& store, const NodeLabelMap& labels,
                                     const RuleFilter& filter) {
    std::vector<RulesetRow> rows;
    auto add = [&](std::string_view scope, std::string_view tier, const access::AccessRule& rule) {
        if (!filter || filter(scope, rule)) rows.push_back(ruleset_row(scope, tier, rule, labels));
    };
    for (const auto& rule : store.node.rules)
        add(ruleset_scope_node, ruleset_tier_node, rule);
    for (const auto& acl : store.endpoints)
        for (const auto& rule : acl.rules)
            add(acl.endpoint, ruleset_tier_endpoint, rule);
    // The final order comes from the row type's own comparison, not from the node-first order in
    // which the rows were added.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Works in two passes, because the first printed line already needs the widest cell of every
// column. Widths start from the headers: SCOPE begins at 5, and a scope of "engine-room" raises it
// to 11.
std::string ruleset_table(const std::vector<RulesetRow>& rows) {
    std::vector<RulesetCells> body;
    body.reserve(rows.size());
    std::array<std::size_t, ruleset_columns> widths{};
    RulesetCells header;
    for (std::size_t i = 0; i < ruleset_columns; ++i) {
        header[i] = std::string(ruleset_headers[i]);
        widths[i] = ruleset_char_count(header[i]);
    }
    for (const auto& row : rows) {
        body.push_back(ruleset_cells(row));
        for (std::size_t i = 0; i < ruleset_columns; ++i)
            widths[i] = std::max(widths[i], ruleset_char_count(body.back()[i]));
    }

    std::string out;
    ruleset_line(out, header, widths);
    RulesetCells separator;
    // Dashes fill the full width, so ruleset_line() adds no padding to this line.
    for (std::size_t i = 0; i < ruleset_columns; ++i)
        separator[i] = std::string(widths[i], '-');
    ruleset_line(out, separator, widths);
    // Header and separator are already written here, so an empty ruleset still shows its columns,
    // followed by this note.
    if (body.empty()) {
        out += "(no rules — every decision comes from the posture tiers above)\n";
        return out;
    }
    for (const auto& cells : body)
        ruleset_line(out, cells, widths);
    return out;
}

}  // namespace vyn::policy::briefing
