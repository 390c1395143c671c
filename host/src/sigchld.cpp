// Child processes in the host: as the PBX does, the host reaps every child that ends, from its
// SIGCHLD handler (wait4 for any child, without waiting, until none is left). A module that
// starts a child and wants its exit status therefore brackets the start and the wait with
// ast_replace_sigchld() and ast_unreplace_sigchld(): while at least one bracket is open the
// handler is a null one that reaps nothing, and the last unreplace puts the reaper back. The
// brackets are counted, so nested and parallel brackets of several threads are fine. Outside a
// bracket a module's own waitpid() or pclose() finds no child (ECHILD) and never sees its status.
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/wait.h>

namespace pbxhost {

namespace {

std::mutex bracket_mutex;
unsigned bracket_level = 0;          // open brackets
struct sigaction outside_bracket {}; // the handler an open bracket replaced
bool reaper_installed = false;
struct sigaction before_reaper {};   // the handler the reaper replaced

// Reaps every child that has ended. Only async-signal-safe calls; errno is kept.
void reap_children(int) {
	int saved = errno;
	int status;
	while (wait4(-1, &status, WNOHANG, nullptr) > 0) {
	}
	errno = saved;
}

// Takes the signal and does nothing, so a child's status stays for its waiter.
void ignore_child(int) {}

struct sigaction action_of(void (*handler)(int)) {
	struct sigaction sa {};
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	return sa;
}

} // namespace

void child_reaper_install() {
	std::lock_guard<std::mutex> lock(bracket_mutex);
	if (reaper_installed)
		return;
	struct sigaction reaper = action_of(reap_children);
	// Inside an open bracket the reaper only becomes the handler the last unreplace restores.
	if (bracket_level > 0) {
		before_reaper = outside_bracket;
		outside_bracket = reaper;
	} else {
		sigaction(SIGCHLD, &reaper, &before_reaper);
	}
	reaper_installed = true;
}

void child_reaper_remove() {
	std::lock_guard<std::mutex> lock(bracket_mutex);
	if (!reaper_installed)
		return;
	if (bracket_level > 0)
		outside_bracket = before_reaper;
	else
		sigaction(SIGCHLD, &before_reaper, nullptr);
	reaper_installed = false;
}

unsigned child_brackets_open() {
	std::lock_guard<std::mutex> lock(bracket_mutex);
	return bracket_level;
}

} // namespace pbxhost

extern "C" void ast_replace_sigchld(void) {
	std::lock_guard<std::mutex> lock(pbxhost::bracket_mutex);
	if (pbxhost::bracket_level++ == 0) {
		struct sigaction null_handler = pbxhost::action_of(pbxhost::ignore_child);
		sigaction(SIGCHLD, &null_handler, &pbxhost::outside_bracket);
	}
}

extern "C" void ast_unreplace_sigchld(void) {
	std::unique_lock<std::mutex> lock(pbxhost::bracket_mutex);
	if (pbxhost::bracket_level == 0) {
		lock.unlock();
		// The PBX's count would wrap and the reaper would never come back.
		ast_log(LOG_ERROR, "ast_unreplace_sigchld called without an ast_replace_sigchld before it; ignored\n");
		return;
	}
	if (--pbxhost::bracket_level == 0)
		sigaction(SIGCHLD, &pbxhost::outside_bracket, nullptr);
}
