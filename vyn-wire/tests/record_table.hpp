#pragma once
// Table tests of wire records: each case is a JSON text read as the record and,
// when readable, the exact text the record is written back as.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vyn/proto/record_codec.hpp"

namespace vyn::wire::test_support {

struct WireCase {
    std::string_view in;
    std::optional<std::string_view> out;  // none: the record is unreadable
};

template <class R>
void expect_wire_table(std::initializer_list<WireCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        auto read = proto::decode_record<R>(nlohmann::json::parse(c.in));
        if (!c.out) {
            EXPECT_FALSE(read.has_value()) << "read as " << proto::encode_record(*read).dump();
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(proto::encode_record(*read).dump(), *c.out);
    }
}

template <class R>
std::string written(const R& record) {
    return proto::encode_record(record).dump();
}

}  // namespace vyn::wire::test_support
