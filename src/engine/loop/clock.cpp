/*
 * Elapsed time comes from a steady clock, which never goes back, and calendar text from the
 * system's wall clock, which can be reset. The text methods go through the virtual utc_seconds(),
 * so they follow whichever clock is in use.
 */
#include "engine/loop/clock.h"

#include <chrono>
#include <cstdio>

namespace talvor {

namespace {
int64_t steady_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::tm utc_parts(std::time_t t) {
    std::tm parts{};
    // Fills the caller's struct, where gmtime would share one static buffer between threads.
    gmtime_r(&t, &parts);
    return parts;
}
}  // namespace

std::string format_utc_date(std::time_t t) {
    std::tm p = utc_parts(t);
    char buf[32];
    // tm_year counts from 1900 and tm_mon from 0: 126, 0, 1 prints as 2026-01-01.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
    return buf;
}

std::string format_utc_datetime(std::time_t t) {
    std::tm p = utc_parts(t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", p.tm_year + 1900, p.tm_mon + 1,
                  p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
    return buf;
}

std::string Clock::utc_date() const { return format_utc_date(utc_seconds()); }
std::string Clock::utc_datetime() const { return format_utc_datetime(utc_seconds()); }

SystemClock::SystemClock() : _start_us(steady_us()) {}
int64_t SystemClock::now_us() const { return steady_us() - _start_us; }
int64_t SystemClock::now_ms() const { return now_us() / 1000; }
std::time_t SystemClock::utc_seconds() const { return std::time(nullptr); }

}  // namespace talvor
