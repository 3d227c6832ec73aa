// The serve host against a temporary home: each request kind, what it writes
// and what it leaves alone, the seed socket's refusals, the LAN requests
// through a stand-in listener, and two processes that contend for the
// registry's lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "vyn/daemon/serve_host.hpp"
#include "vyn/daemon/serve_records.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/serving/input_path.hpp"
#include "vyn/store/serving/registration.hpp"
#include "vyn/testing/children.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"

namespace vyn::daemon {
namespace {

namespace fs = std::filesystem;
namespace op = serve_op;
namespace so = serve_outcome;
using test_support::ScopedEnv;
using vyn::testing::read_text;
using vyn::testing::write_text;

// Passed as the current time, so registration times and expiry do not depend on the clock.
constexpr std::uint64_t t0 = 1'700'000'000'000;

// Gives each test its own home and source files under one scratch directory. Members are
// initialized in the order written, and home, files and registry_file are built from those above
// them, so the order must stay. The helpers pass home to serve_apply directly; tests that go
// through serve_handle_request_payload, which takes no home, set VYN_HOME instead.
class ServeHost : public ::testing::Test {
  protected:
    vyn::testing::ScratchDir scratch;
    fs::path home = scratch / "home";
    fs::path files = scratch / "files";
    fs::path registry_file = store::serving_registry_path_in(home);

    fs::path file(const std::string& rel, const std::string& text = "x") {
        write_text(files / rel, text);
        return files / rel;
    }
    // For requests that should succeed. On an error it records a failure and returns Missing, so a
    // caller's std::get for another kind throws instead of reading a result that is not there.
    ServeResult apply(const ServeRequest& request, std::uint64_t now = t0) {
        auto result = serve_apply(home, request, now);
        EXPECT_TRUE(result) << result.error().text();
        return result ? *result : ServeResult{so::Missing{}};
    }
    // For requests that should fail. A success comes back as its tag, for example "<answered
    // entry>", so a table can hold both outcomes as text.
    std::string refusal(const ServeRequest& request, std::uint64_t now = t0) {
        auto result = serve_apply(home, request, now);
        return result ? std::string("<answered ") + std::string(serve_result_tag(*result)) + ">"
                      : result.error().text();
    }
    // Only Entry and Attached carry a single new or found entry; another kind records a failure
    // and gives an empty entry.
    store::ServedEntry entry_of(const ServeResult& result) {
        if (auto* e = std::get_if<so::Entry>(&result)) return e->entry;
        if (auto* a = std::get_if<so::Attached>(&result)) return a->entry;
        ADD_FAILURE() << "no entry in " << serve_result_tag(result);
        return {};
    }
    std::vector<store::ServedEntry> listed() {
        return std::get<so::Listed>(apply(op::List{})).entries;
    }
    std::string registry_bytes() {
        std::error_code ec;
        return fs::exists(registry_file, ec) ? read_text(registry_file) : std::string("<none>");
    }
    // Counts the files on disk, not the registry's entries, so a copy left behind without an entry
    // is seen. The existence check is needed because directory_iterator throws on a missing
    // directory.
    std::size_t snapshots() {
        std::error_code ec;
        const auto dir = store::serve_snapshots_dir_in(home);
        if (!fs::exists(dir, ec)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
};

TEST_F(ServeHost, AddNamesScopesAndRemoves) {
    // Three different paths share one file name, which forces the naming rule: the first keeps
    // report.pdf, and later ones get a number before the extension, report~1.pdf and then
    // report~2.pdf.
    const auto a = file("one/report.pdf"), b = file("two/report.pdf"), c = file("three/report.pdf");
    const auto first = entry_of(apply(op::Add{a.string(), std::nullopt, "ep1"}));
    EXPECT_EQ(first.served_name, "report.pdf");
    EXPECT_EQ(first.origin, "ep1");
    EXPECT_EQ(first.registered_at_ms, t0);
    // The same path again: the same entry, whatever name is asked for.
    EXPECT_EQ(entry_of(apply(op::Add{a.string(), "other", std::nullopt}, t0 + 5)), first);
    EXPECT_EQ(entry_of(apply(op::Add{b.string(), std::nullopt, std::nullopt})).served_name, "report~1.pdf");
    EXPECT_EQ(entry_of(apply(op::Add{c.string(), std::nullopt, std::nullopt})).served_name, "report~2.pdf");

    // Scoping a path already served keeps its id and name and takes the scope.
    const auto scoped = entry_of(apply(op::AddScoped{a.string(), std::nullopt, "msg-1", 60'000, "bob"}));
    EXPECT_EQ(scoped.id, first.id);
    EXPECT_EQ(scoped.served_name, "report.pdf");
    EXPECT_EQ(scoped.ttl_ms, 60'000u);
    EXPECT_EQ(scoped.audience, "bob");
    EXPECT_EQ(scoped.origin, "msg-1");
    // Still at the front of the list, so the entry was changed in place and not removed and added
    // again at the end.
    EXPECT_EQ(listed().front(), scoped);

    // A served name wins over an id that happens to equal it.
    const auto d = file("four/x");
    // The new entry's served name is the text of the first entry's id, so one string now matches
    // two entries.
    const auto named_like_id = entry_of(apply(op::Add{d.string(), first.id, std::nullopt}));
    auto removed = std::get<so::Removed>(apply(op::Remove{first.id})).entry;
    EXPECT_EQ(removed.id, named_like_id.id);
    // With the entry of that name gone, the same string now matches by id and removes the first
    // one.
    EXPECT_EQ(std::get<so::Removed>(apply(op::Remove{first.id})).entry.id, first.id);

    // Called directly because apply() would count the expected error as a failure.
    auto missing = serve_apply(home, op::Remove{"nothing"}, t0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "SERVE_NOT_FOUND: nothing");
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
    // Four paths were added and two removed; b and c remain, and the failed removal took nothing.
    EXPECT_EQ(listed().size(), 2u);
}

TEST_F(ServeHost, RegistryFailuresLeaveTheFileAsItWas) {
    const auto a = file("a.txt");
    (void)apply(op::Add{a.string(), std::nullopt, std::nullopt});
    const std::string before = registry_bytes();
    // The second row succeeds: a.txt is already served, so its entry is returned and nothing is
    // written. b.txt does not exist, yet its row reports the name, so a bad name is found before a
    // missing file. The last row conflicts because a.txt is already served without bob's scope.
    const struct {
        ServeRequest request;
        std::string error;
    } cases[] = {
        {op::Add{"relative/a.txt", std::nullopt, std::nullopt},
         "served source must be an absolute, lexically normalized path"},
        {op::Add{(files / "a.txt").string(), std::nullopt, std::nullopt}, "<answered entry>"},
        {op::Add{(files / "b.txt").string(), "a:b", std::nullopt}, "invalid served name"},
        {op::AddScoped{(files / "gone").string(), std::nullopt, std::nullopt, 5, "bob"},
         "No such file or directory (os error 2)"},
        {op::Attach{files.string(), std::nullopt, std::nullopt, 5, std::nullopt},
         "an attachment must be a regular file"},
        {op::AddInputReference{a.string(), "r1", "bob", t0}, "INPUT_PATH_SCOPE_CONFLICT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.request), c.error) << serve_request_tag(c.request);
        EXPECT_EQ(registry_bytes(), before) << serve_request_tag(c.request);
    }
    // The attach row was refused, so it must not leave a copy either.
    EXPECT_EQ(snapshots(), 0u);

    // A registry that does not load is refused, never replaced; input
    // references name their store in the text.
    write_text(registry_file, "{not json");
    auto add = serve_apply(home, op::Add{a.string(), std::nullopt, std::nullopt}, t0);
    ASSERT_FALSE(add);
    auto input = serve_apply(home, op::AddInputReference{a.string(), "r1", "bob", t0}, t0);
    ASSERT_FALSE(input);
    // Both requests meet the same load error; the input reference only puts its prefix before the
    // text.
    EXPECT_EQ(input.error().text(), "INPUT_PATH_REGISTRY: " + add.error().text());
    EXPECT_EQ(read_text(registry_file), "{not json");
}

TEST_F(ServeHost, AttachSnapshotsEachTimeAndCleansUpWhenItFails) {
    const auto report = file("report.pdf", "12345");
    // Unlike add, attaching the same path twice gives two entries, each with its own copy and its
    // own name.
    const auto first = std::get<so::Attached>(apply(op::Attach{report.string(), std::nullopt, "ep1", 9, "bob"}));
    const auto second = std::get<so::Attached>(apply(op::Attach{report.string(), std::nullopt, "ep1", 9, "bob"}));
    EXPECT_EQ(first.bytes, 5u);
    EXPECT_EQ(first.entry.served_name, "report.pdf");
    EXPECT_EQ(second.entry.served_name, "report~1.pdf");
    EXPECT_NE(first.entry.path, second.entry.path);
    EXPECT_EQ(first.entry.kind, store::ServedKind::Attachment);
    EXPECT_EQ(first.entry.ttl_ms, 9u);
    EXPECT_EQ(first.entry.audience, "bob");
    // The entry's path leads to the copy, not to report.pdf in the source directory.
    EXPECT_EQ(read_text(first.entry.path), "12345");
    EXPECT_EQ(snapshots(), 2u);

    // Taken, then given up: the copy goes again.
    EXPECT_EQ(refusal(op::Attach{report.string(), "bad/name", std::nullopt, 9, std::nullopt}),
              "invalid served name");
    EXPECT_EQ(snapshots(), 2u);
    // Removing the entry keeps its snapshot.
    (void)apply(op::Remove{"report.pdf"});
    EXPECT_EQ(snapshots(), 2u);
}

TEST_F(ServeHost, ListAndInputReferencesWriteOnlyWhatIsNew) {
    EXPECT_TRUE(listed().empty());
    // Listing an absent registry gives an empty list and must not create the file.
    EXPECT_EQ(registry_bytes(), "<none>");

    const auto gone = files / "never";
    // A path that does not exist is answered with Missing, a result and not an error, whereas
    // add_scoped fails for such a path.
    EXPECT_TRUE(std::holds_alternative<so::Missing>(apply(op::AddInputReference{gone.string(), "r1", "bob", t0})));
    EXPECT_EQ(registry_bytes(), "<none>");

    const auto notes = file("notes.md");
    // The request carries its own time, t0 - 10, and that becomes the registration time even
    // though the request is applied at t0.
    const auto made = entry_of(apply(op::AddInputReference{notes.string(), "r1", "bob", t0 - 10}));
    EXPECT_EQ(made.origin, "user-input:r1");
    EXPECT_EQ(made.ttl_ms, store::input_path_ttl_ms);
    EXPECT_EQ(made.registered_at_ms, t0 - 10);
    const std::string saved = registry_bytes();
    // Again within its day, from another receipt: the same entry, nothing written.
    struct stat before {};
    // The inode is kept as well as the bytes: saving equal content by replacing the file would
    // leave the bytes the same but change the inode.
    ASSERT_EQ(::stat(registry_file.c_str(), &before), 0);
    EXPECT_EQ(entry_of(apply(op::AddInputReference{notes.string(), "r2", "bob", t0}, t0 + 1000)), made);
    struct stat after {};
    ASSERT_EQ(::stat(registry_file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(registry_bytes(), saved);

    // "~/" is the user's home, not vyn's.
    ScopedEnv user_home("HOME", files.c_str());
    // HOME is set to the files directory, so "~/notes.md" becomes the path registered above and
    // finds the same entry.
    EXPECT_EQ(entry_of(apply(op::AddInputReference{"~/notes.md", "r3", "bob", t0})), made);
}

TEST_F(ServeHost, DocsStatusAndTheLanListenerNeedNoRegistry) {
    // Held by someone else: these are answered all the same.
    auto held = store::serving_registry_lock(registry_file);
    // The lock stays held until the test ends, so all the requests below are made while it is
    // taken.
    ASSERT_TRUE(held);
    // The port and the failure text belong to the process, not to this fixture. 0 means no port
    // and is answered as null.
    docs_port_publish(0);
    EXPECT_EQ(std::get<so::DocsStatus>(apply(op::DocsStatus{})).port, std::nullopt);
    docs_port_publish(8123);
    EXPECT_EQ(std::get<so::DocsStatus>(apply(op::DocsStatus{})).port, 8123);
    docs_port_publish(0);
    // A failed bind is told to whoever asks, and only while no port is bound.
    docs_listener_failure_publish("DOCS_SERVER_BIND_FAIL: port 5474: Address already in use");
    EXPECT_EQ(std::get<so::DocsStatus>(apply(op::DocsStatus{})).error,
              "DOCS_SERVER_BIND_FAIL: port 5474: Address already in use");
    // The same answer in its JSON form: port is written as null, and the error key is present
    // because there is an error.
    EXPECT_EQ(serve_handle_request_payload(proto::Json::parse(R"({"op":"docs_status"})")).dump(),
              R"({"outcome":"docs_status","port":null,)"
              R"("error":"DOCS_SERVER_BIND_FAIL: port 5474: Address already in use"})");
    // The failure text is still stored, but a bound port hides it. Both are reset afterwards
    // because another test expects a docs_status reply without port or error.
    docs_port_publish(8123);
    EXPECT_EQ(std::get<so::DocsStatus>(apply(op::DocsStatus{})).error, std::nullopt);
    docs_port_publish(0);
    docs_listener_failure_publish(std::nullopt);

    // Nothing installed: no listener runs in this process.
    serve_lan_ops_install({});
    // The same text comes back in different kinds: a refused start is LanRefused, while a status
    // request gets the general Refused.
    EXPECT_EQ(std::get<so::LanRefused>(apply(op::LanBootstrap{})).code, lan_bootstrap_absent_text);
    EXPECT_EQ(std::get<so::Refused>(apply(op::LanStatus{})).error, lan_bootstrap_absent_text);

    // These two locals stand for the listener: running is its state and asked records the ports it
    // was given. The installed functions refer to them, so they have to be uninstalled before the
    // test returns.
    std::optional<so::LanUp> running;
    std::vector<std::uint16_t> asked;
    ServeLanOps ops;
    // Port 1 is the scripted refusal. Any other port starts the listener once, and later starts
    // return the same record.
    ops.start = [&](const fs::path&, std::uint16_t port) -> std::expected<so::LanUp, std::string> {
        asked.push_back(port);
        if (port == 1) return std::unexpected(std::string("LAN_BOOTSTRAP_REFUSED:unsigned-exe"));
        if (!running) running = so::LanUp{"http://10.0.0.2:5470/install", {{"t", "d"}}, 5470, false, "/bin/vyn"};
        return *running;
    };
    // std::exchange clears the state and tells whether something was running: the first stop gives
    // true and no code, the second gives false and the not-up code.
    ops.stop = [&]() -> std::expected<bool, std::string> { return std::exchange(running, std::nullopt).has_value(); };
    ops.status = [&] { return running; };
    serve_lan_ops_install(ops);

    // Nothing has been started yet, and a status request reports that as LanStopped with a code,
    // not as an error.
    EXPECT_EQ(std::get<so::LanStopped>(apply(op::LanStatus{})).code, lan_bootstrap_not_up_code);
    EXPECT_EQ(std::get<so::LanRefused>(apply(op::LanBootstrap{1})).code, "LAN_BOOTSTRAP_REFUSED:unsigned-exe");
    EXPECT_EQ(std::get<so::LanUp>(apply(op::LanBootstrap{7000})).url, "http://10.0.0.2:5470/install");
    EXPECT_TRUE(std::get<so::LanUp>(apply(op::LanStatus{})).already_up);
    EXPECT_EQ(std::get<so::LanStopped>(apply(op::LanStop{})).code, std::nullopt);
    EXPECT_EQ(std::get<so::LanStopped>(apply(op::LanStop{})).code, lan_bootstrap_not_up_code);

    // Without a port: 0 only while the switch is exactly "1".
    ScopedEnv env_port("VYN_LAN_BOOTSTRAP_PORT", nullptr);
    ScopedEnv vyn_home("VYN_HOME", home.c_str());
    // VYN_HOME points to a home without daemon.json and the port variable is unset, so only the
    // switch decides: "1" asks for port 0, the other three values for the fallback port.
    for (const char* value : {"1", "true", "yes", "01"}) {
        ScopedEnv ephemeral("VYN_TEST_EPHEMERAL_ADVISORY_PORTS", value);
        asked.clear();
        (void)apply(op::LanBootstrap{});
        EXPECT_EQ(asked, std::vector<std::uint16_t>{std::string_view(value) == "1" ? std::uint16_t{0}
                                                                                   : lan_bootstrap_fallback_port})
            << value;
    }
    // The functions hold references to this test's locals, which would dangle if they stayed
    // installed.
    serve_lan_ops_install({});
}

TEST_F(ServeHost, DefaultLanPortFromTheEnvironmentThenTheConfig) {
    ScopedEnv vyn_home("VYN_HOME", home.c_str());
    // Unset because the value "1" would give port 0 instead of the ports in the table.
    ScopedEnv ephemeral("VYN_TEST_EPHEMERAL_ADVISORY_PORTS", nullptr);
    write_text(home / "daemon.json", R"({"lan_bootstrap_port": 6000})");
    // Spaces around the number and a leading plus are accepted. 0, 70000 (above 65535) and "x" are
    // not usable ports, so the config's 6000 applies, just as when the variable is unset.
    const struct {
        const char* env;
        std::uint16_t port;
    } cases[] = {{nullptr, 6000}, {" 7001 ", 7001}, {"+7002", 7002}, {"0", 6000}, {"70000", 6000}, {"x", 6000}};
    for (const auto& c : cases) {
        ScopedEnv env("VYN_LAN_BOOTSTRAP_PORT", c.env);
        EXPECT_EQ(lan_bootstrap_default_port(), c.port) << (c.env ? c.env : "<unset>");
    }
    fs::remove(home / "daemon.json");
    EXPECT_EQ(lan_bootstrap_default_port(), lan_bootstrap_fallback_port);
}

TEST_F(ServeHost, TheSeedSocketAlwaysGetsAResult) {
    // serve_handle_request_payload takes only the payload, so it finds the home through this
    // variable.
    ScopedEnv vyn_home("VYN_HOME", home.c_str());
    const auto a = file("a.txt");
    (void)apply(op::Add{a.string(), std::nullopt, std::nullopt});
    const std::string before = registry_bytes();
    // Payloads that cannot be read and requests that fail both come back as a refused result
    // carrying the error text, so the peer gets JSON in either case. The docs_status answer has no
    // error key because no failure is published.
    const struct {
        const char* payload;
        std::string answer;
    } cases[] = {
        {R"({"op":"nope"})",
         R"({"outcome":"refused","error":"unknown variant `nope`, expected one of `add`, `attach`, `add_scoped`, )"
         R"(`add_input_reference`, `remove`, `list`, `reconcile`, `docs_status`, `lan_bootstrap`, `lan_stop`, )"
         R"(`lan_status`"})"},
        {R"(7)", R"({"outcome":"refused","error":"invalid type: integer `7`, expected internally tagged enum ServeRequest"})"},
        {R"({"op":"remove","name_or_id":"zz"})", R"({"outcome":"refused","error":"SERVE_NOT_FOUND: zz"})"},
        {R"({"op":"docs_status"})", R"({"outcome":"docs_status","port":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serve_handle_request_payload(proto::Json::parse(c.payload)).dump(), c.answer) << c.payload;
    auto conflict = serve_handle_request_payload(serve_request_json(op::AddInputReference{a.string(), "r", "b", 1}));
    EXPECT_EQ(conflict.dump(), R"({"outcome":"refused","error":"INPUT_PATH_SCOPE_CONFLICT"})");
    // Neither the refusals nor the status request may touch the registry.
    EXPECT_EQ(registry_bytes(), before);
}

TEST_F(ServeHost, ReconcileFollowsTheInstalledAdapters) {
    const fs::path adapters = store::adapters_dir_in(home);
    // Writes a source directory that holds just a manifest and adds it to the adapter registry. An
    // ASSERT inside a lambda leaves only the lambda, so the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    auto install = [&](const std::string& name, const std::string& extra) {
        write_text(scratch / ("src-" + name) / "manifest.toml",
                   "[adapter]\nname = \"" + name + "\"\nversion = \"1\"\nmin_vyn_core_version = \"0.1\"\n" + extra);
        auto added = runtime::registry::registry_add(adapters, scratch / ("src-" + name), 1);
        ASSERT_TRUE(added) << added.error().text();
    };
    ASSERT_NO_FATAL_FAILURE(install("alpha", "web_short_path = \"ui\"\n"));
    ASSERT_NO_FATAL_FAILURE(install("beta", ""));
    auto roots = std::get<so::Listed>(apply(op::Reconcile{})).entries;
    ASSERT_EQ(roots.size(), 2u);
    // alpha's manifest sets web_short_path, so its root is served as "ui" and marked as a short
    // alias; beta sets none and is served under its own name.
    EXPECT_EQ(roots[0].served_name, "ui");
    EXPECT_EQ(roots[0].adapter, "alpha");
    EXPECT_TRUE(roots[0].short_alias);
    EXPECT_EQ(roots[0].path, (adapters / "alpha" / "web").string());
    EXPECT_EQ(roots[1].served_name, "beta");
    EXPECT_FALSE(roots[1].short_alias);
    // Reconciling again changes nothing.
    EXPECT_EQ(std::get<so::Listed>(apply(op::Reconcile{})).entries, roots);

    ASSERT_TRUE(runtime::registry::registry_deregister(adapters, "beta"));
    EXPECT_EQ(std::get<so::Listed>(apply(op::Reconcile{})).entries, std::vector{roots[0]});

    // One root that cannot be registered fails the whole reconcile: the root
    // of an adapter removed meanwhile stays on disk.
    ASSERT_NO_FATAL_FAILURE(install("gamma", ""));
    // beta is gone, so the two are alpha and gamma. This puts gamma's root in the registry before
    // gamma is deregistered below.
    EXPECT_EQ(std::get<so::Listed>(apply(op::Reconcile{})).entries.size(), 2u);
    ASSERT_TRUE(runtime::registry::registry_deregister(adapters, "gamma"));
    // Registering delta's web directory by hand first gives it an owner other than the adapter,
    // which makes the coming reconcile fail.
    fs::create_directories(adapters / "delta" / "web");
    (void)apply(op::Add{(adapters / "delta" / "web").string(), "taken", std::nullopt});
    ASSERT_NO_FATAL_FAILURE(install("delta", ""));
    const std::string before = registry_bytes();
    // Two changes are due, dropping gamma and adding delta, and the second cannot be made. The
    // unchanged bytes show that the first was not saved on its own.
    auto failed = serve_reconcile_at_start(home, t0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "adapter web directory is already registered by another owner");
    EXPECT_EQ(registry_bytes(), before);
    // The three are alpha's root, gamma's root, which is still there, and the entry named "taken".
    EXPECT_EQ(listed().size(), 3u);
}

// Two processes add at once: the lock, held from load to save, loses no entry.
TEST_F(ServeHost, TwoProcessesContendingForTheLockLoseNothing) {
    // The child adds files 0 to 24 and this process files 25 to 49, so no path is added twice and
    // 50 entries must remain.
    constexpr int per_process = 25;
    std::vector<fs::path> paths;
    for (int i = 0; i < 2 * per_process; ++i)
        paths.push_back(file("f" + std::to_string(i)));
    // The files are created before the fork, so both processes work from the same list of paths.
    auto children = test_support::fork_children(1, [&](int) {
        for (int i = 0; i < per_process; ++i)
            if (!serve_apply(home, op::Add{paths[i].string(), std::nullopt, std::nullopt}, t0)) return false;
        return true;
    });
    for (int i = per_process; i < 2 * per_process; ++i)
        EXPECT_TRUE(serve_apply(home, op::Add{paths[i].string(), std::nullopt, std::nullopt}, t0));
    EXPECT_EQ(test_support::wait_children(children), std::vector<int>{0});
    EXPECT_EQ(listed().size(), paths.size());

    // A request waits for a holder in another process, however long it holds.
    auto taken = store::serving_registry_lock(registry_file);
    ASSERT_TRUE(taken);
    // Moved into an optional so that reset() can release the lock at a chosen point instead of at
    // the end of the scope.
    std::optional<sys::FileLock> held(std::move(*taken));
    auto waiter = test_support::fork_children(1, [&](int) {
        auto r = serve_apply(home, op::Remove{"f0"}, t0);
        return r && std::holds_alternative<so::Removed>(*r);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running. The 200 ms pause gives the
    // child time to finish if it did not wait for the lock.
    EXPECT_EQ(::waitpid(waiter[0], &status, WNOHANG), 0) << "the request did not wait for the lock";
    // Read straight from the file while the lock is held: f0 must still be there, so all 50
    // entries are.
    EXPECT_EQ(store::serving_registry_load(registry_file)->entries.size(), paths.size());
    // Must come before wait_children; otherwise the child would wait for the lock and this process
    // for the child.
    held.reset();
    EXPECT_EQ(test_support::wait_children(waiter), std::vector<int>{0});
    EXPECT_EQ(listed().size(), paths.size() - 1);
}

}  // namespace
}  // namespace vyn::daemon
