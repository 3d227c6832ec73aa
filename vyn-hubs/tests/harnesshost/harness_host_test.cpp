#include "vyn/hubs/harnesshost/harness_host.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"

namespace vyn::hubs::harness_host_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::manifest::AdapterKind;
using runtime::manifest::EnvDirection;
using runtime::manifest::EnvVar;
using runtime::manifest::Manifest;
using runtime::manifest::SessionRole;
using testing::hubs::FakeBroker;
using ::testing::ElementsAre;
using ::testing::Pair;

Manifest harness_manifest(std::string command) {
    Manifest m;
    m.adapter.name = "testh";
    m.adapter.kind = AdapterKind::Harness;
    m.session.self_ = SessionRole{};
    m.session.self_->command = std::move(command);
    return m;
}

EnvVar env_entry(EnvDirection direction, std::optional<std::string> value) {
    EnvVar e;
    e.direction = direction;
    e.value = std::move(value);
    return e;
}

// A broker socket path no test shares.
std::string socket_name(std::string_view tag) {
    static test_support::TempDir dir;
    static int n = 0;
    return (dir.path / fmt::format("{}-{}.sock", tag, ++n)).string();
}

// The ER_LAUNCH_PHASE lines of one call, each without its "t_ms=<n>" number.
struct PhaseLines {
    std::vector<std::string> phases;  // the phase words in order
    std::vector<std::string> lines;   // whole lines, t_ms numbers replaced by "N"
};

PhaseLines phase_lines_of(const std::string& err) {
    PhaseLines out;
    std::istringstream in(err);
    static const std::regex shape(R"(^ER_LAUNCH_PHASE:(\S+) phase=(\S+) t_ms=\d+( .*)?$)");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("ER_LAUNCH_PHASE:")) continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, shape)) << line;
        out.phases.push_back(m[2]);
        out.lines.push_back(std::regex_replace(line, std::regex(R"(t_ms=\d+)"), "t_ms=N"));
    }
    return out;
}

template <class F>
auto traced(PhaseLines& lines, F&& call) {
    ::testing::internal::CaptureStderr();
    auto result = call();
    lines = phase_lines_of(::testing::internal::GetCapturedStderr());
    return result;
}

TEST(ProvisionalId, MintedIdsAreShortHexAndFresh) {
    const auto a = mint_provisional_session_id();
    const auto b = mint_provisional_session_id();
    EXPECT_TRUE(is_short_hex_id(a)) << a;
    EXPECT_TRUE(is_short_hex_id(b)) << b;
    EXPECT_NE(a, b);

    struct Case {
        std::string_view text;
        bool want;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"0123456789abcdef", true},
             {"0123456789ABCDEF", false},
             {"0123456789abcde", false},
             {"0123456789abcdef0", false},
             {"0123456789abcdeg", false},
             {"123e4567-e89b-12d3-a456-426614174000", false},
             {"", false},
         })
        EXPECT_EQ(is_short_hex_id(c.text), c.want) << c.text;
}

TEST(HarnessPrepare, FillsTheCommandTheInjectedVariablesAndTheTranslationCommand) {
    test_support::TempDir dir;
    std::ofstream(dir.path / "translate.sh") << "#!/bin/sh\n";
    Manifest m = harness_manifest(R"(run.sh {id} "{session_id} x" {adapter_name} {session_name} {adapter_dir})");
    m.env.emplace("B_INJECT", env_entry(EnvDirection::Inject, "sid={session_id}"));
    m.env.emplace("A_READ", env_entry(EnvDirection::Read, "captured"));
    m.env.emplace("C_NOVALUE", env_entry(EnvDirection::Inject, std::nullopt));
    m.message_idle_translation_binary.emplace();
    m.message_idle_translation_binary->command = "translate.sh --for {adapter_name}";

    auto p = harness_prepare("ep1", "tool:fast", "0123456789abcdef", m, false, dir.path, std::nullopt);
    ASSERT_TRUE(p) << p.error();
    EXPECT_THAT(p->argv, ElementsAre("run.sh", "ep1", "0123456789abcdef x", "tool:fast", "ep1",
                                     dir.path.string()));
    EXPECT_THAT(p->env, ElementsAre(Pair("B_INJECT", "sid=0123456789abcdef")));
    ASSERT_TRUE(p->translation_binary);
    EXPECT_THAT(*p->translation_binary,
                ElementsAre((dir.path / "translate.sh").string(), "--for", "tool:fast"));

    // A value holding spaces and quotes stays in its one word: nothing re-splits it.
    auto hostile = harness_prepare("ep1", "a", "x\" ; rm -rf / \"y", harness_manifest("run {session_id}"), false,
                                   std::nullopt, std::nullopt);
    ASSERT_TRUE(hostile) << hostile.error();
    EXPECT_THAT(hostile->argv, ElementsAre("run", "x\" ; rm -rf / \"y"));
    EXPECT_FALSE(hostile->translation_binary);
}

TEST(HarnessPrepare, ChoosesTheRoleByResumeIntent) {
    Manifest both = harness_manifest("fresh {session_id}");
    both.session.resume = SessionRole{};
    both.session.resume->command = "resume {session_id}";
    Manifest self_only = harness_manifest("fresh {session_id}");
    Manifest resume_only = harness_manifest("x");
    resume_only.session.self_.reset();
    resume_only.session.resume = SessionRole{};
    resume_only.session.resume->command = "resume";
    Manifest neither = harness_manifest("x");
    neither.session.self_.reset();

    const std::string missing = "adapter 'a' declares no [session.self] — nothing to bring up";
    struct Case {
        const Manifest* manifest;
        bool resume;
        std::string want;  // the program word, or the error text
    };
    for (const auto& c : std::initializer_list<Case>{
             {&both, true, "resume"},
             {&both, false, "fresh"},
             {&self_only, true, "fresh"},
             {&resume_only, false, missing},
             {&neither, true, missing},
         }) {
        auto p = harness_prepare("ep", "a", "sid", *c.manifest, c.resume, std::nullopt, std::nullopt);
        EXPECT_EQ(p ? p->argv.front() : p.error(), c.want);
        if (p) {
            EXPECT_EQ(p->argv.back(), "sid");
        }
    }
}

TEST(HarnessPrepare, RefusesWhatCannotBePrepared) {
    Manifest shell = harness_manifest("x");
    shell.adapter.kind = AdapterKind::Shell;
    Manifest with_node = harness_manifest("run --node {node}");
    Manifest bad_env = harness_manifest("run");
    bad_env.env.emplace("V", env_entry(EnvDirection::Inject, "{subnet}"));

    struct Case {
        const Manifest* manifest;
        std::string adapter;
        std::optional<std::string_view> node;
        std::string want;
    };
    Manifest blank = harness_manifest("   ");
    Manifest dir_cmd = harness_manifest("{adapter_dir}/bin/run");
    for (const auto& c : std::initializer_list<Case>{
             {&shell, "sh1", std::nullopt,
              "adapter 'sh1' is kind=Shell, not a harness — the endpoint lifecycle verbs bring up harness "
              "endpoints"},
             {&dir_cmd, "a", std::nullopt,
              "no value for substitution key {adapter_dir} in command: {adapter_dir}/bin/run"},
             {&with_node, "a", std::nullopt, "no value for substitution key {node} in command: run --node {node}"},
             {&blank, "a", std::nullopt, "empty session command"},
         }) {
        auto p = harness_prepare("ep", c.adapter, "sid", *c.manifest, false, std::nullopt, c.node);
        ASSERT_FALSE(p) << c.want;
        EXPECT_EQ(p.error(), c.want);
    }
    auto env_fail = harness_prepare("ep", "a", "sid", bad_env, false, std::nullopt, std::nullopt);
    ASSERT_FALSE(env_fail);
    EXPECT_THAT(env_fail.error(), ::testing::HasSubstr("{subnet}"));

    auto with = harness_prepare("ep", "a", "sid", with_node, false, std::nullopt, "node-7");
    ASSERT_TRUE(with) << with.error();
    EXPECT_THAT(with->argv, ElementsAre("run", "--node", "node-7"));
}

TEST(HarnessEnter, SendsTheSpawnRequestAndTracesSixPhases) {
    test_support::TempDir dir;
    const auto script = dir.path / "session.sh";
    std::ofstream(script) << "#!/bin/sh\n";
    std::ofstream(dir.path / "translate.sh") << "#!/bin/sh\n";
    Manifest m = harness_manifest("session.sh {id} {session_id}");
    m.env.emplace("QAV_SESSION_ID", env_entry(EnvDirection::Inject, "{session_id}"));
    m.env.emplace("READ_ONLY", env_entry(EnvDirection::Read, "x"));
    m.message_idle_translation_binary.emplace();
    m.message_idle_translation_binary->command = "translate.sh";

    FakeBroker broker(socket_name("enter"), {});
    PhaseLines lines;
    auto spawned = traced(lines, [&] {
        return harness_enter({broker.name(), "ep1", "testh", "0123456789abcdef", m, dir.path / "work", false,
                              dir.path, std::nullopt});
    });
    ASSERT_TRUE(spawned) << spawned.error();
    EXPECT_EQ(spawned->session_id, 7u);
    EXPECT_EQ(spawned->pid, std::optional<std::uint32_t>(4242));
    EXPECT_THAT(lines.lines,
                ElementsAre("ER_LAUNCH_PHASE:ep1 phase=enter t_ms=N adapter=testh",
                            "ER_LAUNCH_PHASE:ep1 phase=prepared t_ms=N",
                            fmt::format("ER_LAUNCH_PHASE:ep1 phase=connecting t_ms=N program={}", script.string()),
                            "ER_LAUNCH_PHASE:ep1 phase=connected t_ms=N", "ER_LAUNCH_PHASE:ep1 phase=requested t_ms=N",
                            "ER_LAUNCH_PHASE:ep1 phase=spawned t_ms=N session=7 pid=Some(4242)"));

    auto spawns = broker.spawns();
    ASSERT_EQ(spawns.size(), 1u);
    const auto& req = spawns.front();
    EXPECT_EQ(req.program, script.string());
    EXPECT_THAT(req.args, ElementsAre("ep1", "0123456789abcdef"));
    EXPECT_EQ(req.rows, 24);
    EXPECT_EQ(req.cols, 80);
    EXPECT_EQ(req.endpoint, "ep1");
    EXPECT_EQ(req.cwd, std::optional<std::string>((dir.path / "work").string()));
    EXPECT_THAT(req.env, ElementsAre(Pair("QAV_SESSION_ID", "0123456789abcdef")));
    ASSERT_TRUE(req.translation_binary);
    EXPECT_THAT(*req.translation_binary, ElementsAre((dir.path / "translate.sh").string()));
    EXPECT_EQ(req.adapter, "testh");
    EXPECT_EQ(req.install_dir, std::optional<std::string>(dir.path.string()));
}

TEST(HarnessEnter, WithoutAnInstallDirectoryTheProgramStaysAsWritten) {
    FakeBroker broker(socket_name("bare"), {});
    broker.spawn_pid = std::nullopt;
    Manifest m = harness_manifest("session.sh");
    PhaseLines lines;
    auto spawned = traced(lines, [&] {
        return harness_enter({broker.name(), "ep2", "testh", "sid", m, std::nullopt, false, std::nullopt,
                              std::nullopt});
    });
    ASSERT_TRUE(spawned) << spawned.error();
    EXPECT_EQ(spawned->pid, std::nullopt);
    EXPECT_EQ(lines.lines.back(), "ER_LAUNCH_PHASE:ep2 phase=spawned t_ms=N session=7 pid=None");
    auto spawns = broker.spawns();
    ASSERT_EQ(spawns.size(), 1u);
    EXPECT_EQ(spawns[0].program, "session.sh");
    EXPECT_FALSE(spawns[0].cwd);
    EXPECT_FALSE(spawns[0].install_dir);
    EXPECT_FALSE(spawns[0].translation_binary);
    EXPECT_TRUE(spawns[0].env.empty());
}

TEST(HarnessEnter, EachFailureEndsWithItsOnePhase) {
    Manifest good = harness_manifest("session.sh");
    Manifest shell = harness_manifest("x");
    shell.adapter.kind = AdapterKind::Shell;

    // Prepare failure: nothing reaches the broker.
    {
        FakeBroker broker(socket_name("prep"), {});
        PhaseLines lines;
        auto r = traced(lines, [&] {
            return harness_enter(
                {broker.name(), "ep", "sh1", "sid", shell, std::nullopt, false, std::nullopt, std::nullopt});
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "adapter 'sh1' is kind=Shell, not a harness — the endpoint lifecycle verbs bring up harness "
                  "endpoints");
        EXPECT_THAT(lines.phases, ElementsAre("enter", "prepare_failed"));
        EXPECT_EQ(lines.lines.back(), "ER_LAUNCH_PHASE:ep phase=prepare_failed t_ms=N err=" + r.error());
        EXPECT_EQ(broker.connections(), 0);
    }
    // No broker at all.
    {
        PhaseLines lines;
        auto r = traced(lines, [&] {
            return harness_enter({socket_name("none"), "ep", "a", "sid", good, std::nullopt, false, std::nullopt,
                                  std::nullopt});
        });
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), ::testing::StartsWith("broker connect: "));
        EXPECT_THAT(lines.phases, ElementsAre("enter", "prepared", "connecting", "connect_failed"));
        EXPECT_EQ(lines.lines.back(),
                  "ER_LAUNCH_PHASE:ep phase=connect_failed t_ms=N err=" + r.error().substr(16));
    }
    // The broker refuses, or never answers within the bound.
    for (auto answer : {FakeBroker::SpawnAnswer::Error, FakeBroker::SpawnAnswer::Silent}) {
        FakeBroker broker(socket_name("spawn"), {});
        broker.spawn_answer = answer;
        PhaseLines lines;
        auto r = traced(lines, [&] {
            return harness_enter({broker.name(), "ep", "a", "sid", good, std::nullopt, false, std::nullopt,
                                  std::nullopt, 300ms});
        });
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), ::testing::StartsWith("broker spawn: "));
        if (answer == FakeBroker::SpawnAnswer::Error) {
            EXPECT_EQ(r.error(), "broker spawn: no such program");
        }
        EXPECT_THAT(lines.phases,
                    ElementsAre("enter", "prepared", "connecting", "connected", "requested", "spawn_failed"));
        EXPECT_EQ(lines.lines.back(), "ER_LAUNCH_PHASE:ep phase=spawn_failed t_ms=N err=" + r.error().substr(14));
    }
}

TEST(HarnessSpawnFresh, AnswersConflictForAHostedEndpointAndTracesNothing) {
    Manifest m = harness_manifest("session.sh {session_id}");
    m.session.resume = SessionRole{};
    m.session.resume->command = "resume.sh";
    FakeBroker broker(socket_name("fresh"), {});
    broker.spawn_answer = FakeBroker::SpawnAnswer::Conflict;

    ::testing::internal::CaptureStderr();
    // Resume intent is not read: the fresh role runs.
    auto r = harness_spawn_fresh({broker.name(), "ep1", "testh", "sid", m, std::nullopt, true, std::nullopt,
                                  std::nullopt});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r) << r.error();
    auto* conflict = std::get_if<wire::SpawnConflict>(&*r);
    ASSERT_NE(conflict, nullptr);
    EXPECT_EQ(conflict->endpoint, "ep1");
    EXPECT_EQ(conflict->session_id, 9u);
    ASSERT_EQ(broker.spawns().size(), 1u);
    EXPECT_EQ(broker.spawns()[0].program, "session.sh");

    broker.spawn_answer = FakeBroker::SpawnAnswer::Spawned;
    auto fresh = harness_spawn_fresh({broker.name(), "ep1", "testh", "sid", m, std::nullopt, false, std::nullopt,
                                      std::nullopt});
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_TRUE(std::holds_alternative<wire::Spawned>(*fresh));

    auto refused = harness_spawn_fresh({socket_name("gone"), "ep1", "testh", "sid", m, std::nullopt, false,
                                        std::nullopt, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("broker connect: "));
}

}  // namespace vyn::hubs::harness_host_test
