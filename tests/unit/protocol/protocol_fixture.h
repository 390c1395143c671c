// Shared fixture of the protocol and request body tests: the basic host fixture with the
// gateway's key files, an independent Base64 and proof maker (the openssl tool, not the
// module's mbed TLS calls), and small helpers for pipes and task records.
#pragma once

#include "support/host_test.h"
#include "transport/transport_fixture.h"

#include "state/cloud_client.h"
#include "protocol/rest_codes.h"
#include "auth/tan.h"
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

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

// A task record on the heap, freed with its body.
using transporttest::TaskPtr;

inline TaskPtr newTask(E_TASK type, const char *token = "") {
	TaskPtr task(static_cast<st_Task *>(std::calloc(1, sizeof(st_Task))));
	task->e_Task = type;
	std::snprintf(task->sz_Token, sizeof task->sz_Token, "%s", token);
	return task;
}

using transporttest::fifoReader;
using transporttest::readAvailable;

// Runs fn with no file descriptor left to open (so /dev/urandom cannot be opened).
template <typename Fn> void withoutDescriptors(Fn fn) {
	struct rlimit saved;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
	int probe = dup(0);
	ASSERT_GE(probe, 0);
	close(probe);
	struct rlimit tight = saved;
	tight.rlim_cur = static_cast<rlim_t>(probe);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
	fn();
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Makes a file unwritable while it stays readable, for as long as the owner lives: immutable
// (root, on file systems that have the flag) or read-only (other users). made() is false
// when neither works here.
class Unwritable {
public:
	explicit Unwritable(const std::string &path) : path_(path) {
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd >= 0) {
			int flags = 0;
			if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
				flags |= FS_IMMUTABLE_FL;
				immutable_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
			}
			close(fd);
		}
		if (!immutable_ && geteuid() != 0)
			readOnly_ = chmod(path.c_str(), 0400) == 0;
	}
	~Unwritable() {
		if (immutable_) {
			int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
			int flags = 0;
			if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
				flags &= ~FS_IMMUTABLE_FL;
				ioctl(fd, FS_IOC_SETFLAGS, &flags);
			}
			if (fd >= 0)
				close(fd);
		}
		if (readOnly_)
			chmod(path_.c_str(), 0600);
	}
	Unwritable(const Unwritable &) = delete;
	Unwritable &operator=(const Unwritable &) = delete;
	bool made() const { return immutable_ || readOnly_; }

private:
	std::string path_;
	bool immutable_ = false;
	bool readOnly_ = false;
};

// The network time client's init script, standing in: it leaves /tmp/ntpc.ran behind.
inline void writeTimeClient(const dwltest::TempRoot &root) {
	root.write("/etc/init.d/ntpc", "#!/bin/sh\ntouch '" + root.at("/tmp/ntpc.ran") + "'\n", 0755);
}

class ProtocolTest : public dwltest::HostTest {
protected:
	void SetUp() override {
		dwltest::HostTest::SetUp();
		std::memset(&gst_CloudClient, 0, sizeof gst_CloudClient);
		gst_RequestState.s32_RestCode = 0;
		gst_RequestState.u32_SignatureErrors = 0;
		_cloudclientTanForget(); // no TAN in force from an earlier test
		root.write("/etc/applts.secret", bytes(0x10), 0600);
		root.write("/etc/lts.secret", bytes(0x40), 0600);
		root.write("/etc/sts.secret", bytes(0x70), 0600);
	}
	void TearDown() override {
		gst_CloudClient.pst_CurTask = nullptr;
		dwltest::HostTest::TearDown();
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
	// The stored cloud state, "<none>" when absent.
	static std::string state() { return dbGet("mgmt", "dwlbrk_state"); }
	int fileMode(const std::string &absolute) {
		struct stat st;
		if (stat(root.at(absolute).c_str(), &st) != 0)
			return -1;
		return st.st_mode & 0777;
	}
	static std::string raw(const uint8_t *p, size_t n = 32) {
		return std::string(reinterpret_cast<const char *>(p), n);
	}
};

} // namespace protocoltest
