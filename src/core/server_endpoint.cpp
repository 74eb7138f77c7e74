/*
 * Runs the listening side of the game: it opens a WebSocket or ENet transport, installs it in the
 * MultiplayerLayer, creates the GameServer on top and, when a port is set for it, an AdminServer
 * beside it. start_server turns settings and environment into transport options and passes the
 * result to start_server_with, which also takes a transport made elsewhere. From construction on,
 * the layer has a receiver that checks calls and drops them, until they are routed to the
 * GameServer. Teardown goes the opposite way, with the layer outliving everything here.
 */
#include "core/server_endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "core/packaged_cert.h"
#include "engine/io/environment.h"
#include "engine/io/files.h"
#include "engine/loop/frame_loop.h"
#include "engine/net/enet_transport.h"
#include "engine/net/tls_options.h"
#include "engine/net/ws_transport.h"
#include "server/admin_server.h"
#include "server/game_server.h"
#include "shared/game_constants.h"
#include "shared/remote_calls.h"

namespace talvor {

namespace {

// Only tests that OpenSSL can parse a key from the text, so a wrong file is reported here with its
// path and not later by the transport.
bool pem_has_private_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key) return false;
    EVP_PKEY_free(key);
    return true;
}

// Until a GameServer stands, valid calls are taken and go nowhere.
struct Ignore {
    template <class Call>
    void operator()(PeerId, const Call&) {}
};

}  // namespace

ServerEndpoint::ServerEndpoint(FrameLoop& loop, MultiplayerLayer& layer, Settings settings)
    : _loop(loop), _layer(layer), _settings(std::move(settings)) {
    // Captures nothing, so it stays valid whatever happens to this object's members.
    _layer.set_receiver([](PeerId from, int, std::span<const uint8_t> frame) {
        return rpc::dispatch(frame, from, true, Ignore{}) == rpc::DecodeError::none;
    });
}

ServerEndpoint::~ServerEndpoint() {
    // Goes first because the admin server was given the figures board of the GameServer and must
    // not outlast it.
    _admin.reset();
    _layer.set_receiver(nullptr);
    _server.reset();  // saves while the layer still stands
}

bool ServerEndpoint::_tls_files(std::string& key_pem, std::string& cert_pem, std::error_code& error) {
    std::optional<std::string> key = io::read_file(_settings.tls_key_path, error);
    // The file was read but holds no key, so reading left no error; setting one here sends both
    // failures through the same branch below.
    if (key && !pem_has_private_key(*key)) error = std::make_error_code(std::errc::invalid_argument);
    if (!key || error) {
        _settings.log.write_error(
            fmt::format("TLS anahtarı okunamadı ({}): {}", _settings.tls_key_path, error.message()));
        return false;
    }
    key_pem = std::move(*key);
    const std::string cert_path = _settings.cert_path.empty() ? packaged_cert_path(_settings.env) : _settings.cert_path;
    std::error_code cert_error;
    std::optional<std::string> cert = io::read_file(cert_path, cert_error);
    if (!cert || !PinnedCertificate::from_pem(*cert)) {
        _settings.log.write_error(fmt::format("Sertifika bulunamadı: {}", cert_path));
        // A file that was read but did not parse leaves cert_error empty. The fallback keeps
        // start_server from returning an empty code, which would mean success.
        error = cert_error ? cert_error : std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    cert_pem = std::move(*cert);
    return true;
}

// Half the cores, kept within 1 and 8: 4 cores give 2 and 32 give 8. hardware_concurrency may
// return 0 when the count is unknown, which ends up as 1.
int ServerEndpoint::default_network_threads() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores / 2, 1, 8);
}

// TLV_NET_THREADS: 0 serves the sockets on the game thread itself, 1 … 64 on that many network
// threads (ENet has one socket and takes one). Anything else keeps the default, with a line.
int ServerEndpoint::_network_threads() const {
    const std::optional<std::string> text = io::env_nonempty(_settings.env, "TLV_NET_THREADS");
    if (!text) return default_network_threads();
    int value = -1;
    const char* end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // Testing ptr against the end rejects trailing text: "4x" parses as 4 but stops early. "-1"
    // parses fully and fails the range, and from_chars itself takes neither a leading space nor a
    // plus sign.
    if (ec == std::errc() && ptr == end && value >= 0 && value <= MAX_NETWORK_THREADS) return value;
    _settings.log.write_error(fmt::format("[Sunucu] TLV_NET_THREADS geçersiz (\"{}\"); {} ağ iş parçacığı kullanılıyor",
                                          *text, default_network_threads()));
    return default_network_threads();
}

std::error_code ServerEndpoint::start_server() {
    std::string label = "ENet/UDP";
    std::unique_ptr<Transport> transport;
    std::error_code error;
    bool tls = false;
    const int threads = _network_threads();
    if (_settings.use_websocket) {
        WsServerOptions options;
        options.port = _settings.port;
        options.network_threads = threads;
        options.log = _settings.log;
        // Without the variable, allowed_origins keeps the default of WsServerOptions.
        if (auto origins = io::env_nonempty(_settings.env, "TLV_WS_ORIGINS")) {
            options.allowed_origins = parse_ws_origins(*origins);
            _settings.log.write_info(fmt::format("[Sunucu] Kabul edilen sayfa kökenleri: {}", *origins));
        }
        if (!_settings.tls_key_path.empty()) {
            TlsServerOptions t;
            if (!_tls_files(t.key_pem, t.certificate_pem, error)) return error;
            options.tls = std::move(t);
            tls = true;
        }
        transport = make_ws_server(_loop, options, error);
        label = tls ? "WebSocket + TLS (wss)" : "WebSocket (ws, şifresiz)";
    } else {
        EnetServerOptions options;
        options.port = _settings.port;
        options.max_peers = static_cast<size_t>(std::max(1, _settings.max_players));
        // ENet takes a yes or no, so 1 and 64 mean the same here and 0 keeps the socket on the
        // game thread.
        options.network_thread = threads > 0;
        transport = make_enet_server(_loop, options, error);
    }
    if (!transport) {
        if (!error) error = std::make_error_code(std::errc::io_error);
        _settings.log.write_error(fmt::format("Sunucu başlatılamadı (port {}): {}", _settings.port, error.message()));
        return error;
    }
    // Has to be read before the transport is moved into start_server_with.
    int port = _settings.use_websocket ? ws_local_port(*transport) : enet_local_port(*transport);
    if (port == 0) port = _settings.port;
    // Set before start_server_with, which uses it as the public URL when the environment names
    // none.
    _loopback_url = _settings.use_websocket ? fmt::format("{}://127.0.0.1:{}", tls ? "wss" : "ws", port)
                                            : fmt::format("127.0.0.1:{}", port);
    if (std::error_code ec = start_server_with(std::move(transport))) return ec;
    _settings.log.write_info(fmt::format("[Sunucu] {} portunda dinleniyor ({}, protokol v{})", port, label,
                                         GameConstants::PROTOCOL_VERSION));
    _log_lan_hints(port, _settings.use_websocket, tls);
    return {};
}

std::error_code ServerEndpoint::start_server_with(std::unique_ptr<Transport> transport) {
    if (!transport || !transport->is_server()) return std::make_error_code(std::errc::invalid_argument);
    _layer.install(std::move(transport));
    if (_settings.make_game_server) {
        _server = _settings.make_game_server(_loop, _layer);
    } else {
        GameServer::Options options = GameServer::Options::from_environment(_settings.env);
        options.refuse_plain_logins = _settings.refuse_plain_logins;
        if (options.public_url.empty()) options.public_url = _loopback_url;
        _server = std::make_unique<GameServer>(_loop, _layer, std::move(options));
    }
    // A factory may decline to make a server. That counts as success, but calls keep being dropped
    // and no admin server is started.
    if (!_server) return {};
    rpc::route_to_server(_layer, *_server);
    // A port of 0 or less turns the admin server off.
    if (_settings.admin_port > 0) {
        AdminServer::Options admin;
        admin.address = _settings.admin_address.empty() ? AdminServer::DEFAULT_ADDRESS : _settings.admin_address;
        admin.port = _settings.admin_port;
        admin.token = io::env_nonempty(_settings.env, AdminServer::TOKEN_ENV).value_or("");
        admin.log = _settings.log;
        _admin = std::make_unique<AdminServer>(_server->figures_board(), std::move(admin));
        // A failed admin start fails the whole start, although the transport and the GameServer
        // are already in place and stay until this object is destroyed.
        if (std::error_code ec = _admin->start()) {
            _admin.reset();
            return ec;
        }
    }
    return {};
}

void ServerEndpoint::_log_lan_hints(int port, bool websocket, bool tls) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // Interfaces without an address have a null pointer here, so it is tested before the
        // family.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        const std::string a = text;
        // 172.16/12 is left out on purpose: on a server it is mostly container and virtual-machine
        // bridges, which players do not reach.
        if (!a.starts_with("192.168.") && !a.starts_with("10.")) continue;
        const std::string where = websocket ? fmt::format("{}://{}:{}", tls ? "wss" : "ws", a, port)
                                            : fmt::format("{}:{}", a, port);
        _settings.log.write_info(fmt::format("[Sunucu] Yerel ağdan bağlanmak için adres: {}", where));
    }
    freeifaddrs(list);
}

}  // namespace talvor
