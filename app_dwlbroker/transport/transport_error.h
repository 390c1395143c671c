// Classification and recording of failed transfers.
#pragma once

#include <curl/curl.h>

struct st_RequestState;

// Records a failed transfer of the worker in gst_RequestState and reacts to it.
void _cloudclientCurlErrorHandling(CURLcode result);
// The same with the outcome kept in request: the CLI certificate probe passes a state of its
// own, so that it never overwrites the outcome of a request the worker is carrying out.
void _cloudclientCurlErrorHandling(CURLcode result, st_RequestState &request);
