// Fuzz target of the JSON field reader and the answer handling.
//
// Input: the first byte picks the task type of the request in flight (see taskType), the rest
// is the answer of the service. Every reader runs on an exact-size copy of the answer (any
// read past it is caught by AddressSanitizer), then the answer goes through the buffer of the
// transfers into the image list check and the response handling, as a completed transfer
// hands it over. Under clang this is a libFuzzer target; under other compilers a small
// driver replays the committed corpus (tests/fuzz/corpus/json_response).
#include "common/bounded_text.h"
#include "lifecycle/cloud_client.h"
#include "protocol/rest_codes.h"
#include "protocol/rest_response.h"
#include "tasks/task.h"
#include "transport/json_reader.h"
#include "transport/rest_request.h"
#include "transport/secret_mask.h"
#include "transport/worker.h"
#include "host/src/pbxhost/embed.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

std::string fuzzRoot;

void rootCleanup() {
	pbxhost::stop();
	std::error_code ec;
	if (!fuzzRoot.empty())
		std::filesystem::remove_all(fuzzRoot, ec);
}

void setUp() {
	// The root lies in memory where the machine offers it: every handled answer writes the
	// cloud state to the host's key-value store (a SQLite file) and the error files, and
	// syncing those to a disk would make the fuzzer crawl.
	std::error_code ec;
	std::string base = std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
	std::string tmpl = base + "/dwlfuzz-XXXXXX";
	if (!mkdtemp(tmpl.data()))
		std::abort();
	fuzzRoot = tmpl;
	for (const char *dir : {"/tmp", "/etc", "/etc/ca", "/data/pic_storage", "/opt/asterisk/etc/asterisk",
		     "/opt/asterisk/sbin", "/var/lib/asterisk", "/var/log/asterisk", "/var/run/asterisk"})
		std::filesystem::create_directories(fuzzRoot + dir);
	setenv("DWLBROKER_ROOT", fuzzRoot.c_str(), 1);
	if (pbxhost::start(fuzzRoot) != 0)
		std::abort();
	std::atexit(rootCleanup);
	_cloudclientLocksCreate(); // as the cloud client start makes them
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
}

// Task types whose answers the handling reads. Provisioning is left out: it rewrites the
// host's SIP configuration and runs host commands for every input.
E_TASK taskType(uint8_t selector) {
	static const E_TASK types[] = {E_TASK_LOGIN, E_TASK_DOOR_OPEN, E_TASK_LIGHT_SWITCH, E_TASK_IMAGE_LIST_PUSH,
		E_TASK_IMAGE_DATA_PUSH, E_TASK_IMAGE_DELETE, E_TASK_NONCE_GET, E_TASK_VIDEO_FRAME_PUSH,
		E_TASK_IMAGE_POS_CONFIRM, E_TASK_DOOR_LIST_PUSH};
	return types[static_cast<uint8_t>(selector - '0') % (sizeof types / sizeof types[0])];
}

void readAll(const char *start, const char *end) {
	static const char *const keys[] = {"statuscode", "sts", "doortanx", "lighttanx", "imageId", "newimagenonce",
		"sipName", "sipPassword", "sipHost", "sipPort", "imagepos", "missingImageData", "s", "\"", ""};
	char small[1], nonce[20], value[80], id[100];
	for (const char *key : keys) {
		// The other destination sizes only when a value was read: a key that is not there
		// takes the same path (and its masked message) whatever the destination.
		if (_cloudclientJsonString(start, end, key, small)) {
			_cloudclientJsonString(start, end, key, nonce);
			_cloudclientJsonString(start, end, key, value);
			_cloudclientJsonString(start, end, key, id);
		}
		int32_t n;
		bool digits;
		_cloudclientJsonNumber(start, end, key, &n, &digits);
	}
	_cloudclientJsonStringList(start, end, "missingImageData");
	_cloudclientJsonStringList(start, end, "\"");
	char masked[512], tiny[3];
	size_t len = static_cast<size_t>(end - start);
	_cloudclientSecretMask(start, len, kAnswerSecretKeys, masked, sizeof masked);
	_cloudclientSecretMask(start, len, kBodySecretKeys, tiny, sizeof tiny);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static bool ready = (setUp(), true);
	(void)ready;
	pbxhost::log_clear();
	if (size < 1)
		return 0;
	E_TASK type = taskType(data[0]);
	const char *text = reinterpret_cast<const char *>(data + 1);
	size_t len = size - 1;

	// The readers on an exact-size copy: nothing may be read outside it.
	std::unique_ptr<char[]> exact(new char[len ? len : 1]);
	std::memcpy(exact.get(), text, len);
	readAll(exact.get(), exact.get() + len);

	// The answer as a transfer leaves it: collected by the write callback.
	_cloudclientResponseClear(&gst_Response);
	_cloudclientCurlWriteCB(const_cast<char *>(text), 1, len, &gst_Response);
	_cloudclientImageListCheck();

	static st_Task task;
	std::memset(&task, 0, sizeof task);
	task.e_Task = type;
	gst_CloudClient.pst_CurTask = &task;
	gst_CloudClient.u32_VideoPos = 0;
	dwl::textCopy(gst_CloudClient.sz_ImageNonce, "0000000000000000000");
	gst_RequestState.s32_RestCode = E_RESTCODE_INTERNAL_ERROR;
	_cloudclientRestApiResponse(gst_Response.sz_Data, gst_Response.u32_Len);
	gst_CloudClient.pst_CurTask = nullptr;
	return 0;
}
