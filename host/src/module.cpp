// The module registry.
//
// A module is a shared object opened with dlopen (RTLD_NOW | RTLD_GLOBAL). Its module
// information record registers itself from a constructor while dlopen runs; the loading thread
// collects it and calls the record's load entry point. A module that declines (or fails) is
// closed again at once. Unloading calls the unload entry point and closes the library; CLI
// entries, applications and scheduler threads the module forgot to unregister or destroy are
// removed first, so nothing in the host points into a closed library. (A module that still
// holds the pointer of such a scheduler thread and destroys it later gets a message, not a
// second free.)
//
// Loads, unloads and reloads run one at a time; "module show" may run beside them.
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include <asterisk/logger.h>
#include <asterisk/module.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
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

// Removes what an unloaded module left registered and closes its library.
void close_module(std::unique_ptr<ast_module> mod) {
	if (mod->base) {
		for (const std::string &c : cli_remove_in(mod->base))
			ast_log(LOG_WARNING, "Module '%s' left CLI command '%s' registered; removed\n", mod->name.c_str(), c.c_str());
		for (const std::string &a : apps_remove_in(mod->base))
			ast_log(LOG_WARNING, "Module '%s' left application '%s' registered; removed\n", mod->name.c_str(), a.c_str());
		if (size_t n = sched_remove_in(mod->base))
			ast_log(LOG_WARNING, "Module '%s' left %zu scheduler thread%s running; stopped\n", mod->name.c_str(), n, n == 1 ? "" : "s");
	}
	// An application call still running in the library must end before its code goes away.
	if (mod->base)
		apps_wait_idle(mod->base);
	if (mod->handle && dlclose(mod->handle) != 0)
		ast_log(LOG_WARNING, "Unable to close module '%s': %s\n", mod->name.c_str(), dlerror());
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
	if (!self)
		note(LOG_WARNING, "Module '%s' is not loaded\n", strip_so(name).c_str());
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

int module_load(const std::string &path_or_name) {
	std::lock_guard<std::mutex> ops(ops_mutex);
	last_note.clear();
	std::string looked;
	std::string path = find_module_file(path_or_name, looked);
	if (path.empty()) {
		note(LOG_ERROR, "Module file '%s' not found (looked in %s)\n", path_or_name.c_str(), looked.c_str());
		return -1;
	}
	{
		std::lock_guard<std::mutex> lock(data_mutex);
		if (ast_module *m = find_loaded(path)) {
			note(LOG_WARNING, "Module '%s' is already loaded\n", m->name.c_str());
			return -1;
		}
	}
	// A module given as a path also makes its folder one to look in.
	if (path_or_name.find('/') != std::string::npos) {
		size_t slash = path.rfind('/');
		module_folder_add(slash == 0 ? "/" : path.substr(0, slash));
	}

	loading = true;
	registered = nullptr;
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
	loading = false;
	if (!handle) {
		note(LOG_ERROR, "Unable to load module %s: %s\n", path.c_str(), dlerror());
		return -1;
	}
	const void *base = handle_base(handle);
	const ast_module_info *info = registered;
	if (!info) {
		std::lock_guard<std::mutex> lock(data_mutex);
		auto it = known.find(base);
		if (it != known.end())
			info = it->second;
	}
	if (!info || !info->name) {
		note(LOG_ERROR, "%s is not a host module (it declares no module information)\n", path.c_str());
		dlclose(handle);
		return -1;
	}
	auto mod = std::make_unique<ast_module>();
	mod->name = info->name;
	mod->path = path;
	mod->handle = handle;
	mod->info = info;
	mod->base = library_base_of(info);
	ast_module *self = mod.get();
	{
		std::lock_guard<std::mutex> lock(data_mutex);
		if (find_loaded(mod->name)) {
			note(LOG_WARNING, "Module '%s' is already loaded\n", mod->name.c_str());
			// The same library is already open: closing this handle only drops a reference.
			dlclose(handle);
			return -1;
		}
		const_cast<ast_module_info *>(info)->self = self;
		loaded.push_back(std::move(mod));
	}

	int res = info->load ? call_entry(info->load, self->name, "load") : AST_MODULE_LOAD_SUCCESS;
	if (res == AST_MODULE_LOAD_SUCCESS) {
		note(LOG_NOTICE, "Loaded module %s => (%s)\n", self->name.c_str(), info->description ? info->description : "");
		return res;
	}
	if (res == AST_MODULE_LOAD_DECLINE)
		note(LOG_NOTICE, "Module '%s' declined to load; unloading it\n", self->name.c_str());
	else
		note(LOG_ERROR, "Module '%s' failed to load (result %d); unloading it\n", self->name.c_str(), res);
	ast_log(LOG_NOTICE, "Unloaded module '%s'\n", close_loaded(self).c_str());
	return res;
}

int module_unload(const std::string &name) {
	std::lock_guard<std::mutex> ops(ops_mutex);
	last_note.clear();
	ast_module *self = loaded_or_note(name);
	if (!self)
		return -1;
	int res = self->info->unload ? call_entry(self->info->unload, self->name, "unload") : 0;
	if (res != 0) {
		note(LOG_WARNING, "Module '%s' refused to unload (result %d); it stays loaded\n", self->name.c_str(), res);
		return res;
	}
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
	int res = call_entry(self->info->reload, self->name, "reload");
	if (res == 0)
		note(LOG_NOTICE, "Reloaded module '%s'\n", self->name.c_str());
	else
		note(LOG_WARNING, "Module '%s' failed to reload (result %d)\n", self->name.c_str(), res);
	return res;
}

void modules_unload_all() {
	for (;;) {
		std::string name;
		{
			std::lock_guard<std::mutex> lock(data_mutex);
			if (loaded.empty())
				return;
			name = loaded.back()->name;
		}
		if (module_unload(name) != 0) {
			// A module that refuses is closed anyway: the host is going away.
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
}

std::string modules_show() {
	std::lock_guard<std::mutex> lock(data_mutex);
	std::string out;
	char line[512];
	snprintf(line, sizeof line, "%-30s %-40s %s\n", "Module", "Description", "Status");
	out += line;
	for (auto &m : loaded) {
		snprintf(line, sizeof line, "%-30s %-40s %s\n", (m->name + ".so").c_str(),
			m->info->description ? m->info->description : "", "Running");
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
