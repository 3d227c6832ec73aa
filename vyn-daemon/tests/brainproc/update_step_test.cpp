// The pump's update step: version texts and the version word of a notice, the
// notice upkeep over a real notification store, and whole runs against a
// scripted peer with a key the test makes: a release staged with its line,
// its last outcome and its notice; a rejection on one line; nothing asked
// without a trusted key; what is held on another channel counts as nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vyn/daemon/brainproc/release_propagate.hpp"
#include "vyn/daemon/brainproc/update_step.hpp"
#include "vyn/msg/notif/update_notices.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/net/update/upd_records.hpp"
#include "vyn/net/wire/ndjson.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/hex.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/sha256.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/testing/hubs/fake_broker.hpp"
#include "vyn/wire/broker_client.hpp"

namespace vyn::daemon::update_step_test {
namespace {

using namespace std::chrono_literals;
using testing::hubs::FakeBroker;
using Step = FakeBroker::StreamStep;
namespace nu = net::update;
namespace fs = std::filesystem;

const std::string node(64, 'a');
const std::string peer(64, 'b');

TEST(UpdateVersions, NoticeVersionWord) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"update (v0.69.3) is ready", "v0.69.3"},
        {"An vyn-core update v0.71.0 is available.\nThe changelog", "v0.71.0"},
        {"version 1.2, then 3.4", "1.2"},
        {"see 0.70.1!", "0.70.1"},
        {"no version here", std::nullopt},
        {"v1 1. .5 1..2 1.2a vx.1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(notice_version_word(body), want) << body;
}

struct Signer {
    std::string id = "test-key";
    proto::NodeSigningKey key = proto::signing_key_generate();
    std::string sign(std::string_view text) const {
        return proto::hex_encode(key.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    }
    std::string metadata(std::uint64_t version, std::string_view artifact, std::string_view channel = "stable",
                         std::string_view product = "0.71.0") const {
        return fmt::format(R"({{"version": {}, "channel": {}, "expires_at_ms": 4000000000000, "key_id": "{}", )"
                           R"("artifact_sha256": "{}", "brain_ipc_version": 1, "broker_resource_abi": 1, )"
                           R"("product_version": "{}"}})",
                           version, nlohmann::json(std::string(channel)).dump(), id, proto::sha256_hex(artifact),
                           product);
    }
};

struct Home {
    test_support::TempDir dir;
    fs::path home = dir.path / "home";
    test_support::ScopedEnv vyn_home{"VYN_HOME", home.c_str()};
    store::EpochCounter epoch;
    std::vector<std::string> lines;
    UpdateStep step;

    Home() {
        fs::create_directories(home / "identity");
        epoch = store::epoch_open_at(home / "identity" / "epoch");
        step.releases_dir = home / "releases";
        step.keys_path = home / "identity" / "release-keys.json";
        step.scratch_dir = home / "scratch" / "pump";
        step.endpoint_root = home / "endpoints";
        step.visibility_path = home / "identity" / "visibility.json";
        step.notifs_path = home / "identity" / "notifs.db";
        step.node_id = node;
        step.running_version = "0.70.0";
        step.with_epoch = [this](const std::function<void(store::EpochCounter&)>& post) { post(epoch); };
        step.log = [this](std::string_view l) { lines.emplace_back(l); };
    }
    void trust(const Signer& signer) {
        ASSERT_TRUE(sys::write_file(step.keys_path,
                                    fmt::format(R"({{"keys": {{"{}": "{}"}}}})", signer.id,
                                                proto::public_key_hex(signer.key.public_key())),
                                    0600));
    }
    store::Database db() { return std::move(*store::notifs_open(step.notifs_path)); }
    std::vector<store::NotifRow> active() {
        auto d = db();
        return store::notifs_select_active(d, "lab").value_or(std::vector<store::NotifRow>{});
    }
};

TEST(UpdateNotices, LegacyRowsRetireOnceTheRunningVersionReachesThem) {
    Home h;
    auto db = h.db();
    auto insert = [&](std::string_view from, std::string_view body) {
        auto row = store::notif_insert(db, node, h.epoch, "lab", "consent", from, body, store::NotifScope::Node,
                                       std::nullopt, std::nullopt);
        EXPECT_TRUE(row);
        return row ? row->notif_id : std::string();
    };
    const std::string old = insert("vyn-update", "update (v0.69.3) is ready");
    insert("vyn-update", "update 0.70.1 is ready");
    insert("vyn-update", "an update is ready");
    insert("someone", "update v0.1.0 is ready");
    EXPECT_EQ(update_notice_retire_legacy(db, "lab", "0.70.0", h.step.log), 1u);
    EXPECT_EQ(h.lines, std::vector<std::string>{fmt::format(
                           "NOTIF_UPDATE_RETIRE:{}: advertised v0.69.3 <= running 0.70.0 (keyless legacy row) "
                           "[REQ-NOTIF-UPDATE-ROW-VERSION-RETIRE]",
                           old)});
    EXPECT_EQ(h.active().size(), 3u);
    // Once dismissed it is not counted again.
    EXPECT_EQ(update_notice_retire_legacy(db, "lab", "0.70.0", h.step.log), 0u);
}

TEST(UpdateNotices, TheStagedNoticeGoesOnceTheReleaseIsAppliedOrReached) {
    Signer signer;
    struct Case {
        std::string name;
        std::uint64_t applied;  // 0: none
        std::string product;
        bool dismissed;
    };
    const Case cases[] = {{"staged, not applied", 0, "0.71.0", false},
                          {"applied", 6, "0.71.0", true},
                          {"an older one applied", 5, "0.71.0", false},
                          {"the running version reaches it", 0, "0.70", true},
                          {"a product version that is no version", 0, "0.70-beta", false}};
    for (const Case& c : cases) {
        Home h;
        const std::string metadata = signer.metadata(6, "program", "stable", c.product);
        ASSERT_TRUE(update::relcache_store_single(h.step.releases_dir, {metadata, signer.sign(metadata)}, "program"));
        if (c.applied) {
            ASSERT_TRUE(update::relcache_record_applied_version(h.step.releases_dir, c.applied));
        }
        auto db = h.db();
        msg::NotifAudience audience;
        audience.subnets = {{"lab", false}};
        ASSERT_TRUE(msg::update_staged_notice(msg::UpdateNoticeGate::Post, "v0.71.0", std::nullopt, db, node, h.epoch,
                                              "lab", audience, h.step.endpoint_root, 1, net::notif::notif_hooks_default()));
        update_notice_dismiss_applied(db, h.step.releases_dir, "lab", "0.70.0");
        EXPECT_EQ(h.active().empty(), c.dismissed) << c.name;
    }
}

class UpdateStepRun : public ::testing::Test {
  protected:
    // One run of the step against a peer that answers with `script`.
    std::expected<void, net::pump::PumpError> run(Home& h, std::vector<Step> script) {
        FakeBroker broker((runtime_.path / "broker.sock").string(), {});
        broker.script_stream(5, std::move(script));
        auto client = wire::broker_connect_with_reader(broker.name(), 0, 2s, /*quiet=*/true);
        EXPECT_TRUE(client);
        auto ops = store::epoch_open_at(h.home / "identity" / "pump-ops.json");
        net::pump::PumpLink link(*client, ops, 3);
        net::pump::PumpPass pass;
        pass.subnet_hide_new = {{"lab", false}};
        auto ran = update_step_run(h.step, link, "lab", peer, pass);
        opened = broker.stream_open_ops();
        sends = broker.stream_sends();
        return ran;
    }
    // A server node's offer, pieces and done for pull `op`, staged with `metadata`.
    std::string answer(const Signer& signer, const std::string& metadata, const std::string& artifact,
                       std::uint64_t op) {
        const std::string id = upd_id_for_op(op);
        std::string out = net::wire::ndjson_encode_line(nu::UpdRecord{nu::Offer{id, metadata, signer.sign(metadata)}});
        out += net::wire::ndjson_encode_line(nu::UpdRecord{nu::Chunk{id, 0, proto::b64_encode(artifact)}});
        out += net::wire::ndjson_encode_line(nu::UpdRecord{nu::Done{id, artifact.size()}});
        return out;
    }
    test_support::TempDir runtime_;
    std::vector<std::uint64_t> opened;
    std::vector<FakeBroker::StreamSend> sends;
};

TEST_F(UpdateStepRun, AStagedReleaseIsAnnouncedOnceWithItsNotice) {
    Signer signer;
    Home h;
    h.trust(signer);
    // A release held on another channel counts as none in the query.
    const std::string beta = signer.metadata(9, "old", "beta");
    ASSERT_TRUE(update::relcache_store_single(h.step.releases_dir, {beta, signer.sign(beta)}, "old"));
    auto ran = run(h, {Step::data(answer(signer, signer.metadata(6, "new program"), "new program", 1))});
    ASSERT_TRUE(ran) << ran.error().text;
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(sends.front().bytes, net::wire::ndjson_encode_line(nu::UpdRecord{nu::Query{"upd-1", 0, "stable"}}));
    EXPECT_EQ(h.lines, std::vector<std::string>{fmt::format("UPDATE_STAGED:6:BrainOnly (from {})", peer)});
    EXPECT_EQ(update::relcache_single_artifact(h.step.releases_dir).value_or(""), "new program");
    EXPECT_EQ(update::relcache_last_outcome(h.step.releases_dir), "staged");
    const auto rows = h.active();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "vyn-update");
    EXPECT_EQ(rows[0].coalesce_key, "vyn-core:update-staged");
    EXPECT_TRUE(rows[0].body.starts_with("An vyn-core update v0.71.0 is available.")) << rows[0].body;

    // With the update applied on its own, the line and the outcome stay, the notice does not come.
    Home automatic;
    automatic.trust(signer);
    automatic.step.auto_update = true;
    ASSERT_TRUE(run(automatic, {Step::data(answer(signer, signer.metadata(6, "new program"), "new program", 1))}));
    EXPECT_EQ(automatic.lines.size(), 1u);
    EXPECT_EQ(update::relcache_last_outcome(automatic.step.releases_dir), "staged");
    EXPECT_TRUE(automatic.active().empty());

    // A notice that cannot be posted is one line; the release stays staged and the step succeeds.
    Home unnumbered;
    unnumbered.trust(signer);
    ASSERT_TRUE(sys::write_file(unnumbered.home / "blocked", "a file where a directory goes", 0600));
    unnumbered.epoch = store::epoch_open_at(unnumbered.home / "blocked" / "epoch");
    ASSERT_TRUE(run(unnumbered, {Step::data(answer(signer, signer.metadata(6, "new program"), "new program", 1))}));
    ASSERT_EQ(unnumbered.lines.size(), 2u);
    EXPECT_TRUE(unnumbered.lines[1].starts_with("UPDATE_NOTIF_FAIL:")) << unnumbered.lines[1];
    EXPECT_EQ(update::relcache_last_outcome(unnumbered.step.releases_dir), "staged");
    EXPECT_TRUE(unnumbered.active().empty());
}

TEST_F(UpdateStepRun, ARejectionIsOneLineAndNoKeyAsksNothing) {
    Signer signer, stranger;
    Home h;
    h.trust(signer);
    // The reason carries the offer's channel, line break and all.
    const std::string odd = signer.metadata(6, "program", "sta\nble");
    ASSERT_TRUE(run(h, {Step::data(answer(signer, odd, "program", 1))}));
    ASSERT_EQ(h.lines.size(), 1u);
    EXPECT_TRUE(h.lines[0].starts_with(fmt::format("UPDATE_REJECTED:{}:", peer))) << h.lines[0];
    EXPECT_NE(h.lines[0].find("sta\\nble"), std::string::npos) << h.lines[0];
    EXPECT_EQ(h.lines[0].find('\n'), std::string::npos);
    const auto outcome = update::relcache_last_outcome(h.step.releases_dir);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->starts_with("rejected:")) << *outcome;
    EXPECT_EQ(update::relcache_load_staged(h.step.releases_dir), std::nullopt);
    // Only the query and the empty end went out: nothing was fetched.
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_TRUE(sends[1].bytes.empty() && sends[1].finish);

    Home keyless;
    ASSERT_TRUE(run(keyless, {Step::data(answer(stranger, stranger.metadata(6, "program"), "program", 1))}));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(keyless.lines.empty());
}

}  // namespace
}  // namespace vyn::daemon::update_step_test
