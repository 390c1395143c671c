// "dwlbroker testca" against the emulator over real TLS: the right CA, a foreign one, a host
// that refuses, every form of base URL (the probe is its origin) and those that give no address,
// no temporary file, an unload while the probe waits. The worker's request state is never
// touched by the probe.
#include "commands_fixture.h"

#include "diagnostics/trace.h"
#include "protocol/rest_codes.h"
#include "transport/rest_request.h"

#include "support/emulator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using commandstest::CommandsTest;

// Set before each probe: the worker's outcome, which the probe must leave as it is.
constexpr int32_t kWorkerCode = 4242;

class CaProbe : public CommandsTest {
protected:
	void SetUp() override {
		CommandsTest::SetUp();
		ASSERT_EQ(_dwlBrokerTempFileCreate(0), 0);
		ASSERT_EQ(_dwlBrokerTempFileCreate(1), 0);
		ASSERT_TRUE(_cloudclientCaFileSet("/etc/ca/cacert.pem"));
		gst_RequestState.s32_RestCode = kWorkerCode;
		state(E_CL_CLOUD_STATE_LOGIN);
	}
	void TearDown() override {
		EXPECT_EQ(gst_RequestState.s32_RestCode.load(), kWorkerCode) << "the probe wrote the worker's request state";
		EXPECT_EQ(probeFiles(), 0) << "a temporary file of the probe was left in tmp/";
		_dwlBrokerTempFileClose();
		CommandsTest::TearDown();
	}

	static void baseUrl(const std::string &url) { dwl::textCopy(gst_CloudClient.sz_Url, url.c_str()); }

	int probeFiles() const {
		int n = 0;
		if (DIR *d = opendir(root.at("/tmp").c_str())) {
			while (dirent *e = readdir(d))
				n += std::string(e->d_name).rfind("dwlbrk_ca_", 0) == 0;
			closedir(d);
		}
		return n;
	}
};

TEST_F(CaProbe, TheRightCaPassesAndTheAnswerIsLogged) {
	dwltest::Emulator emu(root.path());
	ASSERT_TRUE(emu.running());
	ASSERT_TRUE(emu.installCa());
	baseUrl(emu.baseUrl() + "/v1");
	EXPECT_EQ(cli("dwlbroker testca"), "");
	EXPECT_TRUE(logged("NOTICE[") && logged("https://127.0.0.1:" + std::to_string(emu.port()) + "/"));
	EXPECT_TRUE(logged("Root Certificate test: CURLE_OK"));
	EXPECT_TRUE(logged("unknown path /")) << "the answer's text is logged";
	EXPECT_EQ(_dwlBrokerTempFileRead(1), 0) << "nothing recorded";
	EXPECT_EQ(storedState(), "5");
}

TEST_F(CaProbe, AForeignCaFailsThroughTheTransportErrorHandling) {
	dwltest::Emulator emu(root.path(), "other-ca-server");
	ASSERT_TRUE(emu.running());
	ASSERT_TRUE(emu.installCa());
	baseUrl(emu.baseUrl() + "/v1");
	EXPECT_EQ(cli("dwlbroker TestCA"), "");
	EXPECT_TRUE(logged("] - fail on SSL peer certificate"));
	EXPECT_TRUE(logged("SSL/CERT Error: 60"));
	EXPECT_TRUE(logged("Root Certificate test fails: SSL peer certificate or SSH remote key was not OK(60)"));
	EXPECT_FALSE(logged("CURLE_OK"));
	EXPECT_EQ(_dwlBrokerTempFileRead(1), E_RESTCODE_CERT_FAILED) << "recorded in the QUV error file";
	EXPECT_EQ(_dwlBrokerTempFileRead(0), E_RESTCODE_CERT_FAILED) << "and by the exception handling";
	EXPECT_NE(root.read("/tmp/logfile.txt").find("Certification failed!"), std::string::npos);
}

TEST_F(CaProbe, WhatTheBaseUrlGives) {
	// Nothing listens on port 9 of the loopback address: the connection is refused.
	const std::string refused = "https://127.0.0.1:9/";
	const struct {
		const char *name;
		std::string url;
		const char *why; // null: the origin https://127.0.0.1:9/ is probed
	} cases[] = {
		{"the sample's form: a base path without a slash", "https://127.0.0.1:9/quv", nullptr},
		{"no quv/ at all", "https://127.0.0.1:9/cloud/v1", nullptr},
		{"quv/ past 127 characters", refused + std::string(110, 'a') + "/quv/v1", nullptr},
		{"quv/ first, a long path after it", refused + "quv/" + std::string(300, 'a'), nullptr},
		{"a user and password, a query", "https://gw:pw-of-gw@127.0.0.1:9/quv?x=1#top", nullptr},
		{"not set", "", "srv_url is not set"},
		{"no scheme", "127.0.0.1:9/quv", "srv_url is no address ("},
		{"another scheme", "ftp://127.0.0.1:9/quv", "srv_url is no https or http address"},
		{"no host", "https://:9/quv", "srv_url is no address (No host part in the URL)"},
		{"a port out of range", "https://127.0.0.1:99999/quv", "srv_url is no address (Port number"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		baseUrl(c.url);
		pbxhost::log_clear();
		std::string console = cli("dwlbroker testca");
		if (c.why) {
			EXPECT_NE(console.find(std::string("Root Certificate test not run: ") + c.why), std::string::npos) << console;
			EXPECT_TRUE(logged(std::string("Root Certificate test not run: ") + c.why));
			EXPECT_FALSE(logged("Root Certificate test fails")) << "probed";
			continue;
		}
		EXPECT_EQ(console, "");
		EXPECT_TRUE(logged("NOTICE[") && logged(refused));
		EXPECT_FALSE(logged("pw-of-gw")) << "the base URL's password reached the log";
		EXPECT_TRUE(logged("[vid]IError: 7"));
		EXPECT_TRUE(logged("Root Certificate test fails: Couldn't connect to server(7)"));
		EXPECT_EQ(_dwlBrokerTempFileRead(1), 7);
	}
}

TEST_F(CaProbe, NoTemporaryFileNoProbe) {
	baseUrl("https://127.0.0.1:9/quv/v1");
	ASSERT_EQ(std::system(("rm -rf '" + root.at("/tmp") + "' && touch '" + root.at("/tmp") + "'").c_str()), 0);
	EXPECT_EQ(cli("dwlbroker testca"), "");
	EXPECT_TRUE(logged("fail to open temp file"));
	EXPECT_FALSE(logged("Root Certificate test"));
}

// A loopback listener that never accepts: the connection is made by the system, the TLS
// handshake is never answered.
struct SilentListener {
	SilentListener() {
		fd = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
		listen(fd, 8);
		socklen_t len = sizeof a;
		getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
		port = ntohs(a.sin_port);
	}
	~SilentListener() { close(fd); }
	int fd = -1;
	int port = 0;
};

// A loopback HTTP server that answers one request with a line of text every 20 ms, for ever
// (until the client goes): fast enough for the low-speed limit, endless in size and time.
struct EndlessAnswer {
	EndlessAnswer() : thread([this] { serve(); }) {}
	~EndlessAnswer() {
		stop = true;
		thread.join();
		close(listener.fd);
	}
	void serve() {
		int c = accept(listener.fd, nullptr, nullptr);
		if (c < 0)
			return;
		char request[2048];
		(void)!recv(c, request, sizeof request, 0);
		const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
		const std::string line = std::string(199, 'x') + "\n";
		bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
		while (ok && !stop) {
			ok = send(c, line.data(), line.size(), MSG_NOSIGNAL) > 0;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		close(c);
	}
	struct Listener {
		Listener() {
			fd = socket(AF_INET, SOCK_STREAM, 0);
			sockaddr_in a{};
			a.sin_family = AF_INET;
			a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
			listen(fd, 1);
			socklen_t len = sizeof a;
			getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
			port = ntohs(a.sin_port);
		}
		int fd = -1;
		int port = 0;
	} listener;
	std::atomic<bool> stop{false};
	std::thread thread;
};

// The operator's thread is held for the connect time-out and the bounded transfer at most,
// and of an endless answer only the start reaches the log.
TEST_F(CaProbe, AnEndlessAnswerIsCutOff) {
	EndlessAnswer server;
	gl_ConnectTimeoutSec = 1;
	baseUrl("http://127.0.0.1:" + std::to_string(server.listener.port) + "/quv/v1");
	EXPECT_EQ(cli("dwlbroker testca"), "");
	EXPECT_TRUE(logged("Root Certificate test fails: Timeout was reached(28)"));
	size_t logged = 0;
	for (const std::string &line : pbxhost::log_lines())
		if (line.find("answerLog") != std::string::npos || line.find("xxxxxxxxxx") != std::string::npos)
			logged += std::count(line.begin(), line.end(), 'x');
	EXPECT_GT(logged, 3000u);
	EXPECT_LE(logged, 4095u);
}

// Starts "dwlbroker testca" on an operator's thread against the silent listener and returns
// once the probe waits in its TLS handshake (a CA file to read, a connection never answered).
void probeHeld(const dwltest::TempRoot &root, const SilentListener &silent, std::thread &operatorThread) {
	ASSERT_TRUE(dwltest::makeCertificates(root.at("/sim-certs")));
	root.write("/etc/ca/cacert.pem", root.read("/sim-certs/ca.pem"));
	const std::string address = "https://127.0.0.1:" + std::to_string(silent.port) + "/";
	dwl::textCopy(gst_CloudClient.sz_Url, (address + "quv/v1").c_str());
	operatorThread = std::thread([] { pbxhost::cli("dwlbroker testca"); });
	ASSERT_TRUE(pbxhost::log_wait(address, 5000));
}

TEST_F(CaProbe, RemovingTheCommandsAbortsAWaitingProbe) {
	SilentListener silent;
	std::thread operatorThread;
	probeHeld(root, silent, operatorThread);
	// The connect time-out is 20 s; the removal must not wait for it.
	_dwlBrokerCommandsUnregister();
	EXPECT_TRUE(logged("Root Certificate test fails: ")) << "the probe has ended when the removal returns";
	operatorThread.join();
	EXPECT_FALSE(logged("curl[")) << "an aborted probe says nothing about the cloud";
	EXPECT_EQ(_dwlBrokerTempFileRead(1), 0);
	EXPECT_EQ(storedState(), "5");
}

// A reload while the probe waits: the record is read anew only once the probe, aborted, has
// ended on its CLI thread; the commands are there again after the reload.
TEST_F(CaProbe, AReloadWaitsForARunningProbe) {
	SilentListener silent;
	std::thread operatorThread;
	probeHeld(root, silent, operatorThread);
	{
		CommandsPause reloading;
		EXPECT_TRUE(logged("Root Certificate test fails: ")) << "the probe still runs when the reload goes on";
	}
	operatorThread.join();
	EXPECT_EQ(cli("dwlbroker show state"), "E_CL_CLOUD_STATE_LOGIN\n");
}

} // namespace
