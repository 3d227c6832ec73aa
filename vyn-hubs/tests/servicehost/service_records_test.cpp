// The service socket's records as they travel: the keys each writes, and what
// a reader makes of absent, null, repeated, extra and unknown values.
#include "vyn/hubs/servicehost/service_records.hpp"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

namespace vyn::hubs::servicehost {
namespace {

// The records are compared as dumped text, which makes the order of the keys part of the check. An
// absent optional leaves its key out, but an empty list is still written as [] and a latch of None
// as "none", so a reader can tell these from a missing key.
TEST(ServiceRecords, WritesKeysInOrderAndLeavesAbsentOptionalsOut) {
    const std::vector<std::pair<ServiceJson, std::string>> cases{
        {service_record_json(ServiceStatus{"a", std::nullopt, false, false, ServiceLatch::None, {}, {}}),
         R"({"option":"a","supervised":false,"held":false,"latch":"none"})"},
        {service_record_json(
             ServiceStatus{"a:p", "bind", true, true, ServiceLatch::StartupFault, "boom", "ready"}),
         R"({"option":"a:p","start":"bind","supervised":true,"held":true,"latch":"startup_fault",)"
         R"("detail":"boom","advisory":"ready"})"},
        {service_record_json(OptionOutcome{"a", ServiceOutcome::BindDeferred, std::nullopt}),
         R"({"option":"a","outcome":"bind_deferred"})"},
        {service_record_json(OptionOutcome{"a", ServiceOutcome::StartupFault, "x"}),
         R"({"option":"a","outcome":"startup_fault","detail":"x"})"},
        {service_record_json(AdapterServiceStatusReq{}), "{}"},
        {service_record_json(AdapterServiceStatusReq{"a"}), R"({"only":"a"})"},
        {service_record_json(AdapterServiceStatusReport{}), R"({"services":[]})"},
        {service_record_json(AdapterServiceReconciled{}), R"({"outcomes":[]})"},
        {service_record_json(AdapterServiceReconcileReq{"a"}), R"({"adapter":"a"})"},
    };
    // Dumping without an indent gives the compact form, so the expected texts contain no blanks or
    // line breaks.
    for (const auto& [json, text] : cases)
        EXPECT_EQ(json.dump(), text);
}

// Fields fall into two groups. Optionals, lists and the latch have a default when their key is
// missing; `adapter` and `supervised` have none, and their absence is an error.
TEST(ServiceRecords, ReadsByTheRulesOfTheSocket) {
    using Status = ServiceStatus;
    EXPECT_EQ(service_record_parse<AdapterServiceStatusReq>("{}"), AdapterServiceStatusReq{});
    // An explicit null counts the same as a missing key for an optional.
    EXPECT_EQ(service_record_parse<AdapterServiceStatusReq>(R"({"only":null})"), AdapterServiceStatusReq{});
    // A missing list reads as an empty one, so "{}" and an empty "services" give equal records.
    EXPECT_EQ(service_record_parse<AdapterServiceStatusReport>("{}"), AdapterServiceStatusReport{});
    EXPECT_EQ(service_record_parse<AdapterServiceStatusReport>(R"({"services":[]})"),
              AdapterServiceStatusReport{});
    EXPECT_EQ(service_record_parse<AdapterServiceReconciled>("{}"), AdapterServiceReconciled{});
    // A key the record does not know is skipped, whatever its value, so a writer may add fields
    // without breaking this reader.
    EXPECT_EQ(service_record_parse<AdapterServiceReconcileReq>(R"({"adapter":"a","extra":[1,2]})"),
              AdapterServiceReconcileReq{"a"});
    // A newer writer's words, and the reader's own placeholder, read as unrecognized.
    EXPECT_EQ(service_record_parse<Status>(R"({"option":"a","supervised":true,"held":false})"),
              (Status{"a", std::nullopt, true, false, ServiceLatch::None, {}, {}}));
    // Words are matched with their case: "none" is a latch, "NONE" is not. An unknown word does
    // not fail the whole record.
    for (const char* word : {"dormant", "unrecognized", "NONE"})
        EXPECT_EQ(service_record_parse<Status>(
                      std::string(R"({"option":"a","supervised":true,"held":false,"latch":")") + word + "\"}")
                      ->latch,
                  ServiceLatch::Unrecognized)
            << word;
    // An unknown outcome word is taken the same way as an unknown latch word, although `outcome`
    // stands for the whole point of its record.
    EXPECT_EQ(service_record_parse<OptionOutcome>(R"({"option":"a","outcome":"rebooted"})")->outcome,
              ServiceOutcome::Unrecognized);
    // The rules also hold for records nested in a list: here the null detail reads as absent while
    // the advisory beside it is kept.
    auto report = service_record_parse<AdapterServiceStatusReport>(
        R"({"services":[{"option":"b","start":"boot","supervised":false,"held":true,"latch":"gave_up",)"
        R"("detail":null,"advisory":"up"}]})");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->services,
              (std::vector<Status>{{"b", "boot", false, true, ServiceLatch::GaveUp, {}, "up"}}));

    // Each refusal has an exact text that names the field or the record. A repeated key is
    // refused, not settled by taking the last one, which is possible only while reading text.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"{}", "missing field `adapter`"},
        {R"({"adapter":"a","adapter":"b"})", "duplicate field `adapter`"},
        {"[]", "expected struct AdapterServiceReconcileReq"},
        {R"({"adapter":7})", "field `adapter`: expected a string"},
    };
    // The read must be known to have failed before error() is asked for, so the first check is an
    // ASSERT.
    for (const auto& [text, error] : refused) {
        auto read = service_record_parse<AdapterServiceReconcileReq>(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
    // A missing flag is not taken as false: a report that does not say whether an option is
    // supervised is refused.
    auto no_supervised = service_record_parse<Status>(R"({"option":"a","held":false})");
    ASSERT_FALSE(no_supervised);
    EXPECT_EQ(no_supervised.error(), "missing field `supervised`");
    // The payload of an envelope reads the same way, its repeats already collapsed.
    EXPECT_EQ(service_record_read<AdapterServiceReconcileReq>(ServiceJson::parse(R"({"adapter":"a"})")),
              AdapterServiceReconcileReq{"a"});
    // A payload that is not an object gets the same message as the "[]" text above, so both ways
    // of reading agree.
    EXPECT_EQ(service_record_read<AdapterServiceReconcileReq>(ServiceJson::parse("3")).error(),
              "expected struct AdapterServiceReconcileReq");
}

// Each outcome has a word for the wire and a name for display, and the word must lead back to the
// same outcome. Unrecognized is not in the table, as it stands for words that are not known.
TEST(ServiceRecords, OutcomeWordsAndDisplayNames) {
    const std::vector<std::tuple<ServiceOutcome, std::string_view, std::string_view>> table{
        {ServiceOutcome::Started, "started", "Started"},
        {ServiceOutcome::AlreadyRunning, "already_running", "AlreadyRunning"},
        {ServiceOutcome::Held, "held", "Held"},
        {ServiceOutcome::BindDeferred, "bind_deferred", "BindDeferred"},
        {ServiceOutcome::Latched, "latched", "Latched"},
        {ServiceOutcome::StartupFault, "startup_fault", "StartupFault"},
    };
    for (const auto& [outcome, word, display] : table) {
        EXPECT_EQ(service_outcome_word(outcome), word);
        EXPECT_EQ(service_outcome_from_word(word), outcome);
        EXPECT_EQ(service_outcome_display(outcome), display);
    }
}

// Whatever a client or a daemon hands in, each reader answers with a record
// or an error, never throws, and a record it reads is written back as one
// that reads the same.
template <class R>
void svc_round_trips(const ServiceJson& payload) {
    // The template is run for each record type. An error is a fine answer and ends the check.
    auto read = service_record_read<R>(payload);
    if (!read) return;
    // The record is compared, not the payload, since reading may drop extra keys and fold nulls. A
    // latch word such as "started" reads as Unrecognized, and the written record must read as
    // Unrecognized again.
    EXPECT_EQ(service_record_read<R>(service_record_json(*read)), read) << payload.dump();
}

// The seed is fixed, so a failing round fails again on the next run, and the message carries the
// payload that caused it.
TEST(ServiceRecordsProperty, AnyPayloadReadsAsARecordThatRoundTripsOrAsAnError) {
    std::mt19937 rng(20260314);
    // A lambda cannot name itself, so it takes itself as an argument to recurse; the return type
    // is spelled out because the recursive calls need it.
    auto random_value = [&](auto& self, int depth) -> ServiceJson {
        // Arrays and objects are cases 5 and 6, drawn only up to depth 3. At depth 4 the modulus
        // drops to 5 and leaves the plain values, so the nesting always ends.
        switch (rng() % (depth > 3 ? 5 : 7)) {
            case 0:
                return nullptr;
            case 1:
                // The generator gives 0 to 4294967295; widening before the subtraction moves this
                // to -2147483648 to 2147483647, so negative numbers occur as well.
                return static_cast<std::int64_t>(rng()) - (1ll << 31);
            case 2: {
                // Valid latch, outcome and start words are mixed with ones that fit nowhere, so a
                // string can land in the right field with a wrong word. The modulus below must
                // match the number of words.
                static const char* words[] = {"a", "none", "gave_up", "started", "held", "boot", ""};
                return words[rng() % 7];
            }
            case 3:
                return (rng() % 2) == 0;
            case 4:
                return 0.5;
            case 5: {
                auto a = ServiceJson::array();
                for (unsigned i = rng() % 4; i > 0; --i)
                    a.push_back(self(self, depth + 1));
                return a;
            }
            default: {
                auto o = ServiceJson::object();
                // Keys are taken from the records' own fields; with random names the payloads
                // would hardly ever get past the first missing field. The modulus below must match
                // the length of this list.
                static const char* keys[] = {"option", "start",   "supervised", "held",
                                             "latch",  "detail",  "advisory",   "outcome",
                                             "only",   "adapter", "services",   "outcomes"};
                // Up to six entries are set by assignment, so a key drawn twice keeps the last
                // value and the payload has no repeated keys.
                for (unsigned i = rng() % 7; i > 0; --i)
                    o[keys[rng() % 12]] = self(self, depth + 1);
                return o;
            }
        }
    };
    for (int round = 0; round < 3'000; ++round) {
        // The lambda is passed to itself to start the recursion at depth 0.
        const auto payload = random_value(random_value, 0);
        // One payload goes to all six readers, so each also meets shapes meant for the others. The
        // text reader is then run on the dumped payload for its behaviour alone: its result is
        // dropped, but an exception would fail the test.
        svc_round_trips<ServiceStatus>(payload);
        svc_round_trips<OptionOutcome>(payload);
        svc_round_trips<AdapterServiceStatusReq>(payload);
        svc_round_trips<AdapterServiceStatusReport>(payload);
        svc_round_trips<AdapterServiceReconcileReq>(payload);
        svc_round_trips<AdapterServiceReconciled>(payload);
        (void)service_record_parse<AdapterServiceStatusReport>(payload.dump());
    }
}

}  // namespace
}  // namespace vyn::hubs::servicehost
