#include "protocol/secret_file.h"

#include "common/root_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Owner of a file descriptor.
struct FdOwner {
	int fd = -1;
	explicit FdOwner(int f) : fd(f) {}
	~FdOwner() {
		if (fd >= 0)
			close(fd);
	}
	FdOwner(const FdOwner &) = delete;
	FdOwner &operator=(const FdOwner &) = delete;
};

} // namespace

int _cloudclientSecretFileRead(const char *fixedPath, uint8_t (&out)[kSecretSize]) {
	std::memset(out, 0, sizeof out);
	std::string path = dwl::rootPath(fixedPath);
	FdOwner file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (file.fd < 0) {
		perror("Read data");
		return -1;
	}
	size_t got = 0;
	while (got < sizeof out) {
		ssize_t n = read(file.fd, out + got, sizeof out - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += static_cast<size_t>(n);
	}
	return 0;
}

int _cloudclientSecretFileWrite(const char *fixedPath, const uint8_t (&in)[kSecretSize]) {
	std::string path = dwl::rootPath(fixedPath);
	FdOwner file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
	if (file.fd < 0)
		return -1;
	size_t done = 0;
	while (done < sizeof in) {
		ssize_t n = write(file.fd, in + done, sizeof in - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		done += static_cast<size_t>(n);
	}
	return 0;
}
