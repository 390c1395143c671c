// Login, the connectivity check through the host's manager interface, and reconnect.
#include "transport/login.h"

#include "auth/tan.h"
#include "common/bounded_text.h"
#include "common/root_path.h"
#include "diagnostics/trace.h"
#include "state/cloud_client.h"
#include "state/config.h"
#include "common/unique_fd.h"
#include "state/rest_result.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "transport/curl_owner.h"
#include "transport/rest_request.h"
#include "transport/transport_error.h"
#include "state/worker_stop.h"
#include "state/login_retry.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

int _dwlBrokerLogin(st_Task *task) {
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	if (state != E_CL_CLOUD_STATE_REGISTERED) {
		ast_log(LOG_NOTICE, "%s - interface busy %s\n", "_dwlBrokerLogin", _cloudclientStateName(state));
		return -1;
	}
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_PEND_LOGIN);
	// The login's TANs take effect now, before its request and after every answer checked
	// so far: each of those was checked against the TAN its own request carried.
	_cloudclientLoginTansStore(task);
	_cloudclientRequestStart(task);
	if (gb_WorkerStop.load())
		return -1; // aborted for the stop: no outcome to report
	int32_t code = gst_RequestState.s32_RestCode;
	if (code != 0) {
		state = _cloudclientStateGet();
		ast_log(LOG_NOTICE, "%s: statecode %s\n", _cloudclientStateName(state), _cloudclientRestCodeName(code));
		// Without a retry the gateway would stay without its doors until the next relogin
		// period; a refused account waits for that period.
		if (_dwlBrokerLoginRefused(code))
			_dwlBrokerLoginRetryReset();
		else
			_dwlBrokerLoginRetrySchedule();
		return -1;
	}
	_dwlBrokerLoginRetryReset();
	_dwlBrokerWriteTaskCommand(E_TASK_PROV_DATA_GET);
	return 0;
}

bool _dwlBrokerLoginRefused(int32_t code) { return code == E_RESTCODE_EINVLOGIN || code == E_RESTCODE_EINVID; }

namespace {

// One manager request on the shared handle. CURLE_OK or the transfer result.
CURLcode managerRequest(CURL *curl, const char *url) {
	_cloudclientResponseClear(&gst_MgrResponse);
	curl_easy_setopt(curl, CURLOPT_URL, url);
	return curl_easy_perform(curl);
}

// "…&username=USER&secret=SECRET", both URL-escaped; false when escaping fails.
bool accountQuery(CURL *curl, const char *action, char *out, size_t cap) {
	CurlText user(curl_easy_escape(curl, sz_MgrUser, 0));
	CurlText secret(curl_easy_escape(curl, sz_MgrSecret, 0));
	if (!user || !secret)
		return false;
	bool whole = dwl::textFormatN(out, cap, "http://127.0.0.1:%d/mxml?action=%s&username=%s&secret=%s",
		static_cast<int>(s32_MgrPort), action, user.get(), secret.get());
	if (secret)
		std::memset(secret.get(), 0, std::strlen(secret.get()));
	return whole;
}

// The cookie file that keeps the manager session: made here, readable by its owner only,
// before the transfer library writes the session cookie into it (the library would create it
// with the process's default mode, or write into whatever it finds). Anything at the path
// that is not a regular file of this process's user, a link above all, is removed first, so
// the library never writes through it. The path.
std::string cookieFilePrepare() {
	std::string cookies = dwl::rootPath("/tmp/cookies");
	struct stat st;
	if (lstat(cookies.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid()))
		unlink(cookies.c_str());
	dwl::UniqueFd fd(open(cookies.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
	if (!fd.valid() || fchmod(fd.get(), 0600) != 0)
		ast_log(LOG_WARNING, "cannot make the cookie file %s readable by its owner only: %s\n", cookies.c_str(),
			std::strerror(errno));
	return cookies;
}

} // namespace

int _AstManagerActionHandler() {
	char url[512] = {};
	CurlEasy curl(curl_easy_init());
	if (!curl) {
		ast_log(LOG_ERROR, "cannot initialize curl handle\n");
		return -1;
	}
	_cloudclientResponseClear(&gst_MgrResponse);
	curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 1L);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, _cloudclientCurlWriteCB);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &gst_MgrResponse);
	_cloudclientTransferLimitsSet(curl.get());

	std::string cookies = cookieFilePrepare();

	int result = 0;
	if (!accountQuery(curl.get(), "login", url, sizeof url)) {
		ast_log(LOG_ERROR, "@astManager: login failed - %d\n", static_cast<int>(CURLE_URL_MALFORMAT));
		std::memset(url, 0, sizeof url);
		return -1;
	}
	curl_easy_setopt(curl.get(), CURLOPT_COOKIEJAR, cookies.c_str());
	CURLcode rc = managerRequest(curl.get(), url);
	std::memset(url, 0, sizeof url);
	if (rc != CURLE_OK) {
		if (!_cloudclientTransferStopped(rc))
			_cloudclientCurlErrorHandling(rc);
		ast_log(LOG_ERROR, "@astManager: login failed - %d\n", static_cast<int>(rc));
		return -1;
	}

	DWL_TEXT_FORMAT(url, "http://127.0.0.1:%d/mxml?action=SIPshowpeer&actionid=3&peer=sip_quv_in", static_cast<int>(s32_MgrPort));
	curl_easy_setopt(curl.get(), CURLOPT_COOKIEFILE, cookies.c_str());
	rc = managerRequest(curl.get(), url);
	if (rc != CURLE_OK) {
		if (!_cloudclientTransferStopped(rc))
			_cloudclientCurlErrorHandling(rc);
		ast_log(LOG_ERROR, "@astManager: SIP peer query failed - %d\n", static_cast<int>(rc));
		return -1;
	}
	if (std::strstr(gst_MgrResponse.sz_Data, "status='OK")) {
		ast_debug(3, "@astManager SIP peer registered!\n");
	} else {
		ast_log(LOG_NOTICE, "@astManager SIP peer is not registered\n");
		result = 1;
	}

	accountQuery(curl.get(), "logoff", url, sizeof url);
	rc = managerRequest(curl.get(), url);
	std::memset(url, 0, sizeof url);
	if (rc != CURLE_OK) {
		if (!_cloudclientTransferStopped(rc))
			_cloudclientCurlErrorHandling(rc);
		ast_log(LOG_ERROR, "@astManager: logoff failed - %d\n", static_cast<int>(rc));
	}
	return result;
}

void _InternetReconnect() {
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	if (state == E_CL_CLOUD_STATE_REGISTERED || state == E_CL_CLOUD_STATE_SERVICE_UNREACHABLE) {
		ast_log(LOG_NOTICE, "--restart login process\n");
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);
		_dwlBrokerWriteTaskCommand(E_TASK_LOGIN);
	}
}

void _InternetConnectCheck() {
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	if (state != E_CL_CLOUD_STATE_SERVICE_UNREACHABLE && state != E_CL_CLOUD_STATE_LOGIN)
		return;
	ast_log(LOG_NOTICE, "@ConCheck: astQuery\n");

	// The check is decided by this check alone: the code of an earlier request is cleared,
	// and a peer that is not registered counts as an unavailable SIP service.
	gst_RequestState.s32_RestCode = E_RESTCODE_SOK;
	if (!sz_MgrSecret[0]) {
		ast_log(LOG_WARNING, "mgr_secret is set empty: the manager interface cannot be asked\n");
		gst_RequestState.s32_RestCode = E_RESTCODE_LOCAL_ERROR;
	} else {
		int asked = _AstManagerActionHandler();
		if (asked == 1 && gst_RequestState.s32_RestCode == E_RESTCODE_SOK)
			gst_RequestState.s32_RestCode = E_RESTCODE_LOCAL_ERR_NETWORK;
		else if (asked < 0 && gst_RequestState.s32_RestCode == E_RESTCODE_SOK)
			gst_RequestState.s32_RestCode = E_RESTCODE_LOCAL_ERROR; // no handle or no query text: nothing was asked
	}
	if (gb_WorkerStop.load())
		return;

	int32_t code = gst_RequestState.s32_RestCode;
	if (code == 0) {
		_InternetReconnect();
		return;
	}
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);
	_dwlBrokerAppTrace(code == E_RESTCODE_LOCAL_ERR_NETWORK ? "SIP service is not available!\n" : "astManager interface Problems!\n");
	if (_cloudclientStateGet() != E_CL_CLOUD_STATE_SERVICE_UNREACHABLE)
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);
}
