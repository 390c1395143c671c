/*
 * What the pieces of the host stand-in share among themselves: the root prefix, the logger's
 * controls, the registries' start and stop, the console and manager servers. None of this is
 * seen by a module; the module only sees the headers in host/include/asterisk.
 *
 * Every call here may be made from any thread unless its comment says otherwise.
 */
#ifndef PBXHOST_INTERNAL_H
#define PBXHOST_INTERNAL_H

#include <string>
#include <vector>

struct ast_cli_entry;

// Sanitizer builds: GCC names them with a macro, clang 16 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define PBXHOST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define PBXHOST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(PBXHOST_ASAN)
#define PBXHOST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(PBXHOST_TSAN)
#define PBXHOST_TSAN 1
#endif
#endif

namespace pbxhost {

// ---- root prefix (root.cpp) ----
// Normalises a root folder: trailing slashes removed, "" and "/" give "/".
std::string normalise_root(const std::string &root);
// Sets the root in force (start does this); until then the root comes from DWLBROKER_ROOT.
void set_root(const std::string &root);
// The host's configuration directory under the root, without a trailing slash.
std::string config_dir();
// The console socket of the host under the root.
std::string console_socket_path();

// ---- logger (logger.cpp) ----
// Opens ROOT/var/log/asterisk/messages for appending. Lines go to standard error and to
// memory also while no file is open.
void logger_open(const std::string &file);
void logger_close();
// How many of the last lines are kept in memory for log_lines and log_wait (default 100000, for
// the tests that embed the host). The host program keeps none: its lines are in the log file,
// and a buffer that fills over hours would read as a leak of the modules in a soak.
void logger_keep_lines(size_t lines);
// Debug levels: general (module "") or for one module (name with or without ".so").
void debug_set(int level, const std::string &module);
// Back to no debug lines at all (a host that starts).
void debug_reset();
// Writes one line as ast_log would, for the host's own messages.
void log_text(int level, const char *file, int line, const char *function, const std::string &message);

// ---- key-value store (astdb.cpp) ----
int db_open(const std::string &file);
void db_close();
// Entries of one family ("" for all), as (/FAMILY/KEY, VALUE) in key order.
std::vector<std::pair<std::string, std::string>> db_show(const std::string &family);

// ---- dialplan applications (app.cpp) ----
void apps_reset();
// Runs an application on a new channel thread and waits for it. found is false when no
// application of that name is registered.
int app_run(const std::string &app, const std::string &args, bool &found);
// What "core show application NAME" prints for a registered application: its synopsis and
// description ("Not available" for one registered without); "" when there is no such one.
std::string app_info(const std::string &app);
// The applications whose entry point lies in that library (a module's); with remove they are
// also unregistered.
std::vector<std::string> apps_left_in(const void *library_base, bool remove);
// Whether a call of an application registered with that module handle is running.
bool apps_running_for(const void *module);
// Whether a call of an application whose entry point lies in that library is running, and
// waiting until none is.
bool apps_running_in(const void *library_base);
void apps_wait_idle(const void *library_base);

// ---- scheduler threads (sched.cpp) ----
// The number of scheduler contexts created by code of that library (a module's) and not
// destroyed; with remove they are also stopped and freed (waiting for a callback that runs).
size_t sched_left_in(const void *library_base, bool remove);

// ---- CLI (cli.cpp) ----
void cli_reset();
// Runs one console line, writing its output to fd (through ast_cli).
void cli_run(int fd, const std::string &line);
// The text of a console line after its first words (words as the console splits them), exactly
// as written: quotes and backslashes kept, the blanks at both ends taken off.
std::string cli_rest_of_line(const std::string &line, size_t words);
// Runs one line and returns its output as text.
std::string cli_capture(const std::string &line);
// The commands of the CLI entries whose handler lies in that library (a module's); with remove
// they are also unregistered.
std::vector<std::string> cli_left_in(const void *library_base, bool remove);
// Lines of "core show help [WORDS]".
std::string cli_help(const std::vector<std::string> &prefix);
// Registers the host's own console commands.
void builtin_commands_register();
void builtin_commands_unregister();

// ---- modules (module.cpp) ----
void modules_unload_all();
// Lines of "module show".
std::string modules_show();
// The last message of a module load, unload or reload made on this thread.
std::string module_last_note();
// Whether the last module load made on this thread ran a load entry point that failed (any
// result but success and decline), which at start-up stops the host.
bool module_last_load_failed();
// The folders searched for a bare module name.
void module_folder_add(const std::string &folder);
void modules_reset_folders();
// The library base of the shared object holding address, or null.
const void *library_base_of(const void *address);
// The name of the module whose library (or program, for a module linked into it) holds
// address; "" when none registered from there. Never call it with the module lists' lock held.
std::string module_name_at(const void *address);

// ---- host stop requests ("core stop now", "core stop gracefully"), answered by the program's
// main loop ----
// Registers who answers a stop request; null: nobody (the request is only logged). gracefully:
// every module is unloaded first; otherwise none is, as the PBX's "core stop now".
void set_stop_handler(void (*handler)(bool gracefully));
void request_stop(bool gracefully);

// ---- console socket (console.cpp) ----
// Listens on the console socket; each connection sends one command line and gets its
// output. 0 done, -1 with a logged message.
int console_start();
// Stops listening and removes the socket; waits for the commands still running unless
// wait_for_commands is false (a stop "now": they are left to run until the process ends).
void console_stop(bool wait_for_commands = true);
// Client side of "-rx": sends the command to the host under root, copies the answer to
// standard output. 0 done, 1 no host answered (message on standard error).
int console_client(const std::string &root, const std::string &command);

// ---- manager interface (manager.cpp) ----
// Starts the manager on 127.0.0.1 with the settings of pbxhost.conf [manager]. A port in
// use is logged and the host goes on without it. 0 listening, -1 not.
int manager_start();
void manager_stop();
// The port the manager listens on, 0 when it does not.
int manager_port();

// ---- child processes (sigchld.cpp) ----
// The number of ast_replace_sigchld() brackets open now.
unsigned child_brackets_open();

// ---- threads (utils.cpp) ----
// The threads started through ast_pthread_create_stack that still run.
std::vector<std::string> threads_list();
// Those of them whose start function lies in that library (a module's).
std::vector<std::string> threads_left_in(const void *library_base);

// ---- small helpers (root.cpp) ----
bool mkdirs(const std::string &path);
std::string basename_of(const char *path);
bool iequals(const std::string &a, const std::string &b);

} // namespace pbxhost

#endif
