// What a start leaves in the store. `vyn endpoint start` returns once its
// session has bound, and by then the endpoint's folder holds the record that
// names the session online, the perch's token, its ready marker and the
// session's line in the log, every file private, and nothing more. The broker
// answers a start's question after its own endpoint with that endpoint's row
// alone, however many sessions it hosts.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "adapter_scripts.hpp"
#include "binary_home.hpp"
#include "run_binary.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/sessions_log.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::test::endpoint_start_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;

class CatHome : public BinaryHome {
  public:
    CatHome() {
        const fs::path dir = file("testcat");
        fs::create_directories(dir);
        std::ofstream(dir / "manifest.toml") << "[adapter]\nname = \"testcat\"\nversion = \"1\"\n"
                                                "min_vyn_core_version = \"0.1\"\n[session.self]\n"
                                                "command = \"session.sh {id}\"\n[env.QAV_SESSION_ID]\n"
                                                "direction = \"inject\"\nvalue = \"{session_id}\"\n";
        write_executable(
            dir / "session.sh",
            fmt::format("#!/bin/sh\n'{}' api bind \"$1\" >/dev/null 2>&1\nexec cat\n", VYN_BINARY));
        auto added = run_vyn({"adapter", "add", dir.string()});
        EXPECT_EQ(added.exit_code, 0) << added.err;
        auto started = start_node();
        EXPECT_EQ(started.exit_code, 0) << started.err;
    }
    ~CatHome() { (void)run_vyn({"node", "stop", "--force"}); }
    fs::path dir(const std::string& id) const { return home() / "qavery" / id; }
    // The session id the start reported.
    std::string start(const std::string& id) const {
        auto started = run_vyn({"endpoint", "start", id});
        EXPECT_EQ(started.exit_code, 0) << started.err;
        std::smatch m;
        static const std::regex run_line("ENDPOINT_RUN:\\S+ adapter=testcat session=([0-9a-f]+) ");
        return std::regex_search(started.err, m, run_line) ? m[1].str() : std::string();
    }
    // The rows of the broker's answer to a listing that asks for `req`.
    std::optional<wire::SessionsReply> listing(const wire::SessionsReq& req) const {
        auto client = wire::broker_connect(
            daemon::daemon_socket_name_in(home(), daemon::DaemonSocket::Broker), wire::now_unix_ms());
        if (!client || !wire::broker_send<wire::kind::Sessions>(*client, req)) return std::nullopt;
        const auto deadline = wire::broker_deadline_instant(*client);
        for (;;) {
            auto msg = wire::brain_event_loop(*client, deadline);
            if (!msg) return std::nullopt;
            if (auto* reply = std::get_if<wire::SessionsReply>(&*msg)) return std::move(*reply);
        }
    }
};

TEST(EndpointStartStore, AStartReturnsWithTheBoundSessionOnRecordAndNothingElseWritten) {
    CatHome h;
    const std::vector<std::string> ids{"c0", "c1", "c2"};
    for (const auto& id : ids) {
        auto created = run_vyn({"endpoint", "create", id, "--adapter", "testcat"});
        ASSERT_EQ(created.exit_code, 0) << created.err;
    }
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        const auto session = h.start(id);
        ASSERT_FALSE(session.empty());
        // Read at once: the start has returned, so all of it is there already.
        auto record = store::info_read(h.dir(id));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->session_id, session);
        EXPECT_EQ(record->status, std::optional<std::string>("online"));
        EXPECT_EQ(record->controllable, std::optional<bool>(true));
        EXPECT_EQ(record->adapter, std::optional<std::string>("testcat"));
        auto log = store::sessions_log_read(h.dir(id));
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().session_id, session);
        EXPECT_TRUE(
            std::regex_match(test_support::read_file(h.dir(id) / "api.token"), std::regex("[0-9a-f]{32}")));

        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(h.dir(id))) {
            const auto name = entry.path().filename().string();
            names.insert(name);
            const auto mode = entry.symlink_status().permissions() & fs::perms::all;
            EXPECT_EQ(mode, entry.is_directory() ? fs::perms::owner_all
                                                 : fs::perms::owner_read | fs::perms::owner_write)
                << name;
        }
        // The resume's lock is there once the brain's wake has looked at the
        // endpoint, which it may have done by now or not.
        names.erase(".resume.lock");
        const std::set<std::string> expected{".info.lock", ".io-events.lock", ".sessions.lock",
                                             "api.token",  "info.json",       "io-events.log",
                                             "ready",      "sessions.log"};
        EXPECT_EQ(names, expected) << fmt::format("{}", fmt::join(names, " "));
    }

    // The broker's answer to a start's question holds its endpoint's row alone.
    auto one = h.listing(wire::SessionsReq{"c1"});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->sessions.size(), 1u);
    EXPECT_EQ(one->sessions[0].endpoint, "c1");
    auto none = h.listing(wire::SessionsReq{"nobody"});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->sessions.empty());
    auto all = h.listing(wire::SessionsReq{});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->sessions.size(), ids.size());

    // A start over the live session is refused and leaves its record as it was.
    const auto before = store::info_read(h.dir("c1"));
    ASSERT_TRUE(before);
    auto again = run_vyn({"endpoint", "start", "c1"});
    EXPECT_EQ(again.exit_code, 1) << again.err;
    EXPECT_NE(again.err.find("ENDPOINT_CREATE_CONFLICT:c1: "), std::string::npos) << again.err;
    auto after = store::info_read(h.dir("c1"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->session_id, before->session_id);
    EXPECT_EQ(after->status, std::optional<std::string>("online"));
}

}  // namespace
}  // namespace vyn::test::endpoint_start_store
