// A WebSocket client written out by hand over a plain TCP socket, for tests that must see
// (and send) exactly the bytes an outside client would: the HTTP upgrade, masked frames of
// any kind, and every frame the server sends back, control frames included. It answers
// nothing on its own (no pong, no close reply) unless told to.
//
// The socket runs on the test's frame loop, so the server and this client share one thread.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvor::test {

enum WsOpcode : uint8_t { CONTINUATION = 0, TEXT = 1, BINARY = 2, CLOSE = 8, PING = 9, PONG = 10 };

struct WsFrame {
    bool fin = true;
    uint8_t opcode = BINARY;
    std::vector<uint8_t> payload;

    // The code of a close frame, 0 when it carries none.
    uint16_t close_code() const {
        return payload.size() >= 2 ? static_cast<uint16_t>(payload[0] << 8 | payload[1]) : 0;
    }
    std::string close_reason() const {
        return payload.size() > 2 ? std::string(payload.begin() + 2, payload.end()) : std::string();
    }
};

// One frame as a client sends it: masked (unless told not to), with the length in the
// shortest form.
inline std::vector<uint8_t> ws_frame(uint8_t opcode, std::span<const uint8_t> payload, bool fin = true,
                                     bool masked = true) {
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | opcode));
    const uint8_t mask_bit = masked ? 0x80 : 0;
    const size_t n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<uint8_t>(mask_bit | n));
    } else if (n <= 0xFFFF) {
        out.push_back(mask_bit | 126);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(mask_bit | 127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i)));
    }
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.insert(out.end(), key, key + 4);
    for (size_t i = 0; i < n; ++i) out.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
    return out;
}

inline std::vector<uint8_t> ws_frame(uint8_t opcode, const std::string& payload, bool fin = true) {
    return ws_frame(opcode, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, fin);
}

class RawWsClient {
public:
    explicit RawWsClient(boost::asio::io_context& io) : _s(std::make_shared<State>(io)) {}
    ~RawWsClient() { close(); }
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // Connects to 127.0.0.1:port (the kernel completes it from the listen backlog, so a
    // blocking connect is fine on the server's own thread) and starts collecting bytes.
    bool connect(int port) {
        boost::system::error_code ec;
        _s->socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
        if (ec) return false;
        _read(_s);
        return true;
    }

    static std::string upgrade_request(const std::string& target = "/") {
        return "GET " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }

    void write(std::span<const uint8_t> bytes) {
        boost::system::error_code ec;
        boost::asio::write(_s->socket, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    }
    void write(const std::string& text) { write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); }
    void send(uint8_t opcode, std::span<const uint8_t> payload) { write(ws_frame(opcode, payload)); }

    // The HTTP answer, once it has arrived whole (status line and headers).
    std::optional<std::string> http_answer() const {
        const std::string text(_s->in.begin(), _s->in.end());
        const size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) return std::nullopt;
        return text.substr(0, end + 4);
    }

    // Every whole frame received after the HTTP answer, in order.
    std::vector<WsFrame> frames() const {
        std::vector<WsFrame> out;
        const std::vector<uint8_t>& _in = _s->in;
        const auto head = http_answer();
        if (!head) return out;
        size_t i = head->size();
        while (i + 2 <= _in.size()) {
            WsFrame f;
            f.fin = (_in[i] & 0x80) != 0;
            f.opcode = _in[i] & 0x0F;
            const bool masked = (_in[i + 1] & 0x80) != 0;
            uint64_t n = _in[i + 1] & 0x7F;
            size_t at = i + 2;
            const int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
            if (at + extra > _in.size()) break;
            if (extra) {
                n = 0;
                for (int k = 0; k < extra; ++k) n = n << 8 | _in[at + k];
                at += extra;
            }
            uint8_t key[4] = {};
            if (masked) {
                if (at + 4 > _in.size()) break;
                for (int k = 0; k < 4; ++k) key[k] = _in[at + k];
                at += 4;
            }
            if (at + n > _in.size()) break;
            for (uint64_t k = 0; k < n; ++k) f.payload.push_back(masked ? _in[at + k] ^ key[k % 4] : _in[at + k]);
            out.push_back(std::move(f));
            i = at + n;
        }
        return out;
    }

    std::vector<WsFrame> frames_of(uint8_t opcode) const {
        std::vector<WsFrame> out;
        for (auto& f : frames())
            if (f.opcode == opcode) out.push_back(f);
        return out;
    }

    // The server closed the TCP connection.
    bool ended() const { return _s->ended; }
    void close() {
        boost::system::error_code ec;
        _s->socket.close(ec);
    }

private:
    // Shared with the pending read, which may complete after this object is gone.
    struct State {
        explicit State(boost::asio::io_context& io) : socket(io) {}
        boost::asio::ip::tcp::socket socket;
        uint8_t chunk[4096];
        std::vector<uint8_t> in;
        bool ended = false;
    };

    static void _read(std::shared_ptr<State> s) {
        s->socket.async_read_some(boost::asio::buffer(s->chunk), [s](boost::system::error_code ec, size_t n) {
            if (ec) {
                s->ended = true;
                return;
            }
            s->in.insert(s->in.end(), s->chunk, s->chunk + n);
            _read(s);
        });
    }

    std::shared_ptr<State> _s;
};

}  // namespace talvor::test
