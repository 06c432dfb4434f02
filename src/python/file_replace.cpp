// Whole-file reads and atomic replacement of files (POSIX; no Python).
#include "file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path that open(path, O_CREAT) would write: symbolic links followed, also a dangling
// one (whose target is then created). 0, ELOOP after 40 links as the kernel counts, or the
// errno of a failed lstat; `exists` tells whether the final path names something.
int follow_links(const std::string& path, std::string& target, bool& exists, struct stat& info) {
    target = path;
    for (int links = 0;; ++links) {
        if (::lstat(target.c_str(), &info) != 0) {
            if (errno != ENOENT) return errno;
            exists = false;
            return 0;
        }
        if (!S_ISLNK(info.st_mode)) {
            exists = true;
            return 0;
        }
        if (links == 40) return ELOOP;
        std::string link(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length < 0) return errno;
        link.resize(static_cast<size_t>(length));
        // A relative link is read from the directory holding it; "dir/../x" walks as the kernel does.
        target = (!link.empty() && link[0] == '/') ? link : directory_of(target) + "/" + link;
    }
}

// Gives the new file the owner, group and mode of the one it replaces, as far as the process
// may: another owner needs privilege, a group one the process belongs to. Ownership first,
// since a change of owner clears set-user-ID bits.
void copy_ownership_and_mode(int fd, const struct stat& old) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    (void)::fchmod(fd, old.st_mode & 07777);
}

// Writes `data` to `fd`, durably, and closes it; 0 or the errno of the failure.
int write_and_close(int fd, std::string_view data) {
    int error = write_all(fd, data);
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

unsigned long g_temporary_counter = 0;  // only touched under the interpreter lock

std::string next_temporary_name(const std::string& directory, const std::string& base) {
    return directory + "/." + base + "." + std::to_string(::getpid()) + "." + std::to_string(++g_temporary_counter) +
           ".tmp";
}

// Links the anonymous file `fd` into `directory` under a fresh temporary name; 0 or an errno.
int link_anonymous(int fd, const std::string& directory, const std::string& base, std::string& temporary) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = next_temporary_name(directory, base);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// The new text as a complete, synced file under a temporary name in `directory`. An anonymous
// file (O_TMPFILE) is named only once it is complete, so a process killed while writing leaves
// nothing behind; file systems without it get a named temporary from the start.
int write_temporary(const std::string& directory, const std::string& base, std::string_view data,
                    const struct stat* old, std::string& temporary) {
#ifdef O_TMPFILE
    const int anonymous = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (anonymous >= 0) {
        if (old) copy_ownership_and_mode(anonymous, *old);
        int error = write_all(anonymous, data);
        if (error == 0 && ::fsync(anonymous) != 0) error = errno;
        if (error == 0) error = link_anonymous(anonymous, directory, base, temporary);
        if (::close(anonymous) != 0 && error == 0) error = errno;
        if (error != 0 && !temporary.empty()) ::unlink(temporary.c_str());
        // Only a missing way to name the file sends the save down the named route.
        if (error != ENOENT && error != EPERM && error != EXDEV && error != EOPNOTSUPP) return error;
        temporary.clear();
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return errno;
    }
#endif
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = next_temporary_name(directory, base);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) return errno;
    }
    if (old) copy_ownership_and_mode(fd, *old);
    const int error = write_and_close(fd, data);
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

}  // namespace

// Replaces the file at `path` with `data` so that a failure at any point leaves the old
// file as it was: the text goes to a new file beside the target, reaches the disk, and is
// then renamed over it. What open(path, "w") refuses is refused first, with its errno; a
// symbolic link stays a link and its target (created if missing) is the file replaced.
// Returns 0 or the errno of the failure.
int replace_file(const std::string& path, std::string_view data) {
    std::string target;
    bool exists = false;
    struct stat info {};
    if (const int error = follow_links(path, target, exists, info)) return error;
    if (exists) {
        if (S_ISDIR(info.st_mode)) return EISDIR;
        if (!S_ISREG(info.st_mode)) return write_in_place(target, data);
        // The kernel's own answer to writing this file (permissions, ACLs, read-only mounts,
        // immutable files, privilege): opening it for writing changes nothing.
        const int probe = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) return errno;
        ::close(probe);
    }
    const std::string directory = directory_of(target);
    std::string temporary;
    if (const int error = write_temporary(directory, base_of(target), data, exists ? &info : nullptr, temporary)) {
        return error;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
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
int read_file(const std::string& path, std::string& out, size_t max_bytes) {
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
        if (out.size() + static_cast<size_t>(got) > max_bytes) {
            error = EFBIG;
            out.clear();
            break;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return error;
}

}  // namespace halcyte::py
