// The worker's transfer cache against the emulator over real TLS: only the parsed CA store
// is kept from one request to the next (a new connection each time, no resumed TLS session),
// and a CA file that changes, by name or on disk, takes effect with the very next request.
#include "transport_fixture.h"

#include "transport/transfer_cache.h"
#include "state/worker_stop.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace transporttest;

namespace {

class TransferCacheTest : public TransportTest {
protected:
	void SetUp() override {
		TransportTest::SetUp();
		if (HasFatalFailure())
			return;
		emulator();
		testCa = root.read("/etc/ca/cacert.pem");
		otherCa = root.read(emu->certDir().substr(root.path().size()) + "/other-ca.pem");
		ASSERT_FALSE(testCa.empty());
		ASSERT_FALSE(otherCa.empty());
	}

	// One standard request (a login, the first request of a gateway): true when the TLS
	// handshake was accepted and an answer came back, false when the certificate was refused.
	bool request() {
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_PEND_LOGIN);
		TaskPtr task = makeTask(E_TASK_LOGIN, emu->baseUrl() + "/login", R"({"udid":"0123456789","newDoorTan":"x","newLightTan":"y"})");
		gst_CloudClient.pst_CurTask = task.get();
		int result = _cloudclientRequestStart(task.get());
		gst_CloudClient.pst_CurTask = nullptr;
		if (result != 0) {
			EXPECT_TRUE(gst_RequestState.s32_RestCode == E_RESTCODE_CERT_FAILED || gst_RequestState.s32_RestCode == CURLE_SSL_CACERT_BADFILE)
				<< gst_RequestState.s32_RestCode.load();
		}
		return result == 0;
	}

	// Replaces the CA file by a new one (a new inode), as an update of the file would.
	void replace(const std::string &path, const std::string &content) {
		root.write(path + ".new", content, 0644);
		ASSERT_EQ(std::rename(root.at(path + ".new").c_str(), root.at(path).c_str()), 0);
	}
	// Rewrites the CA file in place (same inode).
	void rewrite(const std::string &path, const std::string &content) {
		int fd = open(root.at(path).c_str(), O_WRONLY | O_TRUNC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
		close(fd);
	}

	std::string testCa, otherCa;
};

TEST_F(TransferCacheTest, ChangedCaFileTakesEffectWithTheNextRequest) {
	TransferCache cache;
	ASSERT_EQ(_cloudclientTransferCache(), &cache);
	struct Step {
		const char *what;
		std::function<void()> change;
		bool accepted;
	};
	const Step steps[] = {
		{"the test CA", [] {}, true},
		{"replaced by the other CA", [&] { replace("/etc/ca/cacert.pem", otherCa); }, false},
		{"replaced by the test CA again", [&] { replace("/etc/ca/cacert.pem", testCa); }, true},
		{"rewritten in place with the other CA", [&] { rewrite("/etc/ca/cacert.pem", otherCa); }, false},
		{"rewritten in place with the test CA", [&] { rewrite("/etc/ca/cacert.pem", testCa); }, true},
		{"another file set, holding the other CA",
			[&] {
				root.write("/etc/ca/foreign.pem", otherCa, 0644);
				ASSERT_TRUE(_cloudclientCaFileSet("/etc/ca/foreign.pem"));
			},
			false},
		{"the first file set again", [] { ASSERT_TRUE(_cloudclientCaFileSet("/etc/ca/cacert.pem")); }, true},
		{"a pipe in its place (it would block its reader)",
			[&] {
				std::remove(root.at("/etc/ca/cacert.pem").c_str());
				ASSERT_EQ(mkfifo(root.at("/etc/ca/cacert.pem").c_str(), 0644), 0);
			},
			false},
		{"file removed", [&] { std::remove(root.at("/etc/ca/cacert.pem").c_str()); }, false},
		{"file back", [&] { root.write("/etc/ca/cacert.pem", testCa, 0644); }, true},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		s.change();
		EXPECT_EQ(request(), s.accepted);
		// Asked twice: a refusal is not cached as an acceptance, nor the other way round.
		EXPECT_EQ(request(), s.accepted);
	}
}

TEST_F(TransferCacheTest, KeepsTheStoreButNoConnectionOrSessionAndSeesAnOldFileChange) {
	// The CA file is older than its time stamps' grain, so the store is kept.
	std::this_thread::sleep_for(std::chrono::milliseconds(3200));
	TransferCache cache;
	for (int i = 0; i < 3; ++i)
		ASSERT_TRUE(request());
	EXPECT_EQ(cache.renewals(), 0u) << "the parsed CA store is kept while the file is unchanged";

	std::string state = emu->state();
	std::regex connection("\"connection\":([0-9]+)"), resumed("\"resumed\":(true|false)");
	std::vector<std::string> connections, sessions;
	for (auto it = std::sregex_iterator(state.begin(), state.end(), connection); it != std::sregex_iterator(); ++it)
		connections.push_back((*it)[1]);
	for (auto it = std::sregex_iterator(state.begin(), state.end(), resumed); it != std::sregex_iterator(); ++it)
		sessions.push_back((*it)[1]);
	ASSERT_EQ(connections.size(), 3u);
	std::sort(connections.begin(), connections.end());
	EXPECT_EQ(std::unique(connections.begin(), connections.end()), connections.end()) << "a new connection per request";
	EXPECT_EQ(sessions, std::vector<std::string>(3, "false")) << "no TLS session resumed";

	// The file, old by now, rewritten in place: seen by its identity alone.
	rewrite("/etc/ca/cacert.pem", otherCa);
	EXPECT_FALSE(request());
	EXPECT_EQ(cache.renewals(), 1u);
}

// The worker's own transfer loop keeps the limits of every transfer: a cloud that stalls
// runs into the low-speed time-out, one that drops the connection fails the request, and the
// stop flag aborts a stalled transfer at once.
TEST_F(TransferCacheTest, LimitsAndStopHoldInTheWorkersLoop) {
	TransferCache cache;
	gl_LowSpeedTimeSec = 2;
	struct Case {
		const char *what;
		const char *script;
		bool stop;
		int32_t code;
	};
	const Case cases[] = {
		{"stalled answer", R"([{"stall_ms":15000}])", false, E_RESTCODE_LOCAL_ERR_NETWORK},
		{"dropped connection", R"([{"drop":true}])", false, CURLE_GOT_NOTHING},
		{"stop during a stall", R"([{"stall_ms":30000}])", true, E_RESTCODE_INTERNAL_ERROR},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_TRUE(emu->script("/login", c.script));
		gb_WorkerStop = false;
		std::thread stopper;
		if (c.stop) {
			stopper = std::thread([] {
				std::this_thread::sleep_for(std::chrono::milliseconds(500));
				gb_WorkerStop = true;
			});
		}
		auto t0 = std::chrono::steady_clock::now();
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_PEND_LOGIN);
		TaskPtr task = makeTask(E_TASK_LOGIN, emu->baseUrl() + "/login", R"({"udid":"0123456789"})");
		gst_CloudClient.pst_CurTask = task.get();
		EXPECT_EQ(_cloudclientRequestStart(task.get()), -1);
		gst_CloudClient.pst_CurTask = nullptr;
		auto took = std::chrono::steady_clock::now() - t0;
		if (stopper.joinable())
			stopper.join();
		EXPECT_EQ(gst_RequestState.s32_RestCode, c.code);
		EXPECT_LT(took, std::chrono::seconds(c.stop ? 3 : 12));
	}
	gb_WorkerStop = false;
	EXPECT_TRUE(request()) << "the cache serves the next request after failed ones";
}

TEST_F(TransferCacheTest, ThreadWithoutCacheParsesEveryTime) {
	EXPECT_EQ(_cloudclientTransferCache(), nullptr);
	EXPECT_TRUE(request());
	replace("/etc/ca/cacert.pem", otherCa);
	EXPECT_FALSE(request());
	std::remove(root.at("/etc/ca/cacert.pem").c_str());
	ASSERT_EQ(mkfifo(root.at("/etc/ca/cacert.pem").c_str(), 0644), 0);
	EXPECT_FALSE(request());
	EXPECT_EQ(gst_RequestState.s32_RestCode, CURLE_SSL_CACERT_BADFILE);
	{
		TransferCache cache;
		EXPECT_EQ(_cloudclientTransferCache(), &cache);
	}
	EXPECT_EQ(_cloudclientTransferCache(), nullptr) << "the cache is gone with its owner";
}

} // namespace
