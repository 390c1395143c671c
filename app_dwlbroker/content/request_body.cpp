// The JSON bodies of the REST requests, one per task type.
#include "content/request_body.h"

#include "common/bounded_text.h"
#include "content/door_list.h"
#include "content/image_list.h"
#include "content/request_body_json.h"
#include "content/video_frame.h"
#include "state/cloud_client.h"
#include "auth/tan.h"
#include "tasks/task.h"

#include <mbedtls/base64.h>
#include <mbedtls/platform_util.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/pbx.h"

namespace {

constexpr size_t kBodySize = 512;

// The two TANs of the login body, drawn into the task (door, then light) with their Base64
// texts. Nothing is stored here: the login's TANs take effect when the worker sends the login
// (_cloudclientLoginTansStore), so an answer still in flight meanwhile is checked against the
// TAN its own request carried. false when no TAN could be drawn.
bool loginTans(st_Task *task, char (&doorText)[80], char (&lightText)[80]) {
	dwl::textClear(doorText);
	dwl::textClear(lightText);
	const uint8_t *drawn = _cloudclientTanCreate(E_TAN_DOOR);
	if (!drawn)
		return false;
	std::memcpy(task->u8_Tan, drawn, kTanSize);
	drawn = _cloudclientTanCreate(E_TAN_LIGHT);
	if (!drawn) {
		mbedtls_platform_zeroize(task->u8_Tan, sizeof task->u8_Tan);
		return false;
	}
	std::memcpy(task->u8_Tan + kTanSize, drawn, kTanSize);
	size_t olen = 0;
	mbedtls_base64_encode(reinterpret_cast<unsigned char *>(doorText), sizeof doorText, &olen, task->u8_Tan,
		kTanSize);
	mbedtls_base64_encode(reinterpret_cast<unsigned char *>(lightText), sizeof lightText, &olen,
		task->u8_Tan + kTanSize, kTanSize);
	return true;
}

// Draws the TAN of a door-open or light-switch request, keeps it with the task and gives
// its Base64 text. false when no TAN could be drawn.
bool requestTan(st_Task *task, E_TAN_SEL sel, char (&out)[50]) {
	dwl::textClear(out);
	const uint8_t *drawn = _cloudclientTanCreate(sel);
	if (!drawn)
		return false;
	std::memcpy(task->u8_Tan, drawn, kTanSize);
	size_t olen = 0;
	mbedtls_base64_encode(reinterpret_cast<unsigned char *>(out), sizeof out, &olen, task->u8_Tan,
		kTanSize);
	return true;
}

// The gateway identifier, escaped for a JSON text.
std::string udid() {
	char id[sizeof gst_CloudClient.sz_Udid];
	dwl::textCopy(id, gst_CloudClient.sz_Udid);
	return _cloudclientJsonEscape(id);
}

std::string token(const st_Task *task) {
	char text[sizeof task->sz_Token];
	dwl::textCopyBytes(text, task->sz_Token, strnlen(task->sz_Token, sizeof task->sz_Token));
	return _cloudclientJsonEscape(text);
}

// Puts the text into the task's body: the 512-byte block, or a larger one when escaping
// made the text longer. false when the larger block cannot be had.
bool setBody(st_Task *task, const std::string &text) {
	if (text.size() + 1 > kBodySize) {
		_dwlBrokerMemFree(task->psz_Body);
		task->psz_Body = nullptr;
		if (!_dwlBrokerMemCalloc(task->psz_Body, text.size() + 1)) {
			ast_log(LOG_ERROR, "Cannot allocate memory for json buffer\n");
			return false;
		}
	}
	std::memcpy(task->psz_Body, text.c_str(), text.size() + 1);
	return true;
}

int bodyGet(st_Task *task) {
	switch (task->e_Task) {
	case E_TASK_CONNECT_CHECK:
		return 0;
	case E_TASK_IMAGE_LIST_PUSH:
		return _dwlBrokerImageListBodyPrepare(task);
	case E_TASK_VIDEO_FRAME_PUSH:
		// The body is the frame itself; the preparation signs it.
		return _dwlBrokerVideoFramePrepare(task);
	default:
		break;
	}

	if (!_dwlBrokerMemCalloc(task->psz_Body, kBodySize)) {
		ast_log(LOG_ERROR, "Cannot allocate memory for json buffer\n");
		return -1;
	}

	std::string text;
	switch (task->e_Task) {
	case E_TASK_LOGIN: {
		char doorTan[80];
		char lightTan[80];
		if (!loginTans(task, doorTan, lightTan)) {
			ast_log(LOG_ERROR, "no TAN for the login: request dropped\n");
			return -1;
		}
		text = "{\"udid\":\"" + udid() + "\",\"newDoorTan\":\"" + doorTan + "\",\"newLightTan\":\"" +
		       lightTan + "\"}";
		mbedtls_platform_zeroize(doorTan, sizeof doorTan);
		mbedtls_platform_zeroize(lightTan, sizeof lightTan);
		break;
	}
	case E_TASK_PROV_DATA_GET:
	case E_TASK_NONCE_GET:
		text = "{\"udid\":\"" + udid() + "\"}";
		break;
	case E_TASK_DOOR_OPEN:
	case E_TASK_LIGHT_SWITCH: {
		bool door = task->e_Task == E_TASK_DOOR_OPEN;
		char tan[50];
		if (!requestTan(task, door ? E_TAN_DOOR : E_TAN_LIGHT, tan)) {
			ast_log(LOG_ERROR, "no TAN for the %s request: request dropped\n", door ? "door open" : "light switch");
			return -1;
		}
		text = "{\"udid\":\"" + udid() + "\", \"token\":\"" + token(task) + "\", \"" +
		       (door ? "newdoortan" : "newlighttan") + "\":\"" + tan + "\" }";
		mbedtls_platform_zeroize(tan, sizeof tan);
		break;
	}
	case E_TASK_IMAGE_DELETE:
	case E_TASK_IMAGE_POS_CONFIRM:
		text = "{\"udid\":\"" + udid() + "\", \"token\":\"" + token(task) + "\" }";
		break;
	case E_TASK_DOOR_LIST_PUSH:
		return _dwlBrokerDoorListLoad(task);
	default:
		// The 512-byte block stays with the task and goes with it.
		ast_log(LOG_WARNING, "not implemented task to get body(%d): %s\n", static_cast<int>(task->e_Task),
			_dwlBrokerTaskName(task->e_Task));
		return -1;
	}
	bool ok = setBody(task, text);
	mbedtls_platform_zeroize(text.data(), text.size());
	return ok ? 0 : -1;
}

} // namespace

int _cloudclientRequestBodyGet(st_Task *task) {
	if (!task)
		return -1;
	try {
		return bodyGet(task);
	} catch (...) {
		ast_log(LOG_ERROR, "cannot build the body of %s\n", _dwlBrokerTaskName(task->e_Task));
		return -1;
	}
}
