// A UDP relay on 127.0.0.1 between one client and one server, run on a FrameLoop's io_context:
// the client talks to the relay's port as if it were the server. It can cut the link (every
// datagram either way is dropped until healed) and delay each datagram by a chosen amount,
// keeping the order of each direction, so that tests get a cut or jitter without privileges.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace talvor::test {

class UdpRelay {
public:
    // Milliseconds to hold one datagram; none by default.
    using DelayMs = std::function<int()>;

    UdpRelay(boost::asio::io_context& io, int server_port)
        : _io(io),
          _front(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}),
          _back(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}),
          _server({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(server_port)}) {
        _read_front();
        _read_back();
    }
    ~UdpRelay() { *_alive = false; }

    int port() const { return _front.local_endpoint().port(); }
    void cut() { _cut = true; }
    void heal() { _cut = false; }
    void set_delay(DelayMs delay) { _delay = std::move(delay); }
    size_t dropped() const { return _dropped; }

private:
    using Clock = std::chrono::steady_clock;
    struct Lane {
        Clock::time_point last_release{};
    };

    void _read_front() {
        _front.async_receive_from(boost::asio::buffer(_front_buf), _client, [this, alive = _alive](auto ec, size_t n) {
            if (!*alive || ec) return;
            _have_client = true;
            _forward(_back, _server, _to_server, std::vector<uint8_t>(_front_buf.begin(), _front_buf.begin() + n));
            _read_front();
        });
    }
    void _read_back() {
        _back.async_receive_from(boost::asio::buffer(_back_buf), _from, [this, alive = _alive](auto ec, size_t n) {
            if (!*alive || ec) return;
            if (_have_client)
                _forward(_front, _client, _to_client, std::vector<uint8_t>(_back_buf.begin(), _back_buf.begin() + n));
            _read_back();
        });
    }
    void _forward(boost::asio::ip::udp::socket& out, boost::asio::ip::udp::endpoint to, Lane& lane,
                  std::vector<uint8_t> datagram) {
        if (_cut) {
            ++_dropped;
            return;
        }
        const int ms = _delay ? _delay() : 0;
        if (ms <= 0 && lane.last_release <= Clock::now()) {
            boost::system::error_code ec;
            out.send_to(boost::asio::buffer(datagram), to, 0, ec);
            return;
        }
        // Strictly later than the previous one: timers due at the same instant fire in no set order.
        const auto release = std::max(Clock::now() + std::chrono::milliseconds(ms), lane.last_release + std::chrono::microseconds(1));
        lane.last_release = release;
        auto timer = std::make_shared<boost::asio::steady_timer>(_io, release);
        timer->async_wait([&out, to, timer, alive = _alive, d = std::move(datagram)](auto ec) {
            if (!*alive || ec) return;
            boost::system::error_code send_ec;
            out.send_to(boost::asio::buffer(d), to, 0, send_ec);
        });
    }

    boost::asio::io_context& _io;
    boost::asio::ip::udp::socket _front, _back;
    boost::asio::ip::udp::endpoint _server, _client, _from;
    std::array<uint8_t, 2048> _front_buf{}, _back_buf{};
    bool _have_client = false, _cut = false;
    size_t _dropped = 0;
    DelayMs _delay;
    Lane _to_server, _to_client;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace talvor::test
