/*
 * Reads and writes whole files with POSIX calls, turning errno into the caller's error.
 * write_file_atomic() prepares a temporary file beside the target, renames it into place and then
 * syncs the folder, noting which step failed. The read_file() that reports text wraps the one that
 * reports an error_code.
 */
#include "engine/io/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvor::io {

namespace {
bool fail(std::string* error, int err) {
    if (error) *error = std::strerror(err);
    return false;
}

// A write may take fewer bytes than asked: after 4096 of 10000, p moves on and 5904 remain. EINTR
// means nothing was written, so the same call is repeated.
bool write_all(int fd, std::string_view content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

bool sync_dir(const std::filesystem::path& dir, std::string* error) {
    // The parent path of a bare file name is empty, which here means the current folder.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(error, errno);
    int rc = ::fsync(fd);
    // Saved because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(error, err);
    return true;
}

bool write_file_atomic(const std::filesystem::path& path, std::string_view content, std::string* error,
                       WriteStep* failed_step) {
    WriteStep unused;
    WriteStep& step = failed_step ? *failed_step : unused;
    step = WriteStep::none;
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        step = WriteStep::open;
        return fail(error, errno);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (!write_all(fd, content) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        step = WriteStep::write;
        return fail(error, err);
    }
    // close() can report a late write error, so it is checked while the old file is still in
    // place.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        step = WriteStep::write;
        return fail(error, err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        step = WriteStep::rename;
        return fail(error, err);
    }
    // The rename is done by now, so a failure here leaves the new content under path, with its
    // durability unconfirmed.
    if (!sync_dir(path.parent_path(), error)) {
        step = WriteStep::sync;
        return false;
    }
    return true;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error) {
    std::error_code code;
    std::optional<std::string> content = read_file(path, code);
    if (!content && error) *error = code.message();
    return content;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::error_code& error) {
    error.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    std::string out;
    struct stat st {};
    // The size is only a hint that saves reallocations; the loop below reads to end of file even
    // when the size is 0 or changes.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::error_code(errno, std::generic_category());
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

bool make_dirs(const std::filesystem::path& path, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // The result depends on what exists now, not on ec, so a folder that was already there counts
    // as success.
    if (std::filesystem::is_directory(path)) return true;
    if (error) *error = ec ? ec.message() : std::string("not a directory");
    return false;
}

}  // namespace talvor::io
