// The client's transports in the browser: the page's own WebSocket (emscripten's WebSocket
// API). TLS and its certificate checks are the browser's: a "wss://" URL is trusted exactly
// when the browser trusts the server's certificate, so the pinned certificate of the native
// client has no part here. Lives on the page's one thread; the browser calls back between
// frames, and what arrives is queued and handed to the layer in the frame loop's poll stage,
// as the native transports do.
#include <emscripten/emscripten.h>
#include <emscripten/websocket.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "engine/events/signal.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/enet_transport.h"
#include "engine/net/multiplayer_layer.h"
#include "engine/net/ws_transport.h"

namespace talvor {

namespace {

class BrowserWsClient final : public Transport {
public:
    BrowserWsClient(FrameLoop& loop, std::string url, double handshake_timeout)
        : _loop(loop), _url(std::move(url)), _handshake_timeout(handshake_timeout) {}
    ~BrowserWsClient() override { close(); }

    bool is_server() const override { return false; }

    void start(TransportListener& listener) override {
        _listener = &listener;
        _poll = _loop.on_poll([this] { _deliver(); });
        EmscriptenWebSocketCreateAttributes attributes;
        emscripten_websocket_init_create_attributes(&attributes);
        attributes.url = _url.c_str();
        attributes.protocols = nullptr;  // the server speaks no subprotocol
        attributes.createOnMainThread = EM_TRUE;
        const EMSCRIPTEN_WEBSOCKET_T socket = emscripten_websocket_new(&attributes);
        if (socket <= 0) {
            _events.push_back({Event::FAILED, {}});
            return;
        }
        _socket = socket;
        emscripten_websocket_set_onopen_callback(_socket, this, &BrowserWsClient::_on_open);
        emscripten_websocket_set_onerror_callback(_socket, this, &BrowserWsClient::_on_error);
        emscripten_websocket_set_onclose_callback(_socket, this, &BrowserWsClient::_on_close);
        emscripten_websocket_set_onmessage_callback(_socket, this, &BrowserWsClient::_on_message);
        if (_handshake_timeout > 0.0) {
            _timer = _loop.after(_handshake_timeout, [this] {
                _timer = 0;
                if (!_open && !_ended) _events.push_back({Event::FAILED, {}});
            });
        }
    }

    bool send(PeerId, int, Delivery, std::span<const uint8_t> frame) override {
        if (!_socket || !_open || _ended) return false;
        return emscripten_websocket_send_binary(_socket, const_cast<uint8_t*>(frame.data()),
                                                static_cast<uint32_t>(frame.size())) == EMSCRIPTEN_RESULT_SUCCESS;
    }

    void close_peer(PeerId) override {}

    void close() override {
        _listener = nullptr;
        _poll.disconnect();
        if (_timer) _loop.cancel(_timer);
        _timer = 0;
        _events.clear();
        if (_socket) {
            // The handlers go with the socket, so nothing calls back into a transport that is gone.
            emscripten_websocket_close(_socket, 1000, "");
            emscripten_websocket_delete(_socket);
            _socket = 0;
        }
    }

    std::string label() const override { return _url.starts_with("wss://") ? "WebSocket+TLS" : "WebSocket"; }

private:
    struct Event {
        enum Kind { OPENED, FRAME, ENDED, FAILED } kind;
        std::vector<uint8_t> bytes;
    };

    static EM_BOOL _on_open(int, const EmscriptenWebSocketOpenEvent*, void* self) {
        static_cast<BrowserWsClient*>(self)->_events.push_back({Event::OPENED, {}});
        return EM_TRUE;
    }
    static EM_BOOL _on_error(int, const EmscriptenWebSocketErrorEvent*, void* self) {
        static_cast<BrowserWsClient*>(self)->_events.push_back({Event::ENDED, {}});
        return EM_TRUE;
    }
    static EM_BOOL _on_close(int, const EmscriptenWebSocketCloseEvent*, void* self) {
        static_cast<BrowserWsClient*>(self)->_events.push_back({Event::ENDED, {}});
        return EM_TRUE;
    }
    static EM_BOOL _on_message(int, const EmscriptenWebSocketMessageEvent* e, void* self) {
        // Every frame is one binary message; a text message breaks the protocol.
        auto* t = static_cast<BrowserWsClient*>(self);
        if (e->isText) {
            t->_events.push_back({Event::ENDED, {}});
            return EM_TRUE;
        }
        t->_events.push_back({Event::FRAME, std::vector<uint8_t>(e->data, e->data + e->numBytes)});
        return EM_TRUE;
    }

    void _deliver() {
        // A listener may close (or replace) this transport from inside any event.
        while (_listener && !_events.empty() && !_ended) {
            Event event = std::move(_events.front());
            _events.pop_front();
            TransportListener* listener = _listener;
            switch (event.kind) {
                case Event::OPENED:
                    _open = true;
                    if (_timer) _loop.cancel(_timer);
                    _timer = 0;
                    listener->link_up();
                    break;
                case Event::FRAME:
                    if (_open) listener->frame_received(SERVER_PEER_ID, CHANNEL_RELIABLE, event.bytes);
                    break;
                case Event::ENDED:
                case Event::FAILED:
                    _ended = true;
                    if (_open && event.kind == Event::ENDED) listener->link_lost();
                    else listener->link_failed();
                    return;
            }
        }
    }

    FrameLoop& _loop;
    std::string _url;
    double _handshake_timeout;
    TransportListener* _listener = nullptr;
    EMSCRIPTEN_WEBSOCKET_T _socket = 0;
    std::deque<Event> _events;
    Connection _poll;
    FrameLoop::TimerId _timer = 0;
    bool _open = false;
    bool _ended = false;
};

}  // namespace

std::unique_ptr<Transport> make_ws_client(FrameLoop& loop, const WsClientOptions& options, std::error_code& error) {
    if (!parse_ws_url(options.url)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    return std::make_unique<BrowserWsClient>(loop, options.url, options.handshake_timeout);
}

// A page has no UDP: an address without a scheme is reached over WebSocket, with TLS
// whenever the page itself came over TLS (a browser refuses ws:// from an https:// page).
std::unique_ptr<Transport> make_enet_client(FrameLoop& loop, const std::string& host, int port, double timeout,
                                            std::error_code& error) {
    if (host.empty() || port < 1 || port > 65535) {
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    const bool secure = EM_ASM_INT({ return location.protocol === 'https:' ? 1 : 0; }) != 0;
    const bool v6 = host.find(':') != std::string::npos;
    const std::string url = std::string(secure ? "wss://" : "ws://") + (v6 ? "[" + host + "]" : host) + ":" +
                            std::to_string(port);
    WsClientOptions options;
    options.url = url;
    options.handshake_timeout = std::max(timeout, 10.0);
    return make_ws_client(loop, options, error);
}

int ws_local_port(const Transport& transport) { return transport.local_port(); }

}  // namespace talvor
