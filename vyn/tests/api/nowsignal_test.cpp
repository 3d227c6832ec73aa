// The situational feed's shared machinery: which categories a tuning picks,
// the per-session seen-sets on disk, the cap, the block, and the input
// receipt against a broker the test plays on its own socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyn/cli/api/nowsignal.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/testing/fixtures.hpp"
#include "vyn/wire/frame.hpp"
#include "vyn/wire/transport.hpp"

namespace vyn::cli::api::nowsignal_test {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using namespace std::chrono_literals;
using C = NowSignalCategory;

// Makes the parent directories first, because an ofstream does not create them and would fail
// without a word. The stream is a temporary that closes at the end of the statement, so the bytes
// can be read back as soon as this returns.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Walks the full category list rather than the tuning, so the result comes in list order whatever
// order the tuning names things in. Expected vectors have to be written in that order too.
std::vector<C> gathered(const NowSignalSpec& spec) {
    std::vector<C> out;
    for (auto c : now_signal_categories())
        if (now_signal_category_enabled(spec, c)) out.push_back(c);
    return out;
}

// Filled before main runs, so now_signal_categories() has to work during static initialisation.
// The two iterators come from two calls, which must therefore refer to the same storage.
const std::vector<C> all(now_signal_categories().begin(), now_signal_categories().end());

// Every row is parsed once and checked twice, for the categories it lets through and for its cap.
// An empty cap means no limit, which is a different result from a cap of 0.
TEST(NowSignalSpec, FileTuningPicksByTrimmedCaseBlindNamesAndDropsTheRest) {
    struct Case {
        std::string text;
        std::vector<C> gathers;
        std::optional<std::uint64_t> cap;
    };
    // In the first row "only" yields Monics and Shells, the number 7 is dropped as no name, and
    // "without" then takes Shells away, leaving Monics. A cap must be a whole JSON number that
    // fits 64 unsigned bits: 18446744073709551616 is one more than the largest and counts as no
    // cap. Text that is no JSON object gives the defaults instead of an error.
    const std::vector<Case> cases = {
        {R"({"only": ["monics", "SHELLS", 7], "without": ["SHELLS"]})", {C::Monics}, {}},
        {R"({"only": [" Monics ", "last_msgs"]})", {C::Monics, C::LastMsgs}, {}},
        {R"({"only": ["nothing", "known"]})", all, {}},  // names nothing: every category
        {R"({"only": "MONICS", "max_lines": 2})", all, 2},
        {R"({"max_lines": 0})", all, 0},
        {R"({"max_lines": -1})", all, {}},
        {R"({"max_lines": 1.5})", all, {}},
        {R"({"max_lines": 18446744073709551616})", all, {}},
        {R"({"max_lines": "3"})", all, {}},
        {R"(["MONICS"])", all, {}},
        {"not json {", all, {}},
    };
    for (const auto& c : cases) {
        const auto spec = now_signal_spec_from_json(c.text);
        EXPECT_EQ(gathered(spec), c.gathers) << c.text;
        EXPECT_EQ(spec.max_lines, c.cap) << c.text;
    }
}

// Resolution takes one source whole and never blends two: a spec file if a path is given, else the
// manifest when the flag is true, else the default.
TEST(NowSignalSpec, TheSpecFileWinsOverTheManifestAndAMissingOneIsTheDefault) {
    TempDir tmp;
    runtime::manifest::Manifest manifest;
    // The io table is optional and must exist before now_signal can be assigned through it.
    manifest.io.emplace();
    manifest.io->now_signal = runtime::manifest::NowSignalSpec{{"shells", "bogus"}, {}, 3};

    // "bogus" matches no category and drops out, so Shells alone remains, and the cap of 3 comes
    // along unchanged.
    const auto from_manifest = now_signal_spec_resolve(&manifest, true, std::nullopt);
    EXPECT_EQ(gathered(from_manifest), std::vector<C>{C::Shells});
    EXPECT_EQ(from_manifest.max_lines, 3u);
    // Without --spec-manifest the manifest's table is not looked at.
    EXPECT_EQ(now_signal_spec_resolve(&manifest, false, std::nullopt), NowSignalSpec{});

    // The file names no known category and so gathers them all. Had the manifest been merged in,
    // its "shells" would have narrowed the result.
    put(tmp.path / "spec.json", R"({"only": ["NOTHING"]})");
    EXPECT_EQ(gathered(now_signal_spec_resolve(&manifest, true, tmp.path / "spec.json")), all);
    // A path that leads nowhere still shuts the manifest out: the result is the default, not the
    // manifest's Shells with cap 3.
    EXPECT_EQ(now_signal_spec_resolve(&manifest, true, tmp.path / "missing.json"), NowSignalSpec{});
}

TEST(NowSignalSeenSet, LoadsNonBlankLinesAndRewritesSortedOnlyWhenDirty) {
    TempDir tmp;
    // Seen-set paths are built under VYN_HOME, so this keeps the test inside its own directory. It
    // is declared after tmp and so is undone before tmp goes away.
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    const auto path = seen_set_path("a/b:c", C::Monics);
    ASSERT_TRUE(path);
    // The slash and the colon of the session id each become an underscore, so the id makes one
    // path component and not two.
    EXPECT_EQ(*path, tmp.path / "sessions" / "a_b_c" / "now-signal" / "MONICS.seen");

    // Three lines: "x", an empty one and one of two spaces. The last two hold no key and are
    // skipped on load.
    put(*path, "x\n\n  ");
    auto set = seen_set_load("a/b:c", C::Monics);
    EXPECT_EQ(set.keys, (std::set<std::string>{"x"}));
    EXPECT_FALSE(set.dirty);

    // A clean set is never written, even when its file has gone meanwhile.
    fs::remove(*path);
    seen_set_save(set);
    EXPECT_FALSE(fs::exists(*path));

    // Insert returns whether the key was new, and only a new key sets dirty. A turn that repeats
    // old keys therefore causes no write.
    EXPECT_FALSE(seen_set_insert(set, "x"));
    EXPECT_FALSE(set.dirty);
    EXPECT_TRUE(seen_set_insert(set, "w"));
    seen_set_save(set);
    // "w" went in last but is written first, since the keys live in a sorted set. Lines are joined
    // by a newline with none at the end.
    EXPECT_EQ(read_file(*path), "w\nx");
    // Exactly read and write for the owner: the mask drops the other mode bits, and any group or
    // world permission would make this unequal.
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(NowSignalSeenSet, ADotSessionStaysInsideTheSessionsDirectory) {
    TempDir tmp;
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    for (const std::string id : {"", ".", ".."}) {
        const auto path = seen_set_path(id, C::Shells);
        ASSERT_TRUE(path);
        // Three steps up strip the file name, "now-signal" and the session's component. An empty
        // id needs a component of its own, or the third step would end at tmp.path.
        EXPECT_EQ(path->parent_path().parent_path().parent_path(), tmp.path / "sessions") << id;
    }
}

TEST(NowSignalTurn, ACapOfZeroShowsNothingYetRecordsEveryKey) {
    TempDir tmp;
    ScopedEnv home("VYN_HOME", tmp.path.c_str());
    // Stands in for a category's builder. A line is made only for a key that insert reports as
    // new, so the seen-set decides what is offered and the builder itself knows nothing of the
    // cap.
    const auto build = [](SeenSet& seen) {
        std::vector<std::string> lines;
        for (const std::string key : {"k1", "k2", "k3"})
            if (seen_set_insert(seen, key)) lines.push_back("line " + key);
        return lines;
    };
    NowSignalSpec capped;
    capped.max_lines = 0;
    // The cap cuts lines after the builder has recorded its keys, and the set is saved even though
    // no section results. Lines that were cut are thereby spent for this session.
    EXPECT_FALSE(now_signal_category_turn(capped, "s", C::Monics, build));
    EXPECT_EQ(read_file(*seen_set_path("s", C::Monics)), "k1\nk2\nk3");
    // Nothing is offered again, uncapped, in the same session.
    EXPECT_FALSE(now_signal_category_turn(NowSignalSpec{}, "s", C::Monics, build));

    NowSignalSpec two;
    two.max_lines = 2;
    // Session "t" has its own file, so all three keys are new again. The cap of 2 keeps the first
    // two lines in the builder's order.
    auto section = now_signal_category_turn(two, "t", C::Monics, build);
    ASSERT_TRUE(section);
    EXPECT_EQ(section->lines, (std::vector<std::string>{"line k1", "line k2"}));

    NowSignalSpec without;
    without.without = {C::Monics};
    bool built = false;
    // A category named in "without" is turned away before its builder runs, so no key is recorded
    // and no file appears.
    EXPECT_FALSE(now_signal_category_turn(without, "u", C::Monics, [&](SeenSet&) {
        built = true;
        return std::vector<std::string>{"x"};
    }));
    EXPECT_FALSE(built);
    EXPECT_FALSE(fs::exists(*seen_set_path("u", C::Monics)));
}

TEST(NowSignalRender, SectionsInCategoryOrderWithNothingEscaped) {
    // The input order is deliberately not the category order: Shells is given last yet must come
    // out first. Monics has no lines and gets no tags at all.
    const std::vector<NowSignalSection> sections = {
        {C::SealBrief, {"a seal is <proof> & more"}},
        {C::Monics, {}},
        {C::Shells, {"sh1 <online> & busy"}},
    };
    EXPECT_EQ(now_signal_render(sections),
              "<VYN-NOW-SIGNAL>\n<SHELLS>\nsh1 <online> & busy\n</SHELLS>\n"
              "<SEAL_BRIEF>\na seal is <proof> & more\n</SEAL_BRIEF>\n</VYN-NOW-SIGNAL>");
    // With no line in any section the result is empty, not a bare pair of outer tags.
    EXPECT_FALSE(now_signal_render({{C::Monics, {}}}));
    EXPECT_FALSE(now_signal_render({}));
}

// A broker on its own socket: counts connections, reads the hello and one
// request, and answers with the given payload (or never, when none).
class ReceiptBroker {
  public:
    // Listens before the thread starts, so a client may connect as soon as the constructor
    // returns. The thread begins in the body, when every member is already initialised, including
    // those declared after thread_.
    ReceiptBroker(fs::path socket, std::optional<std::string> declined, bool silent)
        : socket_(std::move(socket)) {
        auto listener = wire::transport_listen(socket_.string());
        if (!listener) throw std::runtime_error(listener.error().text());
        listener_.emplace(std::move(*listener));
        // The two parameters are copied into the closure because the thread outlives the
        // constructor call that owns them.
        thread_ = std::thread([this, declined, silent] {
            while (true) {
                // Accept failing is the loop's only way out, and the destructor's shutdown brings
                // it about.
                auto conn = listener_->accept();
                if (!conn) return;
                ++connections_;
                if (!wire::recv_hello(*conn, wire::Role::Brain)) continue;
                auto request = wire::read_frame(*conn, std::chrono::steady_clock::now() + 5s);
                if (!request) continue;
                // These are plain strings without a lock. They are written before the reply goes
                // out, so a test should read them only after its client call has been answered.
                kind_ = request->kind;
                payload_ = request->payload.dump();
                if (silent) {
                    // Keeps the connection open for longer than the client is willing to wait.
                    // Closing at once would let the client end on a lost connection instead of its
                    // own time limit.
                    std::this_thread::sleep_for(1500ms);
                    continue;
                }
                wire::Json reply = wire::Json::object();
                // An empty object is the reply for a receipt that was taken; the key "declined" is
                // present only when there is a reason to give.
                if (declined) reply["declined"] = *declined;
                (void)wire::write_frame(*conn, wire::envelope_new("user-input-reported", reply));
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~ReceiptBroker() {
        // Shutdown has to come before join, or the thread would stay blocked in accept and join
        // would never return.
        listener_->shutdown();
        thread_.join();
    }
    std::string name() const { return socket_.string(); }
    int connections() const { return connections_.load(); }
    std::string kind() const { return kind_; }
    std::string payload() const { return payload_; }

  private:
    fs::path socket_;
    std::optional<wire::Listener> listener_;
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::string kind_, payload_;
};

TEST(InputReceipt, ADeclineIsOneLineAndTheWholeInputIsThePayload) {
    TempDir tmp;
    ReceiptBroker broker(tmp.path / "b.sock", "busy", false);
    proto::StringSink err;
    // The input holds a path with words on both sides. All of it must arrive, not just the path
    // that caused the report.
    input_receipt_report_at(broker.name(), "a1", "s1", "see /tmp/a.png please", &err);
    EXPECT_EQ(err.str(), "HELPER_SERVE_FOR: target=a1 outcome=declined reason=busy\n");
    EXPECT_EQ(broker.kind(), "user-input-report");
    EXPECT_NE(broker.payload().find("\"payload\":\"see /tmp/a.png please\""), std::string::npos);
    EXPECT_NE(broker.payload().find("\"session\":\"s1\""), std::string::npos);
}

TEST(InputReceipt, ATakenReceiptAndAPathlessInputSayNothing) {
    TempDir tmp;
    ReceiptBroker broker(tmp.path / "b.sock", std::nullopt, false);
    proto::StringSink err;
    input_receipt_report_at(broker.name(), "a1", "s1", "see /tmp/a.png", &err);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(broker.connections(), 1);

    input_receipt_report_at(broker.name(), "a1", "s1", "hello", &err);
    // Gives a wrongly opened connection time to be accepted and counted; checking at once could
    // pass before the broker's thread had noticed it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(broker.connections(), 1);  // no path: no connection at all
    EXPECT_EQ(err.str(), "");
}

TEST(InputReceipt, ASilentBrokerCostsAboutHalfASecondAndIsTracedOnlyOnRequest) {
    TempDir tmp;
    ReceiptBroker broker(tmp.path / "b.sock", std::nullopt, true);
    // The cast gives the braced list one element type, const char*, which a bare nullptr beside a
    // string literal would not. The second pass may start while the broker still sleeps on the
    // first connection; being single-threaded it leaves that one unanswered as well.
    for (const char* trace : {static_cast<const char*>(nullptr), "1"}) {
        ScopedEnv env("VYN_PUMP_TRACE", trace);
        proto::StringSink err;
        const auto start = std::chrono::steady_clock::now();
        input_receipt_report_at(broker.name(), "a1", "s1", "look at ~/notes.txt", &err);
        const auto spent = std::chrono::steady_clock::now() - start;
        // The broker sleeps for 1500ms, so finishing sooner shows that the client gave up by
        // itself. The gap above half a second allows for a slow machine.
        EXPECT_LT(spent, 1500ms);
        if (trace)
            EXPECT_TRUE(err.str().starts_with(
                "HELPER_SERVE_FOR: target=a1 outcome=declined reason=receipt broker unanswered: "))
                << err.str();
        else
            EXPECT_EQ(err.str(), "");
    }
    // Nothing listens at all: the same bound, the same silence.
    proto::StringSink err;
    input_receipt_report_at((tmp.path / "none.sock").string(), "a1", "s1", "see /tmp/a.png", &err);
    EXPECT_EQ(err.str(), "");
}

}  // namespace vyn::cli::api::nowsignal_test
