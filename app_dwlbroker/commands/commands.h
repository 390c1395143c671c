// The module's command surface: the dialplan application "dwellobroker" with its function
// table, and the three CLI entries "dwlbroker {relogin|doorlist|updimagelist|testca}",
// "dwlbroker show ..." and "dwlbroker set ...".
//
// Threads: the application runs on the host's channel threads, possibly on several at once;
// the CLI handlers on host CLI threads. None of them waits for the cloud, except the
// certificate probe of "dwlbroker testca", which blocks its CLI thread for at most the connect
// time-out plus a bounded transfer. Registration and removal run on the load/unload thread.
#pragma once

#include <atomic>
#include <cstdint>

struct ast_channel;
struct ast_cli_entry;
struct ast_cli_args;

// Takes the application's name first thing at load, before the load touches anything a copy of
// the module loaded under another file name shares (the stored state, the pipes, the SIP
// device): the host gives a name once, so such a copy declines here and the running one goes
// on untouched. Calls are turned away until _dwlBrokerCommandsRegister opens them. 0 taken;
// -1 the name is someone else's (logged), nothing of the module is registered.
int _dwlBrokerCommandsClaim();
// Registers the application (unless claimed already) and then the three CLI entries, and admits
// calls (load). 0 done; -1 something could not be registered (logged): whatever was registered
// is removed again, and the load declines.
int _dwlBrokerCommandsRegister();
// Removes what the registration made (unload, and a load that declines). New calls are turned
// away at once, a certificate probe in progress is aborted, and the calls still running are
// waited for, so that nothing of the module runs on a host thread once this returns. Safe to
// call when nothing is registered.
void _dwlBrokerCommandsUnregister();
// True while the commands are being removed: a call that starts now does nothing. The
// certificate probe also aborts its transfer on it.
bool _dwlBrokerCommandsClosing();

// Holds the commands off while the module's record is read anew (reload): calls that start
// meanwhile wait for the pause to end (at most gi_CommandReloadWaitMs) and are then carried
// out; the calls running are waited for and a certificate probe is aborted first. Does nothing
// while the commands are not registered.
class CommandsPause {
public:
	CommandsPause();
	~CommandsPause();
	CommandsPause(const CommandsPause &) = delete;
	CommandsPause &operator=(const CommandsPause &) = delete;

private:
	bool active_;
};

// How long a call that arrives during a reload waits for it to end, in ms (5000). Only tests
// change it.
extern std::atomic<int> gi_CommandReloadWaitMs;

// Keeps count of a running command (application or CLI handler) for the removal to wait for.
// During a reload the constructor waits for it to end. admitted() is false while the commands
// are being removed, or when the reload did not end in time: the call must do nothing, and
// why() says why (also logged as a warning; a CLI handler shows it on its console).
class CommandCall {
public:
	CommandCall();
	~CommandCall();
	CommandCall(const CommandCall &) = delete;
	CommandCall &operator=(const CommandCall &) = delete;
	bool admitted() const { return admitted_; }
	const char *why() const { return why_ ? why_ : ""; }

private:
	bool admitted_;
	const char *why_;
};

// --- The dialplan application -------------------------------------------------------------

// The application entry: splits "function,argument,third" with the host's splitter (quotes
// removed) and runs the matching function of the table. Always 0, so the dialplan goes on.
int _dwlBrokerAppExec(struct ast_channel *chan, const char *data);

// The functions of the table. Each gets the channel (unused) and the second argument: -1 for
// a refusal (no token, interface busy), 0 for a skip or a function without a task, otherwise
// the task preparation's result (1 queued, 0 not).
int _dwlBrokerAppRelogin(struct ast_channel *chan, const char *arg);
int _dwlBrokerDoorRelease(struct ast_channel *chan, const char *token);
int _dwlBrokerLightOn(struct ast_channel *chan, const char *token);
int _dwlBrokerImagePosition(struct ast_channel *chan, const char *token);
int _dwlBrokerCallTypeCheck(struct ast_channel *chan, const char *doorKey);
int _dwlBrokerAppCallEnd(struct ast_channel *chan, const char *arg);

// --- The CLI entries ------------------------------------------------------------------------

char *_funcHandler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a);
char *_showHandler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a);
char *_setHandler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a);

// "dwlbroker doorlist": pushes the door list when the gateway is configured and logged in.
void _dwlBrokerDoorListPush();

// "dwlbroker set logfilesize WORD": the size a word gives (leading decimal digits, times 1000
// for a last character 'K'/'k', times 1000000 for 'M'/'m'; no digits give 0). false when the
// product does not fit a signed 32-bit size.
bool _dwlBrokerLogFileSizeParse(const char *word, int32_t *size);

// --- The certificate probe ------------------------------------------------------------------

// "dwlbroker testca": fetches the cloud host's address (the origin of the base URL: scheme, host
// and port) with the configured CA file and peer verification, and logs the outcome and the
// answer. A base URL that gives no such address is refused with the reason, on the console fd
// and in the log. The probe keeps its outcome in a request state of its own: the worker's
// request state is never written from the CLI thread.
void _cloudclientRootCertificateTest(int fd);
// Seconds the probe may take after connecting (the connect time-out comes on top).
constexpr long kCaProbeTransferSec = 10;
