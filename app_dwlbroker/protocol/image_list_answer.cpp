// The answer to the image list push.
#include "protocol/image_list_answer.h"

#include "content/image_data.h"
#include "diagnostics/trace.h"
#include "state/answer_buffer.h"
#include "state/cloud_client.h"
#include "state/json_reader.h"
#include "state/rest_result.h"

#include "common/pbx.h"

int _cloudclientImageListCheck(const char *answer, uint32_t len) {
	gst_RequestState.s32_RestCode = -1;
	const char *start = answer;
	len = len < kResponseSize - 1 ? len : kResponseSize - 1;
	const char *end = start + len;
	int result = -1;
	int32_t code = -1;
	bool digits = false;
	// A word in place of the number is no result code (it would read as 0, a success): the
	// code stays -1, as for an answer without one.
	if (_cloudclientJsonNumber(start, end, "statuscode", &code, &digits) && digits) {
		gst_RequestState.s32_RestCode = code;
		if (code == 0) {
			_cloudclientJsonStringList(start, end, "missingImageData");
			_dwlBrokerMissingImagesQueuedDrop();
			ast_log(LOG_NOTICE, "Read %d entries into image list\n", _cloudclientMissingImageCntGet());
			result = 0;
		}
	}
	if (result != 0) {
		_dwlBrokerTempFileWrite(0, gst_RequestState.s32_RestCode);
		if (gst_RequestState.s32_RestCode == E_RESTCODE_ENOPERM)
			ast_log(LOG_WARNING, "E_RESTCODE_ENOPERM: Image List\n");
	}
	ast_log(LOG_NOTICE, "--- E_TASK_IMAGE_LIST_PUSH done (statecode %d)----\n", gst_RequestState.s32_RestCode.load());
	return result;
}
