// Binary encoding of frames: little-endian numbers, texts and byte strings as a 16-bit length
// and their bytes. WireWriter and WireReader offer the same operations, so one templated
// `serialize(S&)` per message both encodes and decodes it. Every reader operation checks
// bounds, caps and validity and returns false on the first fault; the writer refuses values
// that the reader would refuse, so nothing unreadable is ever sent.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace talvor::wire {

// First byte of a frame that the multiplayer layer itself handles (the handshake). Calls use
// the indices below it.
constexpr uint8_t CONTROL_KIND = 0xFF;
constexpr uint8_t HANDSHAKE_VERSION = 1;
// FF 'T' 'L' 'V' version peer_id(u32)
constexpr size_t HANDSHAKE_SIZE = 9;
constexpr size_t MAX_FRAME_SIZE = 65536;
constexpr size_t MAX_SHORT_LENGTH = 0xFFFF;

std::vector<uint8_t> encode_handshake(int32_t peer_id);
// Returns the peer id, or 0 when the frame is not a well-formed handshake.
int32_t decode_handshake(std::span<const uint8_t> frame);

bool valid_utf8(std::span<const uint8_t> bytes);

class WireWriter {
public:
    static constexpr bool IS_READING = false;

    explicit WireWriter(std::vector<uint8_t>& out) : _out(out) {}

    bool u8(uint8_t& v) {
        _out.push_back(v);
        return true;
    }
    bool u16(uint16_t& v) {
        _put(v, 2);
        return true;
    }
    bool u32(uint32_t& v) {
        _put(v, 4);
        return true;
    }
    bool integer(int64_t& v) {
        _put(static_cast<uint64_t>(v), 8);
        return true;
    }
    bool boolean(bool& v) {
        _out.push_back(v ? 1 : 0);
        return true;
    }
    bool f32(float& v) {
        if (!std::isfinite(v)) return false;
        return any_f32(v);
    }
    bool real(double& v) {
        if (!std::isfinite(v)) return false;
        return any_real(v);
    }
    // Any bit pattern, NaN and infinities included: for the one report whose receiver judges
    // such values itself.
    bool any_f32(float& v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        _put(bits, 4);
        return true;
    }
    bool any_real(double& v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        _put(bits, 8);
        return true;
    }
    bool text(std::string& v, size_t max_bytes) {
        if (v.size() > max_bytes || v.size() > MAX_SHORT_LENGTH) return false;
        if (!valid_utf8({reinterpret_cast<const uint8_t*>(v.data()), v.size()})) return false;
        _put(v.size(), 2);
        _out.insert(_out.end(), v.begin(), v.end());
        return true;
    }
    bool bytes(std::vector<uint8_t>& v, size_t max_bytes) {
        if (v.size() > max_bytes || v.size() > MAX_SHORT_LENGTH) return false;
        _put(v.size(), 2);
        _out.insert(_out.end(), v.begin(), v.end());
        return true;
    }
    // Element count of a list that follows.
    bool count(size_t& n, size_t max) {
        if (n > max || n > MAX_SHORT_LENGTH) return false;
        _put(n, 2);
        return true;
    }

private:
    void _put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) _out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>& _out;
};

class WireReader {
public:
    static constexpr bool IS_READING = true;

    explicit WireReader(std::span<const uint8_t> in) : _in(in) {}

    bool u8(uint8_t& v) {
        uint64_t x;
        if (!_get(x, 1)) return false;
        v = static_cast<uint8_t>(x);
        return true;
    }
    bool u16(uint16_t& v) {
        uint64_t x;
        if (!_get(x, 2)) return false;
        v = static_cast<uint16_t>(x);
        return true;
    }
    bool u32(uint32_t& v) {
        uint64_t x;
        if (!_get(x, 4)) return false;
        v = static_cast<uint32_t>(x);
        return true;
    }
    bool integer(int64_t& v) {
        uint64_t x;
        if (!_get(x, 8)) return false;
        v = static_cast<int64_t>(x);
        return true;
    }
    bool boolean(bool& v) {
        uint64_t x;
        if (!_get(x, 1) || x > 1) return false;  // only 0 and 1 are booleans
        v = x == 1;
        return true;
    }
    bool f32(float& v) { return any_f32(v) && std::isfinite(v); }
    bool real(double& v) { return any_real(v) && std::isfinite(v); }
    bool any_f32(float& v) {
        uint64_t x;
        if (!_get(x, 4)) return false;
        uint32_t bits = static_cast<uint32_t>(x);
        std::memcpy(&v, &bits, 4);
        return true;
    }
    bool any_real(double& v) {
        uint64_t x;
        if (!_get(x, 8)) return false;
        std::memcpy(&v, &x, 8);
        return true;
    }
    bool text(std::string& v, size_t max_bytes) {
        uint64_t n;
        if (!_get(n, 2) || n > max_bytes || n > remaining()) return false;
        std::span<const uint8_t> s = _in.subspan(_pos, n);
        if (!valid_utf8(s)) return false;
        v.assign(reinterpret_cast<const char*>(s.data()), s.size());
        _pos += n;
        return true;
    }
    bool bytes(std::vector<uint8_t>& v, size_t max_bytes) {
        uint64_t n;
        if (!_get(n, 2) || n > max_bytes || n > remaining()) return false;
        v.assign(_in.begin() + static_cast<std::ptrdiff_t>(_pos), _in.begin() + static_cast<std::ptrdiff_t>(_pos + n));
        _pos += n;
        return true;
    }
    bool count(size_t& n, size_t max) {
        uint64_t x;
        if (!_get(x, 2) || x > max) return false;
        n = static_cast<size_t>(x);
        return true;
    }

    size_t remaining() const { return _in.size() - _pos; }
    bool at_end() const { return _pos == _in.size(); }

private:
    bool _get(uint64_t& v, int n) {
        if (remaining() < static_cast<size_t>(n)) return false;
        v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(_in[_pos + i]) << (8 * i);
        _pos += n;
        return true;
    }
    std::span<const uint8_t> _in;
    size_t _pos = 0;
};

}  // namespace talvor::wire
