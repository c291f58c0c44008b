#include "core/report.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kovalin {
namespace {

std::mutex writing;             // one report at a time; held only for writes that cannot wait
unsigned long long dropped = 0; // reports dropped since the last one that went out; under `writing`

// A fork() made while another thread writes a report waits for the write,
// which never waits itself, so that the child inherits `writing` free.
void before_fork() noexcept {
    writing.lock();
}
void after_fork() noexcept {
    writing.unlock();
}
[[maybe_unused]] const int fork_handlers = pthread_atfork(before_fork, after_fork, after_fork);

// Writes all of `parts` to `fd`; false when it could not all go out.
[[nodiscard]] bool write_parts(int fd, iovec* parts, int count) noexcept {
    while (count > 0) {
        const ssize_t n = ::writev(fd, parts, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts, --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return true;
}

[[nodiscard]] std::size_t total(const iovec* parts, int count) noexcept {
    std::size_t size = 0;
    for (int i = 0; i < count; ++i)
        size += parts[i].iov_len;
    return size;
}

// A pipe takes a write of this size now without waiting only if it has room.
[[nodiscard]] bool pipe_has_room(int fd, std::size_t size) noexcept {
    int queued = 0;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (capacity < 0 || ::ioctl(fd, FIONREAD, &queued) != 0) return true; // the write decides
    return size <= static_cast<std::size_t>(capacity - queued);
}

[[nodiscard]] bool write_without_waiting(iovec* parts, int count) noexcept {
    struct stat status;
    if (::fstat(STDERR_FILENO, &status) != 0) return false;
    // A regular file never makes its writer wait for a reader.
    if (S_ISREG(status.st_mode)) return write_parts(STDERR_FILENO, parts, count);
    if (S_ISSOCK(status.st_mode)) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(STDERR_FILENO, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        return n >= 0 && static_cast<std::size_t>(n) == total(parts, count);
    }
    // A pipe or a terminal: a second, non-blocking open of the same file, so
    // that the flags of the shared descriptor stay as they are.
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // No /proc (a chroot, a bare container): the descriptor itself, to a
        // pipe only while it has room for the whole report, so that the
        // write still cannot wait; a terminal takes it as it comes.
        return (!S_ISFIFO(status.st_mode) || pipe_has_room(STDERR_FILENO, total(parts, count))) &&
               write_parts(STDERR_FILENO, parts, count);
    }
    const bool written = (!S_ISFIFO(status.st_mode) || pipe_has_room(fd, total(parts, count))) &&
                         write_parts(fd, parts, count);
    ::close(fd);
    return written;
}

} // namespace

void write_report(std::string_view text) noexcept {
    const std::scoped_lock lock(writing);
    char notice[128];
    iovec parts[2];
    int count = 0;
    const unsigned long long before = dropped;
    if (before != 0) {
        const int length =
            std::snprintf(notice, sizeof notice,
                          "\nkovalin: %llu earlier failure report%s dropped: "
                          "standard error could not take %s\n",
                          before, before == 1 ? " was" : "s were", before == 1 ? "it" : "them");
        parts[count++] = {notice, static_cast<std::size_t>(length)};
    }
    parts[count++] = {const_cast<char*>(text.data()), text.size()};
    if (write_without_waiting(parts, count))
        dropped = 0;
    else
        ++dropped;
}

} // namespace kovalin
