// The JSON bodies of the REST requests, one builder per task kind (named by its row).
#include "content/request_body.h"

#include "common/bounded_text.h"
#include "content/door_list.h"
#include "content/request_body_json.h"
#include "state/cloud_client.h"
#include "auth/tan.h"
#include "tasks/task.h"
#include "tasks/task_kind.h"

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

// The 512-byte block the text bodies start in. false when it cannot be had.
bool bodyBlock(st_Task *task) {
	if (!_dwlBrokerMemCalloc(task->psz_Body, kBodySize)) {
		ast_log(LOG_ERROR, "Cannot allocate memory for json buffer\n");
		return false;
	}
	return true;
}

// Puts a JSON text into the body and wipes the text.
int textBody(st_Task *task, std::string &text) {
	bool ok = setBody(task, text);
	mbedtls_platform_zeroize(text.data(), text.size());
	return ok ? 0 : -1;
}

} // namespace

int _cloudclientNoBody(st_Task *) { return 0; }

int _cloudclientLoginBody(st_Task *task) {
	if (!bodyBlock(task))
		return -1;
	char doorTan[80];
	char lightTan[80];
	if (!loginTans(task, doorTan, lightTan)) {
		ast_log(LOG_ERROR, "no TAN for the login: request dropped\n");
		return -1;
	}
	std::string text = "{\"udid\":\"" + udid() + "\",\"newDoorTan\":\"" + doorTan + "\",\"newLightTan\":\"" +
	                   lightTan + "\"}";
	mbedtls_platform_zeroize(doorTan, sizeof doorTan);
	mbedtls_platform_zeroize(lightTan, sizeof lightTan);
	return textBody(task, text);
}

int _cloudclientUdidBody(st_Task *task) {
	if (!bodyBlock(task))
		return -1;
	std::string text = "{\"udid\":\"" + udid() + "\"}";
	return textBody(task, text);
}

int _cloudclientTanBody(st_Task *task) {
	if (!bodyBlock(task))
		return -1;
	bool door = task->e_Task == E_TASK_DOOR_OPEN;
	char tan[50];
	if (!requestTan(task, door ? E_TAN_DOOR : E_TAN_LIGHT, tan)) {
		ast_log(LOG_ERROR, "no TAN for the %s request: request dropped\n", door ? "door open" : "light switch");
		return -1;
	}
	std::string text = "{\"udid\":\"" + udid() + "\", \"token\":\"" + token(task) + "\", \"" +
	                   (door ? "newdoortan" : "newlighttan") + "\":\"" + tan + "\" }";
	mbedtls_platform_zeroize(tan, sizeof tan);
	return textBody(task, text);
}

int _cloudclientTokenBody(st_Task *task) {
	if (!bodyBlock(task))
		return -1;
	std::string text = "{\"udid\":\"" + udid() + "\", \"token\":\"" + token(task) + "\" }";
	return textBody(task, text);
}

int _cloudclientDoorListBody(st_Task *task) {
	if (!bodyBlock(task))
		return -1;
	return _dwlBrokerDoorListLoad(task);
}

int _cloudclientRequestBodyGet(st_Task *task) {
	if (!task)
		return -1;
	try {
		const TaskKind *kind = _dwlBrokerTaskKind(task->e_Task);
		if (kind && kind->body)
			return kind->body(task);
		// A kind without a body of its own: the 512-byte block stays with the task and goes
		// with it.
		if (!bodyBlock(task))
			return -1;
		ast_log(LOG_WARNING, "not implemented task to get body(%d): %s\n", static_cast<int>(task->e_Task),
			_dwlBrokerTaskName(task->e_Task));
		return -1;
	} catch (...) {
		ast_log(LOG_ERROR, "cannot build the body of %s\n", _dwlBrokerTaskName(task->e_Task));
		return -1;
	}
}
