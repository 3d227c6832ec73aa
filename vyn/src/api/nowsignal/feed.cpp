/*
 * Builds the lines of the now-signal categories from the caller's local stores, the endpoint rows
 * and the adapter registry, then prints them as one block. api_now_signal_with drives it: it sends
 * the input receipt, resolves the spec, loads the rows if a chosen category needs them, runs the
 * builders in turn and renders what they return. Most builders make a key for each fact and print
 * its line only when seen_set_insert says the key is new, so the text put into a key decides when
 * a line comes back. A source that cannot be read yields no lines rather than an error.
 */
#include "vyn/cli/api/nowsignal_feed.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "vyn/cli/api/reporting.hpp"
#include "vyn/cli/model/picker_data.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/daemon/serve_client.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/runtime/manifest/core_version.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/registry.hpp"
#include "vyn/store/dispatchresults/dispatch_results.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/helperline/helper_fetch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/lastmsg.hpp"
#include "vyn/store/message_locate.hpp"
#include "vyn/store/monic/monic.hpp"
#include "vyn/store/monic/monic_store.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/store/stamps.hpp"

namespace vyn::cli::api {

namespace {

using Lines = std::vector<std::string>;

// Limits how long the LAN status call may hold up a turn.
constexpr std::chrono::milliseconds nsf_lan_wait{500};

std::uint64_t nsf_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The caller's own files are read only under an id that obeys the
// endpoint-id rule: any other text is never joined into a path.
bool nsf_id_ok(std::string_view id) {
    return proto::validate_endpoint_id(id).has_value();
}

// Validation comes before the path is built. A bad id and a directory that cannot be resolved look
// the same to callers, which then return no lines.
std::optional<store::Path> nsf_endpoint_dir(std::string_view id) {
    if (!nsf_id_ok(id)) return std::nullopt;
    auto dir = store::endpoint_dir(id);
    if (!dir) return std::nullopt;
    return std::move(*dir);
}

// Changes ASCII letters only, so multi-byte characters stay intact. Row ids and the words of the
// text must both pass through here, or they would not compare equal.
std::string nsf_ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view nsf_trim_ws(std::string_view text) {
    // Trims Unicode white space from both ends.
    while (!text.empty()) {
        const auto ch = proto::utf8_decode_at(text, 0);
        // An invalid byte ends the trim, so damaged text is kept rather than eaten.
        if (!proto::is_unicode_white_space(ch.ch) || !ch.valid) break;
        text.remove_prefix(ch.len);
    }
    while (!text.empty()) {
        // Steps back from the last byte to the start of its character. For "a" followed by a
        // no-break space (bytes 61 C2 A0), start moves from 2 to 1.
        std::size_t start = text.size() - 1;
        while (start > 0 && !proto::is_char_boundary(text, start))
            --start;
        const auto ch = proto::utf8_decode_at(text, start);
        // The character must end exactly where the text ends; a cut or damaged sequence at the
        // tail stops the trim. In the example above, 1 + 2 equals the size 3, so the space is
        // removed.
        if (!ch.valid || start + ch.len != text.size() || !proto::is_unicode_white_space(ch.ch)) break;
        text.remove_suffix(ch.len);
    }
    return text;
}

// A word character of a mention: Unicode Alphabetic or Numeric, "-" or "_".
bool nsf_word_char(char32_t c) {
    if (c == U'-' || c == U'_') return true;
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    // The alphabetic property does not cover digits, so the three number classes are tested
    // separately. They take in characters such as "½" as well as 0 to 9.
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Splits the text into lowercased whole words: "ask Bob-2, then alice." gives ask, bob-2, then and
// alice. An id inside a longer word is therefore not a mention. An invalid byte separates words
// like punctuation does.
std::set<std::string> nsf_mention_words(std::string_view text) {
    std::set<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = proto::utf8_decode_at(text, i);
        if (ch.valid && nsf_word_char(ch.ch)) {
            word.append(text.substr(i, ch.len));
        } else if (!word.empty()) {
            words.insert(nsf_ascii_lower(word));
            word.clear();
        }
        i += ch.len;
    }
    // A word that runs to the end of the text has no separator after it to store it in the loop.
    if (!word.empty()) words.insert(nsf_ascii_lower(word));
    return words;
}

std::string nsf_status_word(const EndpointRow& row) {
    return std::string(liveness_name(row.liveness));
}

// Without a usable node key the result is nullopt, and mentions then leave out the shared subnets.
std::optional<std::string> nsf_local_node_hex() {
    auto key = store::node_key_load();
    if (!key) return std::nullopt;
    return proto::public_key_hex(key->public_key());
}

// The subnets both this node and the row's node are members of, in byte order.
std::vector<std::string> nsf_shared_subnets(const EndpointRow& row,
                                            const std::optional<std::string>& local_hex,
                                            const store::RosterStore& roster) {
    if (row.is_local || row.node_id.empty() || !local_hex) return {};
    // Sets, because set_intersection needs sorted input and a subnet listed twice should count
    // once. With mine {a, b} and theirs {b, c}, the result is {b}.
    std::set<std::string> mine;
    std::set<std::string> theirs;
    for (const auto& member : roster.members) {
        if (member.pubkey_hex == *local_hex) mine.insert(member.subnet);
        if (member.pubkey_hex == row.node_id) theirs.insert(member.subnet);
    }
    std::vector<std::string> shared;
    std::ranges::set_intersection(mine, theirs, std::back_inserter(shared));
    return shared;
}

// Counts decoded characters, not bytes, so the cut does not fall inside a multi-byte character.
// Text with fewer than n characters comes back whole.
std::string nsf_first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count)
        i += proto::utf8_decode_at(text, i).len;
    return std::string(text.substr(0, i));
}

// The shells of the caller: (name, record) by name.
std::vector<store::ShellEntry> nsf_shells(std::string_view id, store::Path* root_out) {
    // On a bad id or a missing root, root_out is left untouched. That is harmless to a caller that
    // uses it only while looping over the returned shells, as that list is then empty.
    if (!nsf_id_ok(id)) return {};
    auto root = store::endpoint_root_dir();
    if (!root) return {};
    if (root_out) *root_out = *root;
    return store::shell_list(*root, id);
}

// Only two kinds carry detail into the text: NotDelivered adds its exit code and SealRefused its
// reason.
std::string nsf_dispatch_outcome(const store::DispatchStatus& status) {
    using K = store::DispatchStatus::Kind;
    switch (status.kind) {
        case K::Delivered:
            return "delivered";
        case K::NoPerch:
            return "no perch — nobody listening";
        case K::NotDelivered:
            return fmt::format("not delivered (exit {})", status.code);
        case K::SealMinted:
            return "seal minted";
        case K::SealRefused:
            return "seal refused: " + status.reason;
    }
    return "delivered";
}

// "name:profile" gives "name". With no colon, find returns npos and the whole option is kept.
std::string nsf_adapter_of_option(std::string_view option) {
    const auto colon = option.find(':');
    return std::string(option.substr(0, colon));
}

// The registry's manifests, their warning lines swallowed: the feed says nothing of sources it cannot read.
runtime::registry::RegistryEntries nsf_registry_list(const store::Path& adapters) {
    proto::StringSink quiet;
    return runtime::registry::registry_list(adapters, quiet);
}

}  // namespace

// A space goes between the two texts so that the last word of one and the first word of the other
// do not run together. If one side is empty the other is returned unchanged.
std::string now_signal_turn_text(const NowSignalInput& input) {
    if (input.user_input.empty()) return input.agent_output;
    if (input.agent_output.empty()) return input.user_input;
    return input.user_input + " " + input.agent_output;
}

// Folds each run of white space into one space, drops it at both ends, and cuts to n characters.
// For example "  a \n b c " with n = 3 folds to "a b c", five characters, and returns "a b…". The
// ellipsis comes on top of n.
std::string text_clip(std::string_view text, std::size_t n) {
    std::string joined;
    std::size_t chars = 0;
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto ch = proto::utf8_decode_at(text, i);
        if (ch.valid && proto::is_unicode_white_space(ch.ch)) {
            // A blank is held back until another character follows, which is what drops trailing
            // white space. Nothing is held while the output is still empty, which drops the
            // leading part.
            pending_blank = !joined.empty();
        } else {
            if (pending_blank) {
                joined += ' ';
                ++chars;
                pending_blank = false;
            }
            joined.append(text.substr(i, ch.len));
            ++chars;
        }
        i += ch.len;
    }
    // The count includes the joining spaces, and text of exactly n characters gets no ellipsis.
    if (chars <= n) return joined;
    return nsf_first_chars(joined, n) + "…";
}

std::string now_signal_age(std::uint64_t at_ms, std::uint64_t now_ms) {
    // A time in the future, as with clocks that disagree, counts as age 0 instead of wrapping
    // around. Divisions round down: 7,500,000 ms is 7500 s and gives "2h ago", while 86,399 s is
    // still "23h ago".
    const std::uint64_t s = (at_ms > now_ms ? 0 : now_ms - at_ms) / 1000;
    if (s <= 59) return "just now";
    if (s <= 3599) return fmt::format("{}m ago", s / 60);
    if (s >= 86400) return fmt::format("{}d ago", s / 86400);
    return fmt::format("{}h ago", s / 3600);
}

// ---- HINTS ----

std::vector<std::string> now_signal_hints(const runtime::manifest::Manifest* manifest,
                                          const NowSignalInput& input) {
    const auto text = now_signal_turn_text(input);
    if (text.empty()) return {};
    Lines lines;
    // The manifest's own hint comes first and adds at most one line. It does not depend on the
    // registry, so it is still returned if the adapters directory cannot be resolved.
    if (manifest)
        if (auto line = adapter_hint_pick(*manifest, input.session, text)) lines.push_back(std::move(*line));

    auto adapters = store::adapters_dir();
    if (!adapters) return lines;
    // Key -> (option, teaser): an adapter the endpoint only could start gets
    // its teaser; one a shell of the endpoint runs, its full hint.
    std::map<std::string, std::pair<std::string, bool>> offers;
    // Registered shell adapters go in first as teasers. This must run before the loop over the
    // shells, which overwrites an entry with the full form when the endpoint has a shell of that
    // adapter.
    for (const auto& [record, loaded] : nsf_registry_list(*adapters))
        if (loaded.adapter.kind == runtime::manifest::AdapterKind::Shell)
            offers[nsf_adapter_of_option(record.name)] = {record.name, true};
    // Two shells of one adapter share a key, so the adapter gets one offer and the option of the
    // later shell is used.
    for (const auto& shell : nsf_shells(input.id, nullptr))
        offers[nsf_adapter_of_option(shell.info.adapter_name)] = {shell.info.adapter_name, false};

    // The map walks its keys in sorted order, so the order of the hints does not depend on how the
    // registry or the shells were listed.
    for (const auto& [key, offer] : offers) {
        auto loaded = runtime::registry::registry_load_option(*adapters, offer.first);
        if (!loaded) continue;
        const auto& shell_manifest = loaded->second;
        // Tested again because offers taken from the shells were added without looking at the
        // adapter's kind.
        if (shell_manifest.adapter.kind != runtime::manifest::AdapterKind::Shell ||
            shell_manifest.hints.empty())
            continue;
        if (auto line = shell_hint_pick(shell_manifest, input.session, text, key, offer.second))
            lines.push_back(std::move(*line));
    }
    return lines;
}

// ---- ENDPOINT_MENTIONS ----

std::vector<std::string> now_signal_endpoint_mentions(const NowSignalInput& input,
                                                      const std::vector<EndpointRow>& rows, SeenSet& seen) {
    const auto text = now_signal_turn_text(input);
    if (text.empty()) return {};
    const auto words = nsf_mention_words(text);
    // The roster and this node's key are read only once a remote row is mentioned.
    std::optional<std::optional<std::string>> local_hex;
    std::optional<store::RosterStore> roster;
    Lines lines;
    for (const auto& row : rows) {
        // An endpoint is not told about itself, even if the text names it.
        if (row.id == input.id) continue;
        if (!words.contains(nsf_ascii_lower(row.id))) continue;
        const auto status = nsf_status_word(row);
        // The status is part of the key, so a mentioned endpoint gets another line once it has a
        // status not yet reported to this session. Mentioning it again with a known status prints
        // nothing.
        if (!seen_set_insert(seen, row.id + "=" + status)) continue;
        std::string line = fmt::format("{} — {} on {}", row.id, nsf_ascii_lower(status), row.node_label);
        if (!row.is_local && !row.node_id.empty()) {
            // The outer optional says whether the key has been looked up, the inner one whether
            // there is a key. A node without one is therefore not asked again for each remote row.
            if (!local_hex) local_hex = nsf_local_node_hex();
            if (*local_hex && !roster) roster = store::roster_store_load();
            if (*local_hex) {
                // The roster is set whenever the key is, so both can be dereferenced here.
                const auto shared = nsf_shared_subnets(row, *local_hex, *roster);
                if (!shared.empty()) line += fmt::format("; shared subnets: {}", fmt::join(shared, ", "));
            }
        }
        // The description has its own key and appears once per session, not with each status
        // change. The blank test comes first, so an empty description does not use up that key and
        // one added later can still be shown.
        if (!nsf_trim_ws(row.resources).empty() && seen_set_insert(seen, row.id + "#desc"))
            line += "; " + text_clip(row.resources, 160);
        lines.push_back(std::move(line));
    }
    return lines;
}

// ---- MONICS ----

std::vector<std::string> now_signal_monics(const NowSignalInput& input, SeenSet& seen) {
    // The id is handed to the store lookup below, so it has to pass the id rule first.
    if (!nsf_id_ok(input.id)) return {};
    if (input.user_input.empty() && input.agent_output.empty()) return {};
    auto root = store::tracked_dir();
    if (!root) return {};
    Lines lines;
    // The two sides are matched separately rather than as one joined text, because a monic is
    // looked up by the kind of trigger. The trigger word is in the key, so one monic can appear
    // once for the user's words and once for the agent's.
    const std::pair<store::TriggerKind, const std::string*> turns[] = {
        {store::TriggerKind::UserInput, &input.user_input},
        {store::TriggerKind::AgentOutput, &input.agent_output},
    };
    for (const auto& [kind, text] : turns) {
        if (text->empty()) continue;
        const auto word = store::trigger_kind_word(kind);
        for (const auto& monic : store::monics_for_input(*root, input.id, kind, *text))
            if (seen_set_insert(seen, fmt::format("{}:{}", monic.id, word)))
                lines.push_back(fmt::format("{} ({}): {}", monic.id, word, text_clip(monic.text, 140)));
    }
    return lines;
}

// ---- SHELLS ----

std::vector<std::string> now_signal_shells(const NowSignalInput& input, SeenSet& seen) {
    store::Path root;
    Lines lines;
    for (const auto& shell : nsf_shells(input.id, &root)) {
        // `root` was filled in by nsf_shells if there is a shell to loop over.
        auto path = store::shell_entry_path(root, input.id, shell.name);
        if (!path) continue;
        const auto status = store::shell_status_text(*path, shell.info);
        // A shell is listed the first time it is met and again when its status text is new to the
        // session.
        if (seen_set_insert(seen, shell.name + "=" + status))
            lines.push_back(fmt::format("{} ({}) — {}", shell.name, shell.info.adapter_name, status));
    }
    return lines;
}

// ---- LAST_MSGS ----

std::vector<std::string> now_signal_last_msgs(const NowSignalInput& input, std::uint64_t now_ms,
                                              SeenSet& seen) {
    auto dir = nsf_endpoint_dir(input.id);
    if (!dir) return {};
    Lines lines;
    for (const auto direction : {store::LastMsgDirection::Out, store::LastMsgDirection::In}) {
        auto record = store::lastmsg_read(*dir, direction);
        if (!record) continue;
        const auto word = store::lastmsg_direction_word(direction);
        // The time of the message stands for the message in the key, so a direction gets a new
        // line when its stored record carries another time.
        if (!seen_set_insert(seen, fmt::format("{}={}", word, record->at_ms))) continue;
        // The stored time is in milliseconds and the formatter takes seconds, hence the division,
        // while now_signal_age takes both values in milliseconds.
        lines.push_back(fmt::format(
            "last {} — {} ({}), {}: {}{}", word, store::format_timestamp_secs(record->at_ms / 1000),
            now_signal_age(record->at_ms, now_ms), record->peer.value_or("unknown peer"), record->excerpt,
            record->truncated ? "…" : ""));
    }
    return lines;
}

// ---- EDGE_TRANSITIONS ----

std::vector<std::string> now_signal_edge_transitions(const std::vector<EndpointRow>& rows, SeenSet& seen) {
    // A session's first run records the present state silently.
    const bool seeding = seen_set_is_empty(seen);
    Lines lines;
    // The line arrives as a callable, so its text is formatted only when it will be printed, not
    // while seeding or for a known key.
    auto offer = [&](const std::string& key, auto&& line) {
        if (seeding) {
            seen_set_seed(seen, key);
        } else if (seen_set_insert(seen, key)) {
            lines.push_back(line());
        }
    };
    for (const auto& row : rows) {
        const auto status = nsf_status_word(row);
        offer(row.id + "=" + status, [&] {
            return fmt::format("{} is now {} on {}", row.id, nsf_ascii_lower(status), row.node_label);
        });
    }
    // Members share the seen-set with the rows; the "subnet:" prefix marks their keys. The key
    // uses the public key and not the label, so relabelling a node does not announce it as newly
    // joined.
    for (const auto& member : store::roster_store_load().members) {
        offer(fmt::format("subnet:{}:{}", member.subnet, member.pubkey_hex), [&] {
            // A member without a label is shown by the first 12 characters of its public key.
            const auto who =
                member.label.empty()
                    ? fmt::format("pubkey {}…", nsf_first_chars(nsf_trim_ws(member.pubkey_hex), 12))
                    : member.label;
            return fmt::format("node {} joined subnet {}", who, member.subnet);
        });
    }
    return lines;
}

// ---- DISPATCH_RESULTS ----

std::vector<std::string> now_signal_dispatch_results(const NowSignalInput& input, SeenSet& seen) {
    auto dir = nsf_endpoint_dir(input.id);
    if (!dir) return {};
    Lines lines;
    const auto rows = store::dispatch_results_read(*dir);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // The index keeps two results from the same millisecond apart, which the time alone could
        // not do.
        if (!seen_set_insert(seen, fmt::format("{}@{}", i, row.at_ms))) continue;
        const auto outcome = nsf_dispatch_outcome(row.status);
        // A row without a target is about a seal, so a fixed word takes the target's place.
        lines.push_back(row.target ? fmt::format("-> {}: {}", *row.target, outcome)
                                   : fmt::format("-> (seal): {}", outcome));
    }
    return lines;
}

// ---- UPDATES ----

std::vector<std::string> now_signal_updates(const runtime::manifest::Manifest* manifest,
                                            const NowSignalInput& input, SeenSet& seen) {
    using runtime::manifest::CORE_VERSION;
    Lines lines;
    // The version is in the key, so the line appears on a session's first run and again when the
    // version changes. The adapter lines below follow the same rule.
    if (seen_set_insert(seen, fmt::format("core={}", CORE_VERSION)))
        lines.push_back(fmt::format("vyn-core {}", CORE_VERSION));
    if (manifest && seen_set_insert(seen, fmt::format("adapter:{}={}", manifest->adapter.name,
                                                      manifest->adapter.version)))
        lines.push_back(
            fmt::format("harness adapter {} {}", manifest->adapter.name, manifest->adapter.version));

    const auto shells = nsf_shells(input.id, nullptr);
    // With no shells there is nothing to look up, so the adapters directory is not resolved. The
    // core and harness lines gathered so far are still returned.
    if (shells.empty()) return lines;
    auto adapters = store::adapters_dir();
    if (!adapters) return lines;
    for (const auto& shell : shells) {
        // The record is the adapter's, whatever profile the shell's option names.
        auto record = runtime::registry::registry_read_record(*adapters,
                                                              nsf_adapter_of_option(shell.info.adapter_name));
        if (!record) continue;
        auto loaded = runtime::registry::registry_load_manifest(*adapters, *record);
        if (!loaded) continue;
        const auto& version = loaded->adapter.version;
        // The key holds the shell's name as well as its adapter, so two shells of one adapter are
        // each listed with its version.
        if (seen_set_insert(seen,
                            fmt::format("shell:{}:{}={}", shell.name, shell.info.adapter_name, version)))
            lines.push_back(
                fmt::format("shell {} adapter {} {}", shell.name, shell.info.adapter_name, version));
    }
    return lines;
}

// ---- SEAL_BRIEF ----

std::vector<std::string> now_signal_seal_brief(SeenSet& seen) {
    // The key is fixed and carries no state, so the brief appears once per session.
    if (!seen_set_insert(seen, "brief")) return {};
    return {std::string(seal_brief_text)};
}

// ---- FILE_ACCESS_HELPER ----

std::vector<std::string> now_signal_file_access_helper(const NowSignalInput& input, SeenSet& seen) {
    auto dir = nsf_endpoint_dir(input.id);
    if (!dir) return {};
    Lines lines;
    const auto last = store::iolog_last_seq(*dir);
    if (last > 0) {
        // Starts one window back from the newest entry, which bounds how much of the log is read.
        // If last is 30 and the window were 100, the unsigned subtraction would wrap, so reading
        // starts at 0.
        const auto after = last > file_access_io_window ? last - file_access_io_window : 0;
        for (const auto& row : store::iolog_read(*dir, after, std::nullopt).rows) {
            // Attachments are looked for only in incoming messages, and a row without a message id
            // cannot form a key.
            if (row.kind != "MSG_IN" || !row.msg_id) continue;
            for (const auto& attachment : store::message_attachments(row.payload))
                if (seen_set_insert(seen, fmt::format("{}={}", *row.msg_id, attachment.url)))
                    lines.push_back("vyn fetch " + attachment.url);
        }
    }
    // Helper fetches are read even if the log is empty. Their key joins the message id with the
    // path, while the printed command uses the URL.
    for (const auto& helper : store::helper_fetch_recent(*dir))
        if (seen_set_insert(seen, fmt::format("{}={}", helper.msg_id, helper.path)))
            lines.push_back("vyn fetch " + helper.url);
    return lines;
}

// ---- LAN_EXPOSED ----

std::vector<std::string> now_signal_lan_exposed_at(std::string_view seed_socket) {
    // Takes the socket name as an argument, so it can be pointed at another socket. No reply in
    // time and a reply other than LanUp both mean that nothing is printed.
    auto answer = daemon::serve_request_call(seed_socket, daemon::serve_op::LanStatus{}, nsf_lan_wait);
    if (!answer) return {};
    const auto* up = std::get_if<daemon::serve_outcome::LanUp>(&*answer);
    if (!up) return {};
    Lines lines{
        fmt::format("LAN-EXPOSED: this node is serving its binary at {} — anyone who can reach that socket "
                    "may pull it (`vyn serve lan --stop` closes it)",
                    up->url)};
    // Only the first entry of the list is shown, and an empty list leaves just the warning line.
    if (!up->shas.empty())
        lines.push_back(fmt::format("sha256 {} {}", up->shas.front().first, up->shas.front().second));
    return lines;
}

std::vector<std::string> now_signal_lan_exposed() {
    auto socket = daemon::seed_socket_name();
    if (!socket) return {};
    return now_signal_lan_exposed_at(*socket);
}

// ---- The run ----

NowSignalDeps now_signal_deps_default() {
    // The rows, the clock and the LAN check are passed in as functions, so a caller of
    // api_now_signal_with can replace them with fixed values.
    NowSignalDeps deps;
    deps.rows = [] { return load_picker_rows(); };
    deps.now_ms = nsf_clock_ms;
    deps.lan_exposed = [] { return now_signal_lan_exposed(); };
    return deps;
}

int api_now_signal_with(const runtime::manifest::Manifest* manifest, const NowSignalInput& input,
                        const NowSignalTuning& tuning, const NowSignalDeps& deps, proto::Sink* out,
                        proto::Sink* err) {
    using C = NowSignalCategory;
    // Runs before the spec is read, so switching categories off does not suppress the receipt. It
    // may hold up the turn for as long as the receipt's waiting window.
    if (!input.user_input.empty()) input_receipt_report(input.id, input.session, input.user_input, err);
    const auto picked = now_signal_spec_resolve(manifest, tuning.spec_manifest, tuning.spec_file);

    const std::uint64_t now = deps.now_ms();
    std::vector<EndpointRow> rows;
    // Two categories use the rows. They are loaded once for both, so both see the same state, and
    // not at all if neither is enabled.
    if (now_signal_category_enabled(picked, C::EndpointMentions) ||
        now_signal_category_enabled(picked, C::EdgeTransitions))
        rows = deps.rows();

    std::vector<NowSignalSection> sections;
    auto take = [&](C category, const std::function<Lines(SeenSet&)>& builder) {
        // A disabled category and one with no lines both come back as nullopt and leave no empty
        // tags in the block.
        if (auto section = now_signal_category_turn(picked, input.session, category, builder))
            sections.push_back(std::move(*section));
    };
    // HINTS keeps its delta in the session's hints-seen file, and LAN_EXPOSED
    // warns on every run: neither touches its own seen-set.
    take(C::Hints, [&](SeenSet&) { return now_signal_hints(manifest, input); });
    // The order of these calls does not set the order of the output, since now_signal_render sorts
    // by category.
    take(C::EndpointMentions, [&](SeenSet& seen) { return now_signal_endpoint_mentions(input, rows, seen); });
    take(C::Monics, [&](SeenSet& seen) { return now_signal_monics(input, seen); });
    take(C::Shells, [&](SeenSet& seen) { return now_signal_shells(input, seen); });
    take(C::LastMsgs, [&](SeenSet& seen) { return now_signal_last_msgs(input, now, seen); });
    take(C::EdgeTransitions, [&](SeenSet& seen) { return now_signal_edge_transitions(rows, seen); });
    take(C::DispatchResults, [&](SeenSet& seen) { return now_signal_dispatch_results(input, seen); });
    take(C::Updates, [&](SeenSet& seen) { return now_signal_updates(manifest, input, seen); });
    take(C::SealBrief, [&](SeenSet& seen) { return now_signal_seal_brief(seen); });
    take(C::FileAccessHelper, [&](SeenSet& seen) { return now_signal_file_access_helper(input, seen); });
    take(C::LanExposed, [&](SeenSet&) { return deps.lan_exposed(); });

    // With no sections there is no block, and nothing is written, not even the outer tags.
    if (auto block = now_signal_render(sections))
        (void)(out ? proto::emit_block(*out, *block) : proto::emit_block(std::cout, *block));
    // The exit code is 0 even if sources could not be read or the write failed, so the caller's
    // turn is not stopped by the feed.
    return 0;
}

// Same run with the real rows, clock and LAN check.
int api_now_signal(const runtime::manifest::Manifest* manifest, const NowSignalInput& input,
                   const NowSignalTuning& tuning, proto::Sink* out, proto::Sink* err) {
    return api_now_signal_with(manifest, input, tuning, now_signal_deps_default(), out, err);
}

}  // namespace vyn::cli::api
