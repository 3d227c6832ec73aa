// The reader of endpoint address records, the form a peer's addresses take in
// dial requests, roster rows, presence and discovery. What it accepts is
// written back canonical, within the bound, and reads again to the same text;
// the reader of parsed documents agrees with it.
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/json_read.hpp"
#include "vyn/proto/limits.hpp"

VYN_FUZZ_TARGET(endpoint_addr_record) {
    namespace p = vyn::proto;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = p::endpoint_addr_parse(text);
    if (!record) return 0;
    const auto written = p::endpoint_addr_text(*record);
    VYN_FUZZ_CHECK(written.size() <= p::limits::endpoint_addr_bytes, "the text stays within its bound");
    auto again = p::endpoint_addr_parse(written);
    VYN_FUZZ_CHECK(again.has_value(), "the canonical text reads");
    VYN_FUZZ_CHECK(p::endpoint_addr_text(*again) == written, "the canonical text is stable");
    auto doc = p::json_read<nlohmann::ordered_json>(text);
    VYN_FUZZ_CHECK(doc.has_value(), "an accepted text is one document");
    auto via_doc = p::endpoint_addr_from_json(*doc);
    VYN_FUZZ_CHECK(via_doc.has_value() && p::endpoint_addr_text(*via_doc) == written,
                   "the document reader agrees with the text reader");
    return 0;
}
