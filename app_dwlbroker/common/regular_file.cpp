/*
 * Checks the file type on the open descriptor, not the path, so a later rename cannot change the
 * result.
 */
#include "common/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dwl {

int openRegular(const char *path, int flags, mode_t mode) {
	if (!path) {
		errno = EINVAL;
		return -1;
	}
	int fd = ::open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
	if (fd < 0)
		return -1;
	struct stat st;
	if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		::close(fd);
		// Set after close(), which may itself change errno.
		errno = EINVAL;
		return -1;
	}
	int fl = ::fcntl(fd, F_GETFL);
	if (fl >= 0)
		::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
	return fd;
}

} // namespace dwl
