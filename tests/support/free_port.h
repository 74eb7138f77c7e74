// A loopback port for a test server to listen on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace talvor::test {

// A port on 127.0.0.1 that was free a moment ago: the system picks it for a socket that is
// closed again at once. UDP for ENet, TCP for WebSocket.
inline int free_port(bool udp) {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    if (udp) {
        ip::udp::socket s(io, {ip::make_address("127.0.0.1"), 0});
        return s.local_endpoint().port();
    }
    ip::tcp::acceptor a(io, {ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

}  // namespace talvor::test
