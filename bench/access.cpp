// The access evaluation every message and every inbound operation pays: the
// worst ordinary case is a sender no rule names, which walks every rule of the
// endpoint and of the node before the postures settle it. Also the parse of a
// store that size, which admission does afresh for every operation.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vyn/policy/access/access_evaluate.hpp"
#include "vyn/policy/access/access_store.hpp"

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

}  // namespace
