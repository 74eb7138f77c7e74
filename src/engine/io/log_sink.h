// Where a component's log lines go: informational lines and errors, one line each without the
// trailing newline. The one place that writes them to the standard streams; tests capture them
// instead, and an empty function drops its lines.
#pragma once

#include <functional>
#include <string>

namespace talvor {

struct LogSink {
    using Line = std::function<void(const std::string&)>;
    Line info;
    Line error;

    // Informational lines to standard output, errors to the error output, each flushed at
    // once so that a pipe or a journal sees it immediately.
    static LogSink standard();
    // Each side the caller left empty goes to its standard stream (for options that hand over
    // two separate functions).
    static LogSink or_standard(Line info, Line error);

    void write_info(const std::string& line) const {
        if (info) info(line);
    }
    void write_error(const std::string& line) const {
        if (error) error(line);
    }
};

void write_stdout_line(const std::string& line);
void write_stderr_line(const std::string& line);

}  // namespace talvor
