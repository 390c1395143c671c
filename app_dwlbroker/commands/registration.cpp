// Registration of the dialplan application and the three CLI entries with the host, and
// their removal.
//
// The host does not clean up after a module, and a CLI entry whose handler is running when
// it is unregistered stays behind: so removal first turns new calls away, aborts a running
// certificate probe, waits for the calls still running and only then unregisters. After that
// nothing of the module runs on a host channel or CLI thread, and unload may free the queue.
#include "commands/commands.h"
#include "state/module_self.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/pbx.h"

namespace {

const char kAppName[] = "dwellobroker";

// What "core show application dwellobroker" tells an installer.
const char kAppSynopsis[] = "Brokers the gateway's door, light, camera and picture calls with the QUV cloud service";
const char kAppDescription[] =
	"  dwellobroker(FUNCTION,ARGUMENT,THIRD)\n"
	"All three arguments must be given and not be empty (THIRD is not read). The application\n"
	"always returns 0: it queues the work for the cloud, whose answer comes later.\n"
	"FUNCTION, and what ARGUMENT is:\n"
	"  opendoor          the smartphone application's token: the door is released once the\n"
	"                    cloud's answer proves this very opening\n"
	"  switchlight       the token: the light is switched once the cloud's answer proves it\n"
	"  setimageposition  the token: the camera view moves to the position the cloud confirms\n"
	"  deleteimage       the token: the picture the cloud confirms is deleted from the store\n"
	"  checkcalltype     a door key: stores dwellodev/calltype (3 audio door, 2 video door, 0 other)\n"
	"  getnonce          not read: asks the cloud for a new nonce of the live video\n"
	"  updateimagelist   not read: sends the list of stored pictures\n"
	"  relogin           not read: a new login\n"
	"  endcall           not read: ends the live video of the call\n"
	"opendoor, switchlight and setimageposition run only while the gateway is logged in\n"
	"(mgmt/dwlbrk_state 5); otherwise the log says \"interface busy\".\n"
	"Example: exten => 100,1,dwellobroker(opendoor,${TOKEN},quvapp)";

// The module's CLI entries, in this order; the host writes into them, so the table is not const.
struct ast_cli_entry cli_dwlbroker[] = {
	AST_CLI_DEFINE(_funcHandler, "dwello broker: Reload module, load doorlist and update image list"),
	AST_CLI_DEFINE(_showHandler, "dwello broker: Showing functions"),
	AST_CLI_DEFINE(_setHandler, "dwello broker: Set functions"),
};
constexpr int kCliEntries = sizeof cli_dwlbroker / sizeof cli_dwlbroker[0];

bool app_registered;
bool cli_registered;

// Load (until the commands are registered) and unload: calls are turned away. Reload: calls
// wait for it to end (the pause), at most gi_CommandReloadWaitMs. Calls admitted and running
// are counted in running, calls waiting for a reload in waiting; the removal waits for both.
std::atomic<bool> closing{false};
std::atomic<bool> paused{false};
std::atomic<int> running{0};
std::atomic<int> waiting{0};
// Held while paused or closing changes, so that no waiting call misses the change.
std::mutex g_GateLock;
std::condition_variable g_GateChanged;

// How long the removal waits for running calls before it says so (it goes on waiting: the
// module must not be released under a running call).
constexpr auto kDrainReport = std::chrono::seconds(2);

// Calls of the entries' handlers that the PBX still counts (the entry's inuse): a handler has
// returned to the PBX's code, which lowers the count after it. An entry unregistered while
// its count is up stays registered.
bool cliEntriesInUse() {
	for (const ast_cli_entry &e : cli_dwlbroker)
		if (__atomic_load_n(&e.inuse, __ATOMIC_ACQUIRE) > 0)
			return true;
	return false;
}

// Waits until no admitted call runs any more (and, for the removal, no call waits for a
// reload), saying so when that takes long.
void runningCallsWait(bool removal) {
	auto start = std::chrono::steady_clock::now();
	bool reported = false;
	while (running.load() > 0 || (removal && (waiting.load() > 0 || (cli_registered && cliEntriesInUse())))) {
		if (!reported && std::chrono::steady_clock::now() - start > kDrainReport) {
			ast_log(LOG_WARNING, "waiting for %d running dwellobroker commands\n", running.load());
			reported = true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

void gateSet(std::atomic<bool> &flag, bool value) {
	{
		std::lock_guard<std::mutex> lock(g_GateLock);
		flag = value;
	}
	g_GateChanged.notify_all();
}

} // namespace

std::atomic<int> gi_CommandReloadWaitMs{5000};

CommandCall::CommandCall() : admitted_(false), why_(nullptr) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gi_CommandReloadWaitMs.load());
	bool waited = false;
	for (;;) {
		running.fetch_add(1);
		if (!closing.load() && !paused.load()) {
			admitted_ = true;
			break;
		}
		running.fetch_sub(1);
		if (closing.load()) {
			why_ = "the module is being loaded or unloaded";
			break;
		}
		// A reload is under way: the call is carried out once it has ended. It counts as
		// waiting until it is admitted or has said why not: an unload waits for it that long.
		if (!waited)
			waiting.fetch_add(1);
		waited = true;
		bool ended;
		{
			std::unique_lock<std::mutex> lock(g_GateLock);
			ended = g_GateChanged.wait_until(lock, deadline, [] { return !paused.load() || closing.load(); });
		}
		if (!ended) {
			why_ = "the module's reload did not end in time";
			break;
		}
	}
	if (why_)
		ast_log(LOG_WARNING, "dwellobroker: %s; the command is not run\n", why_);
	else if (waited)
		ast_log(LOG_NOTICE, "dwellobroker: the call waited for the reload to end\n");
	if (waited)
		waiting.fetch_sub(1);
}

CommandCall::~CommandCall() {
	if (admitted_)
		running.fetch_sub(1);
}

bool _dwlBrokerCommandsClosing() { return closing.load() || paused.load(); }

namespace {

// Registers the application; with the module's handle the PBX refuses to unload the module
// while a call runs. False when the name is taken (logged).
bool appRegister() {
	if (app_registered)
		return true;
	if (ast_register_application2(kAppName, _dwlBrokerAppExec, kAppSynopsis, kAppDescription, gp_ModuleSelf) != 0) {
		ast_log(LOG_ERROR, "cannot register the dialplan application %s: another module (another copy of this one?) has it\n",
			kAppName);
		return false;
	}
	app_registered = true;
	return true;
}

} // namespace

int _dwlBrokerCommandsClaim() {
	gateSet(closing, true);
	return appRegister() ? 0 : -1;
}

int _dwlBrokerCommandsRegister() {
	if (!appRegister()) {
		_dwlBrokerCommandsUnregister();
		return -1;
	}
	cli_registered = true; // entries that did register must go again, also when others failed
	if (ast_cli_register_multiple(cli_dwlbroker, kCliEntries) != 0) {
		ast_log(LOG_ERROR, "cannot register the dwlbroker CLI commands\n");
		_dwlBrokerCommandsUnregister();
		return -1;
	}
	gateSet(closing, false);
	return 0;
}

CommandsPause::CommandsPause() : active_(app_registered && !closing.load() && !paused.load()) {
	if (!active_)
		return;
	gateSet(paused, true);
	runningCallsWait(false);
}

CommandsPause::~CommandsPause() {
	if (active_)
		gateSet(paused, false);
}

void _dwlBrokerCommandsUnregister() {
	gateSet(closing, true);
	runningCallsWait(true);
	if (cli_registered) {
		ast_cli_unregister_multiple(cli_dwlbroker, kCliEntries);
		cli_registered = false;
	}
	if (app_registered) {
		ast_unregister_application(kAppName);
		app_registered = false;
	}
}
