// Whole-file reads and atomic replacement of files (POSIX; no Python).
#include "file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace halcyte::py {
namespace {

// 0 or the errno of the failed write of all of `data` to `fd`.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

// Devices, pipes and sockets are written in place: there is no file to replace.
int write_in_place(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = write_all(fd, data);
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace

// Replaces the file at `path` with `data` so that a failure at any point leaves the old
// file as it was: the text goes to a new file beside it, reaches the disk, and is then
// renamed over the target. Returns 0 or the errno of the failure.
int replace_file(const std::string& requested, std::string_view data) {
    std::string path = requested;
    struct stat info {};
    // A symbolic link stays a link: the file it points at is the one replaced.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            path = resolved;
            std::free(resolved);
        }
    }
    bool keep_mode = false;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return EISDIR;
        if (!S_ISREG(info.st_mode)) return write_in_place(path, data);
        keep_mode = true;
    }
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    static unsigned long counter = 0;  // only touched under the interpreter lock
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = directory + "/." + base + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) +
                    ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) return errno;
    }
    int error = 0;
    if (keep_mode) (void)::fchmod(fd, info.st_mode & 07777);  // best effort, like an in-place rewrite
    error = write_all(fd, data);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    // Makes the rename itself durable; a failure here loses nothing already written.
    const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return 0;
}

// 0 or the errno of a failed read of the whole file.
int read_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    out.clear();
    char buffer[1 << 16];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return error;
}


}  // namespace halcyte::py
