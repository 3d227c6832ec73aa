// The situational feed's eleven sections over a home the test lays out: each
// section's lines and keys, the delta across runs of one session, the caller's
// rows and files, and the LAN warning against a scripted serve host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "group_test_support.hpp"
#include "serve_support.hpp"
#include "vyn/cli/api/dispatch.hpp"
#include "vyn/cli/api/nowsignal_feed.hpp"
#include "vyn/cli/groups/root.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/runtime/registry/register.hpp"
#include "vyn/store/dispatchresults/dispatch_results.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/helperline/helper_fetch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/lastmsg.hpp"
#include "vyn/store/monic/monic_store.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"
#include "vyn/testing/fixtures.hpp"

namespace vyn::cli::api::nowsignal_feed_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;
using C = NowSignalCategory;

// Runs the feed over a temporary home whose files, endpoint rows and clock the tests set, and
// compares the printed text. A fixture builds that home, runs the feed with fixed dependencies,
// and can narrow a run to one category and strip its frame. What a session was already told is
// kept on disk under the home, so the calls within a test build on each other and their order
// matters: repeating a call expects silence, while another session id starts afresh. The text
// helpers are checked directly, and the LAN warning is checked against a scripted serve host,
// where repetition is expected.
const std::string brief(seal_brief_text);
// A made-up key for the other node. It has to differ from the key the home creates for itself, or
// the shared subnets and the local node would blur together.
const std::string remote_key(64, 'b');

// An output stream does not create directories, so the parents come first. The stream is a
// temporary, closed at the end of its statement, so the text is on disk before the feed reads it.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The label decides whether a row is local: anything but LOCAL makes it remote, and such a row is
// given its node key as well, so that it can be matched with roster members.
EndpointRow row(std::string id, EndpointLiveness liveness, std::string desc = {}, std::string node = "LOCAL",
                std::string node_id = {}) {
    EndpointRow r;
    r.id = std::move(id);
    r.liveness = liveness;
    r.resources = std::move(desc);
    // Compared before the next line moves the label away; the other way round, this would read a
    // moved-from string.
    r.is_local = node == "LOCAL";
    r.node_label = std::move(node);
    r.node_id = std::move(node_id);
    return r;
}

// A home of the test's own, with the caller a1's directory, and runs of the
// feed with the rows, the clock and the LAN answer the test sets.
class FeedHome {
  public:
    // Both variables point into the temporary directory before the body runs, because a1()
    // resolves its path through the home.
    FeedHome() : env_home_("VYN_HOME", dir_.path.c_str()), env_run_("XDG_RUNTIME_DIR", dir_.path.c_str()) {
        fs::create_directories(a1());
    }
    fs::path home() const { return dir_.path; }
    fs::path a1() const { return *store::endpoint_dir("a1"); }
    fs::path root() const { return *store::endpoint_root_dir(); }
    fs::path adapters() const { return *store::adapters_dir(); }

    // Every run made through here also checks for exit code 0 and an empty error output, so the
    // tests need to compare only the text.
    std::string run(const NowSignalInput& input, const runtime::manifest::Manifest* manifest = nullptr,
                    NowSignalTuning tuning = {}) {
        NowSignalDeps deps;
        // The callbacks read the members when the feed asks, so a test can change rows or now_ms
        // between two runs.
        deps.rows = [this] { return rows; };
        deps.now_ms = [this] { return now_ms; };
        // An empty answer keeps the LAN section out of the text and spares these tests a serve
        // host.
        deps.lan_exposed = [] { return std::vector<std::string>{}; };
        proto::StringSink out;
        proto::StringSink err;
        EXPECT_EQ(api_now_signal_with(manifest, input, tuning, deps, &out, &err), 0);
        EXPECT_EQ(err.str(), "");
        return out.str();
    }
    // Only `category`, for the lines of one section.
    std::vector<std::string> section(C category, const NowSignalInput& input,
                                     const runtime::manifest::Manifest* manifest = nullptr) {
        // The filter reaches the feed as a file, rewritten on each call, so the category of an
        // earlier call does not linger. A plain run gets default tuning and does not name this
        // file.
        const auto only = dir_.path / "only.json";
        put(only, "{\"only\": [\"" + std::string(now_signal_category_name(category)) + "\"]}");
        const auto text = run(input, manifest, NowSignalTuning{false, only});
        std::vector<std::string> lines;
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            lines.emplace_back(rest.substr(0, end));
            // Without this exit a text lacking a final newline would loop forever: npos + 1 wraps
            // to 0, and removing a prefix of 0 leaves the rest as it was.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        // Drop the block's frame and the section's tags.
        if (lines.size() < 4) return {};
        // Two lines go at each end. A section with one line prints five: frame, tag, line, closing
        // tag, closing frame, which leaves index 2 alone. Silent runs give no lines at all and are
        // caught by the check above, since the two iterators would otherwise cross.
        return {lines.begin() + 2, lines.end() - 2};
    }

    // Returns void because the ASSERT macros need it. A failure leaves only this helper, and the
    // calling test goes on.
    void shell(const std::string& name, const std::string& adapter, const std::string& status) {
        auto info = store::shell_info_new("a1", adapter);
        info.status = status;
        ASSERT_TRUE(store::shell_record_write(*store::shell_entry_path(root(), "a1", name), info));
    }
    // Each call writes its manifest into a new numbered directory, so registering a second adapter
    // does not overwrite the source of the first.
    void register_adapter(const std::string& toml) {
        const auto src = dir_.path / ("src" + std::to_string(++sources_));
        put(src / "manifest.toml", toml);
        proto::StringSink warnings;
        auto r = runtime::registry::registry_register(adapters(), src, 1000, "0.70.0", warnings);
        ASSERT_TRUE(r) << r.error().text();
    }

    std::vector<EndpointRow> rows;
    // In milliseconds since the epoch; this is 2026-12-15T14:03:09Z, the time the last-message
    // lines print.
    std::uint64_t now_ms = 1'797'343'389'000;

  private:
    // Has to be declared before the two environment guards: members are built in this order, and
    // the guards take their value from its path. They are also destroyed first, so the variables
    // stop pointing here before the directory object goes.
    TempDir dir_;
    ScopedEnv env_home_;
    ScopedEnv env_run_;
    int sources_ = 0;
};

// The hints go last because each [[hints]] header opens a new TOML table, and any shell key after
// it would land in that table.
std::string shell_manifest(const std::string& name, const std::string& version,
                           const std::string& hints = "") {
    return "[adapter]\nname = \"" + name + "\"\nkind = \"shell\"\nversion = \"" + version +
           "\"\nmin_vyn_core_version = \"0.1.0\"\nhost_binaries = [\"pilot\"]\n[shell]\nspawn = \"s\"\n" +
           hints;
}

std::string scan_hint(const std::string& text) {
    return "[[hints]]\nkeywords = [\"scan\"]\ntext = \"" + text + "\"\n";
}

TEST(NowSignalFeed, AFreshSessionGetsTheVersionAndTheBriefOnceThenNothing) {
    FeedHome home;
    // The fields are the caller's id, the session, the user's text and the agent's text. With both
    // texts empty, no section that reacts to words has anything to say.
    const NowSignalInput input{"a1", "s1", "", ""};
    EXPECT_EQ(home.run(input), "<VYN-NOW-SIGNAL>\n<UPDATES>\nvyn-core 0.70.0\n</UPDATES>\n<SEAL_BRIEF>\n" +
                                   brief + "\n</SEAL_BRIEF>\n</VYN-NOW-SIGNAL>\n");
    // Only the two sets that gained a key were written.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(home.home() / "sessions/s1/now-signal"))
        files.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::ranges::sort(files);
    EXPECT_EQ(files, (std::vector<std::string>{"SEAL_BRIEF.seen", "UPDATES.seen"}));
    EXPECT_EQ(home.run(input), "");
    // Another session is told again.
    EXPECT_NE(home.run({"a1", "s2", "", ""}).find("vyn-core 0.70.0"), std::string::npos);
}

TEST(NowSignalFeed, TheDispatcherArmRunsTheFeedAndExitsZero) {
    // Not used again by name, but it must live through the test: its constructor points VYN_HOME
    // at a fresh directory, where the dispatcher's feed keeps its session record.
    FeedHome home;
    auto api = testing::command_of<command::Api>({"api", "now-signal", "a1", "--session", "s1"});
    ::testing::internal::CaptureStdout();
    // No sink is passed on this path, so the text is read from the captured standard output.
    EXPECT_EQ(api_dispatch_with(api.args, false, [] {}), 0);
    const auto first = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(first.find("vyn-core 0.70.0"), std::string::npos);
    EXPECT_NE(first.find(brief), std::string::npos);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(api_dispatch_with(api.args, false, [] {}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(NowSignalText, AgesAndClips) {
    // Larger than every age below, so taking an age off the unsigned value cannot wrap.
    const std::uint64_t now = 10'000'000'000;
    const std::vector<std::pair<std::uint64_t, std::string>> ages = {
        {0, "just now"},        {59'999, "just now"},
        {90'000, "1m ago"},     {3'599'999, "59m ago"},
        {3'600'000, "1h ago"},  {86'399'000, "23h ago"},
        {86'400'000, "1d ago"}, {3 * 86'400'000ull + 5, "3d ago"},
    };
    // Ages round down to the largest whole unit: 90,000 ms is a minute and a half and reads 1m,
    // and 86,399,000 ms, one second short of a day, still reads 23h.
    for (const auto& [age, word] : ages)
        EXPECT_EQ(now_signal_age(now - age, now), word) << age;
    // A time ahead of the clock must not turn into a huge age through unsigned subtraction.
    EXPECT_EQ(now_signal_age(now + 5'000'000, now), "just now");

    // White space is collapsed and trimmed before the length is judged: these 12 characters exceed
    // the limit of 10, yet come out whole as five.
    EXPECT_EQ(text_clip("  a \t b\n\nc  ", 10), "a b c");
    EXPECT_EQ(text_clip("abcdef", 6), "abcdef");
    // The limit counts the characters kept and the ellipsis comes on top, so seven letters at
    // limit 6 give six letters and the mark.
    EXPECT_EQ(text_clip("abcdefg", 6), "abcdef…");
    EXPECT_EQ(text_clip("ééééé", 3), "ééé…");    // characters, not bytes
    EXPECT_EQ(text_clip("a\u3000b", 5), "a b");  // any Unicode white space
    EXPECT_EQ(text_clip("", 5), "");

    EXPECT_EQ(now_signal_turn_text({"a", "s", "", ""}), "");
    EXPECT_EQ(now_signal_turn_text({"a", "s", "u", ""}), "u");
    EXPECT_EQ(now_signal_turn_text({"a", "s", "", "o"}), "o");
    // The joining space appears only when both texts are there; the cases above show no stray
    // space at either end.
    EXPECT_EQ(now_signal_turn_text({"a", "s", "u", "o"}), "u o");
}

TEST(NowSignalFeed, LastMessagesWithTheirTimeAgeAndPeer) {
    FeedHome home;
    const std::uint64_t at = 1'797'343'389'000;
    // Twelve minutes after the message, which gives the age in the expected line.
    home.now_ms = at + 12 * 60'000;
    ASSERT_TRUE(store::lastmsg_record(home.a1(), store::LastMsgDirection::In, "alice",
                                      "can you rerun the tests?", at));
    const NowSignalInput input{"a1", "s1", "", ""};
    EXPECT_EQ(home.section(C::LastMsgs, input),
              std::vector<std::string>{
                  "last received — 2026-12-15T14:03:09Z (12m ago), alice: can you rerun the tests?"});
    EXPECT_EQ(home.section(C::LastMsgs, input), std::vector<std::string>{});

    // A long message without a peer; the received one is unchanged and stays quiet.
    ASSERT_TRUE(store::lastmsg_record(home.a1(), store::LastMsgDirection::Out, std::nullopt,
                                      "one two three four five six seven eight nine ten eleven", at + 1000));
    // Sent one second later than the received message, so it is 719,000 ms old and rounds down to
    // 11m. The eleventh word is cut and the ellipsis marks it.
    EXPECT_EQ(home.section(C::LastMsgs, input),
              std::vector<std::string>{
                  "last sent — 2026-12-15T14:03:10Z (11m ago), unknown peer: one two three four "
                  "five six seven eight nine ten…"});
}

TEST(NowSignalFeed, MentionsNameRowsByWholeWordsOnceWithTheirDescriptionOnce) {
    FeedHome home;
    const auto local = store::node_key_load_or_create();
    ASSERT_TRUE(local);
    const auto local_hex = proto::public_key_hex(local->public_key());
    store::RosterStore roster;
    // The remote key is in work, lab and home, the local key only in work and home. So lab must
    // not be listed as shared, and the expected line names home before work although work was
    // added first.
    for (const auto& [key, subnet] : std::vector<std::pair<std::string, std::string>>{{local_hex, "work"},
                                                                                      {remote_key, "work"},
                                                                                      {remote_key, "lab"},
                                                                                      {local_hex, "home"},
                                                                                      {remote_key, "home"}})
        roster.members.push_back(store::RosterEntry{key, subnet, "", "", std::nullopt, "0", 0});
    ASSERT_TRUE(store::roster_store_save(roster));

    // The plain build row is there to catch partial matches: build-7 in a text must not count as a
    // mention of build. The description of build-7 has uneven white space, which has to be
    // collapsed in its line.
    home.rows = {row("a1", EndpointLiveness::Online, "me"), row("build", EndpointLiveness::Online),
                 row("build-7", EndpointLiveness::Online, "  runs   the\nnightly builds "),
                 row("build-8", EndpointLiveness::Suspended, "", "lab-pc", remote_key)};
    // Letter case is ignored, so Build-7 names the row build-7. A1 names the caller itself, which
    // gets no line.
    const NowSignalInput ask{"a1", "s1", "can Build-7 and build-8 (not A1) rerun?", ""};
    EXPECT_EQ(home.section(C::EndpointMentions, ask),
              (std::vector<std::string>{"build-7 — online on LOCAL; runs the nightly builds",
                                        "build-8 — suspended on lab-pc; shared subnets: home, work"}));
    EXPECT_EQ(home.section(C::EndpointMentions, ask), std::vector<std::string>{});

    // A changed status is told again, its description not.
    home.rows[2].liveness = EndpointLiveness::Offline;
    // The name now comes from the agent's text instead of the user's; both are searched.
    EXPECT_EQ(home.section(C::EndpointMentions, {"a1", "s1", "", "build-7 went away"}),
              std::vector<std::string>{"build-7 — offline on LOCAL"});

    // Words split at every character that is neither a letter, a digit, "-" nor "_".
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // In build_7, xbuild-7 and build-70 the name is only part of a longer word, and é counts as a
    // letter, so none of them match. The curly apostrophe and the dash do split words, so the last
    // text yields build and build-7.
    const std::vector<Case> cases = {
        {"ask build_7 or xbuild-7 or build-70", {}},
        {"ébuild or buildé", {}},
        {"build’s log—build-7",
         {"build — online on LOCAL", "build-7 — offline on LOCAL; runs the nightly builds"}},
    };
    // A new session for each case, so that earlier lines do not silence it. That is why the
    // description of build-7 is told again here, with the offline status set above.
    int session = 10;
    for (const auto& c : cases)
        EXPECT_EQ(home.section(C::EndpointMentions, {"a1", "s" + std::to_string(++session), c.text, ""}),
                  c.lines)
            << c.text;
}

TEST(NowSignalFeed, EdgeTransitionsSeedSilentlyThenTellChanges) {
    FeedHome home;
    const NowSignalInput input{"a1", "s1", "", ""};
    // Nothing to seed: every run seeds again, silently.
    EXPECT_EQ(home.section(C::EdgeTransitions, input), std::vector<std::string>{});
    home.rows = {row("build-7", EndpointLiveness::Online)};
    store::RosterStore roster;
    roster.members.push_back(store::RosterEntry{remote_key, "home", "lab-pc", "", std::nullopt, "0", 0});
    ASSERT_TRUE(store::roster_store_save(roster));
    // The first run that finds rows or members only records them. Telling them would announce
    // every endpoint of a new session as a change; the next run compares against that record and
    // finds nothing.
    EXPECT_EQ(home.section(C::EdgeTransitions, input), std::vector<std::string>{});
    EXPECT_EQ(home.section(C::EdgeTransitions, input), std::vector<std::string>{});

    // Three kinds of change at once: a known endpoint with another status, an endpoint not seen
    // before, and a new roster member. The new ones are told rather than seeded, because the
    // session already has a record.
    home.rows[0].liveness = EndpointLiveness::Suspended;
    home.rows.push_back(row("scan", EndpointLiveness::Offline, "", "lab-pc", remote_key));
    // This member has no label, so its line shows the first twelve characters of the key,
    // 0123456789ab, and an ellipsis.
    const std::string newcomer = "0123456789abcdef" + std::string(48, 'c');
    roster.members.push_back(store::RosterEntry{newcomer, "home", "", "", std::nullopt, "0", 0});
    ASSERT_TRUE(store::roster_store_save(roster));
    EXPECT_EQ(home.section(C::EdgeTransitions, input),
              (std::vector<std::string>{"build-7 is now suspended on LOCAL", "scan is now offline on lab-pc",
                                        "node pubkey 0123456789ab… joined subnet home"}));
    EXPECT_EQ(home.section(C::EdgeTransitions, input), std::vector<std::string>{});
}

TEST(NowSignalFeed, DispatchResultsByPositionAndOutcome) {
    FeedHome home;
    using S = store::DispatchStatus;
    // The two seal rows have no target, which prints as (seal). The number given to not_delivered
    // comes back as the exit code, and the refusal carries its reason into the line.
    const std::vector<store::DispatchResult> results = {
        {"a1", "b1", S::delivered(), 100},
        {"a1", "b2@lab", S::no_perch(), 200},
        {"a1", "b3", S::not_delivered(3), 300},
        {"a1", std::nullopt, S::seal_minted(), 400},
        {"a1", std::nullopt, S::seal_refused("the operator declined"), 500},
    };
    ASSERT_TRUE(store::dispatch_results_append(home.a1(), results));
    const NowSignalInput input{"a1", "s1", "", ""};
    EXPECT_EQ(home.section(C::DispatchResults, input),
              (std::vector<std::string>{"-> b1: delivered", "-> b2@lab: no perch — nobody listening",
                                        "-> b3: not delivered (exit 3)", "-> (seal): seal minted",
                                        "-> (seal): seal refused: the operator declined"}));
    // The same row again, at the same time, stands elsewhere in the file: it is new.
    ASSERT_TRUE(store::dispatch_results_append(home.a1(), std::vector{results[0]}));
    EXPECT_EQ(home.section(C::DispatchResults, input), std::vector<std::string>{"-> b1: delivered"});
}

TEST(NowSignalFeed, ShellsUpdatesAndShellHintsOfTheCallersShells) {
    FeedHome home;
    // The adapters cover separate cases for the hints: usb-scan is run by shells, cam is
    // registered but run by none, and quiet has no hints to give. The shell named lost uses an
    // adapter that is not registered.
    home.register_adapter(shell_manifest("usb-scan", "1.4", scan_hint("use --fast")));
    home.register_adapter(shell_manifest("cam", "2.0", scan_hint("aim first")));
    home.register_adapter(shell_manifest("quiet", "0.1"));
    home.shell("fastscan", "usb-scan:fast", "offline");
    home.shell("scanner", "usb-scan", "online");
    home.shell("lost", "gone-adapter", "online");

    const NowSignalInput input{"a1", "s1", "please scan the page", ""};
    // The lines are expected in order of shell name, not in the order the records were written.
    EXPECT_EQ(home.section(C::Shells, input),
              (std::vector<std::string>{"fastscan (usb-scan:fast) — offline", "lost (gone-adapter) — online",
                                        "scanner (usb-scan) — online"}));
    EXPECT_EQ(home.section(C::Shells, input), std::vector<std::string>{});
    // Only this status changes, so only this shell is told again: the status belongs to what the
    // session remembers.
    ASSERT_TRUE(store::shell_info_update(*store::shell_entry_path(home.root(), "a1", "fastscan"),
                                         [](store::ShellInfo& i) { i.status = "online"; }));
    EXPECT_EQ(home.section(C::Shells, input), std::vector<std::string>{"fastscan (usb-scan:fast) — online"});

    // A shell whose option carries a profile is read by its adapter's name;
    // one whose adapter is not registered is left out.
    runtime::manifest::Manifest harness;
    harness.adapter.name = "pilot";
    harness.adapter.version = "2.1";
    EXPECT_EQ(home.section(C::Updates, input, &harness),
              (std::vector<std::string>{"vyn-core 0.70.0", "harness adapter pilot 2.1",
                                        "shell fastscan adapter usb-scan:fast 1.4",
                                        "shell scanner adapter usb-scan 1.4"}));
    // A new version makes the harness line new, while the core and the shells keep theirs and stay
    // quiet.
    harness.adapter.version = "2.2";
    EXPECT_EQ(home.section(C::Updates, input, &harness),
              std::vector<std::string>{"harness adapter pilot 2.2"});

    // The registered shell adapter no shell runs gives its teaser, the one a
    // shell runs its full hint; each once per session.
    EXPECT_EQ(home.section(C::Hints, input),
              (std::vector<std::string>{
                  "the cam shell has a hint about \"scan\". `vyn adapter hints cam` if you want to see it.",
                  "keyword hint for VYN shell adapter usb-scan: \"scan\"-->use --fast"}));
    EXPECT_EQ(home.section(C::Hints, input), std::vector<std::string>{});
    // Silent for another reason than the call before: this session was told no hint, but its texts
    // are empty, so the keyword has nothing to match.
    EXPECT_EQ(home.section(C::Hints, {"a1", "s2", "", ""}), std::vector<std::string>{});
}

TEST(NowSignalFeed, MonicsFireOnUserInputThenAgentOutput) {
    FeedHome home;
    const auto root = *store::tracked_dir();
    const auto dir = store::monic_agent_dir(root, "a1");
    // One monic with the same pattern for both sides of the turn. Each kind of trigger gives its
    // own line, so a word in both texts is told twice, the user's side first.
    store::Monic monic{"deploys",
                       {{store::TriggerKind::UserInput, "deploy", false},
                        {store::TriggerKind::AgentOutput, "deploy", false}},
                       "ask   the operator before any deploy",
                       1,
                       store::MonicOrigin::Manual};
    ASSERT_TRUE(store::monic_write_file(dir / "deploys", monic));
    monic.id = "long";
    monic.triggers = {{store::TriggerKind::AgentOutput, "ship", false}};
    // Ten characters more than a line keeps, so the expected text is 140 of them and an ellipsis.
    monic.text = std::string(150, 'x');
    ASSERT_TRUE(store::monic_write_file(dir / "long", monic));

    // Empty texts fire nothing, and this run must not use up the lines the same session is
    // expected to get next.
    EXPECT_EQ(home.section(C::Monics, {"a1", "s1", "", ""}), std::vector<std::string>{});
    EXPECT_EQ(home.section(C::Monics, {"a1", "s1", "deploy now", "ok, I deploy and ship"}),
              (std::vector<std::string>{"deploys (user-input): ask the operator before any deploy",
                                        "deploys (agent-output): ask the operator before any deploy",
                                        "long (agent-output): " + std::string(140, 'x') + "…"}));
    EXPECT_EQ(home.section(C::Monics, {"a1", "s1", "deploy now", "ok, I deploy and ship"}),
              std::vector<std::string>{});
}

TEST(NowSignalFeed, FetchLinesForAttachmentsOfTheLast32EventsAndHelperLines) {
    FeedHome home;
    // The list travels as an attribute inside the rendered event, so the feed has to read it back
    // out of the logged payload.
    auto msg_in = [&](const std::string& msg_id, const std::string& attachments) {
        store::IoLogRow r;
        r.kind = "MSG_IN";
        r.msg_id = msg_id;
        r.payload = proto::render_msg_event("b1", {{"attachments", attachments}}, "see files");
        ASSERT_TRUE(store::iolog_append(home.a1(), r));
    };
    auto other = [&] {
        store::IoLogRow r;
        r.kind = "AGENT_OUTPUT";
        r.payload = "working";
        ASSERT_TRUE(store::iolog_append(home.a1(), r));
    };
    const std::string two =
        R"([{"name":"a.png","url":"http://h/a","bytes":1},{"name":"b.png","url":"http://h/b","bytes":2}])";
    msg_in("old", R"([{"name":"o.png","url":"http://h/old","bytes":1}])");  // seq 1: beyond the last 32
    // These take seq 2 to 31. Five more rows follow, so the log ends at 36 and its last 32 begin
    // at 5, which leaves the old message out and both copies of m1 in.
    for (int i = 0; i < 30; ++i)
        other();
    msg_in("m1", two);         // seq 32
    msg_in("m1", two);         // the same message logged again
    msg_in("m2", "not json");  // an attribute that is no attachment list
    other();
    {
        store::IoLogRow r;  // an attachment list without a msg_id
        r.kind = "MSG_IN";
        r.payload = proto::render_msg_event("b1", {{"attachments", two}}, "x");
        ASSERT_TRUE(store::iolog_append(home.a1(), r));
    }
    ASSERT_TRUE(store::helper_fetch_append(home.a1(), {"m3", "/tmp/c.txt", "http://h/c", 5}));
    ASSERT_TRUE(store::helper_fetch_append(home.a1(), {"m3", "/tmp/c.txt", "http://h/c2", 6}));

    const NowSignalInput input{"a1", "s1", "", ""};
    EXPECT_EQ(
        home.section(C::FileAccessHelper, input),
        (std::vector<std::string>{"vyn fetch http://h/a", "vyn fetch http://h/b", "vyn fetch http://h/c"}));
    EXPECT_EQ(home.section(C::FileAccessHelper, input), std::vector<std::string>{});
    msg_in("m4", two);  // the same url in another message is told again
    EXPECT_EQ(home.section(C::FileAccessHelper, input),
              (std::vector<std::string>{"vyn fetch http://h/a", "vyn fetch http://h/b"}));
}

TEST(NowSignalFeed, AnIdBreakingTheEndpointIdRuleReadsNoFileOfIt) {
    FeedHome home;
    // Files a joined "../a1" would reach beside the endpoint root.
    const auto beside = home.root().parent_path() / "a1";
    fs::create_directories(beside);
    ASSERT_TRUE(store::lastmsg_record(beside, store::LastMsgDirection::In, "x", "leak", 1));
    // The session is named after the length of the id: 5, 0 and 3. The lengths must differ,
    // because a shared session would silence the second run. The sections that need no endpoint
    // file are still printed, and the run still succeeds.
    for (const std::string id : {"../a1", "", "a/b"})
        EXPECT_EQ(home.run({id, "s-" + std::to_string(id.size()), "", ""}),
                  "<VYN-NOW-SIGNAL>\n<UPDATES>\nvyn-core 0.70.0\n</UPDATES>\n<SEAL_BRIEF>\n" + brief +
                      "\n</SEAL_BRIEF>\n</VYN-NOW-SIGNAL>\n")
            << id;
}

TEST(NowSignalLan, WarnsOnEveryRunWhileUpAndSaysNothingWithoutADaemon) {
    FeedHome home;
    // A steady clock, so that a change of the system time cannot distort the measured wait.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(now_signal_lan_exposed(), std::vector<std::string>{});
    // A missing socket fails at its connect, not by running out the answer's wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a missing socket fails at once";

    daemon::serve_outcome::LanUp up;
    up.url = "http://192.168.1.5:8741/vyn";
    up.shas = {{"x86_64-linux", "abc123"}, {"aarch64-linux", "def"}};
    // The host answers from up by reference, so later changes to up show in the next answer. It is
    // declared after up and therefore stops being used before up is destroyed.
    serve_test::ScriptedServeHost host([&](const daemon::ServeRequest& request) -> daemon::ServeResult {
        if (std::holds_alternative<daemon::serve_op::LanStatus>(request)) return up;
        return daemon::serve_outcome::Refused{"unexpected"};
    });
    // The answer carries two hashes, but only the x86_64-linux one is expected beside the warning.
    const std::vector<std::string> lines = {
        "LAN-EXPOSED: this node is serving its binary at http://192.168.1.5:8741/vyn — anyone who can reach "
        "that "
        "socket may pull it (`vyn serve lan --stop` closes it)",
        "sha256 x86_64-linux abc123"};
    EXPECT_EQ(now_signal_lan_exposed(), lines);
    // The same lines again: this function takes no session, so nothing marks the warning as told.
    EXPECT_EQ(now_signal_lan_exposed(), lines);
    // Without hashes the warning stands alone, which is also what the whole runs below expect
    // inside their tags.
    up.shas.clear();
    EXPECT_EQ(now_signal_lan_exposed(), std::vector<std::string>{lines[0]});
    // Through a whole run: printed again on every run of one session.
    NowSignalDeps deps = now_signal_deps_default();
    // The default dependencies keep the real LAN query, which is the part under test; only the
    // endpoint rows are replaced, by an empty list.
    deps.rows = [] { return std::vector<EndpointRow>{}; };
    for (int i = 0; i < 2; ++i) {
        proto::StringSink out;
        EXPECT_EQ(api_now_signal_with(nullptr, {"a1", "s1", "", ""}, {}, deps, &out), 0);
        // The closing tag has to follow the warning directly, so this also checks that no hash
        // line is left. Both rounds use session s1, where an ordinary section would be silent the
        // second time.
        EXPECT_NE(out.str().find("<LAN_EXPOSED>\n" + lines[0] + "\n</LAN_EXPOSED>"), std::string::npos) << i;
    }
}

}  // namespace vyn::cli::api::nowsignal_feed_test
