// Time as the game logic sees it: a monotonic clock in ms and µs, and the UTC calendar.
// Game code never reads the system clock directly; tests hand in a ManualClock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace talvor {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic, starting near 0 when the clock is made.
    virtual int64_t now_ms() const = 0;
    virtual int64_t now_us() const = 0;
    // Seconds since the Unix epoch, for the calendar functions below.
    virtual std::time_t utc_seconds() const = 0;

    std::string utc_date() const;      // "YYYY-MM-DD"
    std::string utc_datetime() const;  // "YYYY-MM-DDTHH:MM:SS"
    double now_s() const { return static_cast<double>(now_ms()) / 1000.0; }
};

class SystemClock final : public Clock {
public:
    SystemClock();
    int64_t now_ms() const override;
    int64_t now_us() const override;
    std::time_t utc_seconds() const override;

private:
    int64_t _start_us;
};

// A clock that moves only when told to. The calendar starts at 2026-01-01T00:00:00 UTC
// unless set, and advances together with the monotonic reading.
class ManualClock final : public Clock {
public:
    int64_t now_ms() const override { return _us / 1000; }
    int64_t now_us() const override { return _us; }
    std::time_t utc_seconds() const override { return _epoch + static_cast<std::time_t>(_us / 1000000); }

    void advance_ms(int64_t ms) { _us += ms * 1000; }
    void advance_us(int64_t us) { _us += us; }
    void advance_s(double s) { _us += static_cast<int64_t>(s * 1e6); }
    void set_utc(std::time_t epoch_seconds) { _epoch = epoch_seconds - static_cast<std::time_t>(_us / 1000000); }

private:
    int64_t _us = 0;
    std::time_t _epoch = 1767225600;  // 2026-01-01T00:00:00Z
};

// Formats seconds since the epoch as UTC text.
std::string format_utc_date(std::time_t t);
std::string format_utc_datetime(std::time_t t);

}  // namespace talvor
