// Owners of the transfer library's handles: every easy handle and header list is released
// when its owner goes out of scope, on every path.
#pragma once

#include <curl/curl.h>

#include <memory>

struct CurlEasyFree {
	void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
	void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct CurlTextFree {
	void operator()(char *t) const { curl_free(t); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistFree>;
using CurlText = std::unique_ptr<char, CurlTextFree>;
