// Dialplan applications and channels.
//
// The registry maps application names (without regard to case) to their entry points. The
// console's "dialplan exec" runs one on a new channel thread, as a call would, and waits for it.
// The argument splitter is the one dialplan applications use for their comma lists.
#include "pbxhost/internal.h"

#include <asterisk/app.h>
#include <asterisk/channel.h>
#include <asterisk/logger.h>
#include <asterisk/pbx.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <strings.h>
#include <thread>

struct ast_channel {
	std::string name;
};

namespace pbxhost {

namespace {

struct NoCase {
	bool operator()(const std::string &a, const std::string &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

struct App {
	ast_app_fn execute;
	struct ast_module *mod;
};

std::mutex apps_mutex;
std::condition_variable apps_idle;
std::map<std::string, App, NoCase> apps;
std::multiset<ast_app_fn> running; // entry points of the calls in progress
std::atomic<unsigned> channel_serial{0};

} // namespace

void apps_reset() {
	std::lock_guard<std::mutex> lock(apps_mutex);
	apps.clear();
}

int app_run(const std::string &app, const std::string &args, bool &found) {
	ast_app_fn fn = nullptr;
	{
		std::lock_guard<std::mutex> lock(apps_mutex);
		auto it = apps.find(app);
		found = it != apps.end();
		if (!found)
			return -1;
		fn = it->second.execute;
		running.insert(fn);
	}
	char name[64];
	snprintf(name, sizeof name, "Local/exec-%08x", ++channel_serial);
	ast_channel chan{name};
	int result = -1;
	// A call runs on its own channel thread; the console waits for it.
	std::thread t([&] {
		pthread_setname_np(pthread_self(), "channel");
		result = fn(&chan, args.c_str());
	});
	t.join();
	{
		std::lock_guard<std::mutex> lock(apps_mutex);
		running.erase(running.find(fn));
	}
	apps_idle.notify_all();
	return result;
}

void apps_wait_idle(const void *library_base) {
	std::unique_lock<std::mutex> lock(apps_mutex);
	apps_idle.wait(lock, [&] {
		for (ast_app_fn fn : running)
			if (library_base_of(reinterpret_cast<const void *>(fn)) == library_base)
				return false;
		return true;
	});
}

std::vector<std::string> apps_remove_in(const void *library_base) {
	std::vector<std::string> removed;
	std::lock_guard<std::mutex> lock(apps_mutex);
	for (auto it = apps.begin(); it != apps.end();) {
		if (library_base_of(reinterpret_cast<const void *>(it->second.execute)) == library_base) {
			removed.push_back(it->first);
			it = apps.erase(it);
		} else {
			++it;
		}
	}
	return removed;
}

} // namespace pbxhost

extern "C" const char *ast_channel_name(const struct ast_channel *chan) { return chan ? chan->name.c_str() : "(none)"; }

extern "C" int ast_register_application2(const char *app, ast_app_fn execute, const char *, const char *, struct ast_module *mod) {
	if (!app || !*app || !execute)
		return -1;
	std::lock_guard<std::mutex> lock(pbxhost::apps_mutex);
	if (!pbxhost::apps.emplace(app, pbxhost::App{execute, mod}).second) {
		ast_log(LOG_WARNING, "Application '%s' is already registered\n", app);
		return -1;
	}
	ast_log(LOG_NOTICE, "Registered application '%s'\n", app);
	return 0;
}

extern "C" int ast_unregister_application(const char *app) {
	if (!app)
		return -1;
	std::lock_guard<std::mutex> lock(pbxhost::apps_mutex);
	if (pbxhost::apps.erase(app) == 0)
		return -1;
	ast_log(LOG_NOTICE, "Unregistered application '%s'\n", app);
	return 0;
}

extern "C" unsigned int __ast_app_separate_args(char *buf, char delim, int remove_chars, char **array, int arraylen) {
	if (!buf || !array || arraylen <= 0)
		return 0;
	unsigned int argc = 0;
	char *scan = buf;
	while (*scan && argc < static_cast<unsigned>(arraylen)) {
		array[argc++] = scan;
		bool quoted = false;
		int paren = 0;
		char *out = scan; // quotes and escapes are removed in place
		for (; *scan; ++scan) {
			char c = *scan;
			// The last argument takes the rest of the text, delimiters and all.
			if (c == delim && !quoted && paren == 0 && argc < static_cast<unsigned>(arraylen))
				break;
			if (c == '(' && !quoted)
				++paren;
			else if (c == ')' && !quoted && paren > 0)
				--paren;
			if (c == '"') {
				quoted = !quoted;
				if (remove_chars)
					continue;
			} else if (c == '\\' && remove_chars && scan[1]) {
				*out++ = *++scan;
				continue;
			}
			*out++ = c;
		}
		bool more = *scan == delim;
		if (more)
			++scan;
		*out = '\0';
		if (more && !*scan && argc < static_cast<unsigned>(arraylen)) {
			// A delimiter at the very end leaves one more, empty, argument.
			array[argc++] = scan;
		}
	}
	for (unsigned i = argc; i < static_cast<unsigned>(arraylen); ++i)
		array[i] = nullptr;
	return argc;
}
