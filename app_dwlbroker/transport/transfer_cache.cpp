// The worker's multi handle, which keeps the parsed CA store from one transfer to the next.
#include "transport/transfer_cache.h"

#include <sys/stat.h>

#include "common/pbx.h"

namespace {

// A plain pointer: nothing to destroy when a thread ends (the module may be unloaded while
// host threads live on).
thread_local TransferCache *tl_Cache = nullptr;

// The poll bound of the transfer loop, as curl_easy_perform has it: the library is called
// at least this often, so its time-outs and the progress callback (the stop flag) are seen.
constexpr int kPollMs = 1000;

// A file changed less than this long ago may change again within its time stamps' grain
// (two seconds on FAT, one on jffs2) without its identity changing.
constexpr time_t kFreshSec = 3;

// True when the file's last change is less than kFreshSec ago, or in the future (a clock
// that was set back).
bool changedLately(const timespec &ctime) {
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	if (ctime.tv_sec > now.tv_sec || (ctime.tv_sec == now.tv_sec && ctime.tv_nsec >= now.tv_nsec))
		return true;
	return now.tv_sec - ctime.tv_sec < kFreshSec;
}

} // namespace

bool TransferCache::FileIdentity::operator==(const FileIdentity &o) const {
	return present == o.present && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
		mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

TransferCache::FileIdentity TransferCache::identityOf(const std::string &path) {
	FileIdentity id;
	struct stat st;
	if (stat(path.c_str(), &st) != 0)
		return id;
	id.present = true;
	id.dev = st.st_dev;
	id.ino = st.st_ino;
	id.size = st.st_size;
	id.mtime = st.st_mtim;
	id.ctime = st.st_ctim;
	return id;
}

TransferCache::TransferCache() {
	if (!tl_Cache)
		tl_Cache = this;
}

TransferCache::~TransferCache() {
	if (multi_)
		curl_multi_cleanup(multi_);
	if (tl_Cache == this)
		tl_Cache = nullptr;
}

CURLcode TransferCache::perform(CURL *curl, const std::string &caFile) {
	// The file is looked at before the transfer: a file replaced during the transfer is seen
	// as changed by the next one, which then parses it again.
	FileIdentity now = identityOf(caFile);
	if (multi_ && (caFile != caFile_ || !(now == caIdentity_) || !now.present || caFresh_)) {
		ast_debug(2, "CA file %s changed: its certificates are read again\n", caFile.c_str());
		curl_multi_cleanup(multi_);
		multi_ = nullptr;
		++renewals_;
	}
	if (!multi_) {
		multi_ = curl_multi_init();
		if (!multi_)
			return curl_easy_perform(curl);
	}
	caFile_ = caFile;
	caIdentity_ = now;
	caFresh_ = now.present && changedLately(now.ctime);

	if (curl_multi_add_handle(multi_, curl) != CURLM_OK) {
		// A multi handle in a bad state is not used again.
		curl_multi_cleanup(multi_);
		multi_ = nullptr;
		++renewals_;
		return curl_easy_perform(curl);
	}
	CURLcode result = CURLE_OK;
	bool done = false;
	int running = 1;
	while (!done) {
		CURLMcode mc = curl_multi_perform(multi_, &running);
		if (mc == CURLM_OK && running)
			mc = curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
		if (mc != CURLM_OK) {
			result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
			break;
		}
		int left = 0;
		while (CURLMsg *msg = curl_multi_info_read(multi_, &left)) {
			if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
				result = msg->data.result;
				done = true;
			}
		}
		if (!running && !done) {
			// Ended without a result: not expected of the library; reported as a failure.
			result = CURLE_FAILED_INIT;
			break;
		}
	}
	curl_multi_remove_handle(multi_, curl);
	if (!done) {
		curl_multi_cleanup(multi_);
		multi_ = nullptr;
		++renewals_;
	}
	return result;
}

TransferCache *_cloudclientTransferCache() {
	return tl_Cache;
}

CURLcode _cloudclientTransferPerform(CURL *curl, const std::string &caFile) {
	// A pipe or a device in the CA file's place would block the library's read of it for good,
	// and with it the worker (and the unload that waits for the worker): refused unread.
	struct stat st;
	if (stat(caFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		ast_log(LOG_WARNING, "CA file %s is not a regular file: not read\n", caFile.c_str());
		return CURLE_SSL_CACERT_BADFILE;
	}
	if (TransferCache *cache = tl_Cache)
		return cache->perform(curl, caFile);
	return curl_easy_perform(curl);
}
