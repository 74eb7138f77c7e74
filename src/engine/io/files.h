// Whole-file reads and durable, atomic writes.
//
// write_file_atomic writes path + ".tmp", flushes and fsyncs it, renames it over path and
// fsyncs the folder, so that after a crash or power cut the file is either the old version
// or the new one whole, never a mix. On failure the target is untouched, the temporary file
// is removed, and `error` (when given) receives the system's text for the failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace talvor::io {

// Which step of write_file_atomic failed, for callers that word a failure to open the temporary
// file apart from a failed rename.
enum class WriteStep { none, open, write, rename, sync };

bool write_file_atomic(const std::filesystem::path& path, std::string_view content, std::string* error = nullptr,
                       WriteStep* failed_step = nullptr);

// Reads the whole file; nothing when it cannot be opened or read (error receives why).
std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error = nullptr);
std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& error);

// Creates the folder and its parents; true when it exists afterwards.
bool make_dirs(const std::filesystem::path& path, std::string* error = nullptr);

// fsyncs a folder so that a rename or creation inside it survives a power cut.
bool sync_dir(const std::filesystem::path& dir, std::string* error = nullptr);

}  // namespace talvor::io
