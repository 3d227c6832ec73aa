// The situational feed. Picking an adapter's keyword hint for one message,
// beside matching the same hints alone: the digests and the seen-set file read
// per call should cost no more than the matching itself. 50 hints, the last
// one matching, and a session that has already seen 1,000 keys (none of them
// these hints'). Then whole runs of the feed (below).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vyn/cli/api/nowsignal_feed.hpp"
#include "vyn/cli/api/reporting.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/runtime/manifest/hint.hpp"
#include "vyn/runtime/manifest/manifest.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/helperline/helper_fetch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/iolog.hpp"
#include "vyn/store/lastmsg.hpp"
#include "vyn/store/monic/monic_store.hpp"
#include "vyn/store/shellinfo/shell_info.hpp"

namespace {

using vyn::runtime::manifest::Hint;
using vyn::runtime::manifest::Manifest;

const std::string bench_message =
    "status report: the nightly build finished, tests are green and we plan to deploy the release at noon";

Manifest bench_manifest() {
    Manifest m;
    m.adapter.name = "bench";
    for (int i = 0; i < 50; ++i) {
        const bool regex = i % 2 == 1;
        const std::string keyword =
            i == 49 ? "deploy" : (regex ? "^alert-[0-9]+ " : "outage ") + std::to_string(i);
        m.hints.push_back(
            Hint{{keyword, "other " + std::to_string(i)}, "hint text " + std::to_string(i), regex});
    }
    return m;
}

// A home whose session "s" has seen 1,000 unrelated keys.
class HintBenchHome {
  public:
    HintBenchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-hint-XXXXXX").string();
        home_ = ::mkdtemp(tmpl.data());
        ::setenv("VYN_HOME", home_.c_str(), 1);
        seen_text_ = [] {
            std::string text;
            for (int i = 0; i < 1000; ++i)
                text += (i ? "\n" : "") + std::string("seen-key-") + std::to_string(1000 + i);
            return text;
        }();
        reset();
    }
    ~HintBenchHome() { std::filesystem::remove_all(home_); }
    // Puts the 1,000 keys back, so every pick finds the last hint unseen.
    void reset() const {
        const auto dir = home_ / "sessions" / "s";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "hints-seen", std::ios::binary | std::ios::trunc) << seen_text_;
    }

  private:
    std::filesystem::path home_;
    std::string seen_text_;
};

void BM_HintFirstMatchOnly(benchmark::State& state) {
    const auto manifest = bench_manifest();
    for (auto _ : state) {
        for (const auto& hint : manifest.hints) {
            auto match = vyn::runtime::manifest::hint_first_match(hint, bench_message);
            benchmark::DoNotOptimize(match);
        }
    }
}
BENCHMARK(BM_HintFirstMatchOnly);

void BM_AdapterHintPick(benchmark::State& state) {
    const HintBenchHome home;
    const auto manifest = bench_manifest();
    for (auto _ : state) {
        auto line = vyn::cli::api::adapter_hint_pick(manifest, "s", bench_message);
        benchmark::DoNotOptimize(line);
        state.PauseTiming();
        home.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AdapterHintPick);

// The same walk when nothing matches: the seen set is read and every digest
// taken, but nothing is written.
void BM_AdapterHintPickNoMatch(benchmark::State& state) {
    const HintBenchHome home;
    const auto manifest = bench_manifest();
    const std::string quiet = "status report: the nightly build finished and tests are green";
    for (auto _ : state) {
        auto line = vyn::cli::api::adapter_hint_pick(manifest, "s", quiet);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_AdapterHintPickNoMatch);

}  // namespace

// ---- One whole feed run ----------------------------------------------------
//
// A home with 50 endpoint rows (given in, as the picker would), 8 shells of the
// caller, 100 monics, 32 io events carrying attachments and 64 helper lines.
// Budgets: a run with nothing new (the session has seen it all) stays under
// 5 ms and writes no file; a run where everything is new, under 10 ms. With no
// daemon the LAN question fails at once on the missing socket, never waiting
// out its 500 ms.

namespace {

namespace nsb = vyn::cli::api;

class FeedBenchHome {
  public:
    FeedBenchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-feed-XXXXXX").string();
        home_ = ::mkdtemp(tmpl.data());
        ::setenv("VYN_HOME", home_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
        const auto dir = *vyn::store::endpoint_dir("a1");
        std::filesystem::create_directories(dir);
        const auto root = *vyn::store::endpoint_root_dir();
        for (int i = 0; i < 8; ++i) {
            auto info = vyn::store::shell_info_new("a1", "usb-scan");
            info.status = "online";
            (void)vyn::store::shell_record_write(
                *vyn::store::shell_entry_path(root, "a1", "sh-" + std::to_string(i)), info);
        }
        const auto monics = vyn::store::monic_agent_dir(*vyn::store::tracked_dir(), "a1");
        for (int i = 0; i < 100; ++i) {
            const std::string id = "m" + std::to_string(i);
            const std::string pattern = i % 10 == 0 ? "deploy" : "kw" + std::to_string(i);
            vyn::store::Monic monic{id,
                                    {{vyn::store::TriggerKind::UserInput, pattern, false}},
                                    "remember item " + std::to_string(i),
                                    1,
                                    vyn::store::MonicOrigin::Manual};
            (void)vyn::store::monic_write_file(monics / id, monic);
        }
        for (int i = 0; i < 32; ++i) {
            vyn::store::IoLogRow row;
            row.kind = "MSG_IN";
            row.msg_id = "msg" + std::to_string(i);
            const std::string refs =
                R"([{"name":"f.png","url":"http://h/f)" + std::to_string(i) + R"(","bytes":1}])";
            row.payload = vyn::proto::render_msg_event("b1", {{"attachments", refs}}, "see file");
            (void)vyn::store::iolog_append(dir, row);
        }
        for (int i = 0; i < 64; ++i)
            (void)vyn::store::helper_fetch_append(dir, {"h" + std::to_string(i), "/tmp/f" + std::to_string(i),
                                                        "http://h/g" + std::to_string(i), 1});
        (void)vyn::store::lastmsg_record(dir, vyn::store::LastMsgDirection::In, "b1", "hello there", 1000);
        for (int i = 0; i < 50; ++i) {
            vyn::cli::EndpointRow row;
            row.id = "ep-" + std::to_string(i);
            row.node_label = "LOCAL";
            row.is_local = true;
            row.resources = "endpoint number " + std::to_string(i);
            row.liveness = static_cast<vyn::cli::EndpointLiveness>(i % 3);
            rows_.push_back(std::move(row));
        }
        deps_.rows = [this] { return rows_; };
        deps_.now_ms = [] { return std::uint64_t{2'000'000}; };
        deps_.lan_exposed = [] { return std::vector<std::string>{}; };
    }
    ~FeedBenchHome() { std::filesystem::remove_all(home_); }

    void run(const std::string& session) const {
        vyn::proto::StringSink out;
        vyn::proto::StringSink err;
        nsb::NowSignalInput input{"a1", session, "please deploy ep-3 and ep-17 now", "done with ep-42"};
        // A user input naming no path sends no receipt, so no daemon is asked.
        (void)nsb::api_now_signal_with(nullptr, input, {}, deps_, &out, &err);
        benchmark::DoNotOptimize(out.str());
    }
    void forget_sessions() const { std::filesystem::remove_all(home_ / "sessions"); }
    // The newest change time of a session's seen-set files.
    std::int64_t newest_seen_change(const std::string& session) const {
        std::int64_t newest = 0;
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(home_ / "sessions" / session / "now-signal", ec)) {
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) == 0)
                newest =
                    std::max<std::int64_t>(newest, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
        }
        return newest;
    }

  private:
    std::filesystem::path home_;
    std::vector<vyn::cli::EndpointRow> rows_;
    nsb::NowSignalDeps deps_;
};

void BM_NowSignalRunNothingNew(benchmark::State& state) {
    const FeedBenchHome home;
    home.run("s");
    home.run("s");
    const auto before = home.newest_seen_change("s");
    for (auto _ : state)
        home.run("s");
    if (home.newest_seen_change("s") != before)
        state.SkipWithError("a run with nothing new wrote a seen-set");
}
BENCHMARK(BM_NowSignalRunNothingNew)->Unit(benchmark::kMillisecond);

void BM_NowSignalRunEverythingNew(benchmark::State& state) {
    const FeedBenchHome home;
    for (auto _ : state) {
        home.run("fresh");
        state.PauseTiming();
        home.forget_sessions();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_NowSignalRunEverythingNew)->Unit(benchmark::kMillisecond);

void BM_NowSignalLanNoDaemon(benchmark::State& state) {
    const FeedBenchHome home;
    for (auto _ : state) {
        auto lines = nsb::now_signal_lan_exposed();
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_NowSignalLanNoDaemon)->Unit(benchmark::kMillisecond);

}  // namespace
