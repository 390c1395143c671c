// The root prefix of the host stand-in and a few small helpers.
//
// Every fixed path of the host (configuration directory, key-value store, log file, console
// socket) lives under one root folder, so that tests and demos run side by side without
// touching the machine's own /opt, /var or /tmp.
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>

namespace pbxhost {

namespace {
std::mutex root_mutex;
std::string root_in_force; // "" until set_root: then DWLBROKER_ROOT decides
thread_local std::string root_copy; // what root() hands out to this thread
} // namespace

std::string normalise_root(const std::string &root) {
	size_t len = root.size();
	while (len > 1 && root[len - 1] == '/')
		--len;
	if (len == 0)
		return std::string("/");
	return root.substr(0, len);
}

void set_root(const std::string &root) {
	std::lock_guard<std::mutex> lock(root_mutex);
	root_in_force = normalise_root(root);
}

const std::string &root() {
	std::lock_guard<std::mutex> lock(root_mutex);
	if (root_in_force.empty()) {
		const char *env = std::getenv("DWLBROKER_ROOT");
		root_copy = normalise_root(env ? env : "");
	} else {
		root_copy = root_in_force;
	}
	return root_copy;
}

std::string rooted(const std::string &absolute_path) {
	std::string r = root();
	if (r == "/")
		return absolute_path;
	if (absolute_path.empty() || absolute_path[0] != '/')
		return r + "/" + absolute_path;
	return r + absolute_path;
}

std::string config_dir() { return rooted("/opt/asterisk/etc/asterisk"); }
std::string console_socket_path() { return rooted("/var/run/asterisk/asterisk.ctl"); }

bool mkdirs(const std::string &path) {
	if (path.empty())
		return false;
	std::string part;
	size_t pos = 0;
	while (pos != std::string::npos) {
		pos = path.find('/', pos + 1);
		part = path.substr(0, pos);
		if (part.empty())
			continue;
		if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
			return false;
	}
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string basename_of(const char *path) {
	if (!path)
		return "";
	const char *slash = std::strrchr(path, '/');
	return slash ? slash + 1 : path;
}

bool iequals(const std::string &a, const std::string &b) {
	return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

} // namespace pbxhost
