/*
 * The host stand-in run inside another program: the unit tests of the module start it in
 * their own process (with their own root), call the module's functions directly and look at
 * what the host saw. pbxhost itself is built on the same calls.
 *
 * Not part of the PBX interface: the module never includes this header.
 */
#ifndef PBXHOST_EMBED_H
#define PBXHOST_EMBED_H

#include <string>
#include <vector>

namespace pbxhost {

// Starts the host's services under root (logger, key-value store, configuration directory,
// CLI and application registries); "" takes DWLBROKER_ROOT, else "/". Creates the folders of
// the root that the host owns. 0 done, -1 with a message on standard error.
int start(const std::string &root);
// Unloads every module still loaded and stops the services. Safe to call twice.
void stop();

// The root prefix in force and a fixed absolute path resolved under it.
const std::string &root();
std::string rooted(const std::string &absolute_path);

// Every log line written since start (or since the last clear), in the fixed line form.
std::vector<std::string> log_lines();
void log_clear();
// Silences the logger (on) or lets it write again: while silent, ast_log returns at once and
// writes nothing anywhere. For programs whose speed the log lines would decide, such as the
// fuzz targets.
void log_silence(bool on);
// True when a line containing text was written; waits up to timeout_ms for it.
bool log_wait(const std::string &text, int timeout_ms);

// Installs (or removes again) the host's SIGCHLD handler, which reaps every child process that
// ends, as the PBX's does from its start: outside an ast_replace_sigchld() bracket a waitpid()
// or pclose() of a module finds no child. The host program installs it at start; a test
// program that embeds the host installs it where it wants the PBX's behaviour (its own helper
// processes are then reaped too, unless it brackets them).
void child_reaper_install();
void child_reaper_remove();

// Runs one console command as "pbxhost -rx" would and returns what it printed.
std::string cli(const std::string &command_line);

// Loads a module file (a path, or a name looked up in the module folders), or a module that
// declined before (its load entry point runs again); unloads one by name ("app_x" or
// "app_x.so"); reloads one. Return the module's own result (for a reload: 0 once its reload
// entry point ran, whose result the PBX does not look at), -1 when the module is unknown, not
// running (unload, reload) or the file cannot be opened.
int module_load(const std::string &path_or_name);
int module_unload(const std::string &name);
int module_reload(const std::string &name);
// Folders searched by module_load for a bare name.
void module_add_folder(const std::string &folder);

// Runs a registered dialplan application on a new channel thread and waits for it.
// Returns its result, or -1 when no such application is registered.
int app_exec(const std::string &app, const std::string &args);

} // namespace pbxhost

#endif
