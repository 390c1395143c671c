// The table of task kinds.
#include "tasks/task_kind.h"

#include "content/image_list.h"
#include "content/request_body.h"
#include "content/video_frame.h"
#include "protocol/rest_response.h"
#include "protocol/sip_provisioning.h"

#include <iterator>

namespace {

using Pipe = TaskPipeAsk;

// Indexed by the kind. The connectivity check and the service reset are no REST operation:
// the log and the console have always named them E_TASK_NONE.
constexpr TaskKind kTaskKinds[] = {
	{E_TASK_LOGIN, "E_TASK_LOGIN", "/login", 0, false, false, Pipe::kPrepareOnce, _cloudclientLoginBody,
		_cloudclientLoginAnswer},
	{E_TASK_PROV_DATA_GET, "E_TASK_PROV_DATA_GET", "/getProvisioningData", 0, false, false, Pipe::kPrepare,
		_cloudclientUdidBody, _cloudclientSipConfigSave},
	{E_TASK_DOOR_OPEN, "E_TASK_DOOR_OPEN", "/confirmOpenDoor", 1, true, true, Pipe::kPrepare, _cloudclientTanBody,
		_cloudclientDoorOpenAnswer},
	{E_TASK_LIGHT_SWITCH, "E_TASK_LIGHT_SWITCH", "/confirmSwitchLight", 1, true, true, Pipe::kPrepare,
		_cloudclientTanBody, _cloudclientLightSwitchAnswer},
	// Its answer is read by its own transfer (_cloudclientRestImageListRequest).
	{E_TASK_IMAGE_LIST_PUSH, "E_TASK_IMAGE_LIST_PUSH", "/pushImageList", 3, false, false, Pipe::kPrepare,
		_dwlBrokerImageListBodyPrepare, nullptr},
	{E_TASK_IMAGE_DATA_PUSH, "E_TASK_IMAGE_DATA_PUSH", "/pushImageData", 3, false, false, Pipe::kImageData, nullptr,
		nullptr},
	{E_TASK_IMAGE_DELETE, "E_TASK_IMAGE_DELETE", "/confirmDeleteImage", 3, true, false, Pipe::kPrepare,
		_cloudclientTokenBody, _cloudclientImageDeleteConfirmed},
	{E_TASK_NONCE_GET, "E_TASK_NONCE_GET", "/getImageNonce", 1, false, false, Pipe::kPrepare, _cloudclientUdidBody,
		_cloudclientNonceAnswer},
	{E_TASK_VIDEO_FRAME_PUSH, "E_TASK_VIDEO_FRAME_PUSH", "/pushImage", 2, false, false, Pipe::kPrepare,
		_dwlBrokerVideoFramePrepare, nullptr},
	{E_TASK_IMAGE_POS_CONFIRM, "E_TASK_IMAGE_POS_CONFIRM", "/confirmImagePosition", 1, true, false, Pipe::kPrepare,
		_cloudclientTokenBody, _cloudclientImagePosAnswer},
	{E_TASK_DOOR_LIST_PUSH, "E_TASK_DOOR_LIST_PUSH", "/pushDoorList", 0, false, false, Pipe::kPrepare,
		_cloudclientDoorListBody, nullptr},
	{E_TASK_CONNECT_CHECK, "E_TASK_NONE", nullptr, kTaskLastPopClass, false, false, Pipe::kPrepare, _cloudclientNoBody,
		nullptr},
	{E_TASK_SERVICE_RESET, "E_TASK_NONE", nullptr, kTaskLastPopClass, false, false, Pipe::kServiceReset, nullptr,
		nullptr},
};

static_assert(std::size(kTaskKinds) == kTaskKindCount, "one row per task kind");

constexpr bool rowsInOrder() {
	for (uint32_t i = 0; i < std::size(kTaskKinds); i++)
		if (kTaskKinds[i].kind != i)
			return false;
	return true;
}
static_assert(rowsInOrder(), "the row of a kind is at its number");

} // namespace

const TaskKind *_dwlBrokerTaskKind(uint32_t type) { return type < kTaskKindCount ? &kTaskKinds[type] : nullptr; }

const char *_dwlBrokerRestPath(uint32_t type) {
	const TaskKind *kind = _dwlBrokerTaskKind(type);
	return kind ? kind->restPath : nullptr;
}

const char *_dwlBrokerRestName(uint32_t type) {
	const char *path = _dwlBrokerRestPath(type);
	return path ? path + 1 : "Invalid rest function";
}

bool _dwlBrokerTaskFinishesAtStop(uint32_t type) {
	const TaskKind *kind = _dwlBrokerTaskKind(type);
	return kind && kind->finishesAtStop;
}

const char *_dwlBrokerTaskName(uint32_t type) {
	const TaskKind *kind = _dwlBrokerTaskKind(type);
	return kind ? kind->name : "E_TASK_NONE";
}

int _dwlBrokerTaskPopClass(uint32_t type) {
	const TaskKind *kind = _dwlBrokerTaskKind(type);
	return kind ? kind->popClass : kTaskLastPopClass;
}
