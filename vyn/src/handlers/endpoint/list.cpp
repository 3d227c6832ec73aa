// `vyn endpoint list`: gathers the roster's sources in a fixed order of traced
// stages (subnet store, node identity, the caller's endpoint, the registry
// snapshot, visibility, project index, local and nested perches, the other
// nodes' rows, the unlisted evidence) and prints them as text sections or as
// one `--json` view. Every source that is missing reads as empty: the listing
// is a read model and never refuses over a damaged file.
#include "vyn/cli/handlers/endpoint/list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/groups/endpoint_view.hpp"
#include "vyn/cli/handlers/endpoint/local_rows.hpp"
#include "vyn/cli/handlers/endpoint/node_label.hpp"
#include "vyn/cli/handlers/endpoint/unlisted_probe.hpp"
#include "vyn/cli/model/project_labels.hpp"
#include "vyn/cli/model/translation_printed.hpp"
#include "vyn/cli/wansend/frame.hpp"
#include "vyn/cli/wansend/presence.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/msg/held_line.hpp"
#include "vyn/net/peerreq/peer_request.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/exec/program_check.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/line_hold.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/project/project_index.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/roster_wait.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"

namespace vyn::cli {

namespace {

std::string_view list_flag_word(bool value) {
    return value ? "true" : "false";
}

bool list_trace_requested() {
    return proto::tunable_on("VYN_PUMP_TRACE");
}

std::uint64_t list_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string painted_line(std::string_view text, std::string_view code, bool colour) {
    std::string line = paint(text, code, colour);
    line += '\n';
    return line;
}

// The drop folder the adapter's manifest configures, as written there.
std::optional<std::string> configured_drop_dir(const store::Path& adapters, std::string_view option) {
    auto loaded = runtime::registry::registry_load_option(adapters, option);
    if (!loaded) return std::nullopt;
    return loaded->second.session.commune_dir;
}

// A configured drop folder as the endpoint finds it: a relative one is under
// the endpoint's working folder.
std::optional<std::string> drop_dir_under(const std::optional<std::string>& configured,
                                          const store::InfoJson& info) {
    if (!configured) return std::nullopt;
    const std::filesystem::path dir(*configured);
    if (dir.is_absolute()) return dir.string();
    if (!info.cwd) return std::nullopt;
    return (std::filesystem::path(*info.cwd) / dir).string();
}

std::optional<std::string> this_node_id() {
    auto key = store::node_key_load_or_create();
    if (!key) return std::nullopt;
    return proto::public_key_hex(key->public_key());
}

// The caller's perch: a top-level row of the roster, else a nested child of
// its parent; none when it has no directory here.
std::optional<msg::LocalRosterRow> own_perch(std::string_view self,
                                             std::span<const msg::LocalRosterRow> roster) {
    for (const auto& row : roster)
        if (row.id == self) return row;
    const auto kind = store::nested_kind(self);
    if (!store::is_nested_kind(kind)) return std::nullopt;
    const auto parent = store::nested_parent_id(self, kind);
    if (!parent) return std::nullopt;
    for (auto& entry : msg::roster_nested(*parent))
        if (auto* perch = std::get_if<msg::NestedRosterRow>(&entry); perch && perch->row.id == self)
            return perch->row;
    return std::nullopt;
}

// The record of an endpoint by id; none for an id that cannot name a
// directory (a session variable is the caller's text) or a missing record.
std::optional<store::InfoJson> own_record(std::string_view id) {
    auto dir = store::endpoint_dir(id);
    if (!dir) return std::nullopt;
    return store::info_read(*dir);
}

std::vector<std::string> listed_subnets(const EndpointListOptions& options,
                                        const store::SubnetStore& subnets) {
    if (options.subnet) return {*options.subnet};
    std::vector<std::string> names;
    names.reserve(subnets.subnets.size());
    for (const auto& record : subnets.subnets)
        names.push_back(record.name);
    return names;
}

// The snapshot's rows of one subnet that the listing may show: not hidden
// here, not Offline, workers only when asked for.
std::vector<net::registry::RegistryEndpointRow> shown_registry_rows(
    const net::registry::RosterSnapshot& snapshot, const std::string& subnet,
    const store::VisibilityView& view, bool workers) {
    std::vector<net::registry::RegistryEndpointRow> out;
    auto it = snapshot.find(subnet);
    if (it == snapshot.end()) return out;
    auto rows = net::registry::registry_endpoint_rows(
        it->second, [&](std::string_view id) { return store::visibility_view_hides(view, subnet, id); });
    for (auto& row : rows)
        if (keep_row(workers, row.endpoint_type)) out.push_back(std::move(row));
    return out;
}

net::wire::Presence presence_of_byte(std::uint8_t byte) {
    switch (byte) {
        case wansend::presence_listening:
            return net::wire::Presence::Listening;
        case wansend::presence_busy:
            return net::wire::Presence::Busy;
        case wansend::presence_offline:
            return net::wire::Presence::Offline;
        default:
            return net::wire::Presence::Unknown;
    }
}

std::vector<ProbedRow> unlisted_probed(const store::Path& home, const net::registry::RosterSnapshot& snapshot,
                                       std::span<const std::string> subnets,
                                       std::span<const msg::LocalRosterRow> roster,
                                       const std::optional<std::string>& self) {
    std::set<std::string, std::less<>> own_ids;
    for (const auto& row : roster)
        own_ids.insert(row.id);
    const auto evidence = unlisted_evidence_in(home, snapshot, subnets, own_ids, list_now_ms());
    // A node that said goodbye, or that the daemon knows is offline, would
    // only hold the listing for the probe's whole budget: it is offline.
    PresenceProbe probe = [home, gone = wansend::gone_nodes_in(home)](
                              const std::string& asker, const std::string& endpoint, const std::string& node) {
        if (gone.contains(node)) return net::wire::Presence::Offline;
        return presence_of_byte(
            wansend::presence_probe_cli(home, endpoint, node, asker, net::wire::presence_id_mint()));
    };
    return unlisted_worklist(evidence, self.value_or(""), probe);
}

// The rows as known with no daemon to ask. A session the daemon hosts ends
// with it, so its record's last word is stale: a start still waiting for its
// session ("unbound") is over, and a record naming the process that bound it
// is online only while that process runs. A pid is soon given to another
// process, so the record's start stamp of it decides, as it does for every
// other reader of a record's liveness. The rows corrected, and how many.
struct ListedRoster {
    std::vector<msg::LocalRosterRow> rows;
    std::size_t stale = 0;
};

// The record's start stamp decides when the process's own can be read; else
// whether any process has the pid.
bool recorded_process_runs(std::uint32_t pid, const store::InfoJson& record) {
    const auto live = store::process_liveness(pid, record.pid_started_at);
    return live == store::ProcessLiveness::Alive ||
           (live == store::ProcessLiveness::Unknown && store::process_exists(pid));
}

ListedRoster roster_without_daemon(std::vector<msg::LocalRosterRow> rows) {
    ListedRoster out;
    for (auto& row : rows) {
        const auto* pid = row.info ? std::get_if<std::uint32_t>(&row.info->pid.value) : nullptr;
        const bool gone =
            row.unbound || (row.online && pid && *pid != 0 && !recorded_process_runs(*pid, *row.info));
        if (gone) {
            row.unbound = false;
            row.online = false;
            ++out.stale;
        }
    }
    out.rows = std::move(rows);
    return out;
}

struct ListedScan {
    ListedRoster roster;
    std::optional<std::set<std::string>> record_dirs;  // for the visibility rules
};

// The project index, as large as the records are many. A large one is read
// on a thread of its own from the listing's start, beside the walk of the
// endpoint root: read on the command's thread, its one sequential parse held
// up the walk's end while the readers of the records had long finished. A
// small one is read when first needed.
class ProjectIndexAhead {
  public:
    explicit ProjectIndexAhead(const store::Path& home) : path_(store::project_index_path_in(home)) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path_, ec);
        if (ec || size < read_ahead_from_bytes) return;
        try {
            reader_ = std::thread([this] {
                try {
                    read_ = store::project_index_read_at(path_);
                } catch (...) {
                    failed_ = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // no thread: the index is read when first needed
        }
    }
    ProjectIndexAhead(const ProjectIndexAhead&) = delete;
    ProjectIndexAhead& operator=(const ProjectIndexAhead&) = delete;
    ~ProjectIndexAhead() {
        if (reader_.joinable()) reader_.join();
    }

    store::ProjectIndexRead take() {
        if (!reader_.joinable()) return store::project_index_read_at(path_);
        reader_.join();
        if (failed_) std::rethrow_exception(failed_);
        return std::move(*read_);
    }

  private:
    // Near a hundred endpoints' entries: below it the parse costs less than a thread.
    static constexpr std::uintmax_t read_ahead_from_bytes = 16 * 1024;
    store::Path path_;
    std::thread reader_;
    std::optional<store::ProjectIndexRead> read_;
    std::exception_ptr failed_;
};

// The one walk of the endpoint root a listing makes. While helper threads
// read a large root's records, this thread asks whether the daemon is up.
// `with_idle`: each row says whether its endpoint is idle, looked for by the
// helpers as they read its record.
ListedScan listed_roster(const store::Path& endpoint_root, bool with_idle = false) {
    std::optional<bool> daemon_up;
    auto scan = msg::roster_scan_in(
        endpoint_root, [&] { daemon_up = daemon::daemon_probe_alive(); }, with_idle);
    if (!daemon_up) daemon_up = daemon::daemon_probe_alive();
    ListedScan out{{}, std::move(scan.record_dirs)};
    out.roster = *daemon_up ? ListedRoster{std::move(scan.rows), 0} : roster_without_daemon(std::move(scan.rows));
    return out;
}

// What a mend does not bring back: the messages typed in part and stopped
// (a program that flooded, or ended mid-line) are parked, never typed again.
std::string parked_note(std::string_view id) {
    auto dir = store::endpoint_dir(id);
    if (!dir) return {};
    auto tally = store::spool_parked_tally(*dir);
    if (!tally || tally->count == 0) return {};
    const std::string shown =
        tally->latest_short_id ? fmt::format(" (the latest: vyn msg show {})", *tally->latest_short_id) : "";
    if (tally->count == 1) return fmt::format("; one typed in part and stopped is parked, never typed again{}", shown);
    return fmt::format("; {} typed in part and stopped are parked, never typed again{}", tally->count, shown);
}

// One note per listed endpoint whose adapter cannot start its programs (a
// start would refuse, and a session still running from a folder that has
// since gone cannot take messages), and one per endpoint whose program ended
// at its start, with what it printed.
std::vector<std::string> row_notes(const store::Path& adapters, std::span<const msg::LocalRosterRow> rows,
                                   const store::LineHolds& holds) {
    std::vector<std::string> notes;
    const std::string path_var = sys::env_var("PATH").value_or("");
    // Each adapter option is judged once, however many endpoints use it.
    std::map<std::string, std::optional<std::string>, std::less<>> judged;
    for (const auto& row : rows) {
        if (row.info && row.info->host_error) notes.push_back(fmt::format("{}: {}", row.id, *row.info->host_error));
        if (row.online && row.info && row.info->translation_fault) {
            auto dir = store::endpoint_dir(row.id);
            notes.push_back(
                fmt::format("{0}: its translation program failed ({1}) — messages wait in its spool; "
                            "fix the adapter's translation program and the session takes it up by "
                            "itself, then types them (no restart needed){2}{3}",
                            row.id, *row.info->translation_fault, parked_note(row.id),
                            dir ? translation_printed_block(*dir, "    ") : std::string()));
        }
        if (row.online)
            if (auto held = holds.find(row.id); held != holds.end())
                notes.push_back(fmt::format(
                    "{}: mail waits for it: {}", row.id,
                    msg::held_by_line_text(row.id, held->second.since_ms, static_cast<std::int64_t>(list_now_ms()),
                                           held->second.by == store::LineHold::LeftByLane)));
        if (!row.info || !row.info->adapter) continue;
        auto [slot, fresh] = judged.try_emplace(*row.info->adapter);
        if (fresh) {
            auto loaded = runtime::registry::registry_load_option(adapters, *row.info->adapter);
            if (!loaded) continue;
            for (const auto& problem :
                 runtime::adapter_program_problems(loaded->second, loaded->first.source_dir, path_var))
                if (problem.kind != runtime::ProgramProblem::Kind::NotOnPath) {
                    slot->second = fmt::format("adapter {} cannot run: {}", loaded->first.name, problem.text());
                    break;
                }
        }
        if (slot->second) notes.push_back(fmt::format("{}: {}", row.id, *slot->second));
    }
    return notes;
}

// One line on standard error per endpoint whose record the listing shows as
// CORRUPT, naming the file and what is wrong with it: the row alone leaves the
// user to guess which file, and whether it is damaged or no file at all.
void note_corrupt_records(const store::Path& endpoint_root, std::span<const msg::LocalRosterRow> rows) {
    for (const auto& row : rows) {
        if (row.state != "corrupt") continue;
        const store::Path file = store::info_json_in(endpoint_root / row.id);
        std::string why = "does not parse as an endpoint record";
        if (auto text = sys::read_file_bounded(file, proto::limits::home_document_bytes); !text)
            why = store::IoError::system(text.error()).text();
        (void)proto::emit_line(fmt::format("ENDPOINT_RECORD_UNUSABLE: {}: {} — listed as CORRUPT; it was left as it is",
                                           file.string(), why));
    }
}

// Each adapter's files are read once per listing, however many rows name it:
// read once per row, a thousand sessions of one adapter spent most of the
// listing parsing the same manifest and record again.
class AdapterDropDirs {
  public:
    explicit AdapterDropDirs(store::Path adapters) : adapters_(std::move(adapters)) {}
    std::optional<std::string> operator()(const std::optional<store::InfoJson>& info) {
        if (!info) return std::nullopt;
        return (*this)(*info);
    }
    // A row's record is looked at in place, not copied into an optional.
    std::optional<std::string> operator()(const store::InfoJson& info) {
        if (!info.adapter) return std::nullopt;
        auto [slot, fresh] = configured_.try_emplace(*info.adapter);
        if (fresh) slot->second = configured_drop_dir(adapters_, *info.adapter);
        return drop_dir_under(slot->second, info);
    }

  private:
    store::Path adapters_;
    std::map<std::string, std::optional<std::string>, std::less<>> configured_;
};

struct ListSources {
    store::Path home;
    store::Path endpoint_root;
    store::SubnetStore subnets;
};

int list_text_view(const EndpointListOptions& options, const ListSources& src, ProjectIndexAhead& ahead,
                   store::RosterWaitTrace& top) {
    const bool colour = stdout_use_color();
    proto::FdSink out(1);
    auto read_model = store::roster_wait_begin("roster.read_model", "none");
    RosterView view;
    {
        auto stage = store::roster_wait_begin("roster.node_identity", "none");
        view.node_label = this_node_label();
        stage.finish("outcome=returned");
    }
    const auto self = msg::resolve_session_endpoint();
    auto scan = listed_roster(src.endpoint_root);
    const auto& listed = scan.roster;
    const auto& roster = listed.rows;
    note_corrupt_records(src.endpoint_root, roster);
    const auto adapters = store::adapters_dir_in(src.home);
    AdapterDropDirs drop_dirs(adapters);
    if (self) {
        const auto info = own_record(*self);
        SelfDetail detail;
        std::optional<std::string> note;
        if (info) {
            detail = self_detail_new(info->translation_fault, info->host_error, drop_dirs(info),
                                     info->psyche_host_error);
            note = info->resources;
        }
        std::string block = self_status_block(*self, self_session_text(own_perch(*self, roster)), note,
                                              view.node_label, detail);
        block += '\n';
        (void)out.write_all(block);
    }
    const auto snapshot = net::registry::roster_snapshot_read_members(
        store::registry_dir_in(src.home), store::roster_store_load_at(store::roster_path_in(src.home)));
    store::VisibilityView visibility;
    {
        auto stage = store::roster_wait_begin("roster.visibility", "none");
        visibility = store::visibility_view_load_in(src.home, std::move(scan.record_dirs));
        stage.finish("outcome=returned");
    }
    view.subnets = listed_subnets(options, src.subnets);
    store::ProjectIndexRead projects;
    {
        auto stage = store::roster_wait_begin("roster.project_index", "none");
        projects = ahead.take();
        stage.finish("outcome=returned");
    }
    const store::LineHolds holds = store::line_holds_in(src.home);
    ListingSources sources{src.endpoint_root, &projects,
                           [&drop_dirs](const store::InfoJson& info) { return drop_dirs(info); }, &holds};
    for (const auto& row : roster)
        if (keep_row(options.workers, row.state))
            view.local.push_back(local_row_for(row, sources, local_endpoint_row));
    if (self) {
        for (const auto& entry : nested_perches_of(*self)) {
            if (const auto* perch = std::get_if<msg::NestedRosterRow>(&entry)) {
                std::optional<ProjectChoice> project = picker_data_load(projects, perch->row.id);
                view.nested.push_back(local_endpoint_row(perch->row, perch->row.info ? perch->row.info : store::info_read(perch->path), project));
            } else {
                view.companions.push_back(std::get<msg::NestedCustodyName>(entry).name);
            }
        }
    }
    std::vector<std::pair<std::string, net::registry::RegistryEndpointRow>> remote;
    for (const auto& subnet : view.subnets)
        for (auto& row : shown_registry_rows(snapshot, subnet, visibility, options.workers))
            remote.emplace_back(subnet, std::move(row));
    view.groups = group_remote_instances(this_node_id().value_or(""), remote);
    read_model.finish(fmt::format("outcome=returned local_rows={} remote_groups={} nested_rows={}",
                                  view.local.size(), view.groups.size(), view.nested.size()));

    std::vector<UnlistedLineRow> unlisted;
    for (auto& probed : unlisted_probed(src.home, snapshot, view.subnets, roster, self))
        unlisted.push_back(UnlistedLineRow{probed.row.endpoint,
                                           std::string(contact_relation_word(probed.row.kind)),
                                           probed.row.node, probed.presence, probed.row.evidence});

    auto render = store::roster_wait_begin("roster.render", "none");
    (void)out.write_all(render_endpoint_roster(view, options.detail, options.show_all, colour));
    std::string notes;
    if (listed.stale > 0)
        notes += "  daemon not running: its hosted sessions ended with it (`vyn endpoint start <id>` brings one "
                 "up again)\n";
    for (const auto& note : row_notes(adapters, roster, holds)) notes += fmt::format("  {}\n", note);
    if (!notes.empty()) (void)out.write_all(style_guidance_text(notes, colour));
    (void)out.write_all(render_unlisted_section(unlisted, colour));
    render.finish("outcome=returned producer=print_returned");
    top.finish("outcome=returned rc=0");
    return 0;
}

int list_json_view(const EndpointListOptions& options, const ListSources& src, ProjectIndexAhead& ahead,
                   store::RosterWaitTrace& top) {
    auto read_model = store::roster_wait_begin("roster.read_model", "none");
    auto scan = listed_roster(src.endpoint_root, true);
    const auto snapshot = net::registry::roster_snapshot_read_members(
        store::registry_dir_in(src.home), store::roster_store_load_at(store::roster_path_in(src.home)));
    store::VisibilityView visibility;
    {
        auto stage = store::roster_wait_begin("roster.visibility", "none");
        visibility = store::visibility_view_load_in(src.home, std::move(scan.record_dirs));
        stage.finish("outcome=returned");
    }
    const auto self = msg::resolve_session_endpoint();
    const auto names = listed_subnets(options, src.subnets);
    EndpointListJson json;
    const PresenceAnswers no_answers;
    for (const auto& subnet : names) {
        SubnetGroupJson group{subnet, {}};
        for (const auto& row : shown_registry_rows(snapshot, subnet, visibility, options.workers))
            group.endpoints.push_back(fill_remote_row(row, no_answers));
        json.subnets.push_back(std::move(group));
    }
    store::ProjectIndexRead projects;
    {
        auto stage = store::roster_wait_begin("roster.project_index", "none");
        projects = ahead.take();
        stage.finish("outcome=returned");
    }
    AdapterDropDirs drop_dirs(store::adapters_dir_in(src.home));
    const store::LineHolds holds = store::line_holds_in(src.home);
    ListingSources sources{src.endpoint_root, &projects,
                           [&drop_dirs](const store::InfoJson& info) { return drop_dirs(info); }, &holds};
    const auto& roster = scan.roster.rows;
    for (const auto& row : roster)
        if (keep_row(options.workers, row.state)) json.local.push_back(fill_local_perch(row, sources));
    if (self) {
        const auto info = own_record(*self);
        json.self = fill_self_pin(*self, own_perch(*self, roster), info, drop_dirs(info));
    }
    read_model.finish(fmt::format("outcome=returned local_rows={} subnet_groups={}", json.local.size(),
                                  json.subnets.size()));
    for (const auto& probed : unlisted_probed(src.home, snapshot, names, roster, self))
        json.unlisted.push_back(unlisted_row_json(probed));

    auto render = store::roster_wait_begin("roster.render", "none");
    const int rc = print_json_view(json);
    render.finish(fmt::format("outcome=returned rc={} producer=print_returned", rc));
    top.finish(fmt::format("outcome=returned rc={}", rc));
    return rc;
}

}  // namespace

std::string render_endpoint_rows(std::span<const EndpointListRow> rows, bool detail, bool colour) {
    std::vector<std::optional<ProjectChoice>> projects;
    projects.reserve(rows.size());
    for (const auto& row : rows)
        projects.push_back(row.project);
    const auto labels = picker_project_labels(projects);
    std::vector<EndpointDisplayRow> shown;
    shown.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::optional<std::string_view> label =
            labels[i] ? std::optional<std::string_view>(*labels[i]) : std::nullopt;
        shown.push_back(endpoint_display_row(rows[i], project_label_cell(label), colour));
    }
    return endpoint_display_table(shown, detail);
}

std::vector<NodeGroup> group_remote_instances(
    std::string_view this_node,
    std::span<const std::pair<std::string, net::registry::RegistryEndpointRow>> rows) {
    struct Gathered {
        std::optional<std::string> label;
        std::vector<std::string> subnets;
        std::map<std::string, const net::registry::RegistryEndpointRow*, std::less<>> by_id;
    };
    std::map<std::string, Gathered, std::less<>> by_node;
    for (const auto& [subnet, row] : rows) {
        if (row.node == this_node) continue;  // this node's endpoints are its local perches
        Gathered& group = by_node[row.node];
        if (!group.label && row.label && !proto::is_blank(*row.label)) group.label = row.label;
        if (std::ranges::find(group.subnets, subnet) == group.subnets.end()) group.subnets.push_back(subnet);
        auto [slot, fresh] = group.by_id.try_emplace(row.endpoint_id, &row);
        if (!fresh && slot->second->epoch < row.epoch) slot->second = &row;
    }
    std::vector<NodeGroup> out;
    out.reserve(by_node.size());
    for (auto& [node, group] : by_node) {
        if (group.by_id.empty()) continue;
        const std::optional<std::string_view> label =
            group.label ? std::optional<std::string_view>(*group.label) : std::nullopt;
        NodeGroup built;
        // The label is another node's text: it must not steer the terminal.
        built.heading = daemon::lifecycle::listing_safe_text(net::registry::node_display_name(node, label));
        std::ranges::sort(group.subnets);
        built.subnets = std::move(group.subnets);
        for (const auto& [id, row] : group.by_id)
            built.rows.push_back(remote_endpoint_row(*row));
        out.push_back(std::move(built));
    }
    std::ranges::stable_sort(out, std::less<>{}, &NodeGroup::heading);
    return out;
}

SelfDetail self_detail_new(std::optional<std::string> translation_fault,
                           std::optional<std::string> host_error, std::optional<std::string> drop_dir,
                           std::optional<store::PsycheHostError> psyche_host_error) {
    return SelfDetail{std::move(translation_fault), std::move(host_error), std::move(drop_dir),
                      std::move(psyche_host_error)};
}

std::optional<std::string> endpoint_adapter_detail(const std::filesystem::path& adapters,
                                                   const std::optional<store::InfoJson>& info) {
    if (!info || !info->adapter) return std::nullopt;
    return drop_dir_under(configured_drop_dir(adapters, *info->adapter), *info);
}

std::optional<std::string> endpoint_adapter_detail(const std::optional<store::InfoJson>& info) {
    auto adapters = store::adapters_dir();
    if (!adapters) return std::nullopt;
    return endpoint_adapter_detail(*adapters, info);
}

std::vector<msg::NestedEntry> nested_perches_of(std::string_view parent_id) {
    return msg::roster_nested(parent_id);
}

std::string render_endpoint_roster(const RosterView& view, bool detail, bool show_all, bool colour) {
    std::string out = painted_line(fmt::format("This node: {}", view.node_label), "36", colour);
    if (!view.subnets.empty())
        out += painted_line(fmt::format("  Joined subnets: {}", fmt::join(view.subnets, ", ")), "90", colour);
    const auto local = filter_and_sort_rows(view.local, show_all);
    if (local.rows.empty() && local.hidden == 0)
        out += "  (no local perches)\n";
    else if (!local.rows.empty())
        out += render_endpoint_rows(local.rows, detail, colour);
    out += endpoint_total_line(local.rows.size(), local.hidden, colour);
    if (!view.nested.empty() || !view.companions.empty()) {
        out += painted_line("  Your nested perches:", "90", colour);
        out += render_endpoint_rows(view.nested, detail, colour);
        for (const auto& name : view.companions)
            out += painted_line(fmt::format("    {}  psyche companion (status not recorded)", name), "90",
                                colour);
    }
    for (const auto& group : view.groups) {
        out += painted_line(group.heading, "38;5;208", colour);
        if (!group.subnets.empty())
            out += painted_line(fmt::format("  Shared subnets: {}", fmt::join(group.subnets, ", ")), "90",
                                colour);
        const auto shown = filter_and_sort_rows(group.rows, show_all);
        out += render_endpoint_rows(shown.rows, detail, colour);
        out += endpoint_total_line(shown.rows.size(), shown.hidden, colour);
    }
    return out;
}

int endpoint_list_command(const EndpointListOptions& options) {
    const store::RosterWaitScope tracing(list_trace_requested());
    auto top = store::roster_wait_begin("endpoint_list", "none");
    top.line(fmt::format("json={} show_all={} producer=loading_subnets", list_flag_word(options.json),
                         list_flag_word(options.show_all)));
    auto home = store::home_dir();
    if (!home) {
        (void)proto::emit_line(fmt::format("ERROR: {}", home.error().text()));
        top.finish("outcome=refused rc=1 producer=home_unresolved");
        return 1;
    }
    ProjectIndexAhead ahead(*home);
    ListSources src{*home, store::endpoint_root_dir_in(*home), {}};
    {
        auto stage = store::roster_wait_begin("roster.subnets", "none");
        src.subnets = store::subnet_store_load();
        stage.finish(fmt::format("outcome=returned rows={}", src.subnets.subnets.size()));
    }
    if (options.subnet && !store::subnet_store_find(src.subnets, *options.subnet)) {
        (void)proto::emit_line(fmt::format("NO_SUCH_SUBNET:{}", *options.subnet));
        top.finish("outcome=refused rc=2 producer=subnet_not_found");
        return 2;
    }
    return options.json ? list_json_view(options, src, ahead, top) : list_text_view(options, src, ahead, top);
}

void endpoint_action::define_list(Command& cmd) {
    constexpr const char* about = "Merged endpoint listing (the bare `vyn endpoint` view)";
    cmd.arg(option(&List::subnet).help("Limit the subnet view to one subnet"))
        .arg(flag(&List::detail).help("Add each endpoint's description blurb to the rows"))
        .arg(flag(&List::show_all)
                 .help("Also show suspended (resting) endpoints, which are hidden by default"))
        .arg(flag(&List::workers)
                 .help("Also show worker perches, which are hidden by default (they are "
                       "process-local machinery under a parent agent, not standalone endpoints)"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"Every member subnet's endpoints grouped by subnet, with this session's own endpoint pinned "
             "at the top, AND this node's local perches merged in (so a just-online endpoint not yet "
             "advertised still shows — `vyn whoami` is a thin alias and must see its own perch). "
             "`--subnet` filters the subnet view to one subnet; `--detail` adds each endpoint's "
             "description blurb (the resource-registry yellow-pages projection)."}));
}

int endpoint_action::handle_list(const List& list, const Invocation& invocation) {
    return endpoint_list_command(
        EndpointListOptions{list.subnet, list.detail, list.show_all, list.workers, invocation.json});
}

}  // namespace vyn::cli
