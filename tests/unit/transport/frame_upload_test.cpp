// The frame upload against the emulator over real sockets: the multipart form and its
// signature as the service reads them, the bare header, an answer judged on its own (not on
// the answer before it), a refused connection; and the worker uploading a queued frame.
#include "worker/worker_fixture.h"

#include "content/request_body.h"
#include "content/video_frame.h"
#include "transport/frame_upload.h"
#include "state/worker_stop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace transporttest;

namespace {

std::string jpeg(size_t n) { return "\xFF\xD8" + std::string(n - 4, 'f') + "\xFF\xD9"; }

// The value of "key" in the last emulator frame record: the text after "key": up to the next
// comma or closing brace.
std::string lastFrameField(const std::string &state, const std::string &key) {
	size_t frames = state.rfind("\"frames\":[");
	if (frames == std::string::npos)
		return "<no frames>";
	size_t end = state.find(']', frames);
	size_t last = state.rfind("{\"ok\"", end);
	if (last == std::string::npos || last < frames)
		return "<no frame>";
	size_t at = state.find("\"" + key + "\":", last);
	if (at == std::string::npos || at > end)
		return "<none>";
	at += key.size() + 3;
	size_t stop = state.find_first_of(",}", at);
	return state.substr(at, stop - at);
}

class FrameUpload : public WorkerTest {
protected:
	// Logged in at the emulator with a nonce handed out; the worker is stopped again, so the
	// test carries out the uploads itself.
	void loggedInWithNonce() {
		emulator();
		startWorker();
		ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
		ASSERT_TRUE(stateBecomes(E_CL_CLOUD_STATE_LOGIN));
		_imageNonceClear();
		ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_NONCE_GET, nullptr, 0), 1);
		ASSERT_TRUE(waitFor([] {
			char n[kImageNonceSize];
			_imageNonceCopy(n);
			return n[0] != '\0';
		}, 10000));
		stopWorker();
		gb_WorkerStop = false; // the uploads of the test are no worker's that stops
		_imageNonceCopy(handedOut);
	}
	// Prepares a frame task as the receiver does and takes it out as the worker does.
	st_Task *prepared(const std::string &frame) {
		if (_dwlBrokerTaskPrepare(E_TASK_VIDEO_FRAME_PUSH, frame.data(), static_cast<uint32_t>(frame.size())) != 1)
			return nullptr;
		_cloudclientTaskPop();
		return gst_CloudClient.pst_CurTask;
	}
	void done(st_Task *task) {
		_cloudclientTaskClear(task);
		gst_CloudClient.pst_CurTask = nullptr;
	}

	char handedOut[kImageNonceSize] = {};
};

TEST_F(FrameUpload, FrameArrivesSignedInTheDescribedForm) {
	loggedInWithNonce();
	pbxhost::cli("core set debug 2");
	st_Task *task = prepared(jpeg(4096));
	ASSERT_NE(task, nullptr);
	EXPECT_EQ(std::string(task->sz_Url), "http://127.0.0.1:" + std::to_string(emu->port()) + "/quv/pushImage");
	// An answer left over from the request before must not be read as this frame's.
	std::string stale = R"({"statuscode":-4})";
	_cloudclientResponseClear(&gst_Response);
	std::memcpy(gst_Response.sz_Data, stale.data(), stale.size());
	gst_Response.u32_Len = static_cast<uint32_t>(stale.size());
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);

	EXPECT_EQ(_cloudclientRestImagePost(task), 0);
	done(task);
	std::string state = emu->state();
	EXPECT_EQ(lastFrameField(state, "ok"), "true") << state;
	EXPECT_EQ(lastFrameField(state, "size"), "4096");
	EXPECT_EQ(lastFrameField(state, "transport"), "\"http\"");
	unsigned long long next = std::stoull(handedOut) + 1;
	char expected[32];
	std::snprintf(expected, sizeof expected, "\"%019llu\"", next);
	EXPECT_EQ(lastFrameField(state, "nonce"), expected);
	EXPECT_NE(state.find(R"("path":"/pushImage","transport":"http","auth":"sts","json":null,"form":true)"),
		std::string::npos) << state;
	EXPECT_TRUE(logged("Push Frame: CURLE_OK"));
	EXPECT_EQ(gst_RequestState.s32_RestCode.load(), 0);
	EXPECT_EQ(storedState(), E_CL_CLOUD_STATE_LOGIN) << "a frame answered with 0 sets the state logged in";
	EXPECT_FALSE(logged("E_RESTCODE_ENOPERM"));
	EXPECT_EQ(trace().find("pushImage"), std::string::npos) << "no trace line for an upload";
}

TEST_F(FrameUpload, BareHeaderGoesOutEmpty) {
	loggedInWithNonce();
	unlink(root.at("/etc/sts.secret").c_str());
	st_Task *task = prepared(jpeg(600));
	ASSERT_NE(task, nullptr);
	EXPECT_STREQ(task->sz_Header, "quvSignatur:");
	EXPECT_EQ(_cloudclientRestImagePost(task), 0);
	done(task);
	std::string state = emu->state();
	// The service saw the header, empty (not missing), and refused the frame.
	EXPECT_EQ(lastFrameField(state, "reason"), "\"empty signature\"") << state;
	EXPECT_EQ(gst_RequestState.s32_RestCode.load(), -7);
	EXPECT_EQ(gst_RequestState.u32_SignatureErrors.load(), 1u);
}

TEST_F(FrameUpload, RefusedConnectionIsATransportError) {
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
	socklen_t len = sizeof a;
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	close(fd);
	std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/quv/pushImage";
	TaskPtr task = makeTask(E_TASK_VIDEO_FRAME_PUSH, url, jpeg(100));
	dwl::textCopy(task->sz_Header, "quvSignatur:");
	gst_CloudClient.pst_CurTask = task.get();
	EXPECT_EQ(_cloudclientRestImagePost(task.get()), -2);
	gst_CloudClient.pst_CurTask = nullptr;
	EXPECT_TRUE(logged("[vid]IError: 7"));
	EXPECT_EQ(gst_RequestState.s32_RestCode.load(), 7);
}

// The worker's branch: a queued frame is uploaded while video is on.
TEST_F(FrameUpload, WorkerUploadsQueuedFrame) {
	loggedInWithNonce();
	startWorker();
	std::string frame = jpeg(40960);
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_VIDEO_FRAME_PUSH, frame.data(), static_cast<uint32_t>(frame.size())), 1);
	ASSERT_TRUE(waitFor([&] { return lastFrameField(emu->state(), "size") == "40960"; }, 10000));
	EXPECT_EQ(lastFrameField(emu->state(), "ok"), "true");
}

} // namespace
