// Dialplan applications and channels.
//
// The registry maps application names (without regard to case) to their entry points. The
// console's "dialplan exec" runs one on a new channel thread, as a call would, and waits for it.
// The argument splitter is the one dialplan applications use for their comma lists.
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <list>
#include <string>
#include <strings.h>
#include <thread>

namespace pbxhost {

namespace {

struct NoCase {
	bool operator()(const std::string &a, const std::string &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

typedef int (*ast_app_fn)(struct ast_channel *chan, const char *data);

struct App {
	ast_app_fn execute;
	void *mod;
	std::string synopsis;    // "" when registered without one
	std::string description;
};

std::mutex apps_mutex;
std::condition_variable apps_idle;
std::map<std::string, App, NoCase> apps;
// A call in progress: its entry point and the module handle it was registered with.
struct Call {
	ast_app_fn fn;
	void *mod;
};
std::list<Call> running;
std::atomic<unsigned> channel_serial{0};

} // namespace

void apps_reset() {
	std::lock_guard<std::mutex> lock(apps_mutex);
	apps.clear();
}

int app_run(const std::string &app, const std::string &args, bool &found) {
	ast_app_fn fn = nullptr;
	std::list<Call>::iterator me;
	{
		std::lock_guard<std::mutex> lock(apps_mutex);
		auto it = apps.find(app);
		found = it != apps.end();
		if (!found)
			return -1;
		fn = it->second.execute;
		me = running.insert(running.end(), Call{fn, it->second.mod});
	}
	char name[64];
	snprintf(name, sizeof name, "Local/exec-%08x", ++channel_serial);
	ast_channel chan{};
	chan.name = name;
	chan.language = "en";
	snprintf(chan.context, sizeof chan.context, "%s", "default");
	snprintf(chan.exten, sizeof chan.exten, "%s", "s");
	chan.priority = 1;
	int result = -1;
	// A call runs on its own channel thread; the console waits for it.
	std::thread t([&] {
		pthread_setname_np(pthread_self(), "channel");
		result = fn(&chan, args.c_str());
	});
	t.join();
	{
		std::lock_guard<std::mutex> lock(apps_mutex);
		running.erase(me);
	}
	apps_idle.notify_all();
	return result;
}

std::string app_info(const std::string &app) {
	std::lock_guard<std::mutex> lock(apps_mutex);
	auto it = apps.find(app);
	if (it == apps.end())
		return "";
	auto or_none = [](const std::string &text) { return text.empty() ? std::string("Not available") : text; };
	// The sections the PBX prints for an application registered with plain texts.
	return "\n  -= Info about application '" + it->first + "' =- \n\n[Synopsis]\n" + or_none(it->second.synopsis) +
		"\n\n[Description]\n" + or_none(it->second.description) +
		"\n\n[Syntax]\nNot available\n\n[Arguments]\nNot available\n\n[See Also]\nNot available\n";
}

bool apps_running_in(const void *library_base) {
	std::lock_guard<std::mutex> lock(apps_mutex);
	for (const Call &c : running)
		if (library_base_of(reinterpret_cast<const void *>(c.fn)) == library_base)
			return true;
	return false;
}

bool apps_running_for(const void *module) {
	std::lock_guard<std::mutex> lock(apps_mutex);
	for (const Call &c : running)
		if (c.mod && c.mod == module)
			return true;
	return false;
}

void apps_wait_idle(const void *library_base) {
	std::unique_lock<std::mutex> lock(apps_mutex);
	apps_idle.wait(lock, [&] {
		for (const Call &c : running)
			if (library_base_of(reinterpret_cast<const void *>(c.fn)) == library_base)
				return false;
		return true;
	});
}

std::vector<std::string> apps_left_in(const void *library_base, bool remove) {
	std::vector<std::string> left;
	std::lock_guard<std::mutex> lock(apps_mutex);
	for (auto it = apps.begin(); it != apps.end();) {
		if (library_base_of(reinterpret_cast<const void *>(it->second.execute)) == library_base) {
			left.push_back(it->first);
			if (remove) {
				it = apps.erase(it);
				continue;
			}
		}
		++it;
	}
	return left;
}

} // namespace pbxhost

extern "C" int ast_register_application2(const char *app, int (*execute)(struct ast_channel *, const char *),
	const char *synopsis, const char *description, void *mod) {
	if (!app || !*app || !execute)
		return -1;
	std::lock_guard<std::mutex> lock(pbxhost::apps_mutex);
	if (!pbxhost::apps.emplace(app, pbxhost::App{execute, mod, synopsis ? synopsis : "", description ? description : ""}).second) {
		ast_log(LOG_WARNING, "Already have an application '%s'\n", app);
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
	if (!array || arraylen <= 0)
		return 0;
	memset(array, 0, static_cast<size_t>(arraylen) * sizeof *array);
	if (!buf)
		return 0;
	unsigned int argc = 0;
	const unsigned int len = static_cast<unsigned int>(arraylen);
	char *scan = buf;
	while (*scan) {
		// The last slot takes the rest of the text, delimiters and all.
		bool last = argc == len - 1;
		array[argc++] = scan;
		char *out = scan; // quotes and escapes are taken out in place
		int paren = 0, bracket = 0;
		bool quoted = false, escaped = false, cut = false;
		for (; *scan; ++scan) {
			char c = *scan;
			if (escaped) {
				escaped = false;
			} else if (remove_chars && c == '\\') {
				escaped = true;
				continue;
			} else if (c == '"') {
				quoted = !quoted;
				if (remove_chars)
					continue;
			} else if (c == '(') {
				++paren; // counted inside quotes too
			} else if (c == ')') {
				if (paren)
					--paren;
			} else if (c == '[') {
				++bracket;
			} else if (c == ']') {
				if (bracket)
					--bracket;
			} else if (c == delim && !last && !paren && !bracket && !quoted) {
				cut = true;
				break;
			}
			*out++ = c;
		}
		char *next = cut ? scan + 1 : scan;
		*out = '\0';
		scan = next;
		if (cut && !*scan) {
			// A delimiter at the very end leaves one more, empty, argument.
			array[argc++] = scan;
			break;
		}
		if (last)
			break;
	}
	return argc;
}
