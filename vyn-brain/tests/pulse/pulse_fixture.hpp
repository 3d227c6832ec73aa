// A fixture home with one live endpoint, a live context fake that runs roles
// through the real role runtime, and a context whose diagnostics are kept.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "vyn/brain/pulse/pulse.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::brain::pulse::fixture {

// Replaces the whole file and creates missing parents. The stream is a temporary that closes at
// the end of the statement, so a script or record is complete on disk before the next step uses
// it.
inline void put_file(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Runs the psyche and echo roles for real; folds notes from a scripted list.
struct FakeLive final : LiveContext {
    // Answers are used from the front: with two queued, the first two calls take them in order and
    // the third gets an empty list.
    std::vector<std::vector<IngestedEntry>> ingest_answers;  // one per call, then empty
    std::optional<std::string> ingest_error;
    std::optional<std::string> brief_error;
    std::vector<std::string> briefs;
    std::vector<std::string> swept;
    std::string fresh_context;

    std::expected<std::vector<IngestedEntry>, std::string> ingest_dir(std::string_view,
                                                                      const std::filesystem::path&,
                                                                      std::string_view, std::uint64_t,
                                                                      std::uint64_t) override {
        // The error is checked first and stays set, so calls keep failing and the queue is left
        // untouched until a test resets it.
        if (ingest_error) return std::unexpected(*ingest_error);
        if (ingest_answers.empty()) return std::vector<IngestedEntry>{};
        auto next = ingest_answers.front();
        ingest_answers.erase(ingest_answers.begin());
        return next;
    }
    std::expected<BriefIngest, std::string> ingest_brief(std::string_view, std::string_view brief,
                                                         std::string_view, std::uint64_t,
                                                         std::uint64_t) override {
        // A refused brief is not added to briefs, so that list holds just the accepted ones.
        if (brief_error) return std::unexpected(*brief_error);
        briefs.emplace_back(brief);
        return BriefIngest{};
    }
    std::string compose_fresh_context(std::string_view, std::string_view,
                                      const std::optional<std::filesystem::path>&,
                                      const std::optional<std::filesystem::path>&) override {
        return fresh_context;
    }
    std::string read_history(const LiveCall&) override { return {}; }
    // Turns a role's end into text or a LiveError. A run that gave no result keeps the runtime's
    // own text and is marked as timed out only for the Timeout kind.
    static std::expected<std::string, LiveError> run(const LiveCall& call, std::string_view role,
                                                     std::optional<std::string> input) {
        auto out = call.runner.run_role_bounded(role, call.vars, call.budget, std::move(input));
        if (!out) {
            return std::unexpected(
                LiveError{out.error().text(), out.error().kind == runtime::RuntimeError::Kind::Timeout, {}});
        }
        // An absent exit code also differs from 0, so it lands here and is reported as -1. The
        // code itself is passed on, which lets the caller tell 95 from other failures.
        if (out->exit_code != 0) {
            return std::unexpected(LiveError{
                "role exited with " + std::to_string(out->exit_code.value_or(-1)), false, out->exit_code});
        }
        return out->stdout;
    }
    std::expected<std::string, LiveError> psyche_turn(const LiveCall& call, std::string_view input) override {
        return run(call, "psyche_resume", std::string(input));
    }
    // One item per line: "notify <body>" or "reply <body>".
    std::vector<RelayItem> parse_answer(std::string_view answer) override {
        // Walks the answer line by line and ignores lines with other prefixes. For "notify
        // a\nreply b" the first line ends at 8 and the next starts at 9; with no further newline,
        // end becomes the size, 16, and at = 17 stops the loop. Bodies keep their blanks, so
        // trimming is left to the caller.
        std::vector<RelayItem> items;
        std::size_t at = 0;
        while (at < answer.size()) {
            auto end = answer.find('\n', at);
            if (end == std::string_view::npos) end = answer.size();
            auto line = answer.substr(at, end - at);
            if (line.starts_with("notify "))
                items.push_back({RelayKind::Notify, std::string(line.substr(7))});
            if (line.starts_with("reply ")) items.push_back({RelayKind::Reply, std::string(line.substr(6))});
            at = end + 1;
        }
        return items;
    }
    std::expected<std::string, LiveError> echo(const LiveCall& call, std::string_view,
                                               std::string_view) override {
        // The role gets no standard input, and the two text arguments are ignored.
        return run(call, "echo_commune", std::nullopt);
    }
    // Records the path a sweep would aim at and removes nothing.
    void signoff_sweep(std::string_view id, const std::filesystem::path& dir) override {
        swept.push_back((dir / (std::string(id) + "-signoff.md")).string());
    }
};

// The text ends inside the psyche_init table, so extra text should begin with a table header of
// its own; a bare key would become part of psyche_init.
inline const std::string manifest_head =
    "[adapter]\nname = \"demo\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.70.0\"\n\n"
    "[session.psyche_init]\ncommand = \"true\"\n";

// The paths derive from tmp, which therefore comes first. A test usually writes the record, calls
// open() and then sets further hooks, because ctx is null until open() has run.
struct PulseHome {
    test_support::TempDir tmp;
    std::filesystem::path home = tmp.path / "home";
    std::filesystem::path adapter = tmp.path / "adapter";
    std::string id = "alpha";
    FakeLive live;
    std::unique_ptr<PulseContext> ctx;
    std::mutex lines_lock;
    std::vector<std::string> lines;
    std::uint64_t clock_ms = 1'800'000'000'000;

    // Worked out at every call, so a changed id takes effect at once. The id must be one that
    // endpoint_dir_in accepts, since the result is dereferenced directly.
    std::filesystem::path dir() const { return *store::endpoint_dir_in(store::join_endpoint_root(home), id); }

    void write_record(std::string_view session = "sess-1") {
        std::filesystem::create_directories(dir());
        auto record = store::info_json_new(id, "now", 4242, session, "online");
        ASSERT_TRUE(store::info_write_locked(dir(), record));
    }

    // A manifest of the head and the extra text; roles may name scripts in the adapter directory.
    void open(const std::string& extra = "", PulseConfig config = {}) {
        // The file and the parser get the same text, so the adapter directory and the parsed
        // manifest agree.
        put_file(adapter / "manifest.toml", manifest_head + extra);
        auto parsed = runtime::manifest::manifest_parse(manifest_head + extra);
        ASSERT_TRUE(parsed) << parsed.error().text();
        ctx = pulse_context_new(*parsed, id, config, adapter, home, live);
        ASSERT_TRUE(ctx);
        // The hook keeps a pointer to this fixture. The mutex member makes the struct impossible
        // to copy or move, so the pointer stays valid while the fixture lives.
        ctx->hooks.diag = [this](std::string_view line) {
            std::lock_guard lock(lines_lock);
            lines.emplace_back(line);
        };
    }

    void fake_clock() {
        // Needs a context from open(). The hook reads clock_ms at each call, so a test moves time
        // by assigning to that field.
        ctx->hooks.now_ms = [this] { return clock_ms; };
    }

    std::vector<std::string> lines_with(std::string_view prefix) {
        // Takes the same lock as the diag hook, so a line arriving from another thread cannot
        // disturb the scan. The result is a copy in order of arrival.
        std::lock_guard lock(lines_lock);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }

    // A role whose command runs a shell script written into the adapter directory.
    std::string role(std::string_view name, std::string_view script, std::string_view args = "") {
        // The script is written at once, but the role exists only when the returned text is given
        // to open(). The args stand inside a quoted TOML string, so quotes and backslashes in them
        // would need escaping.
        const auto file = adapter / (std::string(name) + ".sh");
        put_file(file, script);
        return "[session." + std::string(name) + "]\ncommand = \"/bin/sh " + file.string() + " " +
               std::string(args) + "\"\n";
    }
};

}  // namespace vyn::brain::pulse::fixture
