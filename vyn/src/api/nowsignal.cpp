/*
 * Turns per-category lists of lines into one `<VYN-NOW-SIGNAL>` block, using files of seen keys so
 * that a session is not told the same thing twice. A spec, read from a JSON file or from the
 * manifest, decides which categories run and how many lines one may print.
 * now_signal_category_turn takes one category through check, load, build, save and cap, and
 * now_signal_render joins the resulting sections. Separately, input_receipt_report passes user
 * input that holds a helper line to a broker and waits a bounded time for the reply. The last two
 * functions declare command-line arguments.
 */
#include "vyn/cli/api/nowsignal.hpp"
#include "vyn/cli/api/definitions.hpp"
#include "vyn/cli/core/help_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "vyn/daemon/daemon_names.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/helperline/helper_lines.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/input_report_records.hpp"
#include "vyn/proto/tunables.hpp"

namespace vyn::cli::api {

namespace {

// Entry i names the category whose value is i. Lookups cast in both directions, so this order must
// match the enum. The names also serve as the XML tags and the stems of the `.seen` files, so
// renaming one makes its category start from an empty seen-set.
constexpr std::array<std::string_view, now_signal_category_count> category_names = {
    "HINTS",   "ENDPOINT_MENTIONS", "MONICS",     "SHELLS",             "LAST_MSGS",   "EDGE_TRANSITIONS",
    "DISPATCH_RESULTS", "UPDATES", "SEAL_BRIEF", "FILE_ACCESS_HELPER", "LAN_EXPOSED",
};

bool ns_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text and lives no longer than that text. Blank input
// gives an empty view.
std::string_view ns_trim(std::string_view text) {
    while (!text.empty() && ns_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ns_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Keeps the order and any duplicates of the names, and drops a name that matches no category
// instead of failing.
template <class Names>
std::vector<NowSignalCategory> ns_categories_of(const Names& names) {
    std::vector<NowSignalCategory> out;
    for (const auto& name : names)
        if (auto category = now_signal_category_from_name(name)) out.push_back(*category);
    return out;
}

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped, so one bad entry does not spoil the rest.
std::vector<NowSignalCategory> ns_json_categories(const nlohmann::json& doc, const char* key) {
    std::vector<std::string> names;
    if (auto it = doc.find(key); it != doc.end() && it->is_array())
        for (const auto& element : *it)
            if (element.is_string()) names.push_back(element.get<std::string>());
    return ns_categories_of(names);
}

// A clock set before 1970 gives a negative count, which would become a huge number in the unsigned
// result; it is read as 0.
std::uint64_t ns_now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// With no sink given, the line goes to the default output of emit_line. A failed write is ignored,
// since these lines are only diagnostics.
void ns_say(proto::Sink* err, const std::string& line) {
    (void)(err ? proto::emit_line(*err, line) : proto::emit_line(line));
}

std::string ns_receipt_line(std::string_view endpoint_id, std::string_view reason) {
    return fmt::format("HELPER_SERVE_FOR: target={} outcome=declined reason={}", endpoint_id, reason);
}

// What the receipt's thread hands back: the broker's answer, or why there is none.
using ReceiptResult = std::expected<wire::UserInputReported, std::string>;

}  // namespace

const std::array<NowSignalCategory, now_signal_category_count>& now_signal_categories() {
    // Built once, on the first call, so the returned reference stays valid for the rest of the
    // run.
    static const std::array<NowSignalCategory, now_signal_category_count> all = [] {
        std::array<NowSignalCategory, now_signal_category_count> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<NowSignalCategory>(i);
        return out;
    }();
    return all;
}

// The value is used as an index with no range check, so it must be below
// now_signal_category_count.
std::string_view now_signal_category_name(NowSignalCategory category) {
    return category_names[static_cast<std::size_t>(category)];
}

// Matches after trimming and raising ASCII letters, so " hints " finds HINTS. Other characters
// stay as they are, and a partial name does not match.
std::optional<NowSignalCategory> now_signal_category_from_name(std::string_view text) {
    std::string upper(ns_trim(text));
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::size_t i = 0; i < category_names.size(); ++i)
        if (category_names[i] == upper) return static_cast<NowSignalCategory>(i);
    return std::nullopt;
}

// Parses with exceptions turned off: broken text comes back as a discarded value, and that or a
// top level that is not an object yields the default spec.
NowSignalSpec now_signal_spec_from_json(std::string_view text) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    NowSignalSpec spec;
    spec.only = ns_json_categories(doc, "only");
    spec.without = ns_json_categories(doc, "without");
    // Only a non-negative integer that fits 64 bits caps; a fraction, a
    // negative or a number past 2^64 (read as a double) leaves it uncapped.
    if (auto it = doc.find("max_lines"); it != doc.end() && it->is_number_unsigned())
        spec.max_lines = it->get<std::uint64_t>();
    return spec;
}

NowSignalSpec now_signal_spec_from_manifest(const runtime::manifest::NowSignalSpec& table) {
    return NowSignalSpec{ns_categories_of(table.only), ns_categories_of(table.without), table.max_lines};
}

NowSignalSpec now_signal_spec_resolve(const runtime::manifest::Manifest* manifest, bool spec_manifest,
                                      const std::optional<std::filesystem::path>& spec_file) {
    // A given file settles the matter. If it cannot be read the default spec is used, and the
    // manifest is not tried as a second choice.
    if (spec_file) {
        auto text = sys::read_given_file(*spec_file);
        if (!text) return {};
        return now_signal_spec_from_json(*text);
    }
    if (spec_manifest && manifest && manifest->io && manifest->io->now_signal)
        return now_signal_spec_from_manifest(*manifest->io->now_signal);
    return {};
}

bool now_signal_category_enabled(const NowSignalSpec& spec, NowSignalCategory category) {
    // `without` is tested first, so a category named in both lists is off.
    if (std::ranges::find(spec.without, category) != spec.without.end()) return false;
    // An empty `only` list means no restriction. Since unknown names were dropped earlier, a list
    // made up of nothing but unknown names also counts as empty.
    return spec.only.empty() || std::ranges::find(spec.only, category) != spec.only.end();
}

std::optional<std::filesystem::path> seen_set_path(std::string_view session_id, NowSignalCategory category) {
    // session_dir keeps the id to one segment below `sessions` ("", "." and ".." are moved aside).
    auto dir = store::session_dir(session_id);
    if (!dir) return std::nullopt;
    // For HINTS the file is `now-signal/HINTS.seen` below the session's directory, so categories
    // cannot mix up their keys.
    return *dir / "now-signal" / (std::string(now_signal_category_name(category)) + ".seen");
}

SeenSet seen_set_load_from(const std::filesystem::path& path) {
    SeenSet set;
    // The path is stored before the read, so a set whose file does not exist yet can still be
    // saved there later.
    set.path = path;
    auto text = sys::read_file(path);
    if (!text) return set;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        // Blank lines are skipped, but a kept line is stored untrimmed so that it equals the key
        // that was written.
        if (!ns_trim(line).empty()) set.keys.emplace(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return set;
}

SeenSet seen_set_load(std::string_view session_id, NowSignalCategory category) {
    auto path = seen_set_path(session_id, category);
    // Without a path the category still runs, with an empty set that seen_set_save will not write.
    if (!path) return {};
    return seen_set_load_from(*path);
}

// Returns true when the key is new, which builders use as the sign to print its line. A repeated
// key leaves `dirty` alone, so a turn with nothing new does not rewrite the file.
bool seen_set_insert(SeenSet& set, std::string_view key) {
    const bool added = set.keys.emplace(key).second;
    if (added) set.dirty = true;
    return added;
}

// Records a key without reporting whether it was new, for state that should be remembered but not
// printed. It marks the set dirty in either case.
void seen_set_seed(SeenSet& set, std::string_view key) {
    set.keys.emplace(key);
    set.dirty = true;
}

bool seen_set_is_empty(const SeenSet& set) {
    return set.keys.empty();
}

// Writes one key per line, in sorted order, with no newline at the end: {"b", "a"} becomes "a\nb".
// A key must not contain a newline, because the loader would read it back as two keys.
std::string seen_keys_text(const std::set<std::string>& keys) {
    std::string out;
    bool first = true;
    for (const auto& key : keys) {
        if (!first) out += '\n';
        first = false;
        out += key;
    }
    return out;
}

void seen_set_save(const SeenSet& set) {
    // Both results below are dropped: if the write fails the turn still prints, and the same keys
    // count as new next time.
    if (!set.dirty || !set.path) return;
    (void)store::create_private_dirs(set.path->parent_path());
    (void)store::write_atomic(*set.path, seen_keys_text(set.keys));
}

std::vector<std::string> now_signal_cap_lines(const NowSignalSpec& spec, std::vector<std::string> lines) {
    // The cap applies to one category, not the whole block: with a cap of 2, five lines become the
    // first two, and a cap of 0 leaves none. The cast cannot lose bits, because the cap is known
    // to be below lines.size() here.
    if (spec.max_lines && lines.size() > *spec.max_lines) lines.resize(static_cast<std::size_t>(*spec.max_lines));
    return lines;
}

std::optional<NowSignalSection> now_signal_category_turn(
    const NowSignalSpec& spec, std::string_view session_id, NowSignalCategory category,
    const std::function<std::vector<std::string>(SeenSet&)>& builder) {
    // A disabled category returns before its seen-set is loaded, so nothing is marked as seen
    // while it is off.
    if (!now_signal_category_enabled(spec, category)) return std::nullopt;
    auto seen = seen_set_load(session_id, category);
    auto lines = builder(seen);
    // Saved before the cap, with the keys of all the lines built, so a line that the cap cuts off
    // counts as seen too.
    seen_set_save(seen);
    lines = now_signal_cap_lines(spec, std::move(lines));
    if (lines.empty()) return std::nullopt;
    return NowSignalSection{category, std::move(lines)};
}

std::optional<std::string> now_signal_render(const std::vector<NowSignalSection>& sections) {
    // Holds pointers into `sections`, which avoids copying the lines and is valid while the
    // caller's vector is unchanged.
    std::vector<const NowSignalSection*> shown;
    for (const auto& section : sections)
        if (!section.lines.empty()) shown.push_back(&section);
    if (shown.empty()) return std::nullopt;
    // Output order follows the enum value, not the order in which sections were added. The sort is
    // stable, so two sections of one category would keep their relative order.
    std::ranges::stable_sort(shown, {}, [](const NowSignalSection* s) { return s->category; });
    std::string out = "<VYN-NOW-SIGNAL>\n";
    for (const auto* section : shown) {
        const auto name = now_signal_category_name(section->category);
        out += fmt::format("<{}>\n", name);
        for (const auto& line : section->lines) {
            out += line;
            out += '\n';
        }
        out += fmt::format("</{}>\n", name);
    }
    // The block ends without a newline; adding one is left to whoever prints it.
    out += "</VYN-NOW-SIGNAL>";
    return out;
}

void input_receipt_report_at(std::string_view socket_name, std::string_view endpoint_id,
                             std::string_view session_id, std::string_view user_input, proto::Sink* err) {
    // Input without a helper line costs nothing more: no thread is started and no broker is
    // contacted.
    if (store::helper_lines_extract(user_input, 1).empty()) return;

    const auto window = wire::input_report_window_ms;
    const auto now = ns_now_ms();
    // The deadline is now plus the window, held at the largest 64-bit value if the sum would
    // overflow, since a wrapped sum would look long expired.
    wire::UserInputReport report{std::string(endpoint_id), std::string(session_id), std::string(user_input),
                                 now > std::numeric_limits<std::uint64_t>::max() - window
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : now + window};

    // The promise is shared between this call and the thread. If the wait below times out and this
    // function returns, the thread can still set its value on a live object.
    auto channel = std::make_shared<std::promise<ReceiptResult>>();
    auto answer = channel->get_future();
    std::optional<std::string> unanswered;
    try {
        // The thread owns its copies and its client, and writes nothing: a
        // caller that stops waiting (or exits) leaves it nothing to touch.
        std::thread([channel, socket = std::string(socket_name), report = std::move(report), now, window] {
            // Connecting and asking both happen on this thread, so a slow connect is covered by
            // the caller's time limit as well.
            sys::set_thread_name("input-receipt");
            ReceiptResult result = std::unexpected(std::string("no answer"));
            auto client = wire::broker_connect_with_reader(socket, now, std::chrono::milliseconds(window), true);
            if (!client) {
                result = std::unexpected(client.error().text());
            } else if (auto reply = wire::broker_user_input_report(*client, report); !reply) {
                result = std::unexpected(reply.error().text());
            } else {
                result = std::move(*reply);
            }
            channel->set_value(std::move(result));
        }).detach();
    } catch (const std::system_error& e) {
        // Reached when the system cannot start a thread. The failure joins the other "unanswered"
        // cases and does not escape to the caller.
        unanswered = e.what();
    }

    if (!unanswered) {
        // The wait is bounded because the thread is detached and is never joined. The result is
        // fetched only once it is ready, so get() does not block.
        if (answer.wait_for(std::chrono::milliseconds(window)) != std::future_status::ready) {
            unanswered = "no answer within 500 ms";
        } else if (auto result = answer.get(); !result) {
            unanswered = std::move(result.error());
        } else {
            // A decline is printed whether or not tracing is on; an accepted report prints
            // nothing.
            if (result->declined) ns_say(err, ns_receipt_line(endpoint_id, *result->declined));
            return;
        }
    }
    // A missing answer does not stop the turn, so it is mentioned only when tracing is on.
    if (!proto::tunable_on("VYN_PUMP_TRACE")) return;
    ns_say(err, ns_receipt_line(endpoint_id, "receipt broker unanswered: " + *unanswered));
}

void input_receipt_report(std::string_view endpoint_id, std::string_view session_id, std::string_view user_input,
                          proto::Sink* err) {
    // Tested here as well as in input_receipt_report_at, so that plain input neither looks up the
    // socket name nor logs a failure to find it.
    if (store::helper_lines_extract(user_input, 1).empty()) return;
    auto socket = daemon::broker_socket_name();
    if (!socket) {
        if (proto::tunable_on("VYN_PUMP_TRACE"))
            ns_say(err, ns_receipt_line(endpoint_id, "receipt broker unanswered: " + socket.error().text()));
        return;
    }
    input_receipt_report_at(*socket, endpoint_id, session_id, user_input, err);
}

}  // namespace vyn::cli::api

namespace vyn::cli::api_verb {

// The same `about` text feeds the short help and opens the long one, so an edit changes both.
void define_hint(Command& cmd) {
    constexpr const char* about =
        "Keyword hints: the full user message arrives on **stdin**; emit at most one matched hint line "
        "(declaration order, first unseen wins) for the adapter's context channel. The per-session seen-set "
        "fires each hint once per `--session` (a `/clear` = a new session = re-armed). Select the manifest "
        "with a group-level option on `vyn api`, before `hint`: `--manifest <path>` supplies a path, or "
        "`--adapter <name[:profile]>` resolves a registered adapter. If neither route resolves a manifest, "
        "the command refuses";
    cmd.arg(option(&Hint::session)
                .required()
                .help("The harness session id keying the once-per-session seen-set"))
        .about(about)
        .long_about(paragraphs(
            about,
            {"**A THIN ALIAS over `now-signal`'s HINTS category** (ratified 2026-07-29): it survives so "
             "existing adapters keep working and gains no independent behaviour, because two verbs "
             "answering one question is how an adapter ends up injecting both."}));
}

// The id and the session are required. The two text options default to empty, which the category
// builders read as nothing said by that side this turn.
void define_now_signal(Command& cmd) {
    cmd.arg(positional(&NowSignal::id).required().help("The calling endpoint id"))
        .arg(option(&NowSignal::session)
                 .required()
                 .help("The harness session id keying every category's seen-set. A `/clear` is a new session "
                       "and is "
                       "entitled to the picture once"))
        .arg(option(&NowSignal::user_input)
                 .default_value("")
                 .help("The user's words this turn (ENDPOINT_MENTIONS, HINTS, MONICS)"))
        .arg(option(&NowSignal::agent_output)
                 .default_value("")
                 .help("The agent's words this turn (MONICS, HINTS)"))
        .arg(flag(&NowSignal::spec_manifest)
                 .help("Take the category tuning from the manifest's `[io.now_signal]`"))
        .arg(option(&NowSignal::spec_file)
                 .path()
                 .help("Take the category tuning from this JSON file. Wins over `--spec-manifest`; "
                       "unreadable or malformed reads as the default picture, never as a refusal"))
        .about(
            "The ONE situational-awareness funnel: per-category XML under `<VYN-NOW-SIGNAL>`, DELTA-ONLY "
            "against per-session seen-sets, so a poll with nothing new prints NOTHING. Built to be injected "
            "on every turn-boundary hook");
}

}  // namespace vyn::cli::api_verb
