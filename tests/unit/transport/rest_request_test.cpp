// The standard request over real sockets: the write callback, transport failures as the
// module classifies them, answers in pieces or too long, stalled servers and the stop flag.
#include "transport_fixture.h"

#include "state/cloud_client.h"
#include "state/json_reader.h"
#include "transport/rest_request.h"
#include "state/worker_stop.h"

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace transporttest;

namespace {

// --- listeners for the failure cases ------------------------------------------------------

// A loopback port on which nothing listens (bound once, then closed).
int closedPort() {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
	socklen_t len = sizeof a;
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	close(fd);
	return ntohs(a.sin_port);
}

// A loopback listener that never accepts and whose backlog is full: a further connection
// attempt is never answered, so it runs into the connect time-out.
struct FullBacklog {
	FullBacklog() {
		listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
		listen(listener, 0);
		socklen_t len = sizeof a;
		getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
		port = ntohs(a.sin_port);
		for (int &c : fillers) {
			c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
			connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
		}
	}
	~FullBacklog() {
		for (int c : fillers)
			close(c);
		close(listener);
	}
	int listener = -1;
	int fillers[3] = {-1, -1, -1};
	int port = 0;
};

// A loopback HTTP server for one request that answers without end: endless chunks as fast as
// the client takes them, or a drip of two bytes a second. It gives up after 15 s (and then
// ends the answer properly), so that a client without bounds fails the test instead of
// hanging it.
class EndlessServer {
public:
	enum Kind { kChunks, kDrip };
	explicit EndlessServer(Kind kind) {
		listener_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
		listen(listener_, 1);
		socklen_t len = sizeof a;
		getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
		port_ = ntohs(a.sin_port);
		thread_ = std::thread([this, kind] { serve(kind); });
	}
	~EndlessServer() {
		shutdown(listener_, SHUT_RDWR);
		thread_.join();
		close(listener_);
	}
	std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/quv"; }
	// True when the client went away before the server gave up.
	bool clientLeft() const { return left_; }

private:
	void serve(Kind kind) {
		int c = accept(listener_, nullptr, nullptr);
		if (c < 0)
			return;
		char request[8192];
		recv(c, request, sizeof request, 0);
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
		auto put = [&](const std::string &text) { return send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); };
		bool ok;
		if (kind == kChunks) {
			ok = put("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
				 "17\r\n{\"statuscode\":0,\"pad\":\"\r\n");
			std::string chunk = "1000\r\n" + std::string(4096, 'p') + "\r\n";
			while (ok && std::chrono::steady_clock::now() < until)
				ok = put(chunk);
			ok = ok && put("2\r\n\"}\r\n0\r\n\r\n");
		} else {
			std::string body = "{\"statuscode\":0,\"pad\":\"" + std::string(40, 'p') + "\"}";
			ok = put("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
				 std::to_string(body.size()) + "\r\n\r\n");
			for (size_t i = 0; ok && i < body.size(); i++) {
				if (std::chrono::steady_clock::now() < until)
					std::this_thread::sleep_for(std::chrono::milliseconds(500));
				ok = put(body.substr(i, 1));
			}
		}
		left_ = !ok;
		close(c);
	}

	int listener_ = -1;
	int port_ = 0;
	std::atomic<bool> left_{false};
	std::thread thread_;
};

// A host name under the reserved .invalid name space with a label longer than a DNS label
// may be: the resolver refuses it without sending any query, so no packet leaves the machine.
const std::string kUnresolvable = std::string(70, 'q') + ".quv.invalid";

// --- transport failures -------------------------------------------------------------------

class RequestFailure : public TransportTest {
protected:
	int login(const std::string &url) {
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_PEND_LOGIN);
		_cloudclientStateGet();
		TaskPtr task = makeTask(E_TASK_LOGIN, url + "/login", R"({"udid":"0123456789","newDoorTan":"x","newLightTan":"y"})");
		gst_CloudClient.pst_CurTask = task.get();
		int result = _cloudclientRequestStart(task.get());
		gst_CloudClient.pst_CurTask = nullptr;
		return result;
	}
};

TEST_F(RequestFailure, UnresolvableHostMeansUnreachable) {
	EXPECT_EQ(login("https://" + kUnresolvable + "/quv"), -1);
	EXPECT_EQ(gst_RequestState.s32_RestCode, E_RESTCODE_LOCAL_ERR_NETWORK);
	EXPECT_EQ(_cloudclientStateGet(), E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);
	EXPECT_TRUE(logged("curl[E_CL_CLOUD_STATE_PEND_LOGIN] - fail on"));
	EXPECT_TRUE(logged("(6)"));
	EXPECT_TRUE(logged("-----login error (statecode -1002)----"));
}

TEST_F(RequestFailure, RefusedConnectionKeepsLibraryCode) {
	EXPECT_EQ(login("https://127.0.0.1:" + std::to_string(closedPort()) + "/quv"), -1);
	EXPECT_EQ(gst_RequestState.s32_RestCode, 7);
	EXPECT_TRUE(logged("[vid]IError: 7"));
	EXPECT_EQ(_cloudclientStateGet(), E_CL_CLOUD_STATE_PEND_LOGIN) << "only an unresolved host changes the state here";
}

class CertificateFailure : public RequestFailure, public testing::WithParamInterface<const char *> {};

TEST_P(CertificateFailure, IsCertFailedWithTraceLine) {
	dwltest::Emulator &e = emulator(GetParam());
	EXPECT_EQ(login(e.baseUrl()), -1);
	EXPECT_EQ(gst_RequestState.s32_RestCode, E_RESTCODE_CERT_FAILED);
	EXPECT_TRUE(logged("SSL/CERT Error: " + std::to_string(CURLE_PEER_FAILED_VERIFICATION)));
	EXPECT_NE(trace().find("Certification failed!"), std::string::npos);
	EXPECT_EQ(e.state().find("\"/login\""), std::string::npos) << "no request reached the service";
}

INSTANTIATE_TEST_SUITE_P(Certs, CertificateFailure, testing::Values("other-ca-server", "wrong-host", "expired"),
	[](const testing::TestParamInfo<const char *> &i) {
		std::string n = i.param;
		for (char &c : n)
			if (c == '-')
				c = '_';
		return n;
	});

TEST_F(RequestFailure, MissingCaFileFailsTheRequest) {
	dwltest::Emulator &e = emulator();
	std::remove(root.at("/etc/ca/cacert.pem").c_str());
	EXPECT_EQ(login(e.baseUrl()), -1);
	EXPECT_NE(gst_RequestState.s32_RestCode, 0);
}

TEST_F(RequestFailure, ConnectTimeOut) {
	FullBacklog listener;
	gl_ConnectTimeoutSec = 2;
	EXPECT_EQ(login("https://127.0.0.1:" + std::to_string(listener.port) + "/quv"), -1);
	EXPECT_EQ(gst_RequestState.s32_RestCode, E_RESTCODE_LOCAL_ERR_NETWORK);
	EXPECT_TRUE(logged("Destination problem! (28)"));
	EXPECT_EQ(_cloudclientStateGet(), E_CL_CLOUD_STATE_PEND_LOGIN);
}

TEST_F(RequestFailure, DefaultLimits) {
	EXPECT_EQ(gl_ConnectTimeoutSec.load(), 20);
	EXPECT_EQ(gl_LowSpeedTimeSec.load(), 30);
	EXPECT_EQ(gl_TransferTimeSec.load(), 60);
	EXPECT_EQ(gl_AnswerMaxBytes.load(), 65536);
}

TEST_F(RequestFailure, StalledServerEndsWithTimeOut) {
	dwltest::Emulator &e = emulator();
	gl_LowSpeedTimeSec = 2;
	ASSERT_TRUE(e.script("/login", R"([{"stall_ms":15000}])"));
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(login(e.baseUrl()), -1);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
	EXPECT_EQ(gst_RequestState.s32_RestCode, E_RESTCODE_LOCAL_ERR_NETWORK);
	EXPECT_TRUE(logged("Destination problem! (28)"));
}

TEST_F(RequestFailure, StopFlagAbortsStalledTransfer) {
	dwltest::Emulator &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"stall_ms":30000}])"));
	std::chrono::steady_clock::time_point stopAt;
	std::thread stopper([&] {
		waitFor([&] { return trace().find("Client Request: url") != std::string::npos; }, 10000);
		std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into the stalled transfer
		stopAt = std::chrono::steady_clock::now();
		gb_WorkerStop = true;
	});
	EXPECT_EQ(login(e.baseUrl()), -1);
	auto returned = std::chrono::steady_clock::now();
	stopper.join();
	EXPECT_LT(returned - stopAt, std::chrono::seconds(2));
	EXPECT_EQ(gst_RequestState.s32_RestCode, E_RESTCODE_INTERNAL_ERROR) << "an abort for the stop is not a service failure";
}

// The size bound at exactly its value: an answer of 65536 bytes is taken, one of 65537 is cut.
TEST_F(RequestFailure, AnAnswerOfExactlyTheBoundIsTaken) {
	const struct {
		size_t size;
		int result;
	} rows[] = {{65536, 0}, {65537, -1}};
	dwltest::Emulator &e = emulator();
	for (const auto &row : rows) {
		SCOPED_TRACE(row.size);
		pbxhost::log_clear();
		const std::string head = R"({"statuscode":0,"padding":")";
		std::string answer = head + std::string(row.size - head.size() - 2, 'p') + "\"}";
		ASSERT_EQ(answer.size(), row.size);
		std::string quoted; // the answer as a JSON text of the script
		for (char c : answer)
			quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
		ASSERT_TRUE(e.script("/login", "[{\"body\":\"" + quoted + "\"}]"));
		EXPECT_EQ(login(e.baseUrl()), row.result);
		EXPECT_EQ(logged("answer longer than 65536 bytes: transfer aborted"), row.result != 0);
	}
}

// An answer without end is cut off at the size bound, as a transport failure, long before
// the server would end it.
TEST_F(RequestFailure, EndlessChunkedAnswerIsCutAtTheSizeBound) {
	EndlessServer server(EndlessServer::kChunks);
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(login(server.url()), -1);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
	EXPECT_EQ(gst_RequestState.s32_RestCode, CURLE_WRITE_ERROR);
	EXPECT_TRUE(logged("answer longer than 65536 bytes: transfer aborted"));
	EXPECT_TRUE(logged("[vid]IError: 23"));
	EXPECT_EQ(gst_Response.u32_Len, 4095u) << "the start of the answer is kept";
	EXPECT_TRUE(waitFor([&] { return server.clientLeft(); }, 15000));
}

// The overall bound grows with the request body, one second per 16 KiB: an answer that comes
// 2.5 s late ends a small request at a bound of 1 s, but not one with 64 KiB of body (5 s),
// as a large picture on a slow uplink needs.
TEST_F(RequestFailure, TheTimeBoundGrowsWithTheBody) {
	const struct {
		size_t pad;
		int result;
	} rows[] = {{0, -1}, {4 * kUploadBytesPerSecond, 0}};
	dwltest::Emulator &e = emulator();
	gl_TransferTimeSec = 1;
	for (const auto &row : rows) {
		SCOPED_TRACE(row.pad);
		pbxhost::log_clear();
		ASSERT_TRUE(e.script("/login", R"([{"stall_ms":2500}])"));
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_PEND_LOGIN);
		_cloudclientStateGet();
		TaskPtr task = makeTask(E_TASK_LOGIN, e.baseUrl() + "/login",
			R"({"udid":"0123456789","newDoorTan":"x","newLightTan":"y","pad":")" + std::string(row.pad, 'p') + "\"}");
		gst_CloudClient.pst_CurTask = task.get();
		EXPECT_EQ(_cloudclientRequestStart(task.get()), row.result);
		gst_CloudClient.pst_CurTask = nullptr;
		EXPECT_EQ(logged("Destination problem! (28)"), row.result != 0);
	}
}

// A drip of two bytes a second passes the low-speed limit; the overall bound ends it as a
// time-out (a network failure).
TEST_F(RequestFailure, DrippingAnswerEndsAtTheTimeBound) {
	EndlessServer server(EndlessServer::kDrip);
	gl_TransferTimeSec = 3;
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(login(server.url()), -1);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
	EXPECT_EQ(gst_RequestState.s32_RestCode, E_RESTCODE_LOCAL_ERR_NETWORK);
	EXPECT_TRUE(logged("Destination problem! (28)"));
}

// A named pipe in place of the CA file would block the TLS library's read of it: it is not
// used, and the request fails as a certificate failure at once.
TEST_F(RequestFailure, PipeAsCaFileFailsAtOnce) {
	dwltest::Emulator &e = emulator();
	std::string ca = root.at("/etc/ca/cacert.pem");
	std::remove(ca.c_str());
	ASSERT_EQ(mkfifo(ca.c_str(), 0666), 0);
	std::atomic<bool> done{false};
	int result = 0;
	std::thread caller([&] {
		result = login(e.baseUrl());
		done = true;
	});
	waitFor([&] { return done.load(); }, 5000);
	EXPECT_TRUE(done) << "the request is held by the pipe";
	while (!done) {
		// Give the blocked read its end of file, so that the test ends.
		int w = open(ca.c_str(), O_WRONLY | O_NONBLOCK);
		if (w >= 0)
			close(w);
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	caller.join();
	EXPECT_EQ(result, -1);
	EXPECT_NE(gst_RequestState.s32_RestCode, 0);
	EXPECT_TRUE(logged("is not a regular file: not"));
	EXPECT_EQ(e.state().find("\"/login\""), std::string::npos) << "no request reached the service";
}

// --- answers ------------------------------------------------------------------------------

class Answer : public RequestFailure {};

TEST_F(Answer, LongerThan4095BytesIsCut) {
	dwltest::Emulator &e = emulator();
	std::string body = "{\"statuscode\":-4,\"pad\":\"" + std::string(5000, 'p') + "\"}";
	ASSERT_TRUE(e.script("/login", "[{\"body\":" + jsonQuote(body) + "}]"));
	EXPECT_EQ(login(e.baseUrl()), 0);
	EXPECT_EQ(gst_Response.u32_Len, 4095u);
	EXPECT_EQ(std::string(gst_Response.sz_Data, 4095), body.substr(0, 4095));
	EXPECT_EQ(gst_Response.sz_Data[4095], '\0');
}

TEST_F(Answer, ChunksAreCollected) {
	dwltest::Emulator &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"chunks":["{\"statusco","de\":-4,","\"x\":\"y\"}"],"gap_ms":100}])"));
	EXPECT_EQ(login(e.baseUrl()), 0);
	EXPECT_STREQ(gst_Response.sz_Data, R"({"statusco)" R"(de":-4,"x":"y"})");
	EXPECT_EQ(gst_RequestState.s32_RestCode, -4);
	EXPECT_TRUE(logged("--- login done (statecode -4)----"));
}

TEST_F(Answer, TraceHidesSecrets) {
	dwltest::Emulator &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"statuscode":0,"set":{"sts":"U1RTU0VDUkVU","sipPassword":"PWSECRET"}}])"));
	TaskPtr task = makeTask(E_TASK_DOOR_OPEN, e.baseUrl() + "/confirmOpenDoor",
		R"({"udid":"0123456789", "token":"TOKENSECRET", "newdoortan":"TANSECRET" })");
	gst_CloudClient.pst_CurTask = task.get();
	_cloudclientRequestStart(task.get());
	TaskPtr light = makeTask(E_TASK_LIGHT_SWITCH, e.baseUrl() + "/confirmSwitchLight",
		R"({"udid":"0123456789", "token":"TOKENSECRET", "newlighttan":"LIGHTTANSECRET" })");
	gst_CloudClient.pst_CurTask = light.get();
	_cloudclientRequestStart(light.get());
	login(e.baseUrl());
	gst_CloudClient.pst_CurTask = nullptr;
	std::string t = trace();
	EXPECT_NE(t.find("Client Request: url : " + e.baseUrl() + "/confirmOpenDoor"), std::string::npos) << t;
	EXPECT_NE(t.find("Response:"), std::string::npos) << t;
	EXPECT_NE(t.find("/confirmSwitchLight"), std::string::npos) << t;
	for (const char *secret : {"TOKENSECRET", "TANSECRET", "U1RTU0VDUkVU", "PWSECRET", "newDoorTan\":\"x",
		     "newLightTan\":\"y"})
		EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
	for (const std::string &line : pbxhost::log_lines())
		for (const char *secret : {"TOKENSECRET", "TANSECRET", "U1RTU0VDUkVU", "PWSECRET"})
			EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Answers whose secrets the reader takes (or a JSON parser would) in forms that are not
// plain "key":"value": none of the secret's characters reach the trace or the log.
TEST_F(Answer, TraceHidesSecretsInEveryForm) {
	dwltest::Emulator &e = emulator();
	const std::string secret = "U1RTU0VDUkVUMTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY=";
	const std::string answers[] = {
		"{\"statuscode\":0,\"sts\":\n\t\t\"" + secret + "\"}",
		"{\"statuscode\":0,\"sipPassword\":\"pw with \\\"" + secret + "\"}",
		"{\"statuscode\":0, sts \"" + secret + "\"}",
		"{\"statuscode\":0,\"sts\"\r\n:\r\n\"" + secret + "\"}",
	};
	for (const std::string &answer : answers) {
		SCOPED_TRACE(answer);
		ASSERT_TRUE(e.script("/login", "[{\"body\":" + jsonQuote(answer) + "}]"));
		TaskPtr task = makeTask(E_TASK_LOGIN, e.baseUrl() + "/login", R"({"udid":"0123456789"})");
		gst_CloudClient.pst_CurTask = task.get();
		_cloudclientRequestStart(task.get());
		gst_CloudClient.pst_CurTask = nullptr;
		// Also the lines of the keys the answer lacks show it.
		char value[80];
		_cloudclientJsonString(gst_Response.sz_Data, gst_Response.sz_Data + gst_Response.u32_Len, "doortanx", value);
		std::string t = trace();
		EXPECT_NE(t.find("Response:"), std::string::npos);
		for (const std::string &text : {t, [] {
			     std::string all;
			     for (const std::string &line : pbxhost::log_lines())
				     all += line + "\n";
			     return all;
		     }()})
			EXPECT_EQ(text.find("U1RTU0VDUkVU"), std::string::npos) << text;
	}
	struct stat st;
	ASSERT_EQ(stat(root.at("/tmp/logfile.txt").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Answer, ImageDataBodyIsNotTraced) {
	dwltest::Emulator &e = emulator();
	TaskPtr task = makeTask(E_TASK_IMAGE_DATA_PUSH, e.baseUrl() + "/pushImageData", R"({"udid":"0123456789","imagedata":"RAWBYTES"})");
	gst_CloudClient.pst_CurTask = task.get();
	_cloudclientRequestStart(task.get());
	gst_CloudClient.pst_CurTask = nullptr;
	std::string t = trace();
	EXPECT_NE(t.find("\tBody: IMAGE DATA\n"), std::string::npos) << t;
	EXPECT_EQ(t.find("RAWBYTES"), std::string::npos);
}

// Without a short-term secret the authorization header still goes out, empty; with one it
// carries it. As the service saw the request on the wire.
TEST_F(Answer, AuthorizationHeaderIsSentEmptyWithoutSecret) {
	dwltest::Emulator &e = emulator();
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	auto nonce = [&] {
		TaskPtr task = makeTask(E_TASK_NONCE_GET, e.baseUrl() + "/getImageNonce", R"({"udid":"0123456789"})");
		gst_CloudClient.pst_CurTask = task.get();
		EXPECT_EQ(_cloudclientRequestStart(task.get()), 0);
		gst_CloudClient.pst_CurTask = nullptr;
	};
	unlink(root.at("/etc/sts.secret").c_str());
	nonce();
	root.write("/etc/sts.secret", secretBytes('S'), 0600);
	nonce();
	// The two requests in the order sent.
	std::string state = e.state();
	size_t empty = state.find("\"authHeader\":\"empty\"");
	size_t present = state.find("\"authHeader\":\"present\"");
	EXPECT_NE(empty, std::string::npos) << state;
	EXPECT_NE(present, std::string::npos) << state;
	EXPECT_LT(empty, present) << state;
	EXPECT_EQ(state.find("\"authHeader\":\"absent\""), std::string::npos) << state;
}

TEST_F(Answer, UnknownTaskTypeIsRefused) {
	TaskPtr task = makeTask(static_cast<E_TASK>(kTaskKindCount), "https://127.0.0.1:1/quv", "{}");
	EXPECT_EQ(_cloudclientRequestStart(task.get()), -1);
	EXPECT_TRUE(logged("--- No task is defined ----"));
	EXPECT_EQ(_cloudclientRequestStart(nullptr), -1);
	EXPECT_TRUE(logged("pst_Task == 0"));
}

} // namespace
