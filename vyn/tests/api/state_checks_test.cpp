// The `state` verb's checks before the caller proof, the payload kinds, the
// short-form switch and the engine-room mode words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vyn/cli/api/dispatch.hpp"
#include "vyn/cli/api/state.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/validate.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::state_checks_test {

using test_support::TempDir;

std::string fed_input() {
    return "from stdin";
}
// Passed as the reader where standard input must stay untouched. ADD_FAILURE is used because FAIL
// returns from the function without a value, which a function returning a string does not allow.
std::string unexpected_input() {
    ADD_FAILURE() << "standard input was read";
    return "";
}

TEST(StatePayload, ReadsOnlyWhatAFlagNames) {
    TempDir dir;
    const auto file = dir.path / "p.txt";
    // Binary mode keeps the bytes as written; the expected payload "from file\n" shows that the
    // final newline is not trimmed.
    std::ofstream(file, std::ios::binary) << "from file\n";
    // Opening and at once closing the stream leaves a file of zero bytes.
    std::ofstream(dir.path / "empty.txt", std::ios::binary);
    // In payload, nullopt means that none was given, while an empty string is a payload that
    // happens to be empty. For refusals the field is not compared.
    struct Case {
        const char* what;
        bool use_stdin;
        std::optional<std::string> file;
        std::optional<std::string> payload;
        std::string line_prefix;  // empty: no refusal
    };
    const Case cases[] = {
        {"neither flag: stdin untouched", false, std::nullopt, std::nullopt, ""},
        {"stdin", true, std::nullopt, "from stdin", ""},
        {"file", false, file.string(), "from file\n", ""},
        {"an empty file is a present payload", false, (dir.path / "empty.txt").string(), "", ""},
        {"both", true, file.string(), std::nullopt,
         "STATE_PAYLOAD_AMBIGUOUS: --payload-stdin and --payload-file are both set; pass exactly one\n"},
        {"unreadable", false, "rel/none.txt", std::nullopt, "STATE_PAYLOAD_UNREADABLE:rel/none.txt: "},
    };
    for (const auto& c : cases) {
        proto::StringSink err;
        // The working reader is supplied just for standard input alone. With both flags set the
        // failing reader is passed, so the refusal has to come before any read.
        auto got = read_state_payload(c.use_stdin, c.file, &err,
                                      c.use_stdin && !c.file ? fed_input : unexpected_input);
        if (c.line_prefix.empty()) {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(*got, c.payload) << c.what;
            EXPECT_EQ(err.str(), "") << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().code, 1);
            // Compares the start alone, because the unreadable case goes on with a reason that is
            // not fixed here.
            EXPECT_EQ(err.str().substr(0, c.line_prefix.size()), c.line_prefix) << c.what;
        }
    }
}

TEST(StateMidFlag, RefusesContradictionsBeforeTheStateWordIsJudged) {
    const std::string on_idle =
        "STATE_MID_ON_IDLE: --mid marks a MID-turn span, and `idle` reports the turn's close; drop one of "
        "them\n";
    const std::string no_payload =
        "STATE_MID_NO_PAYLOAD: --mid marks a payload as a mid-turn span; pass --payload-stdin or "
        "--payload-file\n";
    struct Case {
        const char* state;
        bool mid;
        bool payload;
        std::string line;
    };
    // The idle refusal comes first: idle with --mid and no payload breaks both rules yet gets
    // on_idle. "foo" with --mid and a payload passes, so an unknown state word is not this check's
    // concern.
    const Case cases[] = {
        {"idle", true, true, on_idle},    {"idle", true, false, on_idle}, {"busy", true, false, no_payload},
        {"foo", true, false, no_payload}, {"busy", true, true, ""},       {"foo", true, true, ""},
        {"idle", false, false, ""},       {"busy", false, true, ""},
    };
    for (const auto& c : cases) {
        proto::StringSink err;
        auto got = check_mid_flag(c.state, c.mid, c.payload, &err);
        // A value is returned exactly when no refusal line is expected.
        EXPECT_EQ(got.has_value(), c.line.empty()) << c.state << c.mid << c.payload;
        EXPECT_EQ(err.str(), c.line) << c.state << c.mid << c.payload;
    }
}

TEST(StatePayloadKind, FollowsStateMidAndPresence) {
    struct Case {
        const char* state;
        bool payload, mid;
        std::optional<std::string_view> kind;
    };
    // A busy payload is user input unless --mid turns it into agent output; an idle payload is
    // agent output. No payload, idle with --mid, or an unknown word gives no kind, and "Busy"
    // counts as unknown because case matters.
    const Case cases[] = {
        {"busy", true, false, "USER_INPUT"},   {"busy", true, true, "AGENT_OUTPUT"},
        {"idle", true, false, "AGENT_OUTPUT"}, {"idle", true, true, std::nullopt},
        {"busy", false, false, std::nullopt},  {"idle", false, false, std::nullopt},
        {"Busy", true, false, std::nullopt},   {"foo", true, true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(payload_kind(c.state, c.payload, c.mid), c.kind) << c.state << c.payload << c.mid;
}

TEST(StateShortform, OnlyACompliantIoSectionSwitchesItOn) {
    // A manifest that parses on its own; each case appends its [io] text, so that section is the
    // one thing that varies.
    const std::string head =
        "[adapter]\nname = \"fakeh\"\nversion = \"1.0\"\nmin_vyn_core_version = \"0.1.0\"\n";
    struct Case {
        std::string io;
        bool on;
    };
    // With compliance on, a missing shortform key counts as true and an explicit false turns it
    // off. Without compliance the result is off.
    const Case cases[] = {
        {"", false},
        {"[io]\ncompliance = false\n", false},
        {"[io]\ncompliance = true\n", true},
        {"[io]\ncompliance = true\nshortform = false\n", false},
        {"[io]\ncompliance = true\nshortform = true\n", true},
    };
    for (const auto& c : cases) {
        auto manifest = runtime::manifest::manifest_parse(head + c.io);
        // Stops on a parse error before the manifest is dereferenced.
        ASSERT_TRUE(manifest) << manifest.error().text();
        EXPECT_EQ(shortform_enabled(&*manifest), c.on) << c.io;
    }
    // Having no manifest at all is a permitted input and means off.
    EXPECT_FALSE(shortform_enabled(nullptr));
}

TEST(EngineRoomWords, SurfaceIsFullyUpperCasedAndPostureWordsAreExact) {
    EXPECT_EQ(surface_upper("msg"), "MSG");
    EXPECT_EQ(surface_upper("Straße"), "STRASSE");  // full mapping: one letter becomes two
    // One character that looks like two letters; its upper case is again a single character,
    // unlike the one above.
    EXPECT_EQ(surface_upper("ǆ"), "Ǆ");
    EXPECT_EQ(posture_from_word("open"), Posture::Open);
    EXPECT_EQ(posture_from_word("closed"), Posture::Closed);
    EXPECT_EQ(posture_from_word("unset"), Posture::Unset);
    // Words are neither trimmed nor case-folded, and prefixes do not match. The empty word gives
    // no posture at all, which differs from Posture::Unset.
    for (const char* word : {"Open", "OPEN", " open", "", "opened", "close"})
        EXPECT_EQ(posture_from_word(word), std::nullopt) << word;
}

}  // namespace vyn::cli::api::state_checks_test
