// The answering side's decoder of receipts, fed the knocker's node.
#include "ndjson_properties.hpp"
#include "vyn/net/answermsg/answermsg.hpp"

VYN_FUZZ_TARGET(ndjson_answer_reply) {
    return vyn::fuzz::check_ndjson_decoder<vyn::net::wire::AnswerReply>(data, size);
}
