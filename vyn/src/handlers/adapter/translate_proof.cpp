// `vyn adapter translate-proof <OPTION> --event <TEXT>`: runs an adapter's
// idle-translation program the way the daemon starts it, feeds it the init
// line and one event, and shows the key commands it answers with. Only the
// emit side is proven: nothing is typed anywhere, nothing is written. What the
// program prints is its own text, so it is shown escaped or with its control
// characters replaced.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "vyn/cli/handlers/adapter/adapter.hpp"
#include "vyn/cli/handlers/adapter/definitions.hpp"
#include "vyn/daemon/lifecycle/shell_listing.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/exec/program_path.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/term/channel.hpp"
#include "vyn/term/keys.hpp"
#include "vyn/term/translation.hpp"

namespace vyn::cli {

namespace {

void translate_replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string translate_word_list(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i)
        out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", words[i]);
    return out + "]";
}

}  // namespace

std::string translate_text_literal(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
            continue;
        }
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out + "\"";
}

namespace {

std::string translate_command_line(const term::KeyCmd& command) {
    switch (command.kind) {
        case term::KeyCmd::Kind::Key: {
            const auto name = daemon::lifecycle::listing_safe_text(command.text);
            const auto bytes = term::translate_key_name(command.text);
            if (!bytes) return fmt::format("  key   {} -> (unmapped \u2014 skipped at apply)", name);
            std::string hex;
            for (const char b : *bytes)
                hex += fmt::format("{}{:02x}", hex.empty() ? "" : " ", static_cast<unsigned char>(b));
            return fmt::format("  key   {} -> [{}]", name, hex);
        }
        case term::KeyCmd::Kind::Text:
            return "  text  " + translate_text_literal(command.text);
        case term::KeyCmd::Kind::DelayMs:
            return fmt::format("  delay {}ms", command.delay_ms);
        case term::KeyCmd::Kind::Commit:
            return fmt::format("  commit {}", command.commit ? "true" : "false");
        case term::KeyCmd::Kind::Lost:
            return {};
    }
    return {};
}

}  // namespace

int translate_proof_command(const AdapterEnv& env, const adapter_action::TranslateProof& proof) {
    const auto safe = [](std::string_view text) { return daemon::lifecycle::listing_safe_text(text); };
    auto target = resolve_proof_target(env.adapters, proof.option, proof.dir, proof.manifest);
    if (!target) {
        (void)proto::emit_line(*env.err,
                               fmt::format("TRANSLATE_PROOF_FAIL:{}: {}", proof.option, safe(target.error())));
        return 1;
    }
    const auto& section = target->manifest.message_idle_translation_binary;
    if (!section) {
        (void)proto::emit_line(*env.err, fmt::format("TRANSLATE_PROOF_NO_SECTION:{}: adapter declares no "
                                                     "[message-idle-translation-binary]",
                                                     proof.option));
        return 2;
    }
    const auto command = runtime::build_translation_command(*section, target->install_dir,
                                                            target->manifest.adapter.name);
    if (!command) {
        (void)proto::emit_line(
            *env.err, fmt::format("TRANSLATE_PROOF_EMPTY:{}: translation binary resolves to nothing", proof.option));
        return 2;
    }

    std::string envelope = proof.event;
    translate_replace_all(envelope, "{id}", proof.option);
    translate_replace_all(envelope, "{session_id}", proof.session.value_or(std::string(PROOF_SESSION_ID)));

    // The program's unreadable lines arrive on its reader thread; they are
    // printed once the program is released, so only one thread writes.
    std::mutex diagnostics_mutex;
    std::vector<std::string> diagnostics;
    auto [keys_tx, keys_rx] = term::make_channel<term::KeyCmd>();
    auto spawned = term::translation_child_spawn(*command, std::move(keys_tx), [&](std::string_view line) {
        std::lock_guard lock(diagnostics_mutex);
        if (diagnostics.size() < translate_proof_diagnostics_kept) diagnostics.emplace_back(line);
    });
    if (!spawned) {
        (void)proto::emit_line(*env.err, safe(fmt::format("TRANSLATE_PROOF_SPAWN_FAIL:{}: {}: {}", proof.option,
                                                          translate_word_list(*command), spawned.error().text())));
        return 1;
    }
    auto& child = **spawned;
    (void)term::translation_write_envelope(
        child, term::ToBinary::init(proof.option, sys::computer_name().value_or(std::string())));
    if (auto fed = term::translation_write_envelope(child, term::ToBinary::event(envelope)); !fed) {
        term::translation_child_shutdown(child);
        (void)proto::emit_line(*env.err,
                               fmt::format("TRANSLATE_PROOF_FEED_FAIL:{}: {}", proof.option, fed.error().message()));
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + translate_proof_collect_limit;
    std::vector<term::KeyCmd> collected;
    bool committed = false;
    while (Clock::now() < deadline) {
        const auto left = deadline - Clock::now();
        const auto wait = std::min<Clock::duration>(translate_proof_wait_step, left);
        auto next = keys_rx.recv_for(wait);
        if (next.status == term::RecvStatus::Disconnected) break;
        if (next.status == term::RecvStatus::Timeout) continue;
        // A line that was no key command is reported by the reader already;
        // the list shows what the program emitted as commands.
        if (next.value->kind == term::KeyCmd::Kind::Lost) continue;
        collected.push_back(std::move(*next.value));
        if (collected.back().kind == term::KeyCmd::Kind::Commit && collected.back().commit) {
            committed = true;
            break;
        }
    }
    term::translation_child_shutdown(child);
    for (const auto& line : diagnostics) (void)proto::emit_line(*env.err, safe(line));

    std::string report = fmt::format("=== translate-proof: {} ===\n", proof.option);
    report += fmt::format("emitted {} command(s), commit: {}\n", collected.size(), committed ? "yes" : "no");
    report += "\n--- emitted keystroke commands ---\n";
    for (const auto& key : collected) report += translate_command_line(key) + "\n";
    (void)env.out->write_all(report);

    if (collected.empty()) {
        (void)proto::emit_line(*env.err, fmt::format("TRANSLATE_PROOF_EMPTY:{}: binary emitted no keystroke commands "
                                                     "(a silent-empty translation)",
                                                     proof.option));
        return 1;
    }
    if (committed) {
        (void)proto::emit_line(*env.err, fmt::format("TRANSLATE_PROOF_OK:{}", proof.option));
        return 0;
    }
    (void)proto::emit_line(*env.err,
                           fmt::format("TRANSLATE_PROOF_NO_COMMIT:{}: binary emitted {} command(s) but never a "
                                       "terminating {{commit}} \u2014 the broker would hit the commit deadline and "
                                       "FAULT",
                                       proof.option, collected.size()));
    return 1;
}

void adapter_action::define_translate_proof(Command& cmd) {
    cmd.arg(positional(&TranslateProof::option)
                .required()
                .help("`<adapter>` or `<adapter>:<profile>` (must "
                      "declare `[message-idle-translation-binary]`)"))
        .arg(option(&TranslateProof::event)
                 .required()
                 .help("The inbound `<EVENT…>` envelope to feed. `{id}` and "
                       "`{session_id}` tokens in it are filled as "
                       "the daemon fills them"))
        .arg(option(&TranslateProof::session)
                 .help("The `{session_id}` to fill into the event envelope (the daemon fills the live one at "
                       "runtime). "
                       "Defaults to a placeholder; pin a real id when the binary's behavior depends on it"))
        .arg(option(&TranslateProof::dir)
                 .help("Proof against an on-disk install **dir** instead of the registered "
                       "adapter: the translation "
                       "binary resolves in this dir before PATH (the same resolution the "
                       "daemon uses) and the manifest "
                       "defaults to `<dir>/manifest.toml`. No full extracted install needed "
                       "— proof a DEV binary from "
                       "its build dir"))
        .arg(option(&TranslateProof::manifest).help(adapter_manifest_help))
        .about(
            "Prove an adapter's `[message-idle-translation-binary]` against an inbound event. "
            "Spawns and "
            "feeds the declared translation binary exactly as the daemon does at idle-delivery — "
            "sends "
            "the `init` line then the `--event` envelope and reads back the emitted "
            "keystroke-command "
            "stream (`{key}`/`{text}`/`{delay_ms}`/`{commit}`), printed author-readable. This is "
            "the EMIT "
            "half ONLY: it proves the binary's spawn-feed-emit contract; it does NOT exercise the "
            "daemon's "
            "atomic PTY apply or controller buffering. Fills `{id}` and `{session_id}` into the "
            "envelope "
            "the same way the daemon does (use `--session` to pin the session id). Exit 1 if the "
            "binary "
            "fails to spawn, emits nothing, emits no commit, or emits an unparseable line");
}

}  // namespace vyn::cli
