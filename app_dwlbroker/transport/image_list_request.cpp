// The image list push: its own transfer, its answer in gst_Response.
#include "transport/image_list_request.h"

#include "common/bounded_text.h"
#include "content/image_data.h"
#include "diagnostics/trace.h"
#include "protocol/image_list_answer.h"
#include "state/cloud_client.h"
#include "state/json_reader.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"
#include "transport/curl_owner.h"
#include "transport/rest_request.h"
#include "transport/transfer_cache.h"
#include "transport/transport_error.h"

#include <string>

#include "common/pbx.h"

void _cloudclientRestImageListRequest(st_Task *task) {
	char trace[512] = {};
	CurlEasy curl(curl_easy_init());
	if (!curl) {
		ast_log(LOG_ERROR, "CURL failed\n");
		return;
	}
	CurlSlist headers(_cloudclientHeadersGet());
	// The answer is collected chunk by chunk from an empty buffer, so no byte of an earlier
	// answer can be read as part of this one.
	_cloudclientResponseClear(&gst_Response);
	std::string caFile =
		_cloudclientRestOptionsSet(curl.get(), headers.get(), task->sz_Url, task->psz_Body, _cloudclientCurlWriteCB);

	dwl::textAppend(trace, "\tBody: IMAGE LIST CONTENT\n");
	_dwlBrokerAppTrace(trace);

	int result = 0;
	CURLcode rc = _cloudclientTransferPerform(curl.get(), caFile);
	if (rc != CURLE_OK) {
		if (_cloudclientTransferStopped(rc))
			return;
		_cloudclientCurlErrorHandling(rc);
		ast_log(LOG_NOTICE, "curl - image list fails on %s(%d)\n", curl_easy_strerror(rc), static_cast<int>(rc));
	} else {
		ast_log(LOG_NOTICE, "CURLE_OK (%s)\n", _dwlBrokerTaskName(task->e_Task));
		result = _cloudclientImageListCheck(gst_Response.sz_Data, gst_Response.u32_Len);
	}
	headers.reset();
	curl.reset();
	if (result == 0 && _cloudclientMissingImageCntGet() >= 1)
		_dwlBrokerWriteTaskCommand(E_TASK_IMAGE_DATA_PUSH);
}
