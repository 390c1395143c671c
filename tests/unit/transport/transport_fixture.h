// Shared fixture of the transport tests: the gateway fixture (a root of its own, the
// in-process host, the zero-filled record with the gateway identifier), the module's other
// globals as the cloud client start leaves them, and tasks made by hand.
#pragma once

#include "common/bounded_text.h"
#include "state/cloud_client.h"
#include "module/module.h"
#include "protocol/rest_codes.h"
#include "support/emulator.h"
#include "support/gateway_test.h"
#include "support/task_ptr.h"
#include "tasks/task.h"
#include "transport/rest_request.h"
#include "host/src/pbxhost/embed.h"
#include "state/worker_stop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace transporttest {

using TaskFree = dwltest::TaskFree;
using TaskPtr = dwltest::TaskPtr;

// A task of the given type to url with body (malloc'd like the module's own tasks).
inline TaskPtr makeTask(E_TASK type, const std::string &url, const std::string &body) {
	TaskPtr t(static_cast<st_Task *>(std::calloc(1, sizeof(st_Task))));
	t->e_Task = type;
	dwl::textCopy(t->sz_Url, url.c_str());
	t->psz_Body = static_cast<char *>(std::calloc(1, body.size() + 1));
	std::memcpy(t->psz_Body, body.data(), body.size());
	t->u32_BodyLen = static_cast<uint32_t>(body.size());
	return t;
}

// 32 bytes of a secret file.
inline std::string secretBytes(char seed) {
	std::string s(32, '\0');
	for (int i = 0; i < 32; ++i)
		s[i] = static_cast<char>(seed + i * 7);
	return s;
}

// text as a JSON string literal.
inline std::string jsonQuote(const std::string &text) {
	std::string out = "\"";
	for (char c : text) {
		if (static_cast<unsigned char>(c) < 0x20) {
			char esc[8];
			std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
			out += esc;
			continue;
		}
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + "\"";
}

// Makes the named pipe and opens it for reading without blocking (a reader for the module's
// writes). The descriptor, or -1.
inline int fifoReader(const std::string &path) {
	if (mkfifo(path.c_str(), 0600) != 0)
		return -1;
	return open(path.c_str(), O_RDONLY | O_NONBLOCK);
}

// Everything that can be read from a non-blocking descriptor now.
inline std::string readAvailable(int fd) {
	std::string out;
	char buf[128];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		out.append(buf, static_cast<size_t>(n));
	return out;
}

// Polls cond every 10 ms for up to ms milliseconds.
template <typename F> bool waitFor(F cond, int ms) {
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (std::chrono::steady_clock::now() < until) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return cond();
}

class TransportTest : public dwltest::GatewayTest {
protected:
	void SetUp() override {
		dwltest::GatewayTest::SetUp();
		if (HasFatalFailure())
			return;
		curl_global_init(CURL_GLOBAL_DEFAULT);
		_cloudclientLocksCreate();
		dwl::textCopy(gst_CloudClient.sz_ImageNonce, "0000000000000000000");
		dwl::textCopy(sz_CaFile, "/etc/ca/cacert.pem");
		gst_RequestState.s32_RestCode = 0;
		gb_WorkerStop = false;
		gl_ConnectTimeoutSec = 20;
		gl_LowSpeedTimeSec = 30;
		gl_TransferTimeSec = 60;
		root.write("/etc/lts.secret", secretBytes('L'), 0600);
		root.write("/etc/applts.secret", secretBytes('A'), 0600);
	}
	void TearDown() override {
		gb_WorkerStop = false;
		dwltest::GatewayTest::TearDown();
	}

	// Starts the emulator with the given certificate and makes its test CA the module's CA.
	dwltest::Emulator &emulator(const std::string &cert = "server") {
		emu = std::make_unique<dwltest::Emulator>(root.path(), cert);
		EXPECT_TRUE(emu->running());
		EXPECT_TRUE(emu->installCa());
		dwl::textCopy(gst_CloudClient.sz_Url, emu->baseUrl().c_str());
		return *emu;
	}

	std::string trace() const { return root.read("/tmp/logfile.txt"); }
	// Waits up to ms for a log line with text.
	bool logged(const std::string &text, int ms = 3000) { return pbxhost::log_wait(text, ms); }

	// The stored cloud state, read through the host's console (not through the module, so
	// the test never writes the module's cached state while the worker runs); -1 when absent.
	int storedState() {
		std::string out = pbxhost::cli("database get mgmt dwlbrk_state");
		size_t at = out.find("Value: ");
		return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 7);
	}

	std::unique_ptr<dwltest::Emulator> emu;
};

} // namespace transporttest
