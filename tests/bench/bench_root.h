// The temporary root of a benchmark: a fresh folder laid out like the gateway's file system,
// with the module pointed at it, and removed (with the secrets it holds) on every way out of
// the benchmark.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace dwlbench {

class BenchRoot {
public:
	BenchRoot() {
		char tmpl[] = "/tmp/dwlbench-XXXXXX";
		if (!mkdtemp(tmpl))
			return;
		path_ = tmpl;
		for (const char *dir : {"/tmp", "/etc/ca", "/data/pic_storage", "/opt/asterisk/etc/asterisk",
			     "/opt/asterisk/sbin", "/var/lib/asterisk", "/var/log/asterisk", "/var/run/asterisk"})
			std::filesystem::create_directories(path_ + dir);
		setenv("DWLBROKER_ROOT", path_.c_str(), 1);
	}
	~BenchRoot() {
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	BenchRoot(const BenchRoot &) = delete;
	BenchRoot &operator=(const BenchRoot &) = delete;

	bool ok() const { return !path_.empty(); }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

} // namespace dwlbench
