// The exception handling: the reaction to the result code of a failed request.
#pragma once

#include "state/rest_result.h"

// Reacts to gst_RequestState.s32_RestCode after a failed request.
void _cloudclientExceptionHandling();
// The same for the outcome of a request kept apart from the worker's (the CLI certificate
// probe).
void _cloudclientExceptionHandling(st_RequestState &request);
