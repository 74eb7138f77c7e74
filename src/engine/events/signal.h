// A small typed event with scoped connections.
//
//   Signal<int> peer_connected;
//   Connection c = peer_connected.connect([](int id) { ... });
//   peer_connected.emit(7);
//
// A listener is called only while its Connection is alive: destroying or resetting the
// Connection disconnects it, even in the middle of an emit. Listeners added during an emit
// are first called at the next emit. A Signal may be destroyed before its connections.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace talvor {

namespace detail {
struct SlotState {
    bool alive = true;
};
}  // namespace detail

class Connection {
public:
    Connection() = default;
    explicit Connection(std::shared_ptr<detail::SlotState> state) : _state(std::move(state)) {}
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            disconnect();
            _state = std::move(other._state);
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { disconnect(); }

    void disconnect() {
        if (_state) _state->alive = false;
        _state.reset();
    }
    bool connected() const { return _state && _state->alive; }

private:
    std::shared_ptr<detail::SlotState> _state;
};

// Keeps several connections for one owner; everything disconnects with it.
class ConnectionSet {
public:
    void add(Connection c) { _connections.push_back(std::move(c)); }
    void clear() { _connections.clear(); }
    ConnectionSet& operator+=(Connection c) {
        add(std::move(c));
        return *this;
    }

private:
    std::vector<Connection> _connections;
};

template <class... Args>
class Signal {
public:
    using Listener = std::function<void(Args...)>;

    [[nodiscard]] Connection connect(Listener fn) {
        auto state = std::make_shared<detail::SlotState>();
        _slots.push_back(Slot{state, std::make_shared<Listener>(std::move(fn))});
        return Connection(std::move(state));
    }

    void emit(Args... args) {
        // Iterate over a snapshot so that listeners may connect or disconnect freely.
        std::vector<Slot> snapshot;
        snapshot.reserve(_slots.size());
        bool dead = false;
        for (const Slot& s : _slots) {
            if (s.state->alive) snapshot.push_back(s);
            else dead = true;
        }
        if (dead) prune();
        for (const Slot& s : snapshot) {
            if (s.state->alive) (*s.fn)(args...);
        }
    }

    size_t listener_count() const {
        size_t n = 0;
        for (const Slot& s : _slots) n += s.state->alive ? 1 : 0;
        return n;
    }

private:
    struct Slot {
        std::shared_ptr<detail::SlotState> state;
        std::shared_ptr<Listener> fn;
    };

    void prune() {
        std::erase_if(_slots, [](const Slot& s) { return !s.state->alive; });
    }

    std::vector<Slot> _slots;
};

}  // namespace talvor
