// The io events the api verbs emit, as the endpoint's event log keeps them,
// and the JSON view and cursor rules the io-events verb uses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "vyn/cli/api/io_events.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::io_events_test {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(IoEventEmit, EachEmitterLandsOneRowWithItsOwnFields) {
    TempDir tmp;
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    const auto dir = tmp.path / "qavery" / "a1";
    std::filesystem::create_directories(dir);

    emit_state_io_event("a1", "AGENT_OUTPUT", "half a thought", true);
    emit_kind_io_event("a1", "boot");
    emit_msg_in_event("a1", "MSG_IN", "t1", "<EVENT type=\"msg\" from=\"t1\" msg-id=\"k7\">hi</EVENT>");
    emit_msg_in_event("a1", "MSG_IN", "t2", "plain body");

    auto page = store::iolog_read(dir, 0, std::nullopt);
    ASSERT_EQ(page.rows.size(), 4u);
    const auto& state = page.rows[0];
    EXPECT_EQ(state.kind, "AGENT_OUTPUT");
    EXPECT_EQ(state.payload, "half a thought");
    EXPECT_TRUE(state.mid);
    EXPECT_FALSE(state.peer);
    const auto& boot = page.rows[1];
    EXPECT_EQ(boot.kind, "boot");
    EXPECT_EQ(boot.payload, "");
    EXPECT_FALSE(boot.mid);
    const auto& msg = page.rows[2];
    EXPECT_EQ(msg.peer, "t1");
    EXPECT_EQ(msg.msg_id, "k7");
    EXPECT_FALSE(msg.mid);
    EXPECT_EQ(page.rows[3].peer, "t2");
    EXPECT_EQ(page.rows[3].msg_id, std::nullopt);
    EXPECT_GT(state.at_ms, 0u);
}

TEST(IoEventView, KeysInFixedOrderOptionalOnesOnlyWhenTheyApply) {
    store::IoLogRow bare;
    bare.seq = 3;
    bare.at_ms = 1700000000000;
    bare.kind = "USER_INPUT";
    bare.payload = "hi";
    EXPECT_EQ(write_io_event(bare).dump(),
              R"({"seq":3,"at_ms":1700000000000,"kind":"USER_INPUT","payload":"hi"})");

    store::IoLogRow full = bare;
    full.kind = "MSG_IN";
    full.mid = true;
    full.truncated = true;
    full.digest_seq = 18446744073709551615ull;
    full.peer = "t1";
    full.msg_id = "k7";
    EXPECT_EQ(write_io_event(full).dump(),
              R"({"seq":3,"at_ms":1700000000000,"kind":"MSG_IN","payload":"hi","mid":true,"truncated":true,)"
              R"("digest_seq":18446744073709551615,"peer":"t1","msg_id":"k7"})");
    EXPECT_EQ(peer_suffix("t1"), " peer=t1");
    EXPECT_EQ(empty_json_fallback(), "{}");
}

TEST(IoCursor, DecimalWithOptionalPlusTrimmedElseNone) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"42", 42},
        {" 42\n", 42},
        {"+7", 7},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"+", std::nullopt},
        {"4 2", std::nullopt},
        {"0x10", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_io_cursor(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace vyn::cli::api::io_events_test
