// The temporary root of a fuzz target: a fresh folder laid out like the gateway's file system,
// with the host started in it. It lies in memory where the machine offers it: handled inputs
// write the host's key-value store (a SQLite file), error files and secret files, and syncing
// those to a disk would make the fuzzer crawl.
#pragma once

#include "host/src/pbxhost/embed.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace dwlfuzz {

inline std::string &rootPath() {
	static std::string root;
	return root;
}

// Makes the root, points the module at it and starts the host there; aborts when it cannot.
inline const std::string &rootStart() {
	std::error_code ec;
	std::string base = std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
	std::string tmpl = base + "/dwlfuzz-XXXXXX";
	if (!mkdtemp(tmpl.data()))
		std::abort();
	rootPath() = tmpl;
	for (const char *dir : {"/tmp", "/etc", "/etc/ca", "/data/pic_storage", "/opt/asterisk/etc/asterisk",
		     "/opt/asterisk/sbin", "/var/lib/asterisk", "/var/log/asterisk", "/var/run/asterisk"})
		std::filesystem::create_directories(tmpl + dir);
	setenv("DWLBROKER_ROOT", tmpl.c_str(), 1);
	if (pbxhost::start(tmpl) != 0)
		std::abort();
	return rootPath();
}

// Stops the host and removes the root (a target's exit handler calls it last).
inline void rootRemove() {
	pbxhost::stop();
	std::error_code ec;
	if (!rootPath().empty())
		std::filesystem::remove_all(rootPath(), ec);
}

} // namespace dwlfuzz
