// The cloud client record, the module-wide globals, the stored cloud state and its locks.
#include "state/cloud_client.h"

#include "common/bounded_text.h"
#include "common/rate_limit.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/pbx.h"

st_CloudClient gst_CloudClient;

char sz_CaFile[128];
int32_t s32_Phase;
int32_t s32_ReLoginPeriod = 60;
struct ast_sched_thread *sched_timer;
struct ast_sched_thread *sched_video;
ast_mutex_t dwl_mutex;

namespace {

// The CA path is short and changed rarely (CLI); a dedicated lock keeps its readers safe.
std::mutex ca_file_mutex;
// Whether the two tracked mutexes exist; only the load/unload/reload thread changes it.
bool locks_created;

// The cloud state the module set last while the store refused to take it (a full disk); none
// while the store holds the module's state. The module goes on from it, and stores it again
// as soon as the store takes it. Guarded by dwl_mutex.
bool unstored = false;
int32_t unstored_state = 0;
// When the store is asked again at the earliest (steady clock, ms).
int64_t unstored_retry_ms = 0;
constexpr int64_t kStoreRetryMs = 1000;
dwl::RateLimit g_StoreFailure(60);

int64_t steadyMs() {
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

// Writes the state's text into the store; false, with an error in the log, when the store
// refuses it: the module then keeps the state as unstored_state. Called with dwl_mutex held.
bool stateStore(int32_t state, const char *text) {
	if (ast_db_put("mgmt", "dwlbrk_state", text) == 0) {
		if (unstored)
			ast_log(LOG_NOTICE, "the cloud state %s is stored again\n", text);
		unstored = false;
		return true;
	}
	uint32_t suppressed = 0;
	if (g_StoreFailure.allow(&suppressed))
		ast_log(LOG_ERROR,
			"cannot store the cloud state %s (mgmt/dwlbrk_state): the module goes on with it and stores it once the "
			"store takes it (%u more failed writes since the last report)\n",
			text, suppressed);
	unstored = true;
	unstored_state = state;
	unstored_retry_ms = steadyMs() + kStoreRetryMs;
	return false;
}

const char *const kStateNames[] = {
	"E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED",
	"E_CL_CLOUD_STATE_UNDEF",
	"E_CL_CLOUD_STATE_SERVICE_UNREACHABLE",
	"E_CL_CLOUD_STATE_SRV_RESET",
	"E_CL_CLOUD_STATE_REGISTERED",
	"E_CL_CLOUD_STATE_LOGIN",
	"E_CL_CLOUD_STATE_PEND_LOGIN",
	"E_CL_CLOUD_STATE_LOGIN_FAIL",
	"E_CL_CLOUD_STATE_LOGIN_TIMEOUT",
};

} // namespace

void _cloudclientLocksCreate() {
	if (locks_created)
		return;
	ast_mutex_init(&dwl_mutex);
	ast_mutex_init(&queue_mutex);
	locks_created = true;
}

void _cloudclientDestroy() {
	if (!locks_created)
		return;
	ast_mutex_destroy(&queue_mutex);
	ast_mutex_destroy(&dwl_mutex);
	locks_created = false;
	// A state the store refused goes with the module: the next load writes its own.
	unstored = false;
}

namespace {

// Asks the store again for a state it refused, at most once a second. Called with dwl_mutex held.
void unstoredRetry() {
	if (!unstored || steadyMs() < unstored_retry_ms)
		return;
	char text[4];
	DWL_TEXT_FORMAT(text, "%d", static_cast<int>(unstored_state));
	stateStore(unstored_state, text);
}

} // namespace

E_CL_CLOUD_STATE _cloudclientStateGet() {
	// Four zeroed bytes: at most three characters of the stored text are taken.
	char text[4] = {0, 0, 0, 0};
	ast_mutex_lock(&dwl_mutex);
	unstoredRetry();
	E_CL_CLOUD_STATE state;
	if (unstored) {
		// The store has an older state than the one the module set: the module's own counts.
		state = static_cast<E_CL_CLOUD_STATE>(unstored_state);
	} else {
		ast_db_get("mgmt", "dwlbrk_state", text, sizeof(text));
		// Not a number gives 0, trailing characters are ignored.
		state = static_cast<E_CL_CLOUD_STATE>(std::strtol(text, nullptr, 10));
	}
	_cloudclientCloudStateCache(state);
	ast_mutex_unlock(&dwl_mutex);
	return state;
}

void _cloudclientStateStoreRetry() {
	ast_mutex_lock(&dwl_mutex);
	unstoredRetry();
	ast_mutex_unlock(&dwl_mutex);
}

void _cloudclientRequestStateSet(E_CL_CLOUD_STATE state) {
	char text[4];
	DWL_TEXT_FORMAT(text, "%d", static_cast<int>(state));
	ast_mutex_lock(&dwl_mutex);
	// A store write is a committed transaction with its syncs; the worker writes the state
	// after every answer, mostly the value that is already there. The entry is compared
	// exactly first (same text, not just the same number), and an equal entry is left as it
	// is: a reader of the store cannot tell that from a write of the same text.
	char stored[sizeof text + 1] = {};
	if (ast_db_get("mgmt", "dwlbrk_state", stored, sizeof stored) != 0 || std::strcmp(stored, text) != 0)
		stateStore(state, text);
	else
		unstored = false; // the store holds it already
	ast_mutex_unlock(&dwl_mutex);
}

const char *_cloudclientStateName(int32_t state) {
	if (state < 0 || state >= static_cast<int32_t>(sizeof(kStateNames) / sizeof(kStateNames[0])))
		return "unknown";
	return kStateNames[state];
}

E_CL_CLOUD_STATE _cloudclientCloudStateCached() {
	return std::atomic_ref<E_CL_CLOUD_STATE>(gst_CloudClient.e_CloudState).load();
}

void _cloudclientCloudStateCache(E_CL_CLOUD_STATE state) {
	std::atomic_ref<E_CL_CLOUD_STATE>(gst_CloudClient.e_CloudState).store(state);
}

std::string _cloudclientCaFileCopy() {
	std::lock_guard<std::mutex> guard(ca_file_mutex);
	return std::string(sz_CaFile);
}

bool _cloudclientCaFileSet(const char *path) {
	if (!path || std::strlen(path) >= sizeof(sz_CaFile))
		return false;
	std::lock_guard<std::mutex> guard(ca_file_mutex);
	dwl::textClear(sz_CaFile);
	dwl::textCopy(sz_CaFile, path);
	return true;
}
