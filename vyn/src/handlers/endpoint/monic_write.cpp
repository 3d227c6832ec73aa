// `vyn endpoint monic add|update`: one monic from the options and standard
// input, or a batch read from standard input; add refuses an id the owner
// holds, update one it does not. Each monic is one write and one commit; a
// refused one does not stop the rest of a batch.
#include <fmt/format.h>

#include <array>

#include "vyn/cli/core/help_text.hpp"
#include "vyn/cli/handlers/endpoint/monic.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/monic/monic_store.hpp"
#include "vyn/store/strict_json.hpp"

namespace vyn::cli {

namespace {

constexpr const char* batch_help =
    "Read several whole monics from stdin as a JSON array instead of one body. Each element carries its own "
    "id, "
    "triggers and text";

// add and update take the same four arguments; only some help lines differ.
template <class Rec>
Command& monic_write_args(Command& cmd, const char* target_help, const char* triggers_help) {
    return cmd.arg(option(&Rec::target).required_unless(&Rec::batch).help(target_help))
        .arg(option(&Rec::triggers).required_unless(&Rec::batch).help(triggers_help))
        .arg(flag(&Rec::batch).conflicts_with(&Rec::target).conflicts_with(&Rec::triggers).help(batch_help))
        .arg(option(&Rec::owner).help(monic_owner_write_help));
}

}  // namespace

namespace monic_detail {
std::expected<std::string, int> monic_owner(const std::optional<std::string>& named, const MonicEnv& env,
                                            std::string_view option);
bool monic_write_allowed(const MonicEnv& env, std::string_view owner);
std::expected<store::ContextStore, int> monic_open_store(const MonicEnv& env);
}  // namespace monic_detail

namespace {

enum class MonicRecordState { Readable, Unreadable, Absent };

void monic_write_say(proto::Sink& sink, std::string_view line) {
    (void)proto::emit_line(sink, line);
}

std::expected<std::string, std::string> monic_text_field(const store::Json& item, std::string_view key) {
    auto it = item.find(key);
    if (it == item.end()) return std::unexpected(fmt::format("missing key \"{}\"", key));
    if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
    return it->get<std::string>();
}

bool monic_write_one(const store::ContextStore& store, std::string_view owner, MonicVerb verb,
                     const MonicSpecJson& entry, const MonicEnv& env) {
    proto::Sink& err = *env.err;
    const std::string_view id = entry.id;
    // Read the record under the id: readable, there but unreadable, or absent.
    auto existing = store::monic_get(store, owner, id);
    if (!existing) {
        monic_write_say(err, fmt::format("MONIC_FAIL:{}: {}: {}", owner, id, existing.error().text()));
        return false;
    }
    MonicRecordState state = MonicRecordState::Readable;
    if (!*existing) {
        auto there = store::monic_exists(store, owner, id);
        if (!there) {
            monic_write_say(err, fmt::format("MONIC_FAIL:{}: {}: {}", owner, id, there.error().text()));
            return false;
        }
        state = *there ? MonicRecordState::Unreadable : MonicRecordState::Absent;
    }
    if (verb == MonicVerb::Add && state == MonicRecordState::Readable) {
        monic_write_say(
            err, fmt::format("MONIC_EXISTS:{0}: already holds the monic {1}: {2} \u2014 replace it with: "
                             "vyn endpoint monic update --target {1} --triggers '[\u2026]'",
                             owner, id, (*existing)->text));
        return false;
    }
    if (verb == MonicVerb::Add && state == MonicRecordState::Unreadable) {
        monic_write_say(
            err,
            fmt::format(
                "MONIC_UNREADABLE:{0}: holds an UNREADABLE record under {1} \u2014 its content cannot be "
                "read for you to judge what replacing it would cost, so replace it deliberately with: vyn "
                "endpoint monic update --target {1} --triggers '[\u2026]', or drop it with: vyn endpoint "
                "monic remove --target {1}",
                owner, id));
        return false;
    }
    if (verb == MonicVerb::Update && state == MonicRecordState::Absent) {
        monic_write_say(
            err, fmt::format("MONIC_ABSENT:{0}: holds no monic {1} to replace \u2014 write the first one "
                             "with: vyn endpoint monic add --target {1} --triggers '[\u2026]'",
                             owner, id));
        return false;
    }

    const std::uint64_t set_ms = env.now_ms ? env.now_ms() : 0;
    // A record the readers would refuse for its size would be written only to
    // read back as unreadable.
    const store::Monic candidate{entry.id, entry.triggers, entry.text, set_ms, store::MonicOrigin::Manual};
    auto rendered = store::monic_render(candidate, store::JsonLayout::Indented);
    if (!rendered) {
        monic_write_say(err, fmt::format("MONIC_FAIL:{}: {}: {}", owner, id, rendered.error()));
        return false;
    }
    if (rendered->size() + 1 > proto::limits::monic_file_bytes) {
        monic_write_say(
            err, fmt::format("MONIC_FAIL:{}: {}: the record would be {} bytes, over the {}-byte bound of "
                             "a monic",
                             owner, id, rendered->size() + 1, proto::limits::monic_file_bytes));
        return false;
    }

    proto::Sink& out = *env.out;
    if (state == MonicRecordState::Unreadable)
        monic_write_say(out, fmt::format("(replacing an unreadable record under {})", id));
    if (entry.triggers.empty())
        monic_write_say(out, fmt::format("(monic {} has no triggers \u2014 nothing will reveal it)", id));
    auto written =
        store::monic_write(store, owner, id, entry.triggers, entry.text, set_ms, store::MonicOrigin::Manual);
    if (!written) {
        monic_write_say(err, fmt::format("MONIC_FAIL:{}: {}: {}", owner, id, written.error().text()));
        return false;
    }
    monic_write_say(out, fmt::format("{} now holds the monic {}: {}", owner, id, entry.text));
    return true;
}

}  // namespace

std::expected<std::vector<MonicSpecJson>, std::string> monic_batch_parse(std::string_view text) {
    const std::array<std::string_view, 3> entry_keys = {"id", "triggers", "text"};
    const std::array<std::string_view, 3> trigger_keys = {"kind", "pattern", "regex"};
    const std::array<store::ListedKeys, 2> records = {
        store::ListedKeys{"/#", {entry_keys.begin(), entry_keys.end()}},
        store::ListedKeys{"/#/triggers/#", {trigger_keys.begin(), trigger_keys.end()}}};
    auto doc = store::parse_stored_json_listed(text, records);
    if (!doc) return std::unexpected(doc.error().text());
    if (!doc->is_array()) return std::unexpected(std::string("not an array"));
    std::vector<MonicSpecJson> entries;
    entries.reserve(doc->size());
    for (std::size_t i = 0; i < doc->size(); ++i) {
        const store::Json& item = (*doc)[i];
        if (!item.is_object()) return std::unexpected(fmt::format("element {} is not an object", i));
        MonicSpecJson entry;
        auto id = monic_text_field(item, "id");
        if (!id) return std::unexpected(fmt::format("element {}: {}", i, id.error()));
        entry.id = std::move(*id);
        if (auto it = item.find("triggers"); it != item.end()) {
            auto triggers = store::triggers_read(it->dump());
            if (!triggers) return std::unexpected(fmt::format("element {}: {}", i, triggers.error()));
            entry.triggers = std::move(*triggers);
        }
        auto body = monic_text_field(item, "text");
        if (!body) return std::unexpected(fmt::format("element {}: {}", i, body.error()));
        entry.text = std::move(*body);
        entries.push_back(std::move(entry));
    }
    return entries;
}

int monic_write_command(MonicVerb verb, const std::optional<std::string>& named_owner,
                        const std::optional<std::string>& target, const std::optional<std::string>& triggers,
                        bool batch, const MonicEnv& env) {
    proto::Sink& err = *env.err;
    auto owner = monic_detail::monic_owner(named_owner, env, "--owner");
    if (!owner) return owner.error();
    if (!monic_detail::monic_write_allowed(env, *owner)) return 1;
    auto opened = monic_detail::monic_open_store(env);
    if (!opened) return opened.error();
    // Standard input is read before the mode is looked at: the text of one
    // monic, or the batch.
    auto input = env.read_stdin();
    if (!input) {
        monic_write_say(err,
                        fmt::format("MONIC_STDIN: could not read the body from stdin: {}", input.error()));
        return 1;
    }

    std::vector<MonicSpecJson> entries;
    if (batch) {
        auto parsed = monic_batch_parse(*input);
        if (!parsed) {
            monic_write_say(
                err,
                fmt::format("MONIC_BATCH: --batch reads stdin as a JSON array of monics, e.g. "
                            "[{{\"id\":\"note-1\",\"triggers\":[\u2026],\"text\":\"\u2026\"}}] \u2014 {}",
                            parsed.error()));
            return 1;
        }
        if (parsed->empty()) {
            monic_write_say(err, "MONIC_BATCH: the payload is an empty array \u2014 nothing to write");
            return 1;
        }
        entries = std::move(*parsed);
    } else {
        if (!target || !triggers) {
            monic_write_say(err, "MONIC_USAGE: --target and --triggers are required without --batch");
            return 1;
        }
        auto matchers = store::triggers_read(*triggers);
        if (!matchers) {
            monic_write_say(err,
                            fmt::format("MONIC_TRIGGERS: --triggers must be a JSON array of matchers, e.g. "
                                        "[{{\"kind\":\"sender\",\"pattern\":\"mallory\"}}] \u2014 {}",
                                        matchers.error()));
            return 1;
        }
        entries.push_back(MonicSpecJson{*target, std::move(*matchers), std::move(*input)});
    }

    bool all_written = true;
    for (const MonicSpecJson& entry : entries)
        if (!monic_write_one(*opened, *owner, verb, entry, env)) all_written = false;
    return all_written ? 0 : 1;
}

void monic_action::define_add(Command& cmd) {
    monic_write_args<Add>(
        cmd, "The id of the monic to write",
        "The trigger set: a JSON array of matchers, e.g. "
        "`[{\"kind\":\"sender\",\"pattern\":\"mallory\"}]`. A pattern is a case-insensitive "
        "substring unless you add `\"regex\":true`")
        .about("Write a monic this endpoint does not hold yet")
        .long_about(paragraphs("Write a monic this endpoint does not hold yet",
                               {"The body is read from stdin. Refuses when the id is already taken — "
                                "replacing an existing monic is `update`, so a typo'd id or a re-run script "
                                "cannot quietly change one.",
                                "Pass --batch to write several at once from one stdin payload instead."}));
}

int monic_action::handle_add(const Add& add, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    return monic_write_command(MonicVerb::Add, add.owner, add.target, add.triggers, add.batch,
                               monic_env_of_process(invocation.json, out, err));
}

void monic_action::define_update(Command& cmd) {
    monic_write_args<Update>(
        cmd, "The id of the monic to replace",
        "The new trigger set: a JSON array of matchers, e.g. "
        "`[{\"kind\":\"sender\",\"pattern\":\"mallory\"}]`. A pattern is a case-insensitive "
        "substring unless you add `\"regex\":true`")
        .about("Replace a monic this endpoint holds")
        .long_about(paragraphs("Replace a monic this endpoint holds",
                               {"The body is read from stdin. Refuses when there is none under that id — "
                                "writing a first one is `add`. A monic is stated whole, so an update "
                                "replaces the record rather than amending it.",
                                "Pass --batch to replace several at once from one stdin payload."}));
}

int monic_action::handle_update(const Update& update, const Invocation& invocation) {
    proto::FdSink out(1);
    proto::StderrSink err;
    return monic_write_command(MonicVerb::Update, update.owner, update.target, update.triggers, update.batch,
                               monic_env_of_process(invocation.json, out, err));
}

}  // namespace vyn::cli
