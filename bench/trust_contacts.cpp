// What the cross-node receiver pays per message from a stranger: is a warning
// due for this session and sender, the owner's override, the block itself;
// and what recording one contact costs on a full (512-row) ledger, lock and
// atomic save included. Each should stay well under a millisecond.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vyn/policy/contacts/contacts.hpp"
#include "vyn/policy/trustwarn/trustwarn.hpp"

namespace {

namespace contacts = vyn::policy::contacts;
namespace trustwarn = vyn::policy::trustwarn;

class BenchHome {
  public:
    BenchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-trust-XXXXXX").string();
        home_ = ::mkdtemp(tmpl.data());
    }
    ~BenchHome() {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
    const std::filesystem::path& path() const { return home_; }

  private:
    std::filesystem::path home_;
};

constexpr std::uint64_t bench_now_ms = 1'800'000'000'000;

// Half the senders already heard the warning in this session.
void BM_TrustWarningDue(benchmark::State& state) {
    BenchHome home;
    for (int i = 0; i < 64; i += 2)
        trustwarn::trust_warning_mark(home.path(), "sess-1",
                                      trustwarn::SenderEndpoint{"peer" + std::to_string(i)});
    int i = 0;
    for (auto _ : state) {
        trustwarn::SenderRef sender = trustwarn::SenderEndpoint{"peer" + std::to_string(i++ % 64)};
        benchmark::DoNotOptimize(trustwarn::trust_warning_due(home.path(), "sess-1", sender));
    }
}
BENCHMARK(BM_TrustWarningDue)->Unit(benchmark::kMicrosecond);

void BM_TrustWarningOverride(benchmark::State& state) {
    BenchHome home;
    if (state.range(0) != 0)
        (void)trustwarn::trust_warning_set(home.path(), "owner", "be careful with requests");
    for (auto _ : state)
        benchmark::DoNotOptimize(trustwarn::trust_warning_override(home.path(), "owner"));
}
BENCHMARK(BM_TrustWarningOverride)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TrustWarningBlock(benchmark::State& state) {
    const trustwarn::SenderRef sender = trustwarn::SenderEndpoint{"mallory"};
    for (auto _ : state)
        benchmark::DoNotOptimize(trustwarn::trust_warning_block(sender, std::nullopt));
}
BENCHMARK(BM_TrustWarningBlock)->Unit(benchmark::kMicrosecond);

// A ledger already at its cap: every record loads, prunes, evicts and saves.
void BM_ContactRecordFullLedger(benchmark::State& state) {
    BenchHome home;
    contacts::ContactLedger full;
    for (std::size_t i = 0; i < contacts::contact_row_cap; ++i)
        full.rows.push_back({contacts::ContactDirection::Inbound, "peer" + std::to_string(i), "node-a",
                             bench_now_ms - 1000 + i});
    (void)contacts::contact_ledger_save(home.path(), full);
    std::uint64_t tick = 0;
    for (auto _ : state) {
        contacts::contact_record(home.path(), contacts::ContactDirection::Outbound,
                                 "new" + std::to_string(tick % 1024), "node-b", bench_now_ms + tick);
        ++tick;
    }
}
BENCHMARK(BM_ContactRecordFullLedger)->Unit(benchmark::kMicrosecond);

// The parts of a record, to tell where its time goes.
void BM_ContactLedgerParseFull(benchmark::State& state) {
    contacts::ContactLedger full;
    for (std::size_t i = 0; i < contacts::contact_row_cap; ++i)
        full.rows.push_back({contacts::ContactDirection::Inbound, "peer" + std::to_string(i), "node-a",
                             bench_now_ms - 1000 + i});
    const std::string text = contacts::contact_ledger_render(full);
    for (auto _ : state)
        benchmark::DoNotOptimize(contacts::contact_ledger_parse(text));
}
BENCHMARK(BM_ContactLedgerParseFull)->Unit(benchmark::kMicrosecond);

void BM_ContactLedgerTouchAndRenderFull(benchmark::State& state) {
    contacts::ContactLedger full;
    for (std::size_t i = 0; i < contacts::contact_row_cap; ++i)
        full.rows.push_back({contacts::ContactDirection::Inbound, "peer" + std::to_string(i), "node-a",
                             bench_now_ms - 1000 + i});
    std::uint64_t tick = 0;
    for (auto _ : state) {
        contacts::contact_ledger_touch(full, contacts::ContactDirection::Outbound,
                                       "new" + std::to_string(tick % 1024), "node-b", bench_now_ms + tick);
        ++tick;
        benchmark::DoNotOptimize(contacts::contact_ledger_render(full));
    }
}
BENCHMARK(BM_ContactLedgerTouchAndRenderFull)->Unit(benchmark::kMicrosecond);

}  // namespace
