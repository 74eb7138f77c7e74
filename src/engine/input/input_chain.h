// The one path of input events in the client: GUI, then touch controls, then HUD, then the
// avatar. A handler returns true to consume an event; later handlers then never see it.
// Handlers of one stage run in the order they were added. A handler is called only while its
// Connection is alive, and may add or drop handlers while an event is passed along.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/events/signal.h"
#include "engine/input/input_event.h"

namespace talvor {

enum class InputStage : uint8_t { GUI, TOUCH, HUD, AVATAR };

class InputChain {
public:
    using Handler = std::function<bool(const InputEvent&)>;

    [[nodiscard]] Connection add(InputStage stage, Handler handler) {
        auto state = std::make_shared<detail::SlotState>();
        Entry entry{stage, state, std::make_shared<Handler>(std::move(handler))};
        auto at = _entries.begin();
        while (at != _entries.end() && at->stage <= stage) ++at;
        _entries.insert(at, std::move(entry));
        return Connection(std::move(state));
    }

    // Passes the event along; true when a handler consumed it.
    bool dispatch(const InputEvent& event) {
        std::erase_if(_entries, [](const Entry& e) { return !e.state->alive; });
        const std::vector<Entry> snapshot = _entries;
        for (const Entry& e : snapshot) {
            if (e.state->alive && (*e.handler)(event)) return true;
        }
        return false;
    }

    size_t handler_count() const {
        size_t n = 0;
        for (const Entry& e : _entries) n += e.state->alive ? 1 : 0;
        return n;
    }

private:
    struct Entry {
        InputStage stage;
        std::shared_ptr<detail::SlotState> state;
        std::shared_ptr<Handler> handler;
    };
    std::vector<Entry> _entries;
};

}  // namespace talvor
