/*
 * Gathers this node's access posture, rules and pending subnet declarations into one value,
 * renders it as a text briefing and passes it to a send function. briefing_from() works only on
 * what it is given, while briefing_build() loads the stores and delegates to it. Rendering reads
 * nothing but the finished value, so what is shown is fixed when the briefing is built. Delivery
 * takes the sender as a parameter, which lets the rendering and sending path run without a real
 * spool.
 */
#include "vyn/policy/briefing/briefing.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/empower/empowerments.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/stamps.hpp"

namespace vyn::policy::briefing {

namespace {

// Sorting makes the output independent of the order in the subnet store; the stable sort keeps
// rows with equal names in their incoming order.
void sort_by_subnet(std::vector<SubnetMode>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const SubnetMode& a, const SubnetMode& b) { return a.subnet < b.subnet; });
}

// The returned pointer refers into store.captured_subnets, so it must not outlive the store or a
// change to that vector. Null means that no row has this name.
const access::CapturedSubnetModes* captured_row(const access::AccessStore& store, std::string_view subnet) {
    for (const auto& row : store.captured_subnets)
        if (row.subnet == subnet) return &row;
    return nullptr;
}

// Three cases: no value is "unknown", true is offline and false is online.
std::string_view briefing_state_text(std::optional<bool> offline) {
    if (!offline) return "unknown";
    return *offline ? "offline (no controller)" : "online (a controller is at the controls)";
}

}  // namespace

// The loop runs over the subnet store, so a captured row for a subnet that is not listed there is
// left out. One subnet can land in both lists: captured with a mode set, and also showing a newly
// seen declaration.
EngineRoomBriefing briefing_from(const access::AccessStore& store, const store::SubnetStore& subnets,
                                 const std::optional<engineroom::EngineRoom>& engine_room,
                                 const NodeLabelMap& labels, std::optional<bool> offline,
                                 std::optional<std::string> empowered_subnet) {
    EngineRoomBriefing briefing;
    if (engine_room) briefing.anchor_subnet = engine_room->home_subnet;
    // A husk stands for a file that did not load: it states no rules and no posture.
    const bool readable = store.load_state != access::AccessLoadState::Husk;
    for (const auto& record : subnets.subnets) {
        // Captured modes come from the access store and need it to be readable. Declarations come
        // from the subnet store, so the check below sits outside this guard and they are still
        // reported for a husk.
        if (readable)
            if (const auto* row = captured_row(store, record.name); row && row->modes.all)
                briefing.captured_subnets.push_back({record.name, *row->modes.all});
        if (record.declared_seen)
            briefing.pending_declarations.push_back({record.name, record.declared_seen->mode});
    }
    sort_by_subnet(briefing.captured_subnets);
    sort_by_subnet(briefing.pending_declarations);
    if (readable) {
        briefing.ruleset_rows = ruleset_rows(store, labels);
        briefing.node_posture = store.node.modes.all;
    }
    briefing.empowered_subnet = std::move(empowered_subnet);
    briefing.offline = offline;
    return briefing;
}

// Here offline is a plain bool, so the "unknown" state arises only when briefing_from() is called
// directly with no value.
EngineRoomBriefing briefing_build(bool offline, std::optional<std::string> empowered_subnet) {
    return briefing_from(access::access_store_load_or_husk(), store::subnet_store_load(),
                         engineroom::engine_room_load(), node_label_map(), offline,
                         std::move(empowered_subnet));
}

// Sections without data are handled one by one: the empowerment block, the anchor line and the
// captured rows vanish, while an unset node posture, an empty declaration list and an empty
// ruleset each print a substitute text.
std::string briefing_render(const EngineRoomBriefing& briefing) {
    std::string out = "ENGINE ROOM — session briefing\n\n";
    if (briefing.empowered_subnet) {
        out += empower::empowerment_line(*briefing.empowered_subnet);
        out += "\n\n";
        out += "  vyn api empower <subnet> <id> --admin-code <CODE>\n";
        // The command above is 51 characters long and already runs past this 47-space indent, so
        // its description goes on a line of its own.
        out.append(47, ' ');
        out += "take authority over a subnet's posture\n\n";
    }
    out +=
        "What you are answerable for:\n"
        "  - Authority here lasts exactly one controller seat: when this viewport\n"
        "    detaches or is taken, every empowerment you hold is revoked.\n"
        "  - Nothing you set here reaches another node's rules. A subnet's declared\n"
        "    posture is a declaration; this node adopting it is a separate act.\n"
        "  - You are not advertised to anyone you have not chosen.\n\n";

    out += "Posture right now:\n";
    out += fmt::format("  engine room        {}\n", briefing_state_text(briefing.offline));
    if (!briefing.anchor_subnet.empty())
        out += fmt::format("  anchor subnet        {}\n", briefing.anchor_subnet);
    out += fmt::format("  this node          {}\n",
                       briefing.node_posture ? store::access_mode_word(*briefing.node_posture)
                                             : std::string_view("not set (the chain bottoms out open)"));
    for (const auto& row : briefing.captured_subnets)
        out += fmt::format("  subnet {}         {} (captured at join)\n", row.subnet,
                           store::access_mode_word(row.mode));
    out += '\n';

    if (briefing.pending_declarations.empty()) {
        out += "Pending declarations: none — every subnet you hold is enforcing what it declares.\n";
    } else {
        out += "Pending declarations (seen, NOT adopted — this node still enforces the old one):\n";
        // The numbered placeholders use the subnet twice, once in the statement and once in the
        // command. For a subnet named lab, the line begins "lab now declares" and offers `vyn api
        // access-refresh lab engine-room`, ready to paste.
        for (const auto& row : briefing.pending_declarations)
            out +=
                fmt::format("  {0} now declares {1} — `vyn api access-refresh {0} engine-room` adopts it\n",
                            row.subnet, store::access_mode_word(row.mode));
    }
    // Sits after the branch, so the general form of the command is printed whether or not a
    // declaration is pending.
    out += "  vyn api access-refresh <subnet> <id>          adopt a posture that subnet declares\n\n";

    out += "Ruleset:\n";
    out += ruleset_table(briefing.ruleset_rows);
    return out;
}

// Drops the enqueue result on success and reduces a failure to its text, which gives the function
// the same arguments and kind of result that briefing_deliver() relies on.
std::expected<void, std::string> briefing_spool_send(const store::Path& dir, std::string_view from,
                                                     std::string_view body) {
    if (auto sent = store::spool_enqueue(dir, from, body); !sent) return std::unexpected(sent.error().text());
    return {};
}

// Renders first and then returns the callback's result unchanged, so a failed send reaches the
// caller and is not retried here.
std::expected<void, std::string> briefing_deliver(const store::Path& engine_room_dir,
                                                  const EngineRoomBriefing& briefing,
                                                  const BriefingSend& send) {
    return send(engine_room_dir, briefing_sender, briefing_render(briefing));
}

}  // namespace vyn::policy::briefing
