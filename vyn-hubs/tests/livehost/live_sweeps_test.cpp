// The live-agent host's sweeps in a temporary home: the program-copy sweep
// and the free name a stuck copy is set aside under; the legacy psyche sweep
// against real processes (one that matches the wrapper and is stopped, one
// that does not and is left running); the served-entry reap over a real
// serving registry, with each of its failure lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vyn/hubs/livehost/live_sweeps.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/store/serving/registry.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::hubs::livehost::live_sweeps_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class LiveSweeps : public ::testing::Test {
  protected:
    fs::path root() const { return store::endpoint_root_dir_in(home_.path); }
    fs::path endpoint(const std::string& id, const std::string& state = "agent",
                      std::optional<std::string> adapter = std::nullopt) {
        const auto dir = root() / id;
        EXPECT_TRUE(store::create_private_dirs(dir));
        auto record = store::info_json_new(id, "1", 1, "s-" + id, state);
        record.adapter = std::move(adapter);
        EXPECT_TRUE(store::info_write_locked(dir, record));
        return dir;
    }
    LineOut capture() {
        return [this](std::string_view line) { lines_.emplace_back(line); };
    }
    test_support::TempDir home_;
    test_support::ScopedEnv vyn_home_{"VYN_HOME", home_.path.c_str()};
    std::vector<std::string> lines_;
};

TEST_F(LiveSweeps, ProgramCopiesAreRemovedAndAStuckOneIsSetAside) {
    const auto a = endpoint("a");
    for (const auto* name : {".live-bin", ".live-bin.old", ".live-bin.old-3"})
        fs::create_directories(a / name / "x");
    const auto b = endpoint("b");
    std::ofstream(b / ".live-bin") << "not a directory";
    live_bin_sweep(root(), standard_tree_remover(), capture());
    EXPECT_FALSE(fs::exists(a / ".live-bin"));
    EXPECT_FALSE(fs::exists(a / ".live-bin.old"));
    EXPECT_FALSE(fs::exists(a / ".live-bin.old-3"));
    EXPECT_TRUE(fs::is_regular_file(b / ".live-bin"));
    EXPECT_TRUE(lines_.empty());

    // The first removal fails, as for a copy whose program runs: moved aside and removed there at once.
    const auto c = endpoint("c");
    fs::create_directories(c / ".live-bin");
    fs::create_directories(c / ".live-bin.old");
    fs::create_directories(c / ".live-bin.old-1");
    EXPECT_EQ(live_bin_free_name(c / ".live-bin"), c / ".live-bin.old-2");
    std::vector<fs::path> tried;
    live_bin_sweep(
        root(),
        [&](const fs::path& p) -> std::expected<void, std::string> {
            tried.push_back(p);
            if (p.filename() == ".live-bin") return std::unexpected("busy");
            return standard_tree_remover()(p);
        },
        capture());
    EXPECT_THAT(tried, ElementsAre(c / ".live-bin", c / ".live-bin.old-2", c / ".live-bin.old",
                                   c / ".live-bin.old-1"));
    EXPECT_FALSE(fs::exists(c / ".live-bin"));
    EXPECT_TRUE(lines_.empty());

    // Nowhere to move it: the decline line, the copy left in place.
    fs::create_directories(c / ".live-bin");
    live_bin_sweep(
        root(), [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected("busy"); },
        capture(),
        [](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
            return std::unexpected("Text file busy");
        });
    EXPECT_THAT(lines_,
                ElementsAre("LIVE_BIN_GC_DECLINE:c: Text file busy (image-locked, left in place — retried "
                            "next boot)"));
    EXPECT_TRUE(fs::exists(c / ".live-bin"));
}

TEST_F(LiveSweeps, WrapperNamesAreTheProgramsLastComponentLowerCasedBeforeItsDot) {
    EXPECT_EQ(normalise_program_name("C:\\Tools\\Runner.EXE"), "runner");
    EXPECT_EQ(normalise_program_name("/usr/bin/run.er.sh"), "run");
    runtime::manifest::Manifest manifest;
    EXPECT_EQ(psyche_wrapper_name(manifest), std::nullopt);
    manifest.session.psyche_init = runtime::manifest::SessionRole{};
    manifest.session.psyche_init->command = "  ";
    EXPECT_EQ(psyche_wrapper_name(manifest), std::nullopt);
    manifest.session.psyche_init->command = "C:\\Tools\\Runner.EXE --psyche {id}";
    EXPECT_EQ(psyche_wrapper_name(manifest), "runner");
}

// A child running `sleep` under the given argument vector; reaped by the fixture.
// Each in a group of its own, so the test's end takes the shell's sleep with
// it, and with its output away from the test's, which an orphaned sleep would
// otherwise hold open after the test.
pid_t spawn_sleeper(const std::vector<std::string>& args) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/bin/sh", argv.data());
        ::_exit(127);
    }
    return child;
}

TEST_F(LiveSweeps, AStrandedLegacyPsycheIsStoppedAndOneThatDoesNotMatchIsLeftRunning) {
    // Both run /bin/sh; only the first names its psyche endpoint on its command line.
    const pid_t stranded = spawn_sleeper({"sh", "-c", "sleep 30; : live1-psyche"});
    const pid_t other = spawn_sleeper({"sh", "-c", "sleep 30; : nothing-here"});
    // Until a child has run its exec it still bears this test's image, which
    // the manifest would then name instead of the shell's.
    const auto own = sys::process_image_name(::getpid());
    std::optional<std::string> image;
    for (const pid_t pid : {other, stranded}) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((!(image = sys::process_image_name(pid)) || image == own) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(image && image != own) << "pid " << pid << " ran no exec";
    }
    // A manifest written elsewhere: upper case, a path of another system, an extension.
    std::string upper = *image;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const auto src = home_.path / "src-legacy";
    fs::create_directories(src);
    std::ofstream(src / "manifest.toml")
        << "[adapter]\nname = \"legacy\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"run.sh {id}\"\n"
           "[session.psyche_init]\ncommand = 'C:\\Tools\\"
        << upper << ".EXE --psyche {id}'\n";
    const auto adapters = store::adapters_dir_in(home_.path);
    ASSERT_TRUE(runtime::registry::registry_add(adapters, src, 1));
    for (const auto& [id, pid] :
         {std::pair{std::string("live1"), stranded}, std::pair{std::string("live2"), other}}) {
        endpoint(id, "live_agent", "legacy");
        const auto psyche = root() / id / "nested" / (id + "-psyche");
        ASSERT_TRUE(store::create_private_dirs(psyche));
        ASSERT_TRUE(store::info_write_locked(
            psyche,
            store::info_json_new(id + "-psyche", "1", static_cast<std::uint32_t>(pid), "p", "psyche")));
        std::ofstream(psyche / "ready");
    }
    legacy_psyche_sweep(root(), runtime::registry::registry_list(adapters), adapters, capture());

    // The tree goes deepest first: the shell may see its sleep killed and end
    // on its own before its own kill lands. Either way it ends now, not when
    // its sleep would have.
    int status = 0;
    const auto reaped_from = std::chrono::steady_clock::now();
    EXPECT_EQ(::waitpid(stranded, &status, 0), stranded);
    EXPECT_LT(std::chrono::steady_clock::now() - reaped_from, std::chrono::seconds(20));
    EXPECT_FALSE(fs::exists(root() / "live1" / "nested" / "live1-psyche" / "info.json"));
    EXPECT_FALSE(fs::exists(root() / "live1" / "nested" / "live1-psyche" / "ready"));
    EXPECT_TRUE(sys::pid_alive(other));
    EXPECT_TRUE(fs::exists(root() / "live2" / "nested" / "live2-psyche" / "info.json"));
    EXPECT_THAT(
        lines_,
        ElementsAre("LEGACY_PSYCHE_SWEEP_REAP:live1 pid=" + std::to_string(stranded) +
                        ": reaped stranded pre-W3 resident psyche + cleared its stale `live1-psyche` ready "
                        "registration",
                    "LEGACY_PSYCHE_SWEEP_DECLINE:live2 pid=" + std::to_string(other) +
                        ": no positive match (basename/cmdline did not confirm the `live2-psyche` legacy "
                        "wrapper) — left running"));
    ::kill(-other, SIGKILL);
    ::kill(-stranded, SIGKILL);
    ::waitpid(other, &status, 0);
}

class ServeReap : public LiveSweeps {
  protected:
    fs::path registry_path() const { return store::serving_registry_path_in(home_.path); }
    // An attachment snapshot of `bytes`, registered at 1,000 with a time to live of 500.
    store::ServedEntry attach(store::ServingRegistry& registry, const std::string& bytes) {
        const auto source = home_.path / "source.txt";
        std::ofstream(source) << bytes;
        auto snapshot = store::snapshot_attachment(home_.path, source);
        EXPECT_TRUE(snapshot);
        auto entry = store::register_attachment(registry, snapshot->path, "a.txt", 500, std::nullopt,
                                                std::nullopt, 1'000);
        EXPECT_TRUE(entry);
        return *entry;
    }
    void save(const store::ServingRegistry& registry) {
        ASSERT_TRUE(store::serving_registry_save(registry, registry_path()));
    }
};

TEST_F(ServeReap, ExpiredEntriesLeaveTheRegistryAndAttachmentsTheDisk) {
    // No registry: nothing at all.
    serve_reap(home_.path, 10'000, capture());
    EXPECT_TRUE(lines_.empty());
    EXPECT_FALSE(fs::exists(registry_path()));

    store::ServingRegistry registry;
    const auto kept = attach(registry, "keep");
    registry.entries.back().ttl_ms.reset();
    const auto gone = attach(registry, "abcdef");
    const auto vanished = attach(registry, "xyz");
    fs::remove(vanished.path);
    const auto file = home_.path / "plain.txt";
    std::ofstream(file) << "stays";
    auto plain = store::register_served_source(registry, file, std::nullopt, std::nullopt, 1'000);
    ASSERT_TRUE(plain);
    registry.entries.back().ttl_ms = 10;
    save(registry);

    serve_reap(home_.path, 1'499, capture());  // the plain file's 10 ms ran out; no attachment's did
    EXPECT_THAT(lines_, ElementsAre("SERVE_REAP: reaped 1 expired entries, freed 0 bytes"));
    EXPECT_TRUE(fs::exists(file));
    lines_.clear();
    serve_reap(home_.path, 1'500, capture());
    EXPECT_THAT(lines_, ElementsAre("SERVE_REAP: reaped 2 expired entries, freed 6 bytes"));
    EXPECT_FALSE(fs::exists(gone.path));
    EXPECT_TRUE(fs::exists(kept.path));
    auto after = store::serving_registry_load(registry_path());
    ASSERT_TRUE(after);
    ASSERT_EQ(after->entries.size(), 1u);
    EXPECT_EQ(after->entries[0].id, kept.id);
    lines_.clear();
    serve_reap(home_.path, 1'000'000, capture());  // nothing left to expire: no line, no save
    EXPECT_TRUE(lines_.empty());
}

// The pass's memo skips only a registry that reads as it did and holds nothing
// due: each change of the file and each expiry that comes is reaped at once.
TEST_F(ServeReap, TheMemoSkipsOnlyARegistryUnchangedWithNothingDue) {
    ServeReapMemo memo;
    store::ServingRegistry registry;
    const auto first = attach(registry, "abc");  // expires at 1,500
    save(registry);
    struct Step {
        const char* label;
        std::function<void()> change;  // made before the pass
        std::uint64_t now;
        std::vector<std::string> reaped;  // ids gone from the registry after it
    } steps[] = {
        {"nothing due", [] {}, 1'200, {}},
        {"still nothing due", [] {}, 1'499, {}},
        {"its expiry comes", [] {}, 1'500, {first.id}},
        {"nothing left", [] {}, 1'600, {}},
        {"an entry added already expired",
         [&] {
             auto late = store::register_served_source(registry, home_.path / "late.txt", std::nullopt,
                                                       std::nullopt, 1'000);
             ASSERT_TRUE(late);
             registry.entries.back().ttl_ms = 1;
             save(registry);
         },
         1'600, {"late"}},
    };
    std::ofstream(home_.path / "late.txt") << "x";
    for (auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        auto before = store::serving_registry_load(registry_path());
        ASSERT_TRUE(before);
        serve_reap(home_.path, step.now, capture(), &memo);
        auto after = store::serving_registry_load(registry_path());
        ASSERT_TRUE(after);
        std::vector<std::string> gone;
        for (const auto& e : before->entries)
            if (std::none_of(after->entries.begin(), after->entries.end(),
                             [&](const store::ServedEntry& a) { return a.id == e.id; }))
                gone.push_back(e.path.ends_with("late.txt") ? "late" : e.id);
        EXPECT_EQ(gone, step.reaped);
        if (!gone.empty()) registry = *after;
    }
    EXPECT_FALSE(fs::exists(first.path));
}

TEST_F(ServeReap, EachFailureHasItsLine) {
    store::ServingRegistry registry;
    auto foreign = attach(registry, "abc");
    registry.entries.back().path = (home_.path / "elsewhere.txt").string();
    registry.name_owners[foreign.served_name].path = registry.entries.back().path;
    std::ofstream(home_.path / "elsewhere.txt") << "mine";
    auto stuck = attach(registry, "abc");
    fs::remove(stuck.path);
    fs::create_directories(fs::path(stuck.path) / "inner");  // a directory cannot be unlinked as a file
    save(registry);
    serve_reap(home_.path, 2'000, capture());
    EXPECT_THAT(lines_, ElementsAre("SERVE_REAP_SKIP_FOREIGN:" + foreign.id,
                                    StartsWith("SERVE_REAP_UNLINK_FAIL:" + stuck.id + ": "),
                                    "SERVE_REAP: reaped 2 expired entries, freed 0 bytes"));
    EXPECT_TRUE(fs::exists(home_.path / "elsewhere.txt"));

    // A registry that does not read, then a lock that cannot be taken.
    lines_.clear();
    std::ofstream(registry_path()) << "{broken";
    serve_reap(home_.path, 2'000, capture());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0], StartsWith("SERVE_REAP_LOAD_FAIL: "));
    lines_.clear();
    const fs::path lock = registry_path().string() + ".lock";
    fs::remove(lock);
    fs::create_directories(lock / "x");
    serve_reap(home_.path, 2'000, capture());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0], StartsWith("SERVE_REAP_LOCK_FAIL: "));
    fs::remove_all(lock);
}

// A registry that cannot be written back: the deleted snapshot stays deleted,
// the entry stays registered, and the next pass finds it again.
TEST_F(ServeReap, ASaveThatFailsLeavesTheEntryForTheNextPass) {
    store::ServingRegistry registry;
    const auto gone = attach(registry, "abcdef");
    save(registry);
    {
        // Every file write past a few bytes fails with EFBIG, whoever runs the test.
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        auto* previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tiny = old;
        tiny.rlim_cur = 16;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        serve_reap(home_.path, 2'000, capture());
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previous);
    }
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0], StartsWith("SERVE_REAP_SAVE_FAIL: "));
    EXPECT_FALSE(fs::exists(gone.path));
    auto kept = store::serving_registry_load(registry_path());
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->entries.size(), 1u);
    lines_.clear();
    serve_reap(home_.path, 2'000, capture());
    EXPECT_THAT(lines_, ElementsAre("SERVE_REAP: reaped 1 expired entries, freed 0 bytes"));
}

}  // namespace
}  // namespace vyn::hubs::livehost::live_sweeps_test
