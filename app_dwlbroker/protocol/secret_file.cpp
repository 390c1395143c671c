#include "protocol/secret_file.h"

#include "common/root_path.h"

#include <mbedtls/platform_util.h>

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

// Moves up to 32 bytes between the file and the block, restarting after a signal: read or
// write. The number of bytes moved; -1 on an error.
template <typename Io, typename Byte> ssize_t transfer(Io io, int fd, Byte *block) {
	size_t done = 0;
	while (done < kSecretSize) {
		ssize_t n = io(fd, block + done, kSecretSize - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -1;
		if (n == 0)
			break;
		done += static_cast<size_t>(n);
	}
	return static_cast<ssize_t>(done);
}

} // namespace

int _cloudclientSecretFileRead(const char *fixedPath, uint8_t (&out)[kSecretSize]) {
	std::memset(out, 0, sizeof out);
	std::string path = dwl::rootPath(fixedPath);
	FdOwner file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (file.fd < 0) {
		perror("Read data");
		return -1;
	}
	// A short file (or a read error part way) leaves the rest zero.
	transfer(::read, file.fd, out);
	return 0;
}

int _cloudclientSecretFileWrite(const char *fixedPath, const uint8_t (&in)[kSecretSize]) {
	std::string path = dwl::rootPath(fixedPath);
	FdOwner file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
	if (file.fd < 0)
		return -1;
	return transfer(::write, file.fd, in) == static_cast<ssize_t>(kSecretSize) ? 0 : -1;
}

int _cloudclientSecretFileReadWhole(const char *fixedPath, uint8_t (&out)[kSecretSize]) {
	std::memset(out, 0, sizeof out);
	std::string path = dwl::rootPath(fixedPath);
	FdOwner file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
	if (file.fd < 0) {
		perror("Read data");
		return -1;
	}
	if (transfer(::read, file.fd, out) != static_cast<ssize_t>(kSecretSize)) {
		mbedtls_platform_zeroize(out, sizeof out);
		return -1;
	}
	return 0;
}
