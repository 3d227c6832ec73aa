// `vyn endpoint monic list|remove|clone`, the pieces add and update share with
// them (owner, store, words) and the process's environment of all five.
#include "vyn/cli/handlers/endpoint/monic.hpp"

#include <fmt/format.h>

#include <chrono>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/core/json_view.hpp"
#include "vyn/cli/groups/endpoint.hpp"
#include "vyn/cli/groups/monic_view.hpp"
#include "vyn/msg/caller.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/monic/monic_store.hpp"
#include "vyn/sys/stdio.hpp"

namespace vyn::cli {

namespace {

// Marks that join the character before them; shown escaped so a pattern
// cannot hide a character of its own behind one.
bool monic_is_combining(char32_t ch) {
    return (ch >= 0x0300 && ch <= 0x036F) || (ch >= 0x1AB0 && ch <= 0x1AFF) ||
           (ch >= 0x1DC0 && ch <= 0x1DFF) || (ch >= 0x20D0 && ch <= 0x20FF) || (ch >= 0xFE20 && ch <= 0xFE2F);
}

// Controls, the line and paragraph separators and the invisible format
// characters (zero-width, direction marks and overrides, the byte-order mark).
bool monic_is_unprintable(char32_t ch) {
    return ch < 0x20 || ch == 0x7F || (ch >= 0x80 && ch < 0xA0) || ch == 0xAD ||
           (ch >= 0x200B && ch <= 0x200F) || (ch >= 0x2028 && ch <= 0x202E) ||
           (ch >= 0x2060 && ch <= 0x2064) || ch == 0xFEFF;
}

std::string_view monic_trigger_kind_words(store::TriggerKind kind) {
    switch (kind) {
        case store::TriggerKind::Sender:
            return "sender";
        case store::TriggerKind::Content:
            return "message content";
        case store::TriggerKind::Json:
            return "custom json";
        case store::TriggerKind::UserInput:
            return "user input";
        case store::TriggerKind::AgentOutput:
            return "agent output";
    }
    return "sender";
}

void monic_say(proto::Sink& sink, std::string_view line) {
    (void)proto::emit_line(sink, line);
}

}  // namespace

std::string monic_quoted_pattern(std::string_view pattern) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < pattern.size();) {
        const proto::Utf8Char c = proto::utf8_decode_at(pattern, pos);
        pos += c.len;
        if (!c.valid) {
            out += "\\u{fffd}";
            continue;
        }
        switch (c.ch) {
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            default:
                if (monic_is_unprintable(c.ch) || monic_is_combining(c.ch))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.ch));
                else
                    proto::utf8_append(out, c.ch);
        }
    }
    out += '"';
    return out;
}

std::string describe_trigger(const store::Trigger& trigger) {
    return fmt::format("{} matching {} {}", monic_trigger_kind_words(trigger.kind),
                       trigger.regex ? "regex" : "text", monic_quoted_pattern(trigger.pattern));
}

std::string_view monic_provenance_words(store::MonicOrigin origin) {
    switch (origin) {
        case store::MonicOrigin::Manual:
            return "written here";
        case store::MonicOrigin::KnockApprove:
            return "imparted at a knock";
        case store::MonicOrigin::Clone:
            return "inherited by clone";
    }
    return "written here";
}

MonicEnv monic_env_of_process(bool json, proto::Sink& out, proto::Sink& err) {
    MonicEnv env;
    env.out = &out;
    env.err = &err;
    env.json = json;
    env.caller = record_caller_of_process;
    env.self = [] { return msg::resolve_session_endpoint(); };
    env.read_stdin = []() -> std::expected<std::string, std::string> {
        std::string text = sys::read_stdin_all();
        if (!proto::is_valid_utf8(text))
            return std::unexpected(std::string("stream did not contain valid UTF-8"));
        return text;
    };
    env.open_store = [] { return store::context_store_open_tracked(); };
    env.now_ms = [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        // A clock set before the epoch stamps 0.
        if (since.count() < 0) return std::uint64_t{0};
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    };
    return env;
}

namespace monic_detail {

// The owner named, else the calling session's endpoint; an owner that breaks
// the endpoint-id rule is refused before it reaches a path (exit 2).
std::expected<std::string, int> monic_owner(const std::optional<std::string>& named, const MonicEnv& env,
                                            std::string_view option) {
    std::optional<std::string> owner = named;
    if (!owner || owner->empty()) owner = env.self ? env.self() : std::nullopt;
    if (!owner || owner->empty()) {
        monic_say(
            *env.err,
            fmt::format("NO_SELF: name whose monics these are ({} <id>) \u2014 this shell is not a session with "
                        "an endpoint of its own",
                        option));
        return std::unexpected(1);
    }
    if (auto valid = proto::validate_endpoint_id(*owner); !valid) {
        monic_say(*env.err, fmt::format("INVALID_ID:{}: {}", *owner, valid.error().text()));
        return std::unexpected(2);
    }
    return std::move(*owner);
}

// An agent writes only its own endpoint's monics.
bool monic_write_allowed(const MonicEnv& env, std::string_view owner) {
    const RecordCaller caller = env.caller ? env.caller() : RecordCaller{};
    if (auto refusal = not_own_refusal("MONIC_NOT_OWN", caller, owner)) {
        monic_say(*env.err, *refusal);
        return false;
    }
    return true;
}

std::expected<store::ContextStore, int> monic_open_store(const MonicEnv& env) {
    auto opened = env.open_store();
    if (!opened) {
        monic_say(*env.err, fmt::format("MONIC_FAIL: context store: {}", opened.error().text()));
        return std::unexpected(1);
    }
    return std::move(*opened);
}

}  // namespace monic_detail

int monic_list_command(const std::optional<std::string>& named_owner, const MonicEnv& env) {
    auto owner = monic_detail::monic_owner(named_owner, env, "--owner");
    if (!owner) return owner.error();
    auto opened = monic_detail::monic_open_store(env);
    if (!opened) return opened.error();
    auto entries = store::monic_list(*opened, *owner);
    if (!entries) {
        monic_say(*env.err, fmt::format("MONIC_FAIL:{}: {}", *owner, entries.error().text()));
        return 1;
    }
    if (env.json) {
        MonicListJson view{*owner, {}};
        for (const store::MonicEntry& e : *entries)
            view.monics.push_back(monic_row_json(e.name, e.monic, !e.monic));
        return print_json_document(json_view_document(view), *env.out, *env.err);
    }
    proto::Sink& out = *env.out;
    if (entries->empty()) {
        monic_say(out, fmt::format("{} holds no monics.", *owner));
        monic_say(out,
                  "Write one with: vyn endpoint monic add --target <id> --triggers "
                  "'[{\"kind\":\"sender\",\"pattern\":\"<peer>\"}]' <<< \"<body>\"");
        return 0;
    }
    std::string text = fmt::format("monics {} holds:\n", *owner);
    for (const store::MonicEntry& e : *entries) {
        if (!e.monic) {
            text += proto::escape_line(fmt::format(
                "  {0} \u2014 UNREADABLE record (never matches; replace it with: vyn endpoint monic update "
                "--target "
                "{0} --triggers '[\u2026]', or drop it with: vyn endpoint monic remove --target {0})",
                e.name));
            continue;
        }
        text += proto::escape_line(fmt::format("  {} \u2014 {} ({})", e.name, e.monic->text,
                                               monic_provenance_words(e.monic->origin)));
        if (e.monic->triggers.empty()) text += "      triggers: none \u2014 nothing can reveal this monic\n";
        for (const store::Trigger& t : e.monic->triggers)
            text += proto::escape_line(fmt::format("      on {}", describe_trigger(t)));
    }
    (void)out.write_all(text);
    return 0;
}

int monic_remove_command(std::string_view target, const std::optional<std::string>& named_owner,
                         const MonicEnv& env) {
    auto owner = monic_detail::monic_owner(named_owner, env, "--owner");
    if (!owner) return owner.error();
    if (!monic_detail::monic_write_allowed(env, *owner)) return 1;
    auto opened = monic_detail::monic_open_store(env);
    if (!opened) return opened.error();
    auto removed = store::monic_remove(*opened, *owner, target);
    if (!removed) {
        monic_say(*env.err, fmt::format("MONIC_FAIL:{}: {}: {}", *owner, target, removed.error().text()));
        return 1;
    }
    if (*removed)
        monic_say(*env.out, fmt::format("{} no longer holds the monic {}.", *owner, target));
    else
        monic_say(*env.out, fmt::format("{} held no monic {} \u2014 nothing to withdraw.", *owner, target));
    return 0;
}

int monic_clone_command(const monic_action::Clone& clone, const MonicEnv& env) {
    auto to = monic_detail::monic_owner(clone.to, env, "--to");
    if (!to) return to.error();
    if (!monic_detail::monic_write_allowed(env, *to)) return 1;
    auto opened = monic_detail::monic_open_store(env);
    if (!opened) return opened.error();
    // --all copies every monic; otherwise the one named.
    std::optional<std::string_view> single;
    if (!clone.all && clone.target) single = *clone.target;
    auto entries = store::monic_clone(*opened, clone.from, *to, single, clone.overwrite);
    if (!entries) {
        monic_say(*env.err,
                  fmt::format("MONIC_FAIL: clone {} -> {}: {}", clone.from, *to, entries.error().text()));
        return 1;
    }
    std::vector<std::string> inherited;
    std::vector<std::string> kept;
    for (const store::MonicCloneEntry& e : *entries)
        (e.kept ? kept : inherited).push_back(e.id);
    if (env.json)
        return print_json_document(json_view_document(MonicCloneJson{clone.from, *to, inherited, kept}),
                                   *env.out, *env.err);
    proto::Sink& out = *env.out;
    if (inherited.empty() && kept.empty()) {
        monic_say(out, fmt::format("{} holds no monic to copy \u2014 {} is unchanged.", clone.from, *to));
        return 0;
    }
    std::string text;
    if (!inherited.empty()) {
        text += proto::escape_line(fmt::format("{} inherited {} monic(s) from {}, marked as inherited:", *to,
                                               inherited.size(), clone.from));
        for (const std::string& id : inherited)
            text += proto::escape_line(fmt::format("  {}", id));
    }
    if (!kept.empty()) {
        text += proto::escape_line(fmt::format(
            "{} already held {} monic(s) under those ids, kept as-is (--overwrite replaces them):", *to,
            kept.size()));
        for (const std::string& id : kept)
            text += proto::escape_line(fmt::format("  {}", id));
    }
    (void)out.write_all(text);
    return 0;
}

void monic_action::define_list(Command& cmd) {
    cmd.arg(option(&List::owner).help("Whose monics to list (auto-detected from the session if omitted)"))
        .about("List the monics this endpoint holds (the bare `monic` view)")
        .long_about(paragraphs(
            "List the monics this endpoint holds (the bare `monic` view)",
            {"A record that is present but unreadable is listed under its own id and marked "
             "unreadable: the delivery edge reads it as never having matched anything, so this view "
             "is where it stays findable and fixable."}));
}

int monic_action::handle_list(const List& list, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    return monic_list_command(list.owner, monic_env_of_process(invocation.json, out, err));
}

void monic_action::define_remove(Command& cmd) {
    cmd.arg(option(&Remove::target).required().help("The id of the monic to withdraw"))
        .arg(option(&Remove::owner).help(monic_owner_write_help))
        .about("Withdraw a monic this endpoint holds")
        .long_about(paragraphs("Withdraw a monic this endpoint holds",
                               {"Removing one that was never there is not an error."}));
}

int monic_action::handle_remove(const Remove& remove, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    return monic_remove_command(remove.target, remove.owner, monic_env_of_process(invocation.json, out, err));
}

void monic_action::define_clone(Command& cmd) {
    cmd.arg(positional(&Clone::target)
                .required_unless(&Clone::all)
                .help("The one monic id to copy (omit with --all)"))
        .arg(flag(&Clone::all).conflicts_with(&Clone::target).help("Copy every monic the source holds"))
        .arg(option(&Clone::from).required().help("The endpoint to copy FROM"))
        .arg(option(&Clone::to).help("The endpoint to copy INTO (auto-detected from the session if omitted)"))
        .arg(flag(&Clone::overwrite).help("Replace destination records instead of keeping them"))
        .about("Copy monics from another endpoint's mind into this one")
        .long_about(paragraphs(
            "Copy monics from another endpoint's mind into this one",
            {"Name a monic id to copy one, or `--all` for every one the source holds. A record the "
             "destination already holds is KEPT and reported, never silently replaced — pass "
             "`--overwrite` "
             "to replace it deliberately. Copies are marked as inherited, so the destination can "
             "tell its "
             "own monics from the ones it was given."}));
}

int monic_action::handle_clone(const Clone& clone, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    return monic_clone_command(clone, monic_env_of_process(invocation.json, out, err));
}

void endpoint_action::define_monic(Command& cmd) {
    constexpr const char* about =
        "Reactionary strings which reveal helpful context when detected in this endpoint's session";
    monic_action::table.define(cmd);
    // The long help repeats the about as it is, without a full stop.
    cmd.about(about).long_about(std::string(about) +
                                "\n\nA monic is a set of triggers plus a body. When something in the session "
                                "matches a trigger, the body is revealed. Triggers can watch the sender of a "
                                "message, its content, or a custom payload — so classifying a peer is one "
                                "thing a monic can do, not what a monic is. Monics live in the agent's own "
                                "mind and travel with it. Bare `monic` lists them.");
}

}  // namespace vyn::cli
