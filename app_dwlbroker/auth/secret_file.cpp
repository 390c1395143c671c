#include "auth/secret_file.h"

#include "common/durable_file.h"
#include "common/root_path.h"
#include "common/unique_fd.h"

#include <mbedtls/platform_util.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

namespace {

constexpr char kStsFile[] = "/etc/sts.secret";

// The short-term secret of the last login when it could not be stored in its file (a full
// flash): the cloud signs with it from then on, so requests are signed with it meanwhile, and
// every read writes it again until it is stored. Without it every request after such a login
// would be refused and bring the next login at once, for as long as the flash stays full.
// Guarded by g_StsMutex; wiped once stored and at unload.
std::mutex g_StsMutex;
uint8_t g_StsHeld[kSecretSize];
bool g_StsHeldValid = false;

// Writes the held secret again; true when none is held any more. Caller holds g_StsMutex.
bool stsHeldRetry() {
	if (!g_StsHeldValid)
		return true;
	if (dwl::fileReplace(dwl::rootPath(kStsFile), g_StsHeld, sizeof g_StsHeld) != 0)
		return false;
	ast_log(LOG_NOTICE, "%s is stored again\n", kStsFile);
	mbedtls_platform_zeroize(g_StsHeld, sizeof g_StsHeld);
	g_StsHeldValid = false;
	return true;
}

// Reads up to 32 bytes from the start of the file into out; the count read. failed: a read
// error ended it (errno tells), the bytes before it are in out.
size_t readUpTo(int fd, uint8_t (&out)[kSecretSize], bool &failed) {
	size_t done = 0;
	failed = false;
	while (done < kSecretSize) {
		ssize_t n = pread(fd, out + done, kSecretSize - done, static_cast<off_t>(done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			failed = true;
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	return done;
}

// Reads the first 32 bytes (the rest zero when the file is shorter); extra: more open flags.
int readFile(const char *fixedPath, uint8_t (&out)[kSecretSize], size_t *got, int extra) {
	std::memset(out, 0, sizeof out);
	if (got)
		*got = 0;
	std::string path = dwl::rootPath(fixedPath);
	dwl::UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra));
	if (!file.valid()) {
		perror("Read data");
		return -1;
	}
	// A short file (or a read error part way) leaves the rest zero.
	bool failed = false;
	size_t done = readUpTo(file.get(), out, failed);
	if (got)
		*got = done;
	return 0;
}

} // namespace

int _cloudclientSecretFileRead(const char *fixedPath, uint8_t (&out)[kSecretSize], size_t *got) {
	return readFile(fixedPath, out, got, 0);
}

int _cloudclientStsRead(uint8_t (&out)[kSecretSize]) {
	{
		std::lock_guard<std::mutex> lock(g_StsMutex);
		if (!stsHeldRetry()) {
			std::memcpy(out, g_StsHeld, sizeof out);
			return 0;
		}
	}
	return readFile(kStsFile, out, nullptr, 0);
}

void _cloudclientStsStore(const uint8_t (&in)[kSecretSize]) {
	std::lock_guard<std::mutex> lock(g_StsMutex);
	if (_cloudclientSecretFileWrite(kStsFile, in) == 0) {
		mbedtls_platform_zeroize(g_StsHeld, sizeof g_StsHeld);
		g_StsHeldValid = false;
		return;
	}
	std::memcpy(g_StsHeld, in, sizeof g_StsHeld);
	g_StsHeldValid = true;
	ast_log(LOG_WARNING, "the short-term secret is kept in memory until %s can be written\n", kStsFile);
}

void _cloudclientStsForget() {
	std::lock_guard<std::mutex> lock(g_StsMutex);
	mbedtls_platform_zeroize(g_StsHeld, sizeof g_StsHeld);
	g_StsHeldValid = false;
}

int _cloudclientSecretFileWrite(const char *fixedPath, const uint8_t (&in)[kSecretSize]) {
	std::string path = dwl::rootPath(fixedPath);
	struct stat st;
	if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
		ast_log(LOG_WARNING, "%s is a symbolic link: replaced by a file of its own\n", path.c_str());
	if (dwl::fileReplace(path, in, sizeof in) != 0) {
		if (errno == EINVAL)
			ast_log(LOG_ERROR, "cannot store %s: not a regular file\n", path.c_str());
		else
			ast_log(LOG_ERROR, "cannot store %s: %s\n", path.c_str(), std::strerror(errno));
		return -1;
	}
	return 0;
}

void _cloudclientSecretCopiesRemove() {
	try {
		for (const char *file : {"/etc/door.tan", "/etc/light.tan", "/etc/sts.secret"})
			dwl::staleCopiesRemove(dwl::rootPath(file));
	} catch (...) {
		ast_log(LOG_ERROR, "cannot look for working copies: out of memory\n");
	}
}

int _cloudclientAppSecretRead(uint8_t (&out)[kSecretSize]) {
	std::memset(out, 0, sizeof out);
	std::string path = dwl::rootPath("/etc/applts.secret");
	dwl::UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!file.valid()) {
		perror("Read data");
		return -1;
	}
	// A pipe or a device would give no bytes, or bytes of its own, as the key.
	struct stat st;
	if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
		ast_log(LOG_WARNING, "%s is not a regular file: no application secret\n", path.c_str());
		return -1;
	}
	bool failed = false;
	size_t done = readUpTo(file.get(), out, failed);
	if (failed) {
		ast_log(LOG_WARNING, "cannot read %s: %s; no application secret\n", path.c_str(), std::strerror(errno));
		mbedtls_platform_zeroize(out, sizeof out);
		return -1;
	}
	if (done == 0) {
		ast_log(LOG_WARNING, "%s is empty: no application secret\n", path.c_str());
		return -1;
	}
	return 0;
}
