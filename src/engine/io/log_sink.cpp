/*
 * Writes single lines to a standard stream, and builds sinks whose functions do so.
 */
#include "engine/io/log_sink.h"

#include <cstdio>

namespace talvor {

namespace {

void write_line(std::FILE* out, const std::string& line) {
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

}  // namespace

void write_stdout_line(const std::string& line) { write_line(stdout, line); }
void write_stderr_line(const std::string& line) { write_line(stderr, line); }

LogSink LogSink::standard() { return LogSink{write_stdout_line, write_stderr_line}; }

LogSink LogSink::or_standard(Line info, Line error) {
    LogSink sink = standard();
    // Only a function that is set replaces the default, so both sides of the returned sink can be
    // called.
    if (info) sink.info = std::move(info);
    if (error) sink.error = std::move(error);
    return sink;
}

}  // namespace talvor
