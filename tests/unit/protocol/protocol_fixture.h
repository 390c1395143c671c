// Shared fixture of the protocol tests: a temporary root with the in-process host, the
// gateway's key files, and an independent proof maker (the openssl tool, not the module's
// mbed TLS calls).
#pragma once

#include "support/temp_root.h"

#include "lifecycle/cloud_client.h"
#include "protocol/rest_codes.h"
#include "tasks/task.h"

#include <pbxhost/embed.h>

#include <asterisk/astdb.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace protocoltest {

// Runs a shell command and returns what it printed on standard output.
inline std::string sh(const std::string &command) {
	std::string out;
	FILE *pipe = popen(command.c_str(), "r");
	if (!pipe)
		return out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
		out.append(buf, n);
	pclose(pipe);
	while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
		out.pop_back();
	return out;
}

inline std::string bytes(unsigned char first, size_t n = 32) {
	std::string s(n, '\0');
	for (size_t i = 0; i < n; ++i)
		s[i] = static_cast<char>(first + i * 7);
	return s;
}

class ProtocolTest : public ::testing::Test {
protected:
	dwltest::TempRoot root;

	void SetUp() override {
		ASSERT_EQ(pbxhost::start(root.path()), 0);
		std::memset(&gst_CloudClient, 0, sizeof gst_CloudClient);
		gst_RequestState.s32_RestCode = 0;
		gst_RequestState.u32_SignatureErrors = 0;
		root.write("/etc/applts.secret", bytes(0x10), 0600);
		root.write("/etc/lts.secret", bytes(0x40), 0600);
		root.write("/etc/sts.secret", bytes(0x70), 0600);
	}
	void TearDown() override {
		gst_CloudClient.pst_CurTask = nullptr;
		pbxhost::stop();
	}

	// Base64 of a file's bytes, made by the openssl tool.
	std::string base64Of(const std::string &absolute) {
		return sh("openssl base64 -A < '" + root.at(absolute) + "'");
	}
	std::string base64Text(const std::string &raw) {
		root.write("/tmp/b64.in", raw);
		return base64Of("/tmp/b64.in");
	}
	// Base64(SHA-256(tan, application secret)), made by the openssl tool.
	std::string proofFor(const std::string &tan) {
		root.write("/tmp/proof.in", tan + root.read("/etc/applts.secret"));
		return sh("openssl dgst -sha256 -binary < '" + root.at("/tmp/proof.in") + "' | openssl base64 -A");
	}
	void setState(const char *value) {
		if (value)
			ast_db_put("mgmt", "dwlbrk_state", value);
		else
			ast_db_del("mgmt", "dwlbrk_state");
	}
	int fileMode(const std::string &absolute) {
		struct stat st;
		if (stat(root.at(absolute).c_str(), &st) != 0)
			return -1;
		return st.st_mode & 0777;
	}
	static std::string raw(const uint8_t *p, size_t n = 32) {
		return std::string(reinterpret_cast<const char *>(p), n);
	}
	bool logged(const std::string &text) {
		for (const std::string &line : pbxhost::log_lines())
			if (line.find(text) != std::string::npos)
				return true;
		return false;
	}
};

} // namespace protocoltest
