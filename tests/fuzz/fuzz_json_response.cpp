// Fuzz target of the answer handling (the readers alone have a target of their own,
// fuzz_json_reader).
//
// Input: the first byte picks the task type of the request in flight (see taskType), the rest
// is the answer of the service. The answer goes through the buffer of the transfers into the
// image list check and the response handling, as a completed transfer hands it over. The
// host's logger is silent. Under clang this is a libFuzzer target; under other compilers a small
// driver replays the committed corpus (tests/fuzz/corpus/json_response).
#include "common/bounded_text.h"
#include "state/cloud_client.h"
#include "protocol/rest_codes.h"
#include "protocol/rest_response.h"
#include "tasks/task.h"
#include "transport/rest_request.h"
#include "protocol/image_list_answer.h"
#include "fuzz_root.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

void setUp() {
	const std::string &fuzzRoot = dwlfuzz::rootStart();
	// The key files of a gateway, so that a door or light answer reads them as on a gateway.
	for (const char *file : {"/etc/door.tan", "/etc/light.tan", "/etc/applts.secret", "/etc/sts.secret"}) {
		FILE *f = std::fopen((fuzzRoot + file).c_str(), "wb");
		if (!f)
			std::abort();
		std::fwrite("0123456789abcdefghijklmnopqrstuv", 1, 32, f);
		std::fclose(f);
	}
	std::atexit(dwlfuzz::rootRemove);
	// The answers' log lines are not what is fuzzed here: writing them would take most of the
	// time of every input.
	pbxhost::log_silence(true);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static bool ready = (setUp(), true);
	(void)ready;
	if (size < 1)
		return 0;
	E_TASK type = taskType(data[0]);
	const char *text = reinterpret_cast<const char *>(data + 1);
	size_t len = size - 1;

	// The answer as a transfer leaves it: collected by the write callback.
	_cloudclientResponseClear(&gst_Response);
	_cloudclientCurlWriteCB(const_cast<char *>(text), 1, len, &gst_Response);
	_cloudclientImageListCheck(gst_Response.sz_Data, gst_Response.u32_Len);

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
