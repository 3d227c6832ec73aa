#include <gtest/gtest.h>

#include <thread>

#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::wire {
namespace {

using testing::connected_pair;
using testing::TempRuntime;

std::string raw_frame(std::string_view body) {
    std::string out(4, '\0');
    auto n = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    out += body;
    return out;
}

void send_raw(const Stream& s, std::string_view bytes) {
    ASSERT_TRUE(s.socket().write_all(std::as_bytes(std::span(bytes.data(), bytes.size())), {}).has_value());
}

// An envelope whose compact body is exactly `size` bytes.
Envelope envelope_of_size(std::size_t size) {
    const std::size_t overhead = std::string_view(R"({"protocol_version":1,"kind":"x","payload":""})").size();
    return envelope_new("x", Json(std::string(size - overhead, 'a')));
}

TEST(Frame, EncodesLengthAndCompactEnvelopeInKeyOrder) {
    Json payload = Json::object();
    payload["b"] = 1;
    payload["a"] = Json::array({1, "x"});
    auto frame = encode_frame(envelope_new("net-status", payload));
    ASSERT_TRUE(frame.has_value());
    std::string body = R"({"protocol_version":1,"kind":"net-status","payload":{"b":1,"a":[1,"x"]}})";
    EXPECT_EQ(*frame, raw_frame(body));
    EXPECT_EQ(encode_frame(envelope_new("sessions"))->substr(4),
              R"({"protocol_version":1,"kind":"sessions","payload":null})");
}

TEST(Frame, DecodesEnvelopesStrictlyAtTheTopAndLenientlyInside) {
    struct Case {
        std::string_view body;
        std::string_view error;  // empty: decodes
    } cases[] = {
        {R"({"protocol_version":1,"kind":"ping"})", ""},
        {R"({"kind":"ping","payload":{"a":1,"a":2},"extra":true,"protocol_version":7})", ""},
        {R"({"protocol_version":1})", "missing field `kind`"},
        {R"({"kind":"x"})", "missing field `protocol_version`"},
        {R"({"protocol_version":1,"kind":"x","kind":"y"})", "duplicate field `kind`"},
        {R"({"protocol_version":1,"kind":"x","payload":1,"payload":2})", "duplicate field `payload`"},
        {R"({"protocol_version":-1,"kind":"x"})", "field `protocol_version`: expected u32"},
        {R"({"protocol_version":1,"kind":5})", "field `kind`: expected a string"},
        {R"([1,2])", "expected an envelope object"},
    };
    for (const auto& c : cases) {
        auto got = decode_envelope(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().text();
        } else {
            ASSERT_FALSE(got.has_value()) << c.body;
            EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData);
            EXPECT_EQ(got.error().text(), c.error) << c.body;
        }
    }
    auto inner = decode_envelope(R"({"kind":"k","payload":{"a":1,"a":2},"protocol_version":7})");
    EXPECT_EQ(inner->payload, Json({{"a", 2}}));
    EXPECT_EQ(inner->protocol_version, 7u);
    EXPECT_TRUE(decode_envelope(R"({"protocol_version":1,"kind":"x"})")->payload.is_null());
}

TEST(Frame, ReaderErrorsQuoteNoInput) {
    auto got = decode_envelope(R"({"protocol_version":1,"kind":"x","payload":{"code":tru123456)");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(got.error().text().find("123456"), std::string::npos) << got.error().text();
    EXPECT_TRUE(got.error().text().starts_with("parse error at line 1")) << got.error().text();
    EXPECT_FALSE(decode_envelope("").has_value());
}

TEST(Frame, LimitIsExactlySixteenMebibytesBothWays) {
    TempRuntime rt;
    auto [client, server] = connected_pair();

    auto at_limit = envelope_of_size(max_frame_len);
    ASSERT_EQ(encode_frame(at_limit)->size(), 4u + max_frame_len);
    std::thread writer([&] { EXPECT_TRUE(write_frame(client, at_limit).has_value()); });
    auto got = read_frame(server);
    writer.join();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->payload.get_ref<const std::string&>().size(),
              at_limit.payload.get_ref<const std::string&>().size());

    auto over = envelope_of_size(max_frame_len + 1);
    auto refused = write_frame(client, over);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(refused.error().text(), "frame too large: 16777217 bytes");

    // Nothing of the refused frame went out: the next frame read is the next one written.
    ASSERT_TRUE(write_frame(client, envelope_new("after")).has_value());
    EXPECT_EQ(read_frame(server)->kind, "after");

    // A reader refuses the announced length before reading or allocating the body.
    send_raw(client, std::string("\x01\x00\x00\x01", 4));
    auto too_big = read_frame(server);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().text(), "frame too large: 16777217 bytes");
}

TEST(Frame, EmptyBodyAndShortStreamsFail) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    send_raw(client, std::string(4, '\0'));
    auto empty = read_frame(server);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, IoError::Kind::InvalidData);

    send_raw(client, std::string("\x00\x00\x00\x10{\"pro", 9));
    client.shutdown();
    auto cut = read_frame(server);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, IoError::Kind::UnexpectedEof);
}

TEST(Frame, ReadDeadlineLapses) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    auto start = std::chrono::steady_clock::now();
    auto got = read_frame(server, start + std::chrono::milliseconds(100));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoError::Kind::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(Hello, HandshakeChecksKindVersionThenRole) {
    struct Case {
        std::string body;
        std::string error;  // empty: accepted
    } cases[] = {
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})", ""},
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":2,"role":"brain","x":1}})",
         ""},
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
         "peer protocol version 0 below minimum supported 1"},
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})",
         "peer protocol version 0 below minimum supported 1"},
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
         "expected peer role Brain, got Broker"},
        {R"({"protocol_version":1,"kind":"spawn","payload":{}})",
         R"(expected hello frame, got kind "spawn")"},
        {R"({"protocol_version":1,"kind":"Hello","payload":{}})",
         R"(expected hello frame, got kind "Hello")"},
        {R"({"protocol_version":1,"kind":"a\"b","payload":{}})", R"(expected hello frame, got kind "a\"b")"},
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"viewer"}})",
         R"(field `role`: expected one of "broker", "brain")"},
        {R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain"}})",
         "missing field `protocol_version`"},
        {R"({"protocol_version":1,"kind":"hello"})", "expected an object"},
    };
    TempRuntime rt;
    for (const auto& c : cases) {
        auto [client, server] = connected_pair();
        send_raw(client, raw_frame(c.body));
        auto got = recv_hello(server, Role::Brain);
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << c.body << ": " << got.error().text();
        } else {
            ASSERT_FALSE(got.has_value()) << c.body;
            EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData);
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

TEST(Hello, ClientSendsOneFrameAndServerSendsNothing) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    ASSERT_TRUE(send_hello(client, Role::Brain).has_value());
    ASSERT_TRUE(write_frame(client, envelope_new("sessions")).has_value());
    auto hello = recv_hello(server, Role::Brain);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->protocol_version, 1u);
    EXPECT_EQ(read_frame(server)->kind, "sessions");
    // The client reads nothing back.
    auto nothing = read_frame(client, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    EXPECT_EQ(nothing.error().kind, IoError::Kind::TimedOut);
}

TEST(Hello, ConnectionClosedBeforeHelloIsEndOfStream) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    { Stream gone = std::move(client); }
    auto got = recv_hello(server, Role::Brain);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoError::Kind::UnexpectedEof);
}

TEST(Hello, CheckOrdersVersionBeforeRole) {
    EXPECT_TRUE(check_hello(Hello{1, Role::Brain}, Role::Brain).has_value());
    EXPECT_TRUE(check_hello(Hello{4000000000u, Role::Brain}, Role::Brain).has_value());
    EXPECT_EQ(check_hello(Hello{0, Role::Broker}, Role::Brain).error().kind,
              FrameError::Kind::IncompatibleVersion);
    EXPECT_EQ(check_hello(Hello{1, Role::Brain}, Role::Broker).error().text(),
              "expected peer role Broker, got Brain");
}

}  // namespace
}  // namespace vyn::wire
