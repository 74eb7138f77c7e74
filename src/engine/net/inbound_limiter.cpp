/*
 * Meters each peer with two token buckets that refill lazily: a call first credits the time since
 * the last refill, then spends a frame token, or a strike when no frame token is left or the
 * checks refused the frame.
 */
#include "engine/net/inbound_limiter.h"

#include <algorithm>

namespace talvor {

InboundLimiter::Buckets& InboundLimiter::_refill(PeerId peer, int64_t now_us) {
    Buckets& b = _peers[peer];
    if (!b.known) {
        b = Buckets{_limits.frame_burst, _limits.strike_burst, now_us, true};
    } else if (now_us > b.last_us) {
        const double seconds = static_cast<double>(now_us - b.last_us) / 1e6;
        b.frames = std::min(_limits.frame_burst, b.frames + seconds * _limits.frames_per_second);
        b.strikes = std::min(_limits.strike_burst, b.strikes + seconds * _limits.strikes_per_second);
        b.last_us = now_us;
    }
    return b;
}

InboundLimiter::Verdict InboundLimiter::_strike(Buckets& b) {
    b.strikes -= 1.0;
    // With the default burst of 50 and no refill between, 49 strikes leave 1 and only drop; the
    // 50th reaches 0 and closes.
    if (b.strikes > 0.0) return Verdict::drop;
    ++_closed;
    return Verdict::close;
}

InboundLimiter::Verdict InboundLimiter::admit(PeerId peer, int64_t now_us) {
    Buckets& b = _refill(peer, now_us);
    if (b.frames >= 1.0) {
        b.frames -= 1.0;
        return Verdict::accept;
    }
    return _strike(b);
}

InboundLimiter::Verdict InboundLimiter::refused(PeerId peer, int64_t now_us) { return _strike(_refill(peer, now_us)); }

}  // namespace talvor
