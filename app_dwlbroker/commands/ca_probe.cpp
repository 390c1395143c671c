// The certificate probe of "dwlbroker testca": one HTTPS request to the cloud host with the
// configured CA file, on the operator's CLI thread.
//
// The probe address is the origin of the base URL: its scheme, host and port with the path "/",
// where the host's certificate is, whatever base path the service has ("https://host/quv" and
// "https://host:8443/api/quv/v1" alike). libcurl's URL parser takes the base URL apart as the
// requests do; user name and password of a base URL are left out (and never logged). A base URL
// that gives no address says why, on the console and in the log.
//
// It stays apart from the worker: its own transfer handle, its answer in a temporary file of
// its own (not the worker's answer buffer), and its outcome in a request state of its own, so
// the transport error handling it runs on a failure never overwrites the result of a request
// the worker is carrying out at the same moment. What it shares with the worker is what the
// error handling shares by design: the stored cloud state (under dwl_mutex) and the error
// files (single positioned writes).
#include "commands/commands.h"

#include "common/bounded_text.h"
#include "common/root_path.h"
#include "state/cloud_client.h"
#include "common/unique_fd.h"
#include "state/rest_result.h"
#include "transport/curl_owner.h"
#include "transport/rest_request.h"
#include "transport/transfer_cache.h"
#include "transport/transport_error.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <unistd.h>

#include "common/pbx.h"

namespace {

// Only the start of an answer is of use to the operator; the rest is read and dropped, so a
// server that sends without end fills neither tmp/ nor the host log.
constexpr size_t kAnswerKeep = 4095;
// Pieces of the answer as the host log gets them: up to and including a line end, at most
// this many characters.
constexpr size_t kPieceMax = 126;

struct ProbeAnswer {
	int fd;
	size_t kept;
	bool aborted;
};

size_t answerWrite(char *data, size_t size, size_t count, void *target) {
	size_t n = size * count;
	auto *answer = static_cast<ProbeAnswer *>(target);
	size_t take = answer->kept < kAnswerKeep ? kAnswerKeep - answer->kept : 0;
	if (take > n)
		take = n;
	while (take > 0) {
		ssize_t written = ::write(answer->fd, data, take);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return 0; // the file cannot take it: the transfer fails with a write error
		answer->kept += static_cast<size_t>(written);
		data += written;
		take -= static_cast<size_t>(written);
	}
	return n;
}

// Aborts the probe when the module's commands are being removed (unload).
int probeProgress(void *target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
	if (!_dwlBrokerCommandsClosing())
		return 0;
	static_cast<ProbeAnswer *>(target)->aborted = true;
	return 1;
}

// Logs what the answer file holds, piece by piece.
void answerLog(int fd) {
	char text[kAnswerKeep + 1];
	ssize_t len = ::pread(fd, text, kAnswerKeep, 0);
	if (len <= 0)
		return;
	text[len] = '\0';
	size_t pos = 0;
	size_t total = static_cast<size_t>(len);
	while (pos < total) {
		size_t piece = 0;
		while (pos + piece < total && piece < kPieceMax && text[pos + piece] != '\n')
			piece++;
		if (pos + piece < total && piece < kPieceMax && text[pos + piece] == '\n')
			piece++;
		char out[kPieceMax + 1];
		dwl::textCopyBytes(out, text + pos, piece);
		ast_log(LOG_NOTICE, "%s", out);
		pos += piece;
	}
}

// The origin of base into address; empty when done, else why there is none.
std::string probeAddress(const char *base, std::string &address) {
	if (!base[0])
		return "srv_url is not set";
	CurlUrl url(curl_url());
	if (!url)
		return "out of memory";
	if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base, 0))
		return std::string("srv_url is no address (") + curl_url_strerror(rc) + ")";
	char *text = nullptr;
	curl_url_get(url.get(), CURLUPART_SCHEME, &text, 0);
	CurlText scheme(text);
	if (!scheme || (strcasecmp(scheme.get(), "https") != 0 && strcasecmp(scheme.get(), "http") != 0))
		return "srv_url is no https or http address";
	for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
		curl_url_set(url.get(), part, nullptr, 0);
	curl_url_set(url.get(), CURLUPART_PATH, "/", 0);
	text = nullptr;
	CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
	CurlText origin(text);
	if (rc != CURLUE_OK || !origin)
		return std::string("srv_url is no address (") + curl_url_strerror(rc) + ")";
	address = origin.get();
	return {};
}

} // namespace

void _cloudclientRootCertificateTest(int fd) {
	std::string address;
	std::string why = probeAddress(gst_CloudClient.sz_Url, address);
	if (!why.empty()) {
		ast_log(LOG_WARNING, "Root Certificate test not run: %s\n", why.c_str());
		ast_cli(fd, "Root Certificate test not run: %s\n", why.c_str());
		return;
	}

	CurlEasy curl(curl_easy_init());
	if (!curl) {
		ast_log(LOG_NOTICE, "Initialization of curl fails\n");
		return;
	}
	ast_log(LOG_NOTICE, "%s\n", address.c_str());

	// A file that only this process can open: made with O_EXCL and mode 0600 under the root's
	// tmp/, and unlinked at once, so it goes away on every way out, a crash included.
	std::string name = dwl::rootPath("/tmp/dwlbrk_ca_XXXXXX");
	dwl::UniqueFd file(::mkstemp(name.data()));
	if (!file.valid()) {
		ast_log(LOG_ERROR, "fail to open temp file\n");
		return;
	}
	::unlink(name.c_str());
	ProbeAnswer answer{file.get(), 0, false};

	std::string caFile = _cloudclientCaFilePath();
	curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
	_cloudclientCaVerifySet(curl.get(), caFile);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, answerWrite);
	curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
	_cloudclientTransferLimitsSet(curl.get());
	// The operator's thread waits for the connect time-out and a bounded transfer at most.
	curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, gl_ConnectTimeoutSec.load() + kCaProbeTransferSec);
	curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, probeProgress);
	curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &answer);

	CURLcode result = _cloudclientTransferPerform(curl.get(), caFile);
	if (result == CURLE_OK) {
		ast_log(LOG_NOTICE, "Root Certificate test: CURLE_OK\n");
	} else {
		// A probe cut short by the unload says nothing about the cloud.
		if (!answer.aborted) {
			st_RequestState probeState{};
			_cloudclientCurlErrorHandling(result, probeState);
		}
		ast_log(LOG_ERROR, "Root Certificate test fails: %s(%d)\n", curl_easy_strerror(result), static_cast<int>(result));
	}
	answerLog(file.get());
}
