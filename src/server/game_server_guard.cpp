// Bounds on what connections may cost the server: connections that have not logged in,
// password derivations under way per address and in all, and peers that keep sending what
// the checks refuse. Whatever goes over a bound is refused with the game's own answer or
// closed, and counted; the log says so at most once a minute.
#include <fmt/format.h>

#include "engine/net/multiplayer_layer.h"
#include "server/game_server.h"
#include "server/password_pool.h"

namespace talvor {

namespace {
constexpr int64_t BOUND_LOG_INTERVAL_MS = 60000;
// Requests one connection may have waiting behind its derivation; a client sends one and
// waits for the answer, and more than the attempts allowed per connection is plain abuse.
constexpr size_t MAX_WAITING_REQUESTS = GameServer::MAX_AUTH_ATTEMPTS_PER_PEER + 1;
// Closed connections named one by one in a minute; the rest are summed up, so that a flood of
// reconnecting misbehavers cannot flood the log as well.
constexpr int MISBEHAVING_LINES_PER_MINUTE = 20;
}  // namespace

void GameServer::_start_guards() {
    _passwords = std::make_unique<PasswordPool>(_loop, _options.password_threads);
    if (_options.bound_inbound) _layer.set_inbound_limits(InboundLimits{});
    _connections += _layer.peer_misbehaved.connect([this](PeerId id) {
        ++_counts.closed_misbehaving;
        const int64_t now = _now_ms();
        if (now - _misbehaving_window_ms >= BOUND_LOG_INTERVAL_MS) {
            if (_misbehaving_unnamed > 0)
                _log.write_info(fmt::format("[Sunucu] Son dakikada {} bağlantı daha aynı nedenle kapatıldı", _misbehaving_unnamed));
            _misbehaving_window_ms = now;
            _misbehaving_named = 0;
            _misbehaving_unnamed = 0;
        }
        if (_misbehaving_named++ < MISBEHAVING_LINES_PER_MINUTE)
            _log.write_info(fmt::format("[Sunucu] Bağlantı kapatıldı ({}): çok fazla geçersiz ya da fazla ileti", id));
        else
            ++_misbehaving_unnamed;
    });
}

size_t GameServer::derivations_in_flight() const { return _passwords ? _passwords->in_flight() : 0; }

bool GameServer::_admit_connection(PeerId id) {
    std::string address = _layer.peer_address(id);
    size_t same = 0;
    if (!address.empty()) {
        for (PeerId other : _pending.keys()) {
            auto it = _addresses.find(other);
            if (it != _addresses.end() && it->second == address) ++same;
        }
    }
    if (_pending.size() < MAX_PENDING && same < MAX_PENDING_PER_ADDRESS) {
        _addresses[id] = std::move(address);
        return true;
    }
    ++_refused_connections;
    const int64_t now = _now_ms();
    if (now - _last_refusal_log_ms >= BOUND_LOG_INTERVAL_MS) {
        _last_refusal_log_ms = now;
        _log.write_info(fmt::format("[Sunucu] Giriş yapmamış bağlantı sınırı dolu ({} / {} aynı adresten); yeni bağlantılar "
                         "kapatılıyor (şimdiye dek {})",
                         _pending.size(), same, _refused_connections));
    }
    _layer.close_peer(id);
    return false;
}

void GameServer::_forget_connection(PeerId id) {
    _addresses.erase(id);
    _deriving.erase(id);  // a derivation under way still finishes; its answer finds no one
}

bool GameServer::_queue_while_deriving(PeerId id, const std::string& username, const std::string& password,
                                       int64_t protocol, bool register_) {
    auto it = _deriving.find(id);
    if (it == _deriving.end()) return false;
    if (it->second.size() < MAX_WAITING_REQUESTS) {
        it->second.push_back(AuthRequest{username, password, protocol, register_});
    } else {
        ++_throttled;
        _log_throttled();
    }
    return true;
}

bool GameServer::_derive(PeerId id, std::function<void()> work, std::function<void()> done) {
    const auto where = _addresses.find(id);
    const std::string address = where == _addresses.end() ? std::string() : where->second;
    if (!address.empty() && _derivations_per_address[address] >= MAX_DERIVATIONS_PER_ADDRESS) {
        ++_throttled;
        _log_throttled();
        _auth_fail(id, THROTTLE_MESSAGE);
        return false;
    }
    if (!address.empty()) ++_derivations_per_address[address];
    _deriving.try_emplace(id);
    auto finish = [this, id, address, done = std::move(done)] {
        if (!address.empty()) {
            auto count = _derivations_per_address.find(address);
            if (count != _derivations_per_address.end() && --count->second <= 0) _derivations_per_address.erase(count);
        }
        _finish_hold(id, done);
    };
    if (_passwords->submit(std::move(work), std::move(finish))) return true;
    // The pool's queue is full: nothing started.
    _deriving.erase(id);
    if (!address.empty() && --_derivations_per_address[address] <= 0) _derivations_per_address.erase(address);
    ++_throttled;
    _log_throttled();
    _auth_fail(id, THROTTLE_MESSAGE);
    return false;
}

void GameServer::_finish_hold(PeerId id, const std::function<void()>& done) {
    std::deque<AuthRequest> waiting;
    if (auto it = _deriving.find(id); it != _deriving.end()) {
        waiting = std::move(it->second);
        _deriving.erase(it);
    }
    done();
    // Later requests of the connection in their order, as if they had come now.
    while (!waiting.empty() && !_deriving.count(id)) {
        AuthRequest r = std::move(waiting.front());
        waiting.pop_front();
        handle_auth(id, r.username, r.password, r.protocol, r.register_);
    }
    if (!waiting.empty()) {
        auto& rest = _deriving[id];
        rest.insert(rest.begin(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
    }
}

void GameServer::_log_throttled() {
    const int64_t now = _now_ms();
    if (now - _last_throttle_log_ms < BOUND_LOG_INTERVAL_MS) return;
    _last_throttle_log_ms = now;
    _log.write_info(fmt::format("[Sunucu] Giriş denemeleri sınırda: {} istek geri çevrildi (son dakikada {})", _throttled,
                     _throttled - _throttled_logged));
    _throttled_logged = _throttled;
}

}  // namespace talvor
