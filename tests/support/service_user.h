// Running the real servers of tests (PostgreSQL, and others like it) as private instances:
// programs run to their end with their output in a file, and, when the tests run as root
// (as CI does), as the unprivileged user a Debian package made for the server, since such
// servers refuse to run as root. Folders they write are handed to that user.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace talvor::test {

// The program's exit status; -1 when it could not be started. Standard output and errors go
// to `output` (appended), or nowhere.
inline int run_program(const std::vector<std::string>& args, const std::filesystem::path& output = {}) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = output.empty() ? std::string("/dev/null") : output.string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool running_as_root() { return ::geteuid() == 0; }

// The command as `user` runs it when we are root; as it stands otherwise.
inline std::vector<std::string> as_service_user(std::vector<std::string> args, const std::string& user) {
    if (!running_as_root()) return args;
    std::vector<std::string> out = {"/usr/sbin/runuser", "-u", user, "--"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// Makes `dir` (and the folder above it, for the way in) usable by `user` when we are root.
inline bool give_to_service_user(const std::filesystem::path& dir, const std::string& user) {
    if (!running_as_root()) return true;
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return false;
    ::chmod(dir.parent_path().c_str(), 0755);
    return ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) == 0 && ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace talvor::test
