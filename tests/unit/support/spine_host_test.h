// A test's own root with the in-process host running in it.
#pragma once

#include <gtest/gtest.h>

#include "host/src/pbxhost/embed.h"
#include "support/temp_root.h"

#include <asterisk/astdb.h>

#include <string>

namespace spinetest {

// Tests derive from this to get log, key-value store and configuration helpers around a running
// host.
class HostTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(pbxhost::start(root.path()), 0); }
	void TearDown() override { pbxhost::stop(); }

	// Number of log lines that contain text.
	static int logCount(const std::string &text) {
		int n = 0;
		// Each match adds 1 per line, so a line holding the text twice still counts once.
		for (const std::string &line : pbxhost::log_lines())
			n += line.find(text) != std::string::npos;
		return n;
	}
	static bool logged(const std::string &text) { return logCount(text) > 0; }

	static std::string dbGet(const char *family, const char *key) {
		char value[256] = "";
		if (ast_db_get(family, key, value, sizeof(value)) != 0)
			return "<none>";
		return value;
	}

	void writeConfig(const std::string &text) const {
		root.write("/opt/asterisk/etc/asterisk/dwlbroker.conf", text);
	}
	std::string readConfig() const { return root.read("/opt/asterisk/etc/asterisk/dwlbroker.conf"); }

	// As a member it is made before SetUp starts the host in it and removed only after TearDown
	// has stopped the host.
	dwltest::TempRoot root;
};

} // namespace spinetest
