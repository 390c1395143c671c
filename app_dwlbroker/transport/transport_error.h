// Classification and recording of failed transfers.
#pragma once

#include <curl/curl.h>

void _cloudclientCurlErrorHandling(CURLcode result);
