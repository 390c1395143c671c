// The dialplan application "dwellobroker" and its table of functions.
//
// The gateway's dialplan calls it as dwellobroker(function,argument,third): the cloud's SIP
// peer calling in for the smartphone application opens the door or switches the light with
// the application's token, a door call classifies itself, an ended call stops the video. The
// functions only queue tasks; the answers are handled later by the worker, so the dialplan
// never waits for the cloud.
#include "commands/commands.h"

#include "content/door_list.h"
#include "content/image_list.h"
#include "content/request_body.h"
#include "state/cloud_client.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"

#include <cstring>
#include <exception>
#include <vector>

#include "common/pbx.h"

namespace {

using AppFunction = int (*)(struct ast_channel *, const char *);

struct AppFunctionEntry {
	const char *name;
	AppFunction handler;
};

int imageDelete(struct ast_channel *, const char *token) { return _dwlBrokerImageDelete(token); }
int imageNonceGet(struct ast_channel *, const char *) { return _dwlBrokerImageNonceGet(); }
int imageListRequest(struct ast_channel *, const char *) { return _dwlBrokerImageListRequest(); }

// Looked through in this order; a first argument matches an entry when it begins with the
// entry's name. No name of the table begins with another one, so at most one entry matches.
const AppFunctionEntry kAppFunctions[] = {
	{"relogin", _dwlBrokerAppRelogin},
	{"opendoor", _dwlBrokerDoorRelease},
	{"switchlight", _dwlBrokerLightOn},
	{"deleteimage", imageDelete},
	{"getnonce", imageNonceGet},
	{"updateimagelist", imageListRequest},
	{"setimageposition", _dwlBrokerImagePosition},
	{"checkcalltype", _dwlBrokerCallTypeCheck},
	{"endcall", _dwlBrokerAppCallEnd},
};

// The state gate of the token functions: true when the cloud is logged in; otherwise the
// notice names the function and the state.
bool loggedIn(const char *function) {
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	if (state == E_CL_CLOUD_STATE_LOGIN)
		return true;
	ast_log(LOG_NOTICE, "%s - interface busy %s\n", function, _cloudclientStateName(state));
	return false;
}

// The common course of the token functions: token, state gate, one task of the type at a time.
int tokenTaskQueue(const char *function, uint32_t type, const char *token, const char *skipWarning) {
	if (!token || !*token) {
		ast_log(LOG_ERROR, "Error to get token\n");
		return -1;
	}
	if (!loggedIn(function))
		return -1;
	if (_dwlBrokerTaskExists(type)) {
		ast_log(LOG_WARNING, "%s", skipWarning);
		return 0;
	}
	return _dwlBrokerTaskPrepare(type, token, static_cast<uint32_t>(std::strlen(token)));
}

void appExec(struct ast_channel *chan, const char *data) {
	if (!data || !*data)
		return;
	// The splitter works in place: a copy of the text, as long as it is.
	std::vector<char> text(data, data + std::strlen(data) + 1);
	char *args[3] = {nullptr, nullptr, nullptr};
	__ast_app_separate_args(text.data(), ',', 1, args, 3);
	for (const char *arg : args)
		if (!arg || !*arg)
			return;
	const char *second = args[1];
	if (*second == ' ')
		++second;
	for (const AppFunctionEntry &entry : kAppFunctions)
		if (std::strncmp(args[0], entry.name, std::strlen(entry.name)) == 0)
			entry.handler(chan, second);
}

} // namespace

int _dwlBrokerAppExec(struct ast_channel *chan, const char *data) {
	CommandCall call;
	if (!call.admitted())
		return 0;
	try {
		appExec(chan, data);
	} catch (const std::exception &e) {
		// Only an allocation can throw here; the dialplan goes on all the same.
		ast_log(LOG_ERROR, "dwellobroker: %s\n", e.what());
	}
	return 0;
}

int _dwlBrokerAppRelogin(struct ast_channel *, const char *) {
	if (_dwlBrokerTaskExists(E_TASK_LOGIN))
		return 0;
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);
	_dwlBrokerTaskPrepare(E_TASK_LOGIN, nullptr, 0);
	return 0;
}

int _dwlBrokerDoorRelease(struct ast_channel *, const char *token) {
	return tokenTaskQueue(__func__, E_TASK_DOOR_OPEN, token, "Skipping door open\n");
}

int _dwlBrokerLightOn(struct ast_channel *, const char *token) {
	return tokenTaskQueue(__func__, E_TASK_LIGHT_SWITCH, token, "Skipping light switch\n");
}

int _dwlBrokerImagePosition(struct ast_channel *, const char *token) {
	return tokenTaskQueue(__func__, E_TASK_IMAGE_POS_CONFIRM, token, "Skipping image postion set\n");
}

int _dwlBrokerCallTypeCheck(struct ast_channel *, const char *doorKey) {
	char video[15];
	char audio[15];
	_dwlBrokerDoorDigitsGet(video, audio);
	const char *type = "0";
	if (doorKey && *doorKey) {
		if (std::strstr(audio, doorKey))
			type = "3";
		else if (std::strstr(video, doorKey))
			type = "2";
	}
	ast_db_put("dwellodev", "calltype", type);
	return 0;
}

int _dwlBrokerAppCallEnd(struct ast_channel *, const char *) {
	ast_log(LOG_NOTICE, "<==2 disable video\n");
	// No valid nonce: video frames still queued are dropped.
	_imageNonceReset();
	return 0;
}
