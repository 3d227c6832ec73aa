// The access evaluation every message and every inbound operation pays: the
// worst ordinary case is a sender no rule names, which walks every rule of the
// endpoint and of the node before the postures settle it. Also the parse of a
// store that size, which admission does afresh for every operation. And a
// whole remote admission, which reads access.json, subnet.json and roster.json
// afresh each time, beside a bare read and parse of the same three files: the
// admission should cost little more than reading what it must read.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/policy/access/admission.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/sys/file.hpp"

namespace {

using namespace vyn::policy::access;

// `rules` rules spread over the endpoint being reached and the node, naming
// sender endpoints, nodes and subnets that the benchmark's sender is not.
AccessStore store_of(int rules) {
    AccessStore store;
    EndpointAcl& acl = access_endpoint_acl_mut(store, "target");
    acl.modes.all = AccessMode::Closed;
    for (int i = 0; i < rules; ++i) {
        AccessRule rule;
        switch (i % 3) {
            case 0:
                rule.subject = Subject::sender_endpoint(fmt::format("sender-{}", i));
                break;
            case 1:
                rule.subject = Subject::node(fmt::format("{:064x}", i));
                break;
            default:
                rule.subject = Subject::subnet_wildcard(fmt::format("subnet-{}", i));
        }
        if (i % 4 == 0) rule.surfaces = {"RC_VIEW", "msg"};
        rule.decision = i % 2 ? RuleDecision::Allow : RuleDecision::Deny;
        (i % 2 ? acl.rules : store.node.rules).push_back(std::move(rule));
    }
    for (int i = 0; i < 8; ++i) {
        CapturedSubnetModes row;
        row.subnet = fmt::format("captured-{}", i);
        row.modes.all = AccessMode::Open;
        store.captured_subnets.push_back(std::move(row));
    }
    return store;
}

AccessRequest stranger() {
    AccessRequest request;
    request.endpoint = "target";
    request.surface = "MSG";
    request.sender_node = std::string(64, 'f');
    request.sender_endpoint = "nobody";
    request.shared_subnets = {"captured-3", "elsewhere"};
    return request;
}

void BM_EvaluateUnnamedSender(benchmark::State& state) {
    const AccessStore store = store_of(static_cast<int>(state.range(0)));
    const AccessRequest request = stranger();
    for (auto _ : state)
        benchmark::DoNotOptimize(access_evaluate(store, request));
}
BENCHMARK(BM_EvaluateUnnamedSender)->Arg(0)->Arg(50)->Arg(500);

void BM_ParseStore(benchmark::State& state) {
    const std::string text = access_store_render(store_of(static_cast<int>(state.range(0)))).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(access_store_parse(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseStore)->Arg(500);

// A home of its own under the temporary directory, with a node key, the
// 500-rule policy, eight subnets and a roster of 64 members in each.
class BenchHome {
  public:
    BenchHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vyn-bench-XXXXXX").string();
        home_ = ::mkdtemp(tmpl.data());
        ::setenv("VYN_HOME", home_.c_str(), 1);
        (void)vyn::store::node_key_load_or_create_at(vyn::store::node_key_path_in(home_));
        (void)access_store_save_at(store_of(500), vyn::store::access_path_in(home_));
        vyn::store::SubnetStore subnets;
        for (int i = 0; i < 8; ++i) {
            vyn::store::SubnetRecord record;
            record.name = fmt::format("captured-{}", i);
            record.seed_hex = std::string(40, 'a');
            record.created = "1";
            subnets.subnets.push_back(std::move(record));
        }
        (void)vyn::store::subnet_store_write(subnets, vyn::store::subnet_path_in(home_));
        (void)vyn::store::roster_store_update_at(vyn::store::roster_path_in(home_), [&](vyn::store::RosterStore& r) {
            for (const auto& subnet : subnets.subnets)
                for (int m = 0; m < 64; ++m)
                    vyn::store::roster_upsert(r, subnet.name, fmt::format("{:064x}", m + 1), "", "", std::nullopt,
                                              "1", 1);
            vyn::store::roster_upsert(r, "captured-3", std::string(64, 'f'), "", "", std::nullopt, "1", 1);
            return true;
        });
    }
    ~BenchHome() { std::filesystem::remove_all(home_); }
    const std::filesystem::path& home() const { return home_; }

  private:
    std::filesystem::path home_;
};

// Standard error to /dev/null while it lives: each refusal writes its line.
class QuietStderr {
  public:
    QuietStderr() : saved_(::dup(2)) {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 2);
        ::close(null);
    }
    ~QuietStderr() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }

  private:
    int saved_;
};

void BM_AdmitRemote(benchmark::State& state) {
    BenchHome home;
    QuietStderr quiet;
    const std::string sender(64, 'f');
    const std::optional<std::string> endpoint = "nobody";
    for (auto _ : state)
        benchmark::DoNotOptimize(access_admit_inbound("target", sender, "MSG", false, endpoint, std::nullopt));
}
BENCHMARK(BM_AdmitRemote);

void BM_ReadTheThreeFiles(benchmark::State& state) {
    BenchHome home;
    for (auto _ : state) {
        auto text = vyn::sys::read_file(vyn::store::access_path_in(home.home()));
        benchmark::DoNotOptimize(access_store_parse(text.value_or(std::string())));
        benchmark::DoNotOptimize(vyn::store::subnet_store_read(vyn::store::subnet_path_in(home.home())));
        benchmark::DoNotOptimize(vyn::store::roster_store_load_at(vyn::store::roster_path_in(home.home())));
    }
}
BENCHMARK(BM_ReadTheThreeFiles);

}  // namespace
