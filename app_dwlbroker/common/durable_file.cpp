#include "common/durable_file.h"

#include "common/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

namespace dwl {

namespace {

constexpr size_t kRandomPart = 6;

// Writes all n bytes, restarting after a signal or a short write (a full flash gives ENOSPC).
bool writeAll(int fd, const unsigned char *data, size_t n) {
	size_t done = 0;
	while (done < n) {
		ssize_t w = ::write(fd, data + done, n - done);
		if (w < 0 && errno == EINTR)
			continue;
		if (w == 0)
			errno = EIO;
		if (w <= 0)
			return false;
		done += static_cast<size_t>(w);
	}
	return true;
}

int fsyncRetry(int fd) {
	int rc;
	while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
	}
	return rc;
}

// Syncs the folder, so that a rename in it is on storage. A file system that cannot sync a
// folder (EINVAL) has nothing more to give.
int folderSync(const std::string &folder) {
	UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir.valid())
		return -1;
	if (fsyncRetry(dir.get()) != 0 && errno != EINVAL)
		return -1;
	return 0;
}

// ".NAME." followed by six letters or digits: the name of a working copy of NAME.
bool isCopyOf(const char *entry, const std::string &name) {
	size_t len = std::strlen(entry);
	if (len != name.size() + 2 + kRandomPart || entry[0] != '.' || name.compare(0, name.size(), entry + 1, name.size()) != 0 ||
	    entry[1 + name.size()] != '.')
		return false;
	for (const char *p = entry + 2 + name.size(); *p; p++)
		if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')))
			return false;
	return true;
}

// Removes a working folder and the entries in it (none of them followed). true when it is gone.
bool copyFolderRemove(int parent, const char *entry) {
	UniqueFd dir(::openat(parent, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	if (!dir.valid())
		return false;
	struct stat st;
	if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid())
		return false;
	int listed = ::dup(dir.get());
	if (listed < 0)
		return false;
	DIR *d = ::fdopendir(listed);
	if (!d) {
		::close(listed);
		return false;
	}
	while (struct dirent *e = ::readdir(d))
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
			::unlinkat(dir.get(), e->d_name, 0);
	::closedir(d);
	return ::unlinkat(parent, entry, AT_REMOVEDIR) == 0;
}

} // namespace

std::string folderOf(const std::string &path) {
	size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string &path) {
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

int fileReplace(const std::string &path, const void *data, size_t n, const std::string &copyFolder) {
	struct stat st;
	if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
		errno = EINVAL;
		return -1;
	}
	std::string copy = (copyFolder.empty() ? folderOf(path) : copyFolder) + "/." + nameOf(path) + "." +
			   std::string(kRandomPart, 'X');
	UniqueFd fd(::mkostemp(copy.data(), O_CLOEXEC));
	if (!fd.valid())
		return -1;
	// mkostemp makes it 0600.
	bool written = writeAll(fd.get(), static_cast<const unsigned char *>(data), n) && fsyncRetry(fd.get()) == 0;
	if (written && ::rename(copy.c_str(), path.c_str()) == 0)
		return folderSync(folderOf(path));
	int saved = errno;
	::unlink(copy.c_str());
	errno = saved;
	return -1;
}

int staleCopiesRemove(const std::string &path) {
	std::string folder = folderOf(path);
	std::string name = nameOf(path);
	UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!dir.valid())
		return 0;
	int listed = ::dup(dir.get());
	DIR *d = listed >= 0 ? ::fdopendir(listed) : nullptr;
	if (!d) {
		if (listed >= 0)
			::close(listed);
		return 0;
	}
	int removed = 0;
	while (struct dirent *e = ::readdir(d)) {
		if (!isCopyOf(e->d_name, name))
			continue;
		struct stat st;
		if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
			continue;
		bool gone = S_ISDIR(st.st_mode) ? copyFolderRemove(dir.get(), e->d_name) : ::unlinkat(dir.get(), e->d_name, 0) == 0;
		if (gone) {
			removed++;
			ast_log(LOG_NOTICE, "removed %s/%s, a working copy of %s left behind\n", folder.c_str(), e->d_name, name.c_str());
		}
	}
	::closedir(d);
	return removed;
}

} // namespace dwl
