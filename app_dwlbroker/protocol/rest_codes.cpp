// The reaction to the result code of a failed request.
#include "protocol/rest_codes.h"

#include "content/request_body.h"
#include "diagnostics/trace.h"
#include "state/cloud_client.h"
#include "protocol/sip_provisioning.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "state/login_retry.h"

#include <cstdlib>
#include <string>

#include "common/pbx.h"

namespace {

// Index of the REST error file among the two error files.
constexpr int32_t kRestErrorFile = 0;

// Reaction while a login is in progress.
void pendingLoginReaction(int32_t code) {
	switch (code) {
	case E_RESTCODE_INTERNAL_ERROR:
		// A new login, after the backoff of the login retry: an answer without a usable code
		// would otherwise bring a login every second for as long as it lasts.
		_dwlBrokerLoginRetrySchedule();
		break;
	case E_RESTCODE_CERT_FAILED: {
		ast_log(LOG_NOTICE, "E_CL_CLOUD_STATE_PEND_LOGIN: statecode %s\n", _cloudclientRestCodeName(code));
		// A certificate that fails while logging in is often a clock that is not set yet:
		// start the network time client in the background; its result does not matter.
		// The shell puts the script into the background and ends at once.
		_cloudclientHostCommand("/etc/init.d/ntpc &");
		break;
	}
	default:
		ast_log(LOG_ERROR, "REST Error(%d): I don't know what I should do with this error :( Try to ignore it...\n",
			code);
		break;
	}
}

// Reaction in every other state.
void generalReaction(int32_t code, st_RequestState &request) {
	switch (code) {
	case E_RESTCODE_ENOPERM:
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);
		_dwlBrokerWriteTaskCommand(E_TASK_LOGIN);
		break;
	case E_RESTCODE_LOCAL_ERR_NETWORK:
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);
		ast_log(LOG_WARNING, "Network error: E_CL_CLOUD_STATE_SERVICE_UNREACHABLE\n");
		break;
	case E_RESTCODE_EINVSIGNATURE:
		// Four invalid signatures are only counted; the fifth renews the nonce.
		if (request.u32_SignatureErrors.load() <= 3) {
			request.u32_SignatureErrors.fetch_add(1);
			break;
		}
		_imageNonceReset();
		request.u32_SignatureErrors.store(0);
		_dwlBrokerWriteTaskCommand(E_TASK_NONCE_GET);
		break;
	default:
		ast_log(LOG_ERROR, "REST Error: %s\n", _cloudclientRestCodeName(code));
		break;
	}
}

} // namespace

void _cloudclientExceptionHandling() { _cloudclientExceptionHandling(gst_RequestState); }

void _cloudclientExceptionHandling(st_RequestState &request) {
	int32_t code = request.s32_RestCode.load();
	if (code == E_RESTCODE_SOK)
		return;
	ast_log(LOG_WARNING, "REST Error(%d): %s\n", code, _cloudclientRestCodeName(code));
	_dwlBrokerTempFileWrite(kRestErrorFile, code);
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	if (state == E_CL_CLOUD_STATE_PEND_LOGIN)
		pendingLoginReaction(code);
	else
		generalReaction(code, request);
}
