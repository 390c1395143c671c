// What REST transfers of one thread may share: the parsed CA store, and nothing else.
//
// Parsing the CA file is the dearest step of a request when the file is a full bundle (a
// 145-certificate bundle costs tens of milliseconds per request, far more on the gateway's
// ARM core). The transfer library keeps the parsed store in the multi handle that drives a
// transfer, keyed on the CA file's name. The worker therefore keeps one multi handle for its
// whole life and drives every transfer's new easy handle through it; each transfer still
// gets a fresh connection that is closed at its end (no reuse), no TLS session resumption, no
// cached name resolution, no cookies, and its own header list. A CA file that is replaced
// under the same name is noticed by its identity on disk (device, inode, size, change and
// modification times), checked before every transfer: the multi handle is then replaced, so
// the new file takes effect with that very transfer. File times are coarse (a clock tick on
// ext4, whole seconds on some flash file systems), so a file changed less than a few seconds
// before it was read could change again without its identity showing it: such a file is read
// again by the next transfer, until it is older.
//
// A cache belongs to the thread that made it (the worker) and is used by that thread only.
// Transfers on a thread without one (the CLI's certificate test, the unit tests) run through
// curl_easy_perform and parse the CA file as before.
#pragma once

#include <curl/curl.h>

#include <ctime>
#include <string>
#include <sys/types.h>

class TransferCache {
public:
	// Makes the cache of the calling thread; at most one per thread at a time.
	TransferCache();
	// Releases the multi handle (and with it the parsed store); the thread has none again.
	~TransferCache();
	TransferCache(const TransferCache &) = delete;
	TransferCache &operator=(const TransferCache &) = delete;

	// Drives one easy handle, whose options are set, to its end. caFile is the CA file the
	// handle was given (CURLOPT_CAINFO).
	CURLcode perform(CURL *curl, const std::string &caFile);

	// How often the CA file was found changed (or the multi handle was replaced) since the
	// cache was made: for the tests.
	unsigned long renewals() const { return renewals_; }

private:
	// The identity of a file on disk; equal identities mean the same content.
	struct FileIdentity {
		bool present = false;
		dev_t dev = 0;
		ino_t ino = 0;
		off_t size = 0;
		timespec mtime{};
		timespec ctime{};
		bool operator==(const FileIdentity &o) const;
	};
	static FileIdentity identityOf(const std::string &path);

	CURLM *multi_ = nullptr;
	std::string caFile_;
	FileIdentity caIdentity_;
	bool caFresh_ = false; // changed shortly before it was read: not trusted to stay so
	unsigned long renewals_ = 0;
};

// The cache of the calling thread, or nullptr.
TransferCache *_cloudclientTransferCache();

// Runs one easy handle whose options are set: through the calling thread's cache when it has
// one, else with curl_easy_perform. caFile as for TransferCache::perform; a CA file that is
// there but not a regular file (a pipe would block its reader) fails the transfer unread with
// CURLE_SSL_CACERT_BADFILE.
CURLcode _cloudclientTransferPerform(CURL *curl, const std::string &caFile);
