// Transport error handling: a failed transfer becomes a REST result code of the module's own.
#include "transport/transport_error.h"

#include "diagnostics/trace.h"
#include "state/cloud_client.h"
#include "protocol/rest_codes.h"

#include "common/pbx.h"

// Turns a curl result into a REST code in the request state, records that code through the temp
// file writer, then hands the same state to the exception handling. This form works on the shared
// gst_RequestState.
void _cloudclientCurlErrorHandling(CURLcode result) { _cloudclientCurlErrorHandling(result, gst_RequestState); }

void _cloudclientCurlErrorHandling(CURLcode result, st_RequestState &request) {
	request.s32_RestCode = E_RESTCODE_SOK;
	ast_log(LOG_NOTICE, "curl[%s] - fail on %s(%d)\n", _cloudclientStateName(_cloudclientCloudStateCached()),
		curl_easy_strerror(result), static_cast<int>(result));
	switch (result) {
	case CURLE_OK:
		break;
	// Only a failed name lookup also sets the cloud state in this switch; a timeout gets the same
	// code without that.
	case CURLE_COULDNT_RESOLVE_HOST:
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);
		request.s32_RestCode = E_RESTCODE_LOCAL_ERR_NETWORK;
		break;
	case CURLE_WEIRD_SERVER_REPLY:
	case CURLE_OPERATION_TIMEDOUT:
		ast_log(LOG_ERROR, "Destination problem! (%d)\n", static_cast<int>(result));
		request.s32_RestCode = E_RESTCODE_LOCAL_ERR_NETWORK;
		break;
	case CURLE_SSL_CONNECT_ERROR:
	case CURLE_PEER_FAILED_VERIFICATION: // 60 in this libcurl generation (51 in older ones)
		ast_log(LOG_ERROR, "SSL/CERT Error: %d\n", static_cast<int>(result));
		_dwlBrokerAppTrace("Certification failed!\n");
		request.s32_RestCode = E_RESTCODE_CERT_FAILED;
		break;
	// The curl number itself becomes the code: CURLE_SSL_CACERT_BADFILE (77) is stored as 77, not
	// as E_RESTCODE_CERT_FAILED.
	default:
		ast_log(LOG_ERROR, "[vid]IError: %d\n", static_cast<int>(result));
		request.s32_RestCode = static_cast<int32_t>(result);
		break;
	}
	// Must follow the switch, which settles the code written here.
	_dwlBrokerTempFileWrite(1, request.s32_RestCode);
	_cloudclientExceptionHandling(request);
}
