// Owners of the transfer library's handles: every easy handle, header list, multipart form,
// text and URL handle is released when its owner goes out of scope, on every path.
#pragma once

#include "auth/tan.h"

#include <curl/curl.h>

#include <memory>

struct CurlEasyFree {
	void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
	// Header lists carry the authorization secret: wiped before they are freed.
	void operator()(curl_slist *l) const { _cloudclientHeadersFree(l); }
};
struct CurlMimeFree {
	void operator()(curl_mime *m) const { curl_mime_free(m); }
};
struct CurlTextFree {
	void operator()(char *t) const { curl_free(t); }
};
struct CurlUrlFree {
	void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlMime = std::unique_ptr<curl_mime, CurlMimeFree>;
using CurlText = std::unique_ptr<char, CurlTextFree>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;
