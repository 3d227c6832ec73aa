/*
 * Checks JSON messages carried as frames, a four-byte big-endian length followed by a compact
 * envelope, from encoding up to the opening hello. Expected bytes are mostly built by small
 * helpers here instead of the encoder, so a test can also send what the encoder would refuse:
 * wrong lengths, cut bodies, odd key order. Socket tests make a TempRuntime first, then a
 * connected pair, write into one end and read from the other. Where a frame may be larger than the
 * socket holds, a second thread writes while the test reads. That thread is joined before the
 * result is asserted or the shared random generator is used again.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "vyn/testing/wire/socket_fixture.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::wire {
namespace {

using testing::connected_pair;
using testing::TempRuntime;

// Puts the body's length in front of it, highest byte first, with no check of size or content. A
// body of 258 bytes gets the prefix 00 00 01 02.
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

// Writes bytes as they stand, past the encoder and its checks. A failed ASSERT returns from this
// helper alone, so the calling test carries on with its failure recorded; the macro also requires
// the function to return void.
void send_raw(const Stream& s, std::string_view bytes) {
    ASSERT_TRUE(s.socket().write_all(std::as_bytes(std::span(bytes.data(), bytes.size())), {}).has_value());
}

// An envelope whose compact body is exactly `size` bytes.
Envelope envelope_of_size(std::size_t size) {
    // The overhead is the envelope around an empty string payload, 46 bytes here, and each 'a'
    // adds exactly one byte because it needs no escape. A size of 100 therefore gives 54 letters.
    // The size must not be below the overhead, or the unsigned subtraction wraps.
    const std::size_t overhead = std::string_view(R"({"protocol_version":1,"kind":"x","payload":""})").size();
    return envelope_new("x", Json(std::string(size - overhead, 'a')));
}

// The payload is filled with b before a and must come out that way, so keys keep insertion order
// and are not sorted. An envelope made without a payload still writes the field, as null.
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

// The envelope's own fields are checked for presence, type and repetition, while unknown fields
// beside them are ignored. The decoder does not judge the version, so 7 passes here; the hello
// check is what compares it.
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
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().text();
        } else {
            ASSERT_FALSE(got.has_value()) << c.body;
            EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData);
            EXPECT_EQ(got.error().text(), c.error) << c.body;
        }
    }
    // Inside the payload a repeated key is no error and the last value wins: a is 2, not 1. An
    // absent payload decodes the same as an explicit null.
    auto inner = decode_envelope(R"({"kind":"k","payload":{"a":1,"a":2},"protocol_version":7})");
    EXPECT_EQ(inner->payload, Json({{"a", 2}}));
    EXPECT_EQ(inner->protocol_version, 7u);
    EXPECT_TRUE(decode_envelope(R"({"protocol_version":1,"kind":"x"})")->payload.is_null());
}

TEST(Frame, ReaderErrorsQuoteNoInput) {
    // The broken literal holds digits that stand in for a value a peer might send. The error may
    // say where parsing stopped but must not repeat those digits, since error texts can end up in
    // logs.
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

    // The limit counts the body alone, so the whole frame is four bytes longer than frame_bytes.
    auto at_limit = envelope_of_size(proto::limits::frame_bytes);
    ASSERT_EQ(encode_frame(at_limit)->size(), 4u + proto::limits::frame_bytes);
    // A frame of this size can exceed what the socket buffers, so writing and reading on one
    // thread could block for good.
    std::thread writer([&] { EXPECT_TRUE(write_frame(client, at_limit).has_value()); });
    auto got = read_frame(server);
    // The join comes before the assertions because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    writer.join();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->payload.get_ref<const std::string&>().size(),
              at_limit.payload.get_ref<const std::string&>().size());

    // One byte more is 16777216 + 1 = 16777217, the number in the error text. No reading thread is
    // needed, as the refusal comes before anything is written.
    auto over = envelope_of_size(proto::limits::frame_bytes + 1);
    auto refused = write_frame(client, over);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoError::Kind::InvalidData);
    EXPECT_EQ(refused.error().text(), "frame too large: 16777217 bytes");

    // Nothing of the refused frame went out: the next frame read is the next one written.
    ASSERT_TRUE(write_frame(client, envelope_new("after")).has_value());
    EXPECT_EQ(read_frame(server)->kind, "after");

    // A reader refuses the announced length before reading or allocating the body.
    send_raw(client, std::string("\x01\x00\x00\x01", 4));
    // The prefix 01 00 00 01 is again 16777217. No body follows and the client stays open, so a
    // reader that waited for the body would hang here instead of failing.
    auto too_big = read_frame(server);
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().text(), "frame too large: 16777217 bytes");
}

TEST(Frame, EmptyBodyAndShortStreamsFail) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    // A length of zero is a complete frame whose body is empty, which is not valid JSON. The
    // reader takes just these four bytes, and the same connection serves the next part.
    send_raw(client, std::string(4, '\0'));
    auto empty = read_frame(server);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind, IoError::Kind::InvalidData);

    // The prefix claims 16 bytes but only five follow. The explicit count of 9 is needed because
    // the literal contains zero bytes and would otherwise end at the first one.
    send_raw(client, std::string("\x00\x00\x00\x10{\"pro", 9));
    // Shutting down turns the missing 11 bytes into end of stream; with the client left open the
    // read, which has no deadline, would keep waiting.
    client.shutdown();
    auto cut = read_frame(server);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, IoError::Kind::UnexpectedEof);
}

TEST(Frame, ReadDeadlineLapses) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    // The start is taken before the deadline is computed from it, so the last check proves the
    // read did not give up early. The client stays open and silent, which makes the outcome a
    // timeout and not end of stream.
    auto start = std::chrono::steady_clock::now();
    auto got = read_frame(server, start + std::chrono::milliseconds(100));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoError::Kind::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// An envelope whose payload nests `depth` containers: the envelope's own object
// makes the document one level deeper.
std::string nested_envelope(std::size_t depth, std::string_view open, std::string_view close) {
    // With depth 2 and brackets the payload is [[1]], and the document is three levels deep. The
    // text is compact and in the encoder's key order, so it can be compared byte for byte with a
    // frame encoded again.
    std::string body = R"({"protocol_version":1,"kind":"sessions","payload":)";
    for (std::size_t i = 0; i < depth; ++i)
        body += open;
    body += "1";
    for (std::size_t i = 0; i < depth; ++i)
        body += close;
    return body + "}";
}

TEST(Frame, NestingPastTheBoundIsRefusedAndWithinItRead) {
    // With a bound of 64, 63 payload levels plus the envelope are accepted and 64 payload levels
    // are refused. The depths tried sit on both sides of that edge, and 50,000 lies far beyond it.
    constexpr std::size_t within = proto::limits::json_depth - 1;  // payload levels under the envelope
    TempRuntime rt;
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
        for (std::size_t depth : {within - 1, within, within + 1, within + 2, std::size_t{50'000}}) {
            SCOPED_TRACE(::testing::Message() << open << " x " << depth);
            const std::string body = nested_envelope(depth, open, close);
            auto decoded = decode_envelope(body);
            // Read off a socket too: the reader and the frame it hands on are one path.
            auto [client, server] = connected_pair();
            std::thread writer([&, &client = client] { send_raw(client, raw_frame(body)); });
            auto read = read_frame(server, std::chrono::steady_clock::now() + std::chrono::seconds(10));
            writer.join();
            if (depth <= within) {
                ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
                ASSERT_TRUE(read.has_value()) << read.error().text();
                EXPECT_EQ(read->payload.dump(), decoded->payload.dump());
                EXPECT_EQ(encode_frame(*read)->substr(4), body);  // and it writes back as it came
            } else {
                // The direct decode and the socket read must refuse with the same kind and text.
                for (const auto* got : {&decoded, &read}) {
                    ASSERT_FALSE(got->has_value());
                    EXPECT_EQ(got->error().kind, IoError::Kind::InvalidData);
                    EXPECT_EQ(got->error().text(), "JSON nested deeper than 64 levels");
                }
            }
        }
    }
    // Never closed: refused at the bound, not after reading to the end.
    EXPECT_EQ(decode_envelope(R"({"protocol_version":1,"kind":"x","payload":)" + std::string(50'000, '['))
                  .error()
                  .text(),
              "JSON nested deeper than 64 levels");
}

// Random frames cut at random places arrive whole; random claims cut short end
// the read with end of stream, and claims past the limit are refused unread.
TEST(Frame, BodiesArriveWholeWhereverTheStreamIsCut) {
    TempRuntime rt;
    const std::uint32_t seed = 7041;
    std::mt19937 rng(seed);
    // Both ends of the range are included. The generator is shared with the writer thread without
    // a lock, which holds because the test draws numbers only before that thread starts or after
    // it is joined.
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round);
        auto [client, server] = connected_pair();
        // Around the reader's chunk, where a slip at a boundary would show.
        const std::size_t size =
            round % 4 == 0 ? pick(0, 300)
                           : pick(proto::limits::frame_read_chunk - 100, 3 * proto::limits::frame_read_chunk);
        auto envelope = envelope_new("x", Json(std::string(size, static_cast<char>('a' + round % 26))));
        const std::string bytes = *encode_frame(envelope);
        std::thread writer([&, &client = client] {
            for (std::size_t at = 0; at < bytes.size();) {
                // Each piece is at least one byte, so the loop advances, and at most what is left.
                // Pieces of up to two chunks make cuts fall inside the prefix, inside a chunk and
                // across chunk edges.
                const std::size_t n =
                    std::min(bytes.size() - at, pick(1, 2 * proto::limits::frame_read_chunk));
                send_raw(client, std::string_view(bytes).substr(at, n));
                at += n;
            }
        });
        auto got = read_frame(server, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        writer.join();
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->payload, envelope.payload);
    }
    // The fixed claims cover the smallest body, both sides of the chunk size, both sides of the
    // limit and the largest 32-bit value. The two random ones fall within the limit and past it.
    const std::uint32_t claims[] = {
        1,
        proto::limits::frame_read_chunk,
        proto::limits::frame_read_chunk + 1,
        proto::limits::frame_bytes,
        proto::limits::frame_bytes + 1,
        0xFFFF'FFFF,
        static_cast<std::uint32_t>(pick(2, proto::limits::frame_bytes)),
        static_cast<std::uint32_t>(pick(proto::limits::frame_bytes + 2, 0xFFFF'FFFE))};
    for (std::uint32_t claim : claims) {
        SCOPED_TRACE(claim);
        auto [client, server] = connected_pair();
        std::string head(4, '\0');
        for (int i = 0; i < 4; ++i)
            head[i] = static_cast<char>(claim >> (24 - 8 * i));
        // At least one claimed byte is held back: a claim of 1 sends no body, 500 sends 499, and
        // anything above 1000 sends 1000. So little data needs no writer thread.
        send_raw(client, head + std::string(std::min<std::uint32_t>(claim - 1, 1000), '['));
        client.shutdown();
        auto got = read_frame(server, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        ASSERT_FALSE(got.has_value());
        // A claim of exactly frame_bytes is still allowed, so it ends as a cut stream like the
        // smaller ones. The brackets are not valid JSON, yet the error is end of stream because
        // the body never completes.
        if (claim > proto::limits::frame_bytes) {
            EXPECT_EQ(got.error().text(), fmt::format("frame too large: {} bytes", claim));
        } else {
            EXPECT_EQ(got.error().kind, IoError::Kind::UnexpectedEof);
        }
    }
}

// The polled reader's buffer gives the frames whole and in order wherever the
// stream is cut, and refuses a length past the limit from its four bytes alone.
TEST(FrameBuffer, FramesComeWholeWhereverTheStreamIsCutAndAnOverLongClaimFailsAtOnce) {
    TempRuntime rt;
    const std::uint32_t seed = 9127;
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round);
        auto [client, server] = connected_pair();
        std::vector<Envelope> sent;
        std::string bytes;
        for (int i = 0; i < 4; ++i) {
            const std::size_t size = pick(0, 3 * proto::limits::frame_read_chunk);
            // Each of the four frames is filled with its own letter, so a swapped pair shows up in
            // the comparison unless both payloads are empty.
            sent.push_back(envelope_new("x", Json(std::string(size, static_cast<char>('a' + i)))));
            bytes += *encode_frame(sent.back());
        }
        std::thread writer([&, &client = client] {
            for (std::size_t at = 0; at < bytes.size();) {
                const std::size_t n = std::min(bytes.size() - at, pick(1, 2 * proto::limits::frame_read_chunk));
                send_raw(client, std::string_view(bytes).substr(at, n));
                at += n;
            }
            // The end of stream is what makes fill report false and lets the reading loop finish.
            client.shutdown();
        });
        FrameBuffer buffer;
        std::vector<Envelope> got;
        for (;;) {
            // An empty optional means no whole frame is buffered yet; otherwise it holds an
            // envelope or an error, hence the two dereferences below. One fill may bring in
            // several frames, so the buffer is drained before more is read.
            while (auto next = buffer.next()) {
                ASSERT_TRUE(next->has_value()) << next->error().text();
                got.push_back(std::move(**next));
            }
            auto more = buffer.fill(server);
            ASSERT_TRUE(more.has_value()) << more.error().text();
            // A false value is end of stream, not an error. Whole frames were taken out before
            // this fill, so the loop can stop here.
            if (!*more) break;
        }
        writer.join();
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(got[i].payload, sent[i].payload);
    }
    for (const std::uint32_t claim : {proto::limits::frame_bytes + 1, 0xFFFF'FFFFu}) {
        SCOPED_TRACE(claim);
        auto [client, server] = connected_pair();
        std::string head(4, '\0');
        for (int i = 0; i < 4; ++i)
            head[i] = static_cast<char>(claim >> (24 - 8 * i));
        send_raw(client, head);
        FrameBuffer buffer;
        ASSERT_TRUE(buffer.fill(server).value());
        // The refusal has to come as a filled optional holding an error. An empty one would tell
        // the caller to wait for more bytes.
        auto next = buffer.next();
        ASSERT_TRUE(next.has_value()) << "an over-long claim waits for no body";
        ASSERT_FALSE(next->has_value());
        EXPECT_EQ(next->error().text(), fmt::format("frame too large: {} bytes", claim));
    }
}

// An answer its reader discards is dropped with no parse when it stands in
// the writer's form; anything else (another kind, another form, a binary or
// an over-long claim, a frame not all in) is left as it was for `next`.
TEST(FrameBuffer, SkipDropsOnlyAWholeFrameOfItsKindUnparsed) {
    // The three outcomes are true for a frame dropped, false for one left in place, and an empty
    // optional when too few bytes are in to decide. Cutting one byte off this frame, or giving
    // three of its four length bytes, produces the last.
    const std::string listing = *encode_frame(envelope_new("sessions-reply", Json{{"sessions", Json::array()}}));
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<bool> skipped;
    } cases[] = {
        {"the kind, as written", listing, true},
        // A body the reader would refuse (a key twice at the top) shows no parse ran.
        {"the kind, unparsed", raw_frame(R"({"protocol_version":1,"kind":"sessions-reply","payload":{},"payload":{}})"),
         true},
        {"another kind", *encode_frame(envelope_new("sessions-replay", Json{})), false},
        {"a longer kind", *encode_frame(envelope_new("sessions-reply-x", Json{})), false},
        {"keys in another order", raw_frame(R"({"kind":"sessions-reply","protocol_version":1,"payload":{}})"), false},
        {"no version digits", raw_frame(R"({"protocol_version":,"kind":"sessions-reply","payload":{}})"), false},
        {"not all in", listing.substr(0, listing.size() - 1), std::nullopt},
        {"only part of the length", listing.substr(0, 3), std::nullopt},
        {"an over-long claim", std::string("\x7f\xff\xff\xff"), false},
        {"a binary mark", std::string("\x80\x00\x00\x10"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FrameBuffer buffer;
        buffer.append(c.bytes);
        // A frame after it, except where the frame is not all in.
        if (c.skipped) buffer.append(*encode_frame(envelope_new("after", Json{})));
        // The kind has to match in full: sessions-reply-x begins with the wanted name and is still
        // left alone.
        EXPECT_EQ(buffer.skip_kind("sessions-reply"), c.skipped);
        // Comparing with false keeps the undecided case out; a plain negation of the optional
        // would be true for that case and not for this one. Only the outer optional is checked,
        // since next may give an envelope or an error depending on the row.
        if (c.skipped == false) {
            auto next = buffer.next();
            ASSERT_TRUE(next.has_value()) << "left in place for the read";
        }
        if (c.skipped == true) {
            // Getting the following frame shows that the skip removed the prefix and the body
            // exactly, with no bytes left over and none taken from its neighbour.
            auto next = buffer.next();
            ASSERT_TRUE(next && next->has_value());
            EXPECT_EQ((*next)->kind, "after");
        }
    }
}

// Reads the process's resident memory from the VmRSS line, whose number is in kB, hence the factor
// of 1024. stoul passes over the blanks before the number and stops at the unit. Gives 0 where the
// file or the line does not exist.
std::size_t resident_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Readers that were promised 16 MiB and got a handful of bytes hold no more
// than the bytes: the prefix is a claim, not an allocation.
TEST(Frame, AnnouncedLengthCostsNothingUntilTheBytesCome) {
    TempRuntime rt;
    constexpr int readers = 8;
    std::vector<Stream> clients;
    std::vector<std::thread> threads;
    // Every slot starts as Other, so a reader that wrongly succeeded is told apart from one that
    // met end of stream. Each thread writes its own slot and the vector is not resized, so no lock
    // is needed.
    std::vector<IoError::Kind> ends(readers, IoError::Kind::Other);
    const std::size_t before = resident_bytes();
    for (int i = 0; i < readers; ++i) {
        auto [client, server] = connected_pair();
        // The claim 01 00 00 00 is exactly 16777216, the largest length accepted, so the reader
        // goes on to wait for a body of which four bytes come.
        send_raw(client, std::string("\x01\x00\x00\x00[[[[", 8));
        // Keeping the client ends in this vector holds the connections open; destroying one at the
        // end of the loop body would end its read before memory is measured.
        clients.push_back(std::move(client));
        // The thread takes over the server end, which would otherwise go away with this iteration,
        // and copies i because the loop changes it.
        threads.emplace_back([&ends, i, server = std::move(server)] {
            auto got = read_frame(server);
            ends[i] = got ? IoError::Kind::Other : got.error().kind;
        });
    }
    // Starting from the first reading keeps the unsigned difference below from wrapping if memory
    // shrinks. The highest of 50 samples, taken over about half a second, is kept.
    std::size_t most = before;
    for (int i = 0; i < 50; ++i) {
        most = std::max(most, resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The readers have no deadline, so the shutdown must come before the joins or they would wait
    // forever.
    for (auto& c : clients)
        c.shutdown();
    for (auto& t : threads)
        t.join();
    for (auto kind : ends)
        EXPECT_EQ(kind, IoError::Kind::UnexpectedEof);
    // Eight full allocations would come to 128 MiB. The bound of 32 MiB leaves room for thread
    // stacks and other growth.
    EXPECT_LT(most - before, std::size_t{32} << 20) << "8 readers promised 16 MiB each";
}

// The version judged is the one in the hello's payload, not the envelope's, which is 1 in every
// row. A newer version and unknown fields are accepted. The row with version 0 and role broker
// breaks two rules and must report the version.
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
        // Each row gets its own connection, so nothing left by a refused hello can reach the next
        // row.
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
    // The request goes out right behind the hello, with no reply awaited. Reading it afterwards
    // shows that recv_hello takes one frame and leaves the bytes after it.
    ASSERT_TRUE(write_frame(client, envelope_new("sessions")).has_value());
    auto hello = recv_hello(server, Role::Brain);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->protocol_version, 1u);
    EXPECT_EQ(read_frame(server)->kind, "sessions");
    // The client reads nothing back.
    auto nothing = read_frame(client, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    // The server end is still open, so silence shows as a timeout; an answer of any kind would
    // have been read as a frame.
    EXPECT_EQ(nothing.error().kind, IoError::Kind::TimedOut);
}

TEST(Hello, ConnectionClosedBeforeHelloIsEndOfStream) {
    TempRuntime rt;
    auto [client, server] = connected_pair();
    { Stream gone = std::move(client); }
    // The inner scope has already destroyed the moved stream and so closed the connection. A peer
    // that leaves is reported as end of stream, apart from the InvalidData given for a bad hello.
    auto got = recv_hello(server, Role::Brain);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoError::Kind::UnexpectedEof);
}

// Tests the rule on plain values with no socket. 4000000000 still fits in 32 bits and passes, so
// there is a lowest version but no highest. The third check fails on both version and role, and
// the version error wins.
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
