// The answer feed's decoder of answer records, fed the knocked node.
#include "peer_request_properties.hpp"
#include "vyn/net/answermsg/answermsg.hpp"

VYN_FUZZ_TARGET(ndjson_answer_record) {
    using vyn::net::wire::AnswerRecord;
    vyn::fuzz::check_claim_never_changes<AnswerRecord>(data, size, "answerer_node_claimed");
    return vyn::fuzz::check_ndjson_decoder<AnswerRecord>(data, size);
}
