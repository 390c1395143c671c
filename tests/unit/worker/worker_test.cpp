// The worker against the emulator: the login course, follow-ups through the command pipe,
// the image list push, the video frame and connectivity-check branches, stopping.
#include "worker_fixture.h"

#include "diagnostics/trace.h"
#include "state/json_reader.h"
#include "transport/login.h"


using namespace transporttest;

namespace {

// The "auth" of each recorded request to path, in order ("lts", "sts", "bad"): the first
// "auth" after each "path" of the emulator's request record.
std::vector<std::string> authsOf(const std::string &state, const std::string &path) {
	std::vector<std::string> out;
	// Both quotes belong to the key, so a search for "/login" cannot match a path that merely
	// starts with it.
	const std::string pathKey = "\"path\":\"" + path + "\"";
	const std::string authKey = "\"auth\":\"";
	for (size_t at = state.find(pathKey); at != std::string::npos; at = state.find(pathKey, at + 1)) {
		size_t a = state.find(authKey, at);
		size_t next = state.find("\"path\":\"", at + 1);
		// A request recorded without an "auth" is skipped: when the next "path" comes before the
		// "auth" found, that value belongs to a later request and would otherwise be counted
		// twice.
		if (a == std::string::npos || (next != std::string::npos && next < a))
			continue;
		a += authKey.size();
		out.push_back(state.substr(a, state.find('"', a) - a));
	}
	return out;
}

class Worker : public WorkerTest {};

// The 400 ms stall holds the login in PEND_LOGIN long enough for stateBecomes, which polls every
// 10 ms, to see it; with an immediate answer the state could reach LOGIN between two polls. The
// emulator's record at the end tells which secret each request was made with.
TEST_F(Worker, LoginCourseStoresShortTermSecretAndAsksForProvisioning) {
	dwltest::Emulator &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"stall_ms":400}])"));
	startWorker();
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
	EXPECT_TRUE(stateBecomes(E_CL_CLOUD_STATE_PEND_LOGIN, 5000));
	EXPECT_TRUE(stateBecomes(E_CL_CLOUD_STATE_LOGIN, 10000));
	EXPECT_EQ(command(), E_TASK_PROV_DATA_GET);
	EXPECT_EQ(root.read("/etc/sts.secret").size(), 32u);
	EXPECT_TRUE(logged("--- login done (statecode 0)----"));

	// The command watcher's part: the provisioning request goes out with the short-term secret.
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_PROV_DATA_GET, nullptr, 0), 1);
	EXPECT_EQ(command(), E_TASK_DOOR_LIST_PUSH);
	std::string state = e.state();
	EXPECT_EQ(authsOf(state, "/login"), std::vector<std::string>{"lts"}) << state;
	EXPECT_EQ(authsOf(state, "/getProvisioningData"), std::vector<std::string>{"sts"}) << state;
}

// LOGIN is a state from which a new login is accepted, unlike SERVICE_UNREACHABLE in
// LoginRefusedWhenTheStateChangedMeanwhile. The single "lts" entry shows that the second login
// also uses the long-term secret.
TEST_F(Worker, LoginWhileLoggedInLogsInAgain) {
	dwltest::Emulator &e = emulator();
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	startWorker();
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
	EXPECT_EQ(command(), E_TASK_PROV_DATA_GET);
	EXPECT_EQ(authsOf(e.state(), "/login"), std::vector<std::string>{"lts"});
}

TEST_F(Worker, RefusedLoginAsksForNothing) {
	dwltest::Emulator &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"statuscode":-1}])"));
	startWorker();
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
	// Waiting for this line first places the 300 ms watch of noCommand after the answer was
	// evaluated; otherwise the check could pass just because the login was still under way.
	EXPECT_TRUE(logged("E_CL_CLOUD_STATE_PEND_LOGIN: statecode E_RESTCODE_EINVLOGIN"));
	EXPECT_TRUE(noCommand());
}

// The login function is called directly on the test's thread with no worker running, so the state
// is certain to be the one set here when the function checks it. The task stays owned by the
// TaskPtr, as only its raw pointer is passed.
TEST_F(Worker, LoginRefusedWhenTheStateChangedMeanwhile) {
	dwltest::Emulator &e = emulator();
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);
	TaskPtr task = makeTask(E_TASK_LOGIN, e.baseUrl() + "/login", R"({"udid":"0123456789"})");
	EXPECT_EQ(_dwlBrokerLogin(task.get()), -1);
	EXPECT_TRUE(logged("_dwlBrokerLogin - interface busy E_CL_CLOUD_STATE_SERVICE_UNREACHABLE"));
	EXPECT_EQ(storedState(), E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);
	EXPECT_EQ(e.state().find("\"/login\""), std::string::npos) << "no request";
	EXPECT_TRUE(noCommand());
}

// Nothing is expected to listen on port 1, so the connection is refused and libcurl's result 7
// (could not connect) appears as the statecode in the log. The address has to be in place before
// the task is prepared.
TEST_F(Worker, FailedProvisioningTransferAsksForNoDoorList) {
	dwl::textCopy(gst_CloudClient.sz_Url, ("https://127.0.0.1:1/quv"));
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	startWorker();
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_PROV_DATA_GET, nullptr, 0), 1);
	EXPECT_TRUE(logged("-----getProvisioningData error (statecode 7)----"));
	EXPECT_TRUE(noCommand());
}

// --- image list push ----------------------------------------------------------------------

class ImageList : public WorkerTest {
protected:
	// The URL is taken from gst_CloudClient.sz_Url at the time of the call, so a test has to start
	// the emulator or set the address first. The list in the body can stay empty because the
	// scripted answer decides which images are missing.
	void pushList() {
		push(makeTask(E_TASK_IMAGE_LIST_PUSH, gst_CloudClient.sz_Url + std::string("/pushImageList"),
			R"({"udid":"0123456789","imagelist":[]})"));
	}
};

TEST_F(ImageList, MissingImagesAskForImageData) {
	dwltest::Emulator &e = emulator();
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	ASSERT_TRUE(e.script("/pushImageList", R"([{"statuscode":0,"set":{"missingImageData":["0123456789-1","0123456789-2"]}}])"));
	startWorker();
	pushList();
	EXPECT_EQ(command(), E_TASK_IMAGE_DATA_PUSH);
	EXPECT_TRUE(logged("Read 2 entries into image list"));
	EXPECT_TRUE(logged("--- E_TASK_IMAGE_LIST_PUSH done (statecode 0)----"));
	char copy[50][45];
	EXPECT_EQ(_cloudclientMissingImagesCopy(copy), 2);
	EXPECT_STREQ(copy[1], "0123456789-2");
	// The trace carries this fixed text as the body of a list push.
	EXPECT_NE(trace().find("\tBody: IMAGE LIST CONTENT\n"), std::string::npos);
}

// The answer names a missing image on purpose: with an empty list, the absence of a follow-up
// would not show that the code -4 is what prevents it.
TEST_F(ImageList, NoPermissionIsReportedWithoutFollowUp) {
	dwltest::Emulator &e = emulator();
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	ASSERT_TRUE(e.script("/pushImageList", R"([{"statuscode":-4,"set":{"missingImageData":["x-1"]}}])"));
	startWorker();
	pushList();
	EXPECT_TRUE(logged("E_RESTCODE_ENOPERM: Image List"));
	EXPECT_TRUE(logged("--- E_TASK_IMAGE_LIST_PUSH done (statecode -4)----"));
	EXPECT_TRUE(noCommand());
	EXPECT_EQ(storedState(), E_CL_CLOUD_STATE_LOGIN) << "the list check leaves the state alone";
}

// Answers without a usable result code: -1 goes into the REST error file, no list is read.
class ImageListWithoutCode : public ImageList, public testing::WithParamInterface<const char *> {};

// The parameter is the whole answer body. It travels as a JSON string inside the script, so
// jsonQuote has to escape its quotes. Each answer lists one image, which makes the count of 0
// proof that the list was not read.
TEST_P(ImageListWithoutCode, CountsMinusOne) {
	dwltest::Emulator &e = emulator();
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	ASSERT_EQ(_dwlBrokerTempFileCreate(0), 0);
	ASSERT_TRUE(e.script("/pushImageList", std::string("[{\"body\":") + jsonQuote(GetParam()) + "}]"));
	startWorker();
	pushList();
	EXPECT_TRUE(logged("--- E_TASK_IMAGE_LIST_PUSH done (statecode -1)----"));
	EXPECT_TRUE(noCommand());
	EXPECT_EQ(_cloudclientMissingImageCntGet(), 0);
	EXPECT_EQ(_dwlBrokerTempFileRead(0), -1) << "the REST error file";
	_dwlBrokerTempFileClose();
}

// Names for the answers below, matched by position. A new answer needs a name at the same index,
// or the name generator reads past the end of this array.
const char *const kNoCodeNames[] = {"no_code", "word", "true"};

INSTANTIATE_TEST_SUITE_P(Answers, ImageListWithoutCode,
	testing::Values(R"({"missingImageData":["x-1"]})", R"({"statuscode":"ok","missingImageData":["x-1"]})",
		R"({"statuscode":true,"missingImageData":["x-1"]})"),
	[](const testing::TestParamInfo<const char *> &i) { return std::string(kNoCodeNames[i.index]); });

// The script's two entries answer the two pushes in turn, the second without the list key. Taking
// the first command before pushing again ties the second command to the second answer, and the
// count of 1 is what the first one left behind.
TEST_F(ImageList, ListWithoutKeyKeepsEarlierNames) {
	dwltest::Emulator &e = emulator();
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	ASSERT_TRUE(e.script("/pushImageList", R"([{"statuscode":0,"set":{"missingImageData":["a-1"]}},{"statuscode":0,"omit":["missingImageData"]}])"));
	startWorker();
	pushList();
	EXPECT_EQ(command(), E_TASK_IMAGE_DATA_PUSH);
	pushList();
	EXPECT_EQ(command(), E_TASK_IMAGE_DATA_PUSH) << "the count of the previous answer stays";
	EXPECT_EQ(_cloudclientMissingImageCntGet(), 1);
}

// The follow-up depends on the names still held and not on the transfer's success. The module's
// own list reader puts one name in beforehand; the end pointer leaves out the literal's
// terminating zero, hence sizeof answer - 1.
TEST_F(ImageList, FailedTransferStillAsksWhenNamesAreLeft) {
	{
		const char answer[] = R"({"missingImageData":["a-1"]})";
		_cloudclientJsonStringList(answer, answer + sizeof answer - 1, "missingImageData");
	}
	dwl::textCopy(gst_CloudClient.sz_Url, "https://127.0.0.1:1/quv");
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	startWorker();
	pushList();
	EXPECT_TRUE(logged("curl - image list fails on"));
	EXPECT_EQ(command(), E_TASK_IMAGE_DATA_PUSH);
}

// --- other branches -----------------------------------------------------------------------

TEST_F(Worker, VideoFrameWithoutNonceIsDropped) {
	// The list push queued second acts as a marker: once it is logged as done, the frame before it
	// has been dealt with, so its absence from the record means dropped and not merely pending.
	// The closing quote in the search keeps "/pushImageList" from matching.
	dwltest::Emulator &e = emulator();
	startWorker();
	push(makeTask(E_TASK_VIDEO_FRAME_PUSH, "http://127.0.0.1:" + std::to_string(e.port()) + "/quv/pushImage", "frame"));
	push(makeTask(E_TASK_IMAGE_LIST_PUSH, e.baseUrl() + "/pushImageList", R"({"udid":"0123456789"})"));
	EXPECT_TRUE(logged("--- E_TASK_IMAGE_LIST_PUSH done"));
	EXPECT_EQ(e.state().find("/pushImage\""), std::string::npos);
}

// The connectivity check without a reachable manager interface (the e2e scenarios cover it
// against the host's own manager interface).
class ConnectCheck : public WorkerTest {
protected:
	// The check needs neither address nor body; makeTask still allocates one byte, so psz_Body is
	// an empty string and not null.
	void check() { push(makeTask(E_TASK_CONNECT_CHECK, "", "")); }
};

// The fixture leaves the state at REGISTERED, which makes the worker skip the check. The short 300
// ms wait is enough for the missing query line because the skip has already been logged.
TEST_F(ConnectCheck, IgnoredWhileReadyToLogIn) {
	startWorker();
	check();
	EXPECT_TRUE(logged("_dwlBrokerQUVThread: ignore checking ineternet"));
	EXPECT_FALSE(logged("@ConCheck: astQuery", 300));
	EXPECT_EQ(storedState(), E_CL_CLOUD_STATE_REGISTERED);
}

// The 7 in the log line is again libcurl's refused connection, this time from the manager port.
// The trace is polled because the worker may write it after the state has changed.
TEST_F(ConnectCheck, ClosedManagerPortMeansUnreachable) {
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	dwl::textCopy(sz_MgrUser, "mgr");
	dwl::textCopy(sz_MgrSecret, "s&cret=x");
	s32_MgrPort = 1;
	startWorker();
	check();
	EXPECT_TRUE(logged("@ConCheck: astQuery"));
	EXPECT_TRUE(logged("@astManager: login failed - 7"));
	EXPECT_TRUE(stateBecomes(E_CL_CLOUD_STATE_SERVICE_UNREACHABLE));
	EXPECT_TRUE(waitFor([&] { return trace().find("astManager interface Problems!") != std::string::npos; }, 3000));
	EXPECT_TRUE(noCommand());
}

// The outcome is the same as with a closed port, so the log line is what shows that the empty
// secret was the cause.
TEST_F(ConnectCheck, ManagerSecretSetEmptyFailsTheCheck) {
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	dwl::textCopy(sz_MgrUser, "mgr");
	sz_MgrSecret[0] = '\0';
	startWorker();
	check();
	EXPECT_TRUE(logged("mgr_secret is set empty"));
	EXPECT_TRUE(stateBecomes(E_CL_CLOUD_STATE_SERVICE_UNREACHABLE));
	EXPECT_TRUE(noCommand());
}

// workerEnded joins the thread and clears running, so stopWorker in TearDown does not join it a
// second time.
TEST_F(Worker, ServiceResetEndsTheWorker) {
	startWorker();
	push(makeTask(E_TASK_SERVICE_RESET, "", ""));
	EXPECT_TRUE(workerEnded(5000));
}

// The 50 ms give the new thread time to reach its idle wait, so the stop has to wake it.
TEST_F(Worker, StopsWhenIdle) {
	startWorker();
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_LT(stopWorker(), std::chrono::milliseconds(2000));
}

// The answer stalls for 30 s and the fixture's low-speed limit is also 30 s, so an end within 2 s
// can only come from the stop flag. The trace line shows that the request has begun before the
// stop is asked for.
TEST_F(Worker, StopsDuringStalledTransfer) {
	dwltest::Emulator &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"stall_ms":30000}])"));
	startWorker();
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0), 1);
	ASSERT_TRUE(waitFor([&] { return trace().find("Client Request: url") != std::string::npos; }, 10000));
	std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into the stalled transfer
	EXPECT_LT(stopWorker(), std::chrono::milliseconds(2000));
}

} // namespace
