// The server's gathering write layer: what comes in while a write is under way leaves in the
// next single write, in order; nothing follows a close frame; a failed write is reported once.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/net/ws_gather.h"

namespace talvor::ws {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Bytes = std::vector<uint8_t>;

// A socket stand-in that records each write and finishes it when told to.
struct FakeSocket {
    using executor_type = asio::io_context::executor_type;
    explicit FakeSocket(asio::io_context& io) : io(io) {}

    asio::io_context& io;
    std::vector<Bytes> writes;
    std::vector<std::function<void()>> held;  // writes not finished yet
    // Read when a write starts, not when it finishes, so set it before the write it should break.
    bool fail = false;

    executor_type get_executor() { return io.get_executor(); }

    // Copies the bytes at the start of the write, so the record holds what was handed over then,
    // and parks the completion in held until finish_writes.
    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        return asio::async_initiate<WriteHandler, void(error_code, std::size_t)>(
            [this](auto h, const ConstBufferSequence& b) {
                Bytes bytes(asio::buffer_size(b));
                asio::buffer_copy(asio::buffer(bytes), b);
                writes.push_back(bytes);
                // std::function needs a copyable callable, and the handler may be move-only, so it
                // is held through a shared pointer.
                auto shared = std::make_shared<decltype(h)>(std::move(h));
                const error_code ec = fail ? error_code(asio::error::broken_pipe) : error_code();
                held.push_back([shared, ec, n = bytes.size()] { (*shared)(ec, ec ? 0 : n); });
            },
            handler, buffers);
    }

    // Completes the writes held at the time of the call. The list is moved aside first because a
    // completion can start another write, which lands in held and waits for the next call. The
    // restart lets a later poll run handlers again after the context has run out of work.
    void finish_writes() {
        auto now = std::move(held);
        held.clear();
        for (auto& f : now) f();
        io.poll();
        io.restart();
    }
};

Bytes bytes_of(std::initializer_list<uint8_t> b) { return Bytes(b); }

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

TEST(WsGather, WhatComesDuringAWriteLeavesInTheNextOneInOrder) {
    asio::io_context io;
    GatherStream<FakeSocket> layer(io);
    // Unmasked server frames: 0x82 is a final binary frame, then the payload length, then the
    // payload. The pong below is 0x8A with length 0.
    const Bytes a = bytes_of({0x82, 1, 'a'}), b = bytes_of({0x82, 1, 'b'}), c = bytes_of({0x82, 2, 'c', 'c'});
    const Bytes pong = bytes_of({0x8A, 0});
    const Bytes late = bytes_of({0x82, 1, 'd'});

    Bytes frames = a;
    layer.take(frames);
    EXPECT_TRUE(frames.empty());
    layer.start();
    // The first write holds only a and stays unfinished, so all that follows has to queue behind
    // it.
    ASSERT_EQ(layer.next_layer().writes.size(), 1u);
    EXPECT_TRUE(layer.writing());

    // Beast's own write is taken at once and reported done before the socket has it.
    size_t beast_wrote = 0;
    layer.async_write_some(asio::buffer(pong), [&](error_code ec, size_t n) {
        EXPECT_FALSE(ec);
        beast_wrote = n;
    });
    frames = b;
    layer.take(frames);
    frames = c;
    layer.take(frames);
    layer.start();  // a write is under way: nothing more starts
    io.poll();
    io.restart();
    EXPECT_EQ(beast_wrote, pong.size());
    ASSERT_EQ(layer.next_layer().writes.size(), 1u);
    // Bytes in the unfinished write count as unsent too: 3 + 2 + 3 + 4 = 12.
    EXPECT_EQ(layer.unsent(), a.size() + pong.size() + b.size() + c.size());

    // The owner hears of the end before the next write starts and adds what it queued.
    int written = 0;
    layer.on_written([&] {
        // Adds the late frame only on the first call; queuing it after each write would keep the
        // layer from draining.
        if (++written > 1) return;
        Bytes more = late;
        layer.take(more);
    });
    bool drained = false;
    layer.when_drained([&] { drained = true; });
    layer.next_layer().finish_writes();
    ASSERT_EQ(layer.next_layer().writes.size(), 2u);
    // The pong keeps its place between a and b, and the late frame joins the end: 2 + 3 + 4 + 3 =
    // 12 bytes in one write.
    Bytes expected = pong;
    append(expected, b);
    append(expected, c);
    append(expected, late);
    EXPECT_EQ(layer.next_layer().writes[1], expected);
    EXPECT_FALSE(drained);

    // The second write leaves nothing queued, so the drain callback runs and no third write
    // starts.
    layer.next_layer().finish_writes();
    EXPECT_TRUE(drained);
    EXPECT_FALSE(layer.writing());
    EXPECT_EQ(layer.unsent(), 0u);
    EXPECT_EQ(layer.next_layer().writes.size(), 2u);
}

TEST(WsGather, NoDataFollowsACloseFrame) {
    asio::io_context io;
    GatherStream<FakeSocket> layer(io);
    // A close frame with a two-byte payload: 0x03E8 is code 1000, a normal closure.
    const Bytes close = bytes_of({0x88, 2, 0x03, 0xE8});
    layer.async_write_some(asio::buffer(close), [](error_code, size_t) {});
    Bytes frames = bytes_of({0x82, 1, 'x'});
    layer.take(frames);
    // The caller's buffer is emptied even though its frame will never be sent.
    EXPECT_TRUE(frames.empty());
    layer.start();
    layer.next_layer().finish_writes();
    ASSERT_EQ(layer.next_layer().writes.size(), 1u);
    EXPECT_EQ(layer.next_layer().writes[0], close);
    EXPECT_TRUE(layer.sealed());
}

TEST(WsGather, AFailedWriteIsReportedOnceAndFailsWhatFollows) {
    asio::io_context io;
    GatherStream<FakeSocket> layer(io);
    layer.next_layer().fail = true;
    int failed = 0;
    layer.on_failed([&] { ++failed; });
    bool drained = false;
    Bytes frames = bytes_of({0x82, 1, 'x'});
    layer.take(frames);
    layer.start();
    layer.when_drained([&] { drained = true; });
    layer.next_layer().finish_writes();
    EXPECT_EQ(failed, 1);
    // Failure also counts as drained, so whoever waits for the end is not left hanging.
    EXPECT_TRUE(drained);

    error_code later;
    layer.async_write_some(asio::buffer(bytes_of({0x8A, 0})), [&](error_code ec, size_t) { later = ec; });
    frames = bytes_of({0x82, 1, 'y'});
    layer.take(frames);
    layer.start();
    io.poll();
    EXPECT_TRUE(later);
    // The later pong gets an error and the later frame goes nowhere: neither reaches the socket,
    // and on_failed stays at one call.
    EXPECT_EQ(layer.next_layer().writes.size(), 1u);
    EXPECT_EQ(failed, 1);
}

TEST(WsGather, FramesCarryTheLengthInTheShortestForm) {
    struct Case {
        size_t size;
        Bytes head;
    };
    // Sizes on both sides of each switch in length form: up to 125 sits in the second byte, 0x7E
    // announces two length bytes, and 0x7F announces eight, high byte first. So 126 becomes 0x7E
    // 0x00 0x7E, and 65536 is the first to need the long form.
    const Case cases[] = {
        {0, {0x82, 0x00}},
        {125, {0x82, 0x7D}},
        {126, {0x82, 0x7E, 0x00, 0x7E}},
        {65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        Bytes payload(c.size);
        // The cast wraps at 256, and since 31 is odd the pattern repeats only every 256 bytes, so
        // a shifted or cut payload shows.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
        Bytes out = bytes_of({0xAA});  // what was there stays
        append_binary_frame(out, payload);
        Bytes expected = bytes_of({0xAA});
        append(expected, c.head);
        append(expected, payload);
        EXPECT_EQ(out, expected) << c.size;
    }
}

}  // namespace
}  // namespace talvor::ws
