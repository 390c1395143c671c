// The module registry: the PBX's loader.
//
// A module is a shared object opened the way the PBX opens one: first with RTLD_LAZY |
// RTLD_LOCAL, to read its module record, closed again, then with RTLD_NOW | RTLD_LOCAL
// (RTLD_GLOBAL when the record asks for global symbols), so that a symbol the host does not
// export fails the load, and the module's constructors run twice. The record registers itself
// from a constructor while dlopen runs; the loading thread collects it, checks its key,
// description and build options, and calls its load entry point.
//
// A module that declines (or fails) stays mapped and listed as not running: its unload entry
// point is never called, unload and reload are refused, and a later load calls its load entry
// point again on the same static state. Unloading calls the unload entry point and closes the
// library. As in the PBX, the loader removes nothing a module left behind, at unload as at a
// decline: every CLI entry, application, scheduler thread and thread still there is logged as
// an ERROR, and stays (a later use of it calls into a closed library). With the environment
// variable PBXHOST_LEFTOVERS=remove the host also takes them away (the CLI entries,
// applications and scheduler threads; a thread cannot be), for runs that want to go on after
// such an error, a sanitizer run say.
//
// Loads, unloads and reloads run one at a time; "module show" may run beside them.
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

struct ast_module {
	std::string name; // without ".so"
	std::string path;
	void *handle = nullptr;
	const ast_module_info *info = nullptr;
	const void *base = nullptr;
	bool running = false; // its load succeeded and it is not unloaded
};

namespace pbxhost {

namespace {

std::mutex ops_mutex;  // one load, unload or reload at a time
std::mutex data_mutex; // the lists below
std::vector<std::unique_ptr<ast_module>> loaded;
std::vector<std::string> folders;
// Records seen by library base: a library that dlclose could not really unload (it stays
// mapped) runs no constructor when it is opened again, so its record is found here.
std::map<const void *, const ast_module_info *> known;
// Records that registered outside of a load (linked into the program itself).
std::vector<const ast_module_info *> builtin;

thread_local bool loading = false;
thread_local const ast_module_info *registered = nullptr;

std::string strip_so(const std::string &name) {
	std::string n = basename_of(name.c_str());
	if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0)
		n.resize(n.size() - 3);
	return n;
}

bool is_file(const std::string &path) {
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The module file for a path or a bare name; "" when there is none.
std::string find_module_file(const std::string &path_or_name, std::string &looked) {
	if (path_or_name.find('/') != std::string::npos) {
		looked = path_or_name;
		return is_file(path_or_name) ? path_or_name : "";
	}
	std::string file = path_or_name;
	if (file.size() < 3 || file.compare(file.size() - 3, 3, ".so") != 0)
		file += ".so";
	std::lock_guard<std::mutex> lock(data_mutex);
	for (const std::string &f : folders) {
		if (!looked.empty())
			looked += ", ";
		looked += f;
		if (is_file(f + "/" + file))
			return f + "/" + file;
	}
	if (looked.empty())
		looked = "(no module folder known)";
	return "";
}

ast_module *find_loaded(const std::string &name) {
	std::string key = strip_so(name);
	for (auto &m : loaded)
		if (iequals(m->name, key) || iequals(strip_so(m->path), key))
			return m.get();
	return nullptr;
}

const void *handle_base(void *handle) {
	struct link_map *lm = nullptr;
	if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm)
		return nullptr;
	return reinterpret_cast<const void *>(lm->l_addr);
}

// Whether the host takes away what a module left behind (PBXHOST_LEFTOVERS=remove).
bool remove_leftovers() {
	const char *v = getenv("PBXHOST_LEFTOVERS");
	return v && strcmp(v, "remove") == 0;
}

// Logs an ERROR for everything the module left registered or running (when: "unloaded",
// "declined"); with remove_leftovers() also takes away what can be taken away.
void report_leftovers(const ast_module *mod, const char *when) {
	if (!mod->base)
		return;
	bool remove = remove_leftovers();
	const char *fate = remove ? "removed by the host" : "left in place";
	for (const std::string &c : cli_left_in(mod->base, remove))
		ast_log(LOG_ERROR, "Module '%s' %s with CLI command '%s' still registered (%s)\n", mod->name.c_str(), when, c.c_str(), fate);
	for (const std::string &a : apps_left_in(mod->base, remove))
		ast_log(LOG_ERROR, "Module '%s' %s with application '%s' still registered (%s)\n", mod->name.c_str(), when, a.c_str(), fate);
	if (size_t n = sched_left_in(mod->base, remove))
		ast_log(LOG_ERROR, "Module '%s' %s with %zu scheduler thread%s still running (%s)\n", mod->name.c_str(), when, n,
			n == 1 ? "" : "s", remove ? "stopped by the host" : "left in place");
	for (const std::string &t : threads_left_in(mod->base))
		ast_log(LOG_ERROR, "Module '%s' %s with thread %s still running\n", mod->name.c_str(), when, t.c_str());
}

// Closes the library of a module that is off the list.
void close_module(std::unique_ptr<ast_module> mod) {
	// An application call still running in the library would run on in unmapped code.
	if (mod->base && apps_running_in(mod->base)) {
		ast_log(LOG_ERROR, "Module '%s' is closed while a call of one of its applications runs; waiting for it\n", mod->name.c_str());
		apps_wait_idle(mod->base);
	}
	if (mod->handle && dlclose(mod->handle) != 0)
		ast_log(LOG_WARNING, "Unable to close module '%s': %s\n", mod->name.c_str(), dlerror());
}

enum ast_module_load_result call_load(enum ast_module_load_result (*fn)(void), const std::string &name) {
	try {
		return fn();
	} catch (...) {
		ast_log(LOG_ERROR, "Module '%s' threw an exception from its load entry point\n", name.c_str());
		return AST_MODULE_LOAD_FAILURE;
	}
}

int call_entry(int (*fn)(void), const std::string &name, const char *what) {
	try {
		return fn();
	} catch (...) {
		ast_log(LOG_ERROR, "Module '%s' threw an exception from its %s entry point\n", name.c_str(), what);
		return -1;
	}
}

// The last message of a load, unload or reload on this thread, for the console's answer.
thread_local std::string last_note;
// Whether the last load on this thread had a load entry point that returned FAILURE.
thread_local bool last_failed = false;

void note(int level, const char *file, int line, const char *func, const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void note(int level, const char *file, int line, const char *func, const char *fmt, ...) {
	char text[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	last_note = text;
	while (!last_note.empty() && last_note.back() == '\n')
		last_note.pop_back();
	log_text(level, file, line, func, text);
}

// The loaded module of that name; null, with the note that it is not loaded, when there is
// none. Called with ops_mutex held, so the module stays loaded.
ast_module *loaded_or_note(const std::string &name) {
	ast_module *self;
	{
		std::lock_guard<std::mutex> lock(data_mutex);
		self = find_loaded(name);
	}
	if (!self) {
		note(LOG_WARNING, "Module '%s' is not loaded\n", strip_so(name).c_str());
		return nullptr;
	}
	if (!self->running) {
		note(LOG_WARNING, "Module '%s' is not running (its load declined or failed); load it again first\n", self->name.c_str());
		return nullptr;
	}
	return self;
}

// Takes a module off the loaded list; null when it is not on it.
std::unique_ptr<ast_module> take_loaded(const ast_module *self) {
	std::lock_guard<std::mutex> lock(data_mutex);
	auto it = std::find_if(loaded.begin(), loaded.end(), [self](const auto &m) { return m.get() == self; });
	if (it == loaded.end())
		return nullptr;
	std::unique_ptr<ast_module> back = std::move(*it);
	loaded.erase(it);
	return back;
}

// Takes a loaded module off the list and closes it; its name.
std::string close_loaded(const ast_module *self) {
	std::unique_ptr<ast_module> back = take_loaded(self);
	if (!back)
		return "";
	std::string name = back->name;
	close_module(std::move(back));
	return name;
}

} // namespace

std::string module_last_note() { return last_note; }

bool module_last_load_failed() { return last_failed; }

const void *library_base_of(const void *address) {
	Dl_info info;
	if (!address || dladdr(address, &info) == 0)
		return nullptr;
	return info.dli_fbase;
}

std::string module_name_at(const void *address) {
	const void *base = library_base_of(address);
	if (!base)
		return "";
	std::lock_guard<std::mutex> lock(data_mutex);
	auto it = known.find(base);
	return it != known.end() && it->second->name ? it->second->name : "";
}

void module_folder_add(const std::string &folder) {
	std::string f = folder.empty() ? "." : folder;
	while (f.size() > 1 && f.back() == '/')
		f.pop_back();
	std::lock_guard<std::mutex> lock(data_mutex);
	if (std::find(folders.begin(), folders.end(), f) == folders.end())
		folders.push_back(f);
}

void module_add_folder(const std::string &folder) { module_folder_add(folder); }

void modules_reset_folders() {
	std::lock_guard<std::mutex> lock(data_mutex);
	folders.clear();
}

namespace {

// Opens the library once with the given dlopen flags and finds its module record: the one
// its constructor registered, or, for a library dlclose left mapped (whose constructors do
// not run again), the one seen before. Null record: the handle (if any) is closed again.
const ast_module_info *open_once(const std::string &path, int flags, void *&handle) {
	loading = true;
	registered = nullptr;
	handle = dlopen(path.c_str(), flags);
	loading = false;
	if (!handle) {
		note(LOG_ERROR, "Unable to load module %s: %s\n", path.c_str(), dlerror());
		return nullptr;
	}
	const ast_module_info *info = registered;
	if (!info) {
		std::lock_guard<std::mutex> lock(data_mutex);
		auto it = known.find(handle_base(handle));
		if (it != known.end())
			info = it->second;
	}
	if (!info || !info->name) {
		note(LOG_ERROR, "%s is not a host module (it declares no module information)\n", path.c_str());
		dlclose(handle);
		handle = nullptr;
		return nullptr;
	}
	return info;
}

// The checks of a module record before its load: key, description, build options.
bool record_acceptable(const ast_module_info *info) {
	if (!info->description) {
		note(LOG_WARNING, "Module '%s' does not provide a description.\n", info->name);
		return false;
	}
	if (!info->key) {
		note(LOG_WARNING, "Module '%s' does not provide a license key.\n", info->name);
		return false;
	}
	if (strcmp(info->key, ASTERISK_GPL_KEY) != 0) {
		note(LOG_WARNING, "Module '%s' did not provide a valid license key.\n", info->name);
		return false;
	}
	if (info->buildopt_sum[0] && strcmp(info->buildopt_sum, AST_BUILDOPT_SUM) != 0) {
		note(LOG_WARNING, "Module '%s' was not built with the same build options as this host.\n", info->name);
		return false;
	}
	return true;
}

// Calls the load entry point of a listed module; ops_mutex held.
int start_module(ast_module *self) {
	const ast_module_info *info = self->info;
	enum ast_module_load_result res = info->load ? call_load(info->load, self->name) : AST_MODULE_LOAD_SUCCESS;
	if (res == AST_MODULE_LOAD_SUCCESS) {
		{
			std::lock_guard<std::mutex> lock(data_mutex);
			self->running = true;
		}
		note(LOG_NOTICE, "Loaded module %s => (%s)\n", self->name.c_str(), info->description ? info->description : "");
		return res;
	}
	last_failed = res != AST_MODULE_LOAD_DECLINE;
	if (res == AST_MODULE_LOAD_DECLINE)
		note(LOG_NOTICE, "Module '%s' declined to load; it stays mapped, not running\n", self->name.c_str());
	else
		note(LOG_ERROR, "Module '%s' failed to load (result %d); it stays mapped, not running\n", self->name.c_str(), static_cast<int>(res));
	std::string keep = last_note;
	report_leftovers(self, res == AST_MODULE_LOAD_DECLINE ? "declined" : "failed");
	last_note = keep;
	return res;
}

} // namespace

int module_load(const std::string &path_or_name) {
	std::lock_guard<std::mutex> ops(ops_mutex);
	last_note.clear();
	last_failed = false;
	std::string looked;
	std::string path = find_module_file(path_or_name, looked);
	ast_module *listed = nullptr;
	{
		std::lock_guard<std::mutex> lock(data_mutex);
		listed = find_loaded(path.empty() ? path_or_name : path);
		if (listed && listed->running) {
			note(LOG_WARNING, "Module '%s' is already loaded\n", listed->name.c_str());
			return -1;
		}
	}
	// A module that declined before is still mapped: its load runs again on its old state.
	if (listed)
		return start_module(listed);
	if (path.empty()) {
		note(LOG_ERROR, "Module file '%s' not found (looked in %s)\n", path_or_name.c_str(), looked.c_str());
		return -1;
	}
	// A module given as a path also makes its folder one to look in.
	if (path_or_name.find('/') != std::string::npos) {
		size_t slash = path.rfind('/');
		module_folder_add(slash == 0 ? "/" : path.substr(0, slash));
	}

	// First open: the record only, symbols resolved when used; then closed again.
	void *handle = nullptr;
	const ast_module_info *info = open_once(path, RTLD_LAZY | RTLD_LOCAL, handle);
	if (!info)
		return -1;
	bool global = (info->flags & AST_MODFLAG_GLOBAL_SYMBOLS) != 0;
	dlclose(handle);
	// Second open: every symbol resolved now.
	info = open_once(path, RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL), handle);
	if (!info)
		return -1;
	if (!record_acceptable(info)) {
		dlclose(handle);
		return -1;
	}
	// As in the PBX a module is known by its file name: a copy of a module under another name
	// is a module of its own (whose registrations then meet those of the first).
	auto mod = std::make_unique<ast_module>();
	mod->name = strip_so(path);
	mod->path = path;
	mod->handle = handle;
	mod->info = info;
	mod->base = library_base_of(info);
	ast_module *self = mod.get();
	std::string refused;
	{
		std::lock_guard<std::mutex> lock(data_mutex);
		if (ast_module *same = find_loaded(mod->name))
			refused = "Module '" + same->name + "' is already loaded";
		else
			for (auto &m : loaded)
				if (m->base == mod->base)
					refused = "Module file " + path + " is the library of module '" + m->name + "', already loaded";
		if (refused.empty()) {
			const_cast<ast_module_info *>(info)->self = self;
			loaded.push_back(std::move(mod));
		}
	}
	if (!refused.empty()) {
		note(LOG_WARNING, "%s\n", refused.c_str());
		// Outside the lists' lock: closing may run the library's destructors, and a module
		// record's destructor unregisters it under that lock.
		dlclose(handle);
		return -1;
	}
	return start_module(self);
}

int module_unload(const std::string &name) {
	std::lock_guard<std::mutex> ops(ops_mutex);
	last_note.clear();
	ast_module *self = loaded_or_note(name);
	if (!self)
		return -1;
	if (apps_running_for(self)) {
		note(LOG_WARNING, "Soft unload failed, '%s' has a call of its application running\n", self->name.c_str());
		return -1;
	}
	int res = self->info->unload ? call_entry(self->info->unload, self->name, "unload") : 0;
	if (res != 0) {
		note(LOG_WARNING, "Module '%s' refused to unload (result %d); it stays loaded\n", self->name.c_str(), res);
		return res;
	}
	{
		std::lock_guard<std::mutex> lock(data_mutex);
		self->running = false;
	}
	report_leftovers(self, "unloaded");
	note(LOG_NOTICE, "Unloaded module '%s'\n", close_loaded(self).c_str());
	return 0;
}

int module_reload(const std::string &name) {
	std::lock_guard<std::mutex> ops(ops_mutex);
	last_note.clear();
	ast_module *self = loaded_or_note(name);
	if (!self)
		return -1;
	if (!self->info->reload) {
		note(LOG_NOTICE, "Module '%s' has no reload entry point\n", self->name.c_str());
		return -1;
	}
	// As in the PBX, the result of a reload is not looked at.
	call_entry(self->info->reload, self->name, "reload");
	note(LOG_NOTICE, "Reloaded module '%s'\n", self->name.c_str());
	return 0;
}

void modules_unload_all() {
	for (;;) {
		std::string name;
		bool running;
		{
			std::lock_guard<std::mutex> lock(data_mutex);
			if (loaded.empty())
				return;
			name = loaded.back()->name;
			running = loaded.back()->running;
		}
		if (running && module_unload(name) == 0)
			continue;
		// A module that declined (its unload entry point is never called) or refuses is closed
		// anyway: the host is going away.
		std::lock_guard<std::mutex> ops(ops_mutex);
		const ast_module *self;
		{
			std::lock_guard<std::mutex> lock(data_mutex);
			auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto &m) { return m->name == name; });
			self = it == loaded.end() ? nullptr : it->get();
		}
		if (std::unique_ptr<ast_module> back = take_loaded(self))
			close_module(std::move(back));
	}
}

std::string modules_show() {
	std::lock_guard<std::mutex> lock(data_mutex);
	std::string out;
	char line[512];
	snprintf(line, sizeof line, "%-30s %-40s %s\n", "Module", "Description", "Status");
	out += line;
	for (auto &m : loaded) {
		snprintf(line, sizeof line, "%-30s %-40s %s\n", (m->name + ".so").c_str(),
			m->info->description ? m->info->description : "", m->running ? "Running" : "Not Running");
		out += line;
	}
	out += std::to_string(loaded.size()) + (loaded.size() == 1 ? " module loaded\n" : " modules loaded\n");
	return out;
}

} // namespace pbxhost

extern "C" void ast_module_register(const struct ast_module_info *info) {
	if (!info)
		return;
	if (pbxhost::loading && !pbxhost::registered)
		pbxhost::registered = info;
	std::lock_guard<std::mutex> lock(pbxhost::data_mutex);
	if (!pbxhost::loading)
		pbxhost::builtin.push_back(info);
	pbxhost::known[pbxhost::library_base_of(info)] = info;
}

extern "C" void ast_module_unregister(const struct ast_module_info *info) {
	if (!info)
		return;
	std::lock_guard<std::mutex> lock(pbxhost::data_mutex);
	for (auto it = pbxhost::known.begin(); it != pbxhost::known.end();) {
		if (it->second == info)
			it = pbxhost::known.erase(it);
		else
			++it;
	}
	pbxhost::builtin.erase(std::remove(pbxhost::builtin.begin(), pbxhost::builtin.end(), info), pbxhost::builtin.end());
}
