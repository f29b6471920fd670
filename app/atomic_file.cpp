/*
 * Saves whole files through SaveFileContents, and opens and fills regular files through raw
 * descriptors. OpenRegularForWriting opens without blocking, refuses anything but a regular file,
 * narrows an owned file to owner-only where asked, then clears the non-blocking flag before
 * returning; WriteAll writes to that descriptor.
 */
#include "app/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/private_exception.h"
#include "app/xml_reader_writer.h"

// Reports are saved as configuration files are: links, mode and owner of an existing file stay.
void WriteFileReplacing(const std::string& path, std::string_view content, FileAccess access) {
    SaveFileContents(path, std::string(content), access);
}

int OpenRegularForWriting(const std::string& path, bool append, FileAccess access) {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    // Not blocking: a pipe without a reader would otherwise hold the program here for ever.
    const int fd = ::open(
        path.c_str(),
        O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
        mode);
    if (fd < 0) throw CPrivateException(CMessageFormatter(errno));
    struct stat st {};
    int error = ::fstat(fd, &st) != 0 ? errno : 0;
    // A folder gives EISDIR; a pipe or device gives EINVAL.
    if (!error && !S_ISREG(st.st_mode)) error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // Mode 0644 becomes 0644 & 07700 = 0600, which keeps only the special and owner bits.
    if (!error && access == FileAccess::OwnerOnly && (st.st_mode & 077) &&
        st.st_uid == ::geteuid() && ::fchmod(fd, st.st_mode & 07700) != 0)
        error = errno;
    // Later writes then block as usual.
    if (!error && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
    if (error) {
        ::close(fd);
        throw CPrivateException(CMessageFormatter(error));
    }
    return fd;
}

int WriteAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // A short write only advances done: after 10 of 100 bytes, the next call writes 90 from
        // offset 10.
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
