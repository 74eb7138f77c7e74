// Where a component's log lines go: informational lines and errors, one line each without the
// trailing newline. Tests capture them; an empty function drops its lines.
#pragma once

#include <functional>
#include <string>

namespace talvor {

struct LogSink {
    std::function<void(const std::string&)> info;
    std::function<void(const std::string&)> error;

    // Informational lines to standard output, errors to the error output, each flushed at
    // once so that a pipe or a journal sees it immediately.
    static LogSink standard();
};

void write_stdout_line(const std::string& line);
void write_stderr_line(const std::string& line);

}  // namespace talvor
