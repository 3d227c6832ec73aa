// "endpoint-input" and "adapter-apply" against a live broker hosting a session
// whose translation program is the test fixture.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "broker_fixture.hpp"
#include "lane_fixture.hpp"
#include "vyn/broker/broker_state.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/runtime/registry/record.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/msgid.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/scratch_dir.hpp"
#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/endpoint_input_records.hpp"
#include "vyn/wire/error_event.hpp"
#include "vyn/wire/session_records.hpp"
#include "vyn/wire/spawn_records.hpp"

namespace vyn::broker::translation_requests_test {
namespace {

namespace fs = std::filesystem;
using lane_fixture::write_translation_fixture;
using testing::next_of;
using testing::read_text;
using testing::ScratchDir;
using testing::send;
using testing::TempRuntime;
using testing::write_text;
using vyn::test_support::ScopedEnv;
using namespace std::chrono_literals;

constexpr std::string_view name = "vyn-daemon-broker-00000000000000d7.sock";

struct PrivateHome {
    TempRuntime runtime;
    ScratchDir home;
    ScopedEnv vyn_home{"VYN_HOME", home.path().c_str()};
    // The hosted program is silent until typed into: no settle waits.
    ScopedEnv settle{"VYN_INJECT_SETTLE_MS", "0"};
};

struct HostedBroker : PrivateHome, testing::BoundBroker {
    HostedBroker() : BoundBroker(name) {}

    fs::path typed_file = home.path() / "typed.txt";

    // A session for `endpoint` whose program keeps what it is typed in `typed_file`
    // (or throws it away, without a translation program).
    // A script of its own replaces the program.
    std::uint64_t spawn(const Stream& s, const std::string& endpoint, std::vector<std::string> translation,
                        const std::string& adapter = "", std::string script = "") {
        fs::create_directories(store::endpoint_dir(endpoint).value());
        const std::string sink = translation.empty() ? std::string("/dev/null") : typed_file.string();
        if (script.empty()) script = fmt::format("stty raw -echo; cat > '{}'", sink);
        Json request{
            {"program", "/bin/sh"}, {"args", {"-c", script}},
            {"rows", 24},           {"cols", 80},
            {"endpoint", endpoint}, {"adapter", adapter}};
        if (!translation.empty()) request["translation_binary"] = std::move(translation);
        send(s, "spawn", request);
        return proto::decode_record<Spawned>(next_of(s, "spawned").payload).value().session_id;
    }
    static void set_idle(const std::string& endpoint, bool idle) {
        const auto marker = store::endpoint_dir(endpoint).value() / ".idle";
        if (idle)
            write_text(marker, "");
        else
            fs::remove(marker);
    }
    bool wait_typed(std::string_view part) {
        for (int i = 0; i < 1000; ++i) {
            std::error_code ec;
            if (fs::exists(typed_file, ec) && read_text(typed_file).find(part) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool faulted(std::uint64_t session) {
        std::lock_guard lock(state->sessions.mu);
        auto& lane = state->sessions.rows.at(session).lane;
        return lane && lane->faulted();
    }
    bool wait_faulted(std::uint64_t session) {
        for (int i = 0; i < 1000 && !faulted(session); ++i)
            std::this_thread::sleep_for(10ms);
        return faulted(session);
    }
};

Json endpoint_input(std::string_view endpoint, std::string_view data_b64, bool native = false) {
    return Json{{"endpoint", endpoint}, {"data_b64", data_b64}, {"native", native}};
}

EndpointInjected injected(const Stream& s) {
    return proto::decode_record<EndpointInjected>(next_of(s, "endpoint-injected").payload).value();
}

std::string error_text(const Stream& s) {
    return proto::decode_record<ErrorEvent>(next_of(s, "error").payload).value().message;
}

TEST(EndpointInput, TheDecisionTableOverIdleNativeAndTheLane) {
    HostedBroker broker;
    const auto fixture = write_translation_fixture(broker.home.path());
    auto s = broker.client();
    broker.spawn(s, "alpha", {fixture.string(), "good"});
    broker.spawn(s, "bare", {});  // no translation program

    struct Case {
        const char* endpoint;
        bool idle;
        bool native;
        const char* text;
        bool delivered;
        bool deferred;
        const char* line;  // none: no line at all
    };
    const Case cases[] = {
        {"alpha", false, false, "busy", false, true,
         "ENDPOINT_INJECT:alpha: endpoint ACTIVE -> spool (deferred hint), not injected"},
        {"alpha", true, false, "idle-one", true, false,
         "ENDPOINT_INJECT:alpha (8 bytes → translation binary)"},
        {"alpha", false, true, "native-busy", true, false,
         "ENDPOINT_INJECT:alpha (11 bytes → translation binary, native mid-active)"},
        {"alpha", true, true, "native-idle", true, false,
         "ENDPOINT_INJECT:alpha (11 bytes → translation binary)"},
        {"bare", true, false, "x", false, false,
         "ENDPOINT_INJECT:bare: no working translation binary (absent/faulted/worker-gone) -> SPOOLED (idle "
         "window), not injected"},
        {"bare", false, false, "x", false, true, "ENDPOINT_INJECT:bare: endpoint ACTIVE"},
        {"nobody", true, false, "x", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} idle={} native={}", c.endpoint, c.idle, c.native));
        if (c.endpoint != std::string_view("nobody")) broker.set_idle(c.endpoint, c.idle);
        const auto before = broker.lines.count("ENDPOINT_INJECT");
        send(s, "endpoint-input", endpoint_input(c.endpoint, proto::b64_encode(c.text), c.native));
        const auto answer = injected(s);
        EXPECT_EQ(answer.endpoint, c.endpoint);
        EXPECT_EQ(answer.delivered, c.delivered);
        EXPECT_EQ(answer.spool_deferred, c.deferred);
        if (c.line) {
            EXPECT_EQ(broker.lines.count(c.line), 1u);
        } else {
            EXPECT_EQ(broker.lines.count("ENDPOINT_INJECT"), before);
        }
        if (c.delivered) {
            EXPECT_TRUE(broker.wait_typed(c.text));
        }
    }
    EXPECT_EQ(read_text(broker.typed_file), "idle-onenative-busynative-idle");
}

// The broker takes up the node's message index once a message comes after a
// sender made it, and keeps it open while senders go on inserting; a node
// whose senders have made none gets none made by the broker.
TEST(EndpointInput, HoldsTheMessageIndexOnceASenderHasMadeIt) {
    HostedBroker broker;
    const auto fixture = write_translation_fixture(broker.home.path());
    auto s = broker.client();
    broker.spawn(s, "alpha", {fixture.string(), "good"});
    broker.set_idle("alpha", true);
    auto held = [&] { return broker.state->message_index.held.load(); };
    auto wait_held = [&] {
        for (int i = 0; i < 1000 && !held(); ++i)
            std::this_thread::sleep_for(10ms);
        return held();
    };

    send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("first")));
    ASSERT_TRUE(injected(s).delivered);
    // The answer goes before the hold is tried: a later answer proves the first try ran.
    send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("second")));
    ASSERT_TRUE(injected(s).delivered);
    EXPECT_FALSE(held());
    EXPECT_FALSE(fs::exists(broker.home.path() / "messages"));

    ASSERT_TRUE(store::msgid_assign(broker.home.path(), "alpha", "bob", "third", 1, std::nullopt));
    send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("third")));
    ASSERT_TRUE(injected(s).delivered);
    ASSERT_TRUE(wait_held());
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(store::msgid_assign_sync_later(broker.home.path(), "alpha", "bob", fmt::format("n{}", i),
                                                   2 + i, std::nullopt));
    EXPECT_EQ(store::msgid_count(broker.home.path()).value(), 201u);
    EXPECT_TRUE(broker.wait_typed("third"));
}

TEST(EndpointInput, BadBase64FailsAndQueuesNothingAndBytesAreCountedBeforeRepair) {
    HostedBroker broker;
    const auto fixture = write_translation_fixture(broker.home.path());
    auto s = broker.client();
    broker.spawn(s, "alpha", {fixture.string(), "good"});
    broker.set_idle("alpha", true);
    send(s, "endpoint-input", endpoint_input("alpha", "not*base64"));
    EXPECT_EQ(error_text(s).rfind("bad endpoint-input base64: ", 0), 0u);
    EXPECT_EQ(broker.lines.count("ENDPOINT_INJECT"), 0u);
    // Bytes that are not UTF-8 go on repaired; the line counts the bytes sent.
    send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("ok\xff")));
    EXPECT_TRUE(injected(s).delivered);
    EXPECT_EQ(broker.lines.count("ENDPOINT_INJECT:alpha (3 bytes → translation binary)"), 1u);
    EXPECT_TRUE(broker.wait_typed("ok\xef\xbf\xbd"));
}

TEST(EndpointInput, AFaultedLaneIsRebuiltWithinTheRequestUntilTheBudgetIsSpent) {
    HostedBroker broker;
    const auto fixture = write_translation_fixture(broker.home.path());
    const auto cue = broker.home.path() / "misbehave";
    auto s = broker.client();
    const auto session = broker.spawn(s, "alpha", {fixture.string(), "cue", cue.string()});
    broker.set_idle("alpha", true);

    write_text(cue, "");
    send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("first")));
    EXPECT_FALSE(injected(s).delivered);  // the program ended instead of typing it
    ASSERT_TRUE(broker.wait_faulted(session));
    EXPECT_TRUE(broker.lines.wait_for("TRANSLATION_FAULT: binary stdout disconnected"));

    fs::remove(cue);
    send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("second")));
    EXPECT_TRUE(injected(s).delivered);
    EXPECT_EQ(broker.lines.count("TRANSLATION_RESPAWN:alpha: rebuilt faulted binary (attempt 1/3)"), 1u);
    EXPECT_TRUE(broker.wait_typed("second"));
    EXPECT_FALSE(broker.faulted(session));

    // With no budget the next fault is final.
    ScopedEnv no_budget{"VYN_TRANSLATE_RESPAWN_BUDGET", "0"};
    write_text(cue, "");
    send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("third")));
    EXPECT_FALSE(injected(s).delivered);
    ASSERT_TRUE(broker.wait_faulted(session));
    send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("fourth")));
    EXPECT_FALSE(injected(s).delivered);
    const auto giveup =
        broker.lines.starting("TRANSLATION_RESPAWN_GIVEUP:alpha: respawn budget (0) exhausted");
    ASSERT_EQ(giveup.size(), 1u);
    const auto spooled = broker.lines.matching("ENDPOINT_INJECT:alpha: no working translation binary");
    ASSERT_EQ(spooled.size(), 1u);
    std::lock_guard lock(broker.lines.mu);
    auto at = [&](const std::string& line) {
        return std::find(broker.lines.lines.begin(), broker.lines.lines.end(), line);
    };
    EXPECT_LT(at(giveup[0]), at(spooled[0]));
}

// A lane rebuilt for a message keeps the last program's fault on record until
// it has typed one: a send that reads the record while the fresh program is
// still failing is told of the fault, never shown a health nobody has seen.
TEST(EndpointInput, ARebuiltLaneKeepsTheFaultOnRecordUntilItHasTypedAMessage) {
    HostedBroker broker;
    const auto fixture = write_translation_fixture(broker.home.path());
    const auto cue = broker.home.path() / "misbehave";
    const fs::path dir = store::endpoint_dir("alpha").value();
    fs::create_directories(dir);
    ASSERT_TRUE(store::info_write_locked(dir, store::info_json_new("alpha", "t", 1, "s", "idle")).has_value());
    auto s = broker.client();
    const auto session = broker.spawn(s, "alpha", {fixture.string(), "cue-late", cue.string()});
    broker.set_idle("alpha", true);
    auto fault = [&] {
        auto record = store::info_read(dir);
        return record ? record->translation_fault : std::nullopt;
    };

    write_text(cue, "");
    send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("first")));
    EXPECT_FALSE(injected(s).delivered);
    ASSERT_TRUE(broker.wait_faulted(session));
    ASSERT_TRUE(test_support::eventually([&] { return fault().has_value(); }));

    // The rebuilt program fails too, 600 ms into the message: the record never
    // goes blank on the way.
    auto second = std::async(std::launch::async, [&] {
        send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("second")));
        return injected(s).delivered;
    });
    std::size_t blank = 0;
    std::size_t reads = 0;
    while (second.wait_for(5ms) != std::future_status::ready) {
        ++reads;
        if (!fault()) ++blank;
    }
    EXPECT_FALSE(second.get());
    EXPECT_GT(reads, 2u);
    EXPECT_EQ(blank, 0u) << "of " << reads << " reads";
    EXPECT_EQ(broker.lines.count("TRANSLATION_RESPAWN:alpha: rebuilt faulted binary (attempt 1/3)"), 1u);

    // A rebuilt program that types the message clears it.
    ASSERT_TRUE(broker.wait_faulted(session));
    fs::remove(cue);
    send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode("third")));
    EXPECT_TRUE(injected(s).delivered);
    EXPECT_TRUE(broker.wait_typed("third"));
    EXPECT_TRUE(test_support::eventually([&] { return !fault().has_value(); }));
}

// The answer waits for the terminal: a session that reads nothing until a file
// appears holds the typed flood in its input queue, and "delivered" comes only
// once it reads; a session that ends instead of reading took only part of it,
// so the message is parked (kept, never typed again) and the answer says so.
TEST(EndpointInput, DeliveredOnlyOnceTheTerminalTookTheTypedText) {
    struct Case {
        const char* name;
        bool reads;  // once the file appears: reads its input, or ends
        const char* line;
    };
    const Case cases[] = {
        {"reads", true, "ENDPOINT_INJECT:alpha (1000 bytes → translation binary)"},
        {"ends", false,
         "INJECT_PARKED:alpha: typed in part and stopped — the session's terminal closed before it took the typed "
         "text; kept in the spool, never typed again (vyn msg show <id>)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostedBroker broker;
        const auto fixture = write_translation_fixture(broker.home.path());
        const auto release = broker.home.path() / "release";
        auto s = broker.client();
        const std::string then =
            c.reads ? fmt::format("cat > '{}'", broker.typed_file.string()) : std::string("exit 0");
        broker.spawn(s, "alpha", {fixture.string(), "flood"}, "",
                     fmt::format("stty raw -echo; while [ ! -e '{}' ]; do sleep 0.05; done; {}", release.string(),
                                 then));
        broker.set_idle("alpha", true);

        auto asker = broker.client();
        send(asker, "endpoint-input", endpoint_input("alpha", proto::b64_encode(std::string(1000, 'a'))));
        auto answer = std::async(std::launch::async, [&] { return injected(asker); });
        // The flood is more than the terminal buffers while nobody reads it.
        EXPECT_EQ(answer.wait_for(500ms), std::future_status::timeout) << "answered while the write is held";
        write_text(release, "");
        const auto got = answer.get();
        EXPECT_EQ(got.delivered, c.reads);
        EXPECT_EQ(got.parked.has_value(), !c.reads);
        EXPECT_FALSE(got.spool_deferred);
        EXPECT_TRUE(broker.lines.wait_for(c.line))
            << fmt::format("{}", fmt::join(broker.lines.starting("ENDPOINT_INJECT"), "\n"));
        if (c.reads) {
            EXPECT_TRUE(broker.wait_typed(std::string(1000 * 100, 'a')));
        }
    }
}

// ---- adapter apply ----

const std::string manifest_head =
    "[adapter]\nname = \"pilot\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\nhost_binaries = "
    "[\"pilot\"]\n";

std::string manifest_with(std::string_view mode, std::string_view extra = "") {
    return manifest_head +
           fmt::format("[message-idle-translation-binary]\ncommand = \"translate.sh {}\"\n{}", mode, extra);
}

struct AdapterRig : HostedBroker {
    fs::path install;
    AdapterRig(std::string_view manifest_extra = "") {
        const auto adapters = store::adapters_dir().value();
        install = adapters / "pilot";
        runtime::registry::AdapterRecord record;
        record.name = "pilot";
        record.source_dir = install.string();
        write_text(install / "record.toml", runtime::registry::record_to_toml_text(record));
        write_text(install / "manifest.toml", manifest_with("good", manifest_extra));
        write_translation_fixture(install);
    }
    fs::path stage(const std::string& dir_name, std::string_view mode) {
        const auto dir = home.path() / dir_name;
        write_text(dir / "manifest.toml", manifest_with(mode));
        write_translation_fixture(dir);
        return dir;
    }
    Json apply(const fs::path& staging, const fs::path& install_dir) {
        return Json{
            {"adapter", "pilot"}, {"staging_dir", staging.string()}, {"install_dir", install_dir.string()}};
    }
    void type_and_expect(const Stream& s, const std::string& text, const std::string& typed) {
        send(s, "endpoint-input", endpoint_input("alpha", proto::b64_encode(text)));
        EXPECT_TRUE(injected(s).delivered) << text;
        EXPECT_TRUE(wait_typed(typed)) << typed;
    }
};

TEST(AdapterApply, SwapsTheFilesAndRestartsTheLanesOnTheNewOrTheOldCommand) {
    AdapterRig rig;
    auto s = rig.client();
    rig.spawn(s, "alpha", {(rig.install / "translate.sh").string(), "good"}, "pilot:work");
    rig.set_idle("alpha", true);
    rig.type_and_expect(s, "before", "before");

    send(s, "adapter-apply", rig.apply(rig.stage("v2", "v2"), rig.install));
    const auto applied = next_of(s, "applied");
    EXPECT_TRUE(applied.payload.is_null());
    EXPECT_NE(read_text(rig.install / "manifest.toml").find("translate.sh v2"), std::string::npos);
    rig.type_and_expect(s, "after", "v2:after");

    // A staging tree holding a link cannot be swapped: the lanes come back on the command they had.
    const auto bad = rig.stage("v3", "good");
    fs::create_symlink("/etc/hostname", bad / "link");
    send(s, "adapter-apply", rig.apply(bad, rig.install));
    EXPECT_EQ(error_text(s).rfind("crc swap failed (translations restarted on old version): ", 0), 0u);
    rig.type_and_expect(s, "again", "v2:again");
}

// The old program's fault is cleared for the new one, never the new one's own.
TEST(AdapterApply, ANewProgramThatCannotStartIsOnRecordAfterTheApply) {
    AdapterRig rig;
    const fs::path dir = store::endpoint_dir("alpha").value();
    fs::create_directories(dir);
    ASSERT_TRUE(store::info_write_locked(dir, store::info_json_new("alpha", "t", 1, "s", "idle")).has_value());
    auto s = rig.client();
    rig.spawn(s, "alpha", {(rig.install / "translate.sh").string(), "good"}, "pilot:work");
    ASSERT_TRUE(store::info_set_translation_fault(dir, "an old fault").has_value());

    const auto staging = rig.home.path() / "v4";
    write_text(staging / "manifest.toml",
               manifest_head + "[message-idle-translation-binary]\ncommand = \"not-there.sh good\"\n");
    send(s, "adapter-apply", rig.apply(staging, rig.install));
    next_of(s, "applied");
    const auto record = store::info_read(dir);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->translation_fault);
    EXPECT_EQ(record->translation_fault->rfind("it could not be started: ", 0), 0u) << *record->translation_fault;
}

TEST(AdapterApply, RefusesPathsTheRegistryDoesNotRecord) {
    AdapterRig rig;
    auto s = rig.client();
    const auto staging = rig.stage("v2", "v2");
    const auto elsewhere = rig.home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(staging, rig.home.path() / "staging-link");
    const std::pair<Json, std::string> cases[] = {
        {rig.apply(staging, elsewhere), "is not the install directory of adapter pilot"},
        {rig.apply(rig.home.path() / "staging-link", rig.install), "is not a directory"},
        {Json{
             {"adapter", "nobody"}, {"staging_dir", staging.string()}, {"install_dir", rig.install.string()}},
         "adapter nobody is not registered"},
    };
    for (const auto& [request, reason] : cases) {
        send(s, "adapter-apply", request);
        const auto text = error_text(s);
        EXPECT_EQ(text.rfind("adapter-apply refused: ", 0), 0u) << text;
        EXPECT_NE(text.find(reason), std::string::npos) << text;
    }
    EXPECT_EQ(fs::directory_iterator(elsewhere), fs::directory_iterator());
    EXPECT_NE(read_text(rig.install / "manifest.toml").find("translate.sh good"), std::string::npos);
}

struct FakeServices : ServiceHub {
    std::mutex mu;
    std::vector<std::string> calls;
    bool stops = true;
    ServiceQuiesce quiesce(std::string_view service) override {
        std::lock_guard lock(mu);
        calls.push_back(fmt::format("quiesce {}", service));
        return {stops, stops ? "stopped" : "still running after grace"};
    }
    std::vector<std::string> release(std::string_view service) override {
        std::lock_guard lock(mu);
        calls.push_back(fmt::format("release {}", service));
        return {"running again"};
    }
};

TEST(AdapterApply, AResidentServiceThatDoesNotStopPreventsTheSwapAndIsReleased) {
    AdapterRig rig("[service]\ncommand = \"svc\"\nstart = \"boot\"\n");
    auto services = std::make_shared<FakeServices>();
    ASSERT_TRUE(broker_attach_service_hub(*rig.state, services));
    auto s = rig.client();

    services->stops = false;
    send(s, "adapter-apply", rig.apply(rig.stage("v2", "v2"), rig.install));
    EXPECT_EQ(
        error_text(s),
        "resident service pilot did not stop (still running after grace) — refusing to swap bits it may "
        "still hold");
    EXPECT_NE(read_text(rig.install / "manifest.toml").find("translate.sh good"), std::string::npos);
    EXPECT_EQ(rig.lines.count("SERVICE_QUIESCE:pilot: still running after grace"), 1u);

    services->stops = true;
    send(s, "adapter-apply", rig.apply(rig.stage("v2b", "v2"), rig.install));
    next_of(s, "applied");
    EXPECT_EQ(rig.lines.count("SERVICE_RELEASE:pilot: running again"), 2u);
    std::lock_guard lock(services->mu);
    EXPECT_EQ(services->calls,
              (std::vector<std::string>{"quiesce pilot", "release pilot", "quiesce pilot", "release pilot"}));
}

}  // namespace
}  // namespace vyn::broker::translation_requests_test
