/*
 * Builds a uniquely named folder tree for a test, publishes its path in DWLBROKER_ROOT and deletes
 * the tree with the object. The file calls append their path to the root as plain text, so it must
 * begin with a slash. The variable belongs to the whole process, so the object made last decides
 * the root.
 */
#include "support/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace dwltest {

TempRoot::TempRoot() {
	std::string tmpl = (fs::temp_directory_path() / "dwlroot-XXXXXX").string();
	// mkdtemp replaces the X characters in place, hence the writable string.
	char *made = mkdtemp(tmpl.data());
	if (!made)
		throw std::runtime_error("mkdtemp failed");
	path_ = made;
	for (const char *dir : {"/tmp", "/etc", "/etc/ca", "/data", "/opt/asterisk/etc/asterisk",
		     "/opt/asterisk/sbin", "/var/lib/asterisk", "/var/log/asterisk", "/var/run/asterisk"})
		fs::create_directories(path_ + dir);
	setenv("DWLBROKER_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
	const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
	bool failed = info && info->result() && info->result()->Failed();
	if (failed && std::getenv("DWL_KEEP_ROOT")) {
		fprintf(stderr, "kept root %s\n", path_.c_str());
		return;
	}
	// With an error code remove_all reports a failed removal here instead of throwing out of the
	// destructor.
	std::error_code ec;
	fs::remove_all(path_, ec);
}

void TempRoot::write(const std::string &absolute, const std::string &content, unsigned mode) const {
	fs::path p = path_ + absolute;
	fs::create_directories(p.parent_path());
	{
		// The inner scope closes the stream, so the content is on file before the mode is set.
		std::ofstream out(p, std::ios::binary | std::ios::trunc);
		out << content;
	}
	chmod(p.c_str(), mode);
}

std::string TempRoot::read(const std::string &absolute) const {
	std::ifstream in(path_ + absolute, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

bool TempRoot::exists(const std::string &absolute) const {
	struct stat st;
	// lstat does not follow links, so a dangling link counts as existing.
	return lstat((path_ + absolute).c_str(), &st) == 0;
}

std::string sourceDir() { return DWL_SOURCE_DIR_STR; }
std::string binaryDir() { return DWL_BINARY_DIR_STR; }

} // namespace dwltest
