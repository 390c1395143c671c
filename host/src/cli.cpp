// The host's command line interface: the registry of CLI entries, the matching of a console
// line to an entry, and the handler protocol.
//
// An entry's handler names its command on the CLI_INIT call ("dwlbroker show {state|taskq}":
// literal words and "{a|b}" alternatives). A line runs the entry all of whose words it matches
// (without regard to case; the entry with the most words wins); further words are the
// command's arguments. A line that stops short of an entry's alternatives, or names none of
// them, gets that entry's usage. Handlers run on the caller's thread without the registry lock.
//
// As in the PBX, registration writes into the module's entry: the command the handler named
// is replaced by the core's own copy, the full command, its length and its number of words
// are filled in, and unregistering frees them and resets the entry. An entry whose handler is
// running (its own call included) stays registered, with a warning; the call returns 0 all the
// same.
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pbxhost {

namespace {

struct CliCommand {
	ast_cli_entry *entry = nullptr;
	std::vector<std::vector<std::string>> words; // per word: its alternatives
	std::string text;                            // the command as the handler wrote it
	std::string summary;                         // kept here: "core show help" never reads the entry
	const void *handler_base = nullptr;          // the library the handler lies in
	const void *entry_base = nullptr;            // the library the entry lies in
	int running = 0;
	std::vector<std::thread::id> runners;
};

std::mutex cli_mutex;
std::condition_variable cli_idle;
std::vector<std::shared_ptr<CliCommand>> commands;

std::mutex capture_mutex;
std::map<int, std::string *> captures; // fds whose ast_cli output is collected in memory

struct Word {
	std::string text;
	size_t start; // offset in the line
	size_t end;
};

// Splits a console line into words: blanks separate, double quotes group, a backslash keeps
// the next character.
std::vector<Word> split_words(const std::string &line) {
	std::vector<Word> out;
	size_t i = 0;
	while (i < line.size()) {
		while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
			++i;
		if (i >= line.size())
			break;
		Word w{"", i, i};
		bool quoted = false;
		for (; i < line.size(); ++i) {
			char c = line[i];
			if (c == '"') {
				quoted = !quoted;
			} else if (c == '\\' && i + 1 < line.size()) {
				w.text += line[++i];
			} else if (!quoted && isspace(static_cast<unsigned char>(c))) {
				break;
			} else {
				w.text += c;
			}
		}
		w.end = i;
		out.push_back(w);
	}
	return out;
}

// "dwlbroker show {state|taskq}" -> {{"dwlbroker"}, {"show"}, {"state", "taskq"}}
std::vector<std::vector<std::string>> parse_command(const char *command) {
	std::vector<std::vector<std::string>> out;
	for (const Word &w : split_words(command ? command : "")) {
		std::vector<std::string> alts;
		std::string t = w.text;
		if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
			std::string inner = t.substr(1, t.size() - 2);
			size_t pos = 0;
			for (;;) {
				size_t bar = inner.find('|', pos);
				alts.push_back(inner.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
				if (bar == std::string::npos)
					break;
				pos = bar + 1;
			}
		} else {
			alts.push_back(t);
		}
		out.push_back(alts);
	}
	return out;
}

bool word_matches(const std::vector<std::string> &alts, const std::string &word) {
	for (const std::string &a : alts)
		if (strcasecmp(a.c_str(), word.c_str()) == 0)
			return true;
	return false;
}

std::string join(const std::vector<Word> &words) {
	std::string out;
	for (const Word &w : words) {
		if (!out.empty())
			out += ' ';
		out += w.text;
	}
	return out;
}

// Leaves the running count of a command when the call ends.
struct Running {
	std::shared_ptr<CliCommand> cmd;
	explicit Running(std::shared_ptr<CliCommand> c) : cmd(std::move(c)) {
		std::lock_guard<std::mutex> lock(cli_mutex);
		++cmd->running;
		// Written atomically: a module may watch its entries' count while they run.
		if (cmd->entry)
			__atomic_store_n(&cmd->entry->inuse, cmd->running, __ATOMIC_RELEASE);
		cmd->runners.push_back(std::this_thread::get_id());
	}
	~Running() {
		{
			std::lock_guard<std::mutex> lock(cli_mutex);
			--cmd->running;
			if (cmd->entry)
				__atomic_store_n(&cmd->entry->inuse, cmd->running, __ATOMIC_RELEASE);
			auto it = std::find(cmd->runners.begin(), cmd->runners.end(), std::this_thread::get_id());
			if (it != cmd->runners.end())
				cmd->runners.erase(it);
		}
		cli_idle.notify_all();
	}
};

void print_usage(int fd, const ast_cli_entry *e) {
	if (e->usage && *e->usage)
		ast_cli(fd, "%s", e->usage);
	else
		ast_cli(fd, "Invalid usage of '%s', and no usage information is available.\n", e->command ? e->command : "?");
}

// Gives back what registration wrote into an entry.
void reset_entry(ast_cli_entry *e) {
	free(e->_full_cmd);
	e->_full_cmd = nullptr;
	free(e->command);
	e->command = nullptr;
	e->usage = nullptr;
	e->cmdlen = 0;
	e->args = 0;
	e->inuse = 0;
	e->module = nullptr;
}

void unregister_one(ast_cli_entry *e) {
	std::unique_lock<std::mutex> lock(cli_mutex);
	auto it = std::find_if(commands.begin(), commands.end(), [e](const auto &c) { return c->entry == e; });
	if (it == commands.end())
		return;
	if ((*it)->running > 0) {
		ast_log(LOG_WARNING, "Can't remove command '%s': it is in use\n", (*it)->text.c_str());
		return;
	}
	(*it)->entry = nullptr;
	commands.erase(it);
	reset_entry(e);
}

} // namespace

void cli_reset() {
	std::lock_guard<std::mutex> lock(cli_mutex);
	for (auto &c : commands) {
		// An entry of a library that is closed by now (a module's leftover) is not touched.
		if (c->entry && !c->running && library_base_of(c->entry) == c->entry_base)
			reset_entry(c->entry);
		c->entry = nullptr;
	}
	commands.clear();
}

void cli_run(int fd, const std::string &line) {
	std::vector<Word> words = split_words(line);
	if (words.empty())
		return;
	std::shared_ptr<CliCommand> best;
	std::shared_ptr<CliCommand> partial; // stopped at or short of an alternatives word
	size_t partial_len = 0;
	{
		std::lock_guard<std::mutex> lock(cli_mutex);
		for (auto &c : commands) {
			size_t m = 0;
			while (m < c->words.size() && m < words.size() && word_matches(c->words[m], words[m].text))
				++m;
			if (m == c->words.size()) {
				if (!best || c->words.size() > best->words.size())
					best = c;
			} else if (m > 0 && c->words[m].size() > 1 && m > partial_len) {
				partial = c;
				partial_len = m;
			}
		}
	}
	std::string typed = join(words);
	if (!best) {
		if (partial) {
			print_usage(fd, partial->entry);
			return;
		}
		ast_cli(fd, "No such command '%s' (type 'core show help %s' for other possible commands)\n", typed.c_str(), typed.c_str());
		return;
	}
	Running running(best);
	ast_cli_entry *entry;
	{
		// Unregistered since it was found: as if it had never been there.
		std::lock_guard<std::mutex> lock(cli_mutex);
		entry = best->entry;
	}
	if (!entry) {
		ast_cli(fd, "No such command '%s' (type 'core show help %s' for other possible commands)\n", typed.c_str(), typed.c_str());
		return;
	}
	std::vector<const char *> argv;
	for (const Word &w : words)
		argv.push_back(w.text.c_str());
	argv.push_back(nullptr);
	ast_cli_args a{fd, static_cast<int>(words.size()), argv.data(), line.c_str(), "", 0, 0};
	char *result = CLI_FAILURE;
	try {
		result = entry->handler(entry, CLI_HANDLER, &a);
	} catch (...) {
		ast_log(LOG_ERROR, "CLI command '%s' threw an exception\n", best->text.c_str());
	}
	if (result == CLI_SHOWUSAGE)
		print_usage(fd, entry);
	else if (result == CLI_FAILURE)
		ast_cli(fd, "Command '%s' failed.\n", typed.c_str());
}

std::string cli_rest_of_line(const std::string &line, size_t words) {
	std::vector<Word> w = split_words(line);
	if (w.size() <= words)
		return "";
	std::string rest = line.substr(w[words].start);
	while (!rest.empty() && isspace(static_cast<unsigned char>(rest.back())))
		rest.pop_back();
	return rest;
}

std::string cli_capture(const std::string &line) {
	// A descriptor of our own gives the output a key no other ast_cli caller uses.
	int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	std::string out;
	{
		std::lock_guard<std::mutex> lock(capture_mutex);
		captures[fd] = &out;
	}
	cli_run(fd, line);
	{
		std::lock_guard<std::mutex> lock(capture_mutex);
		captures.erase(fd);
	}
	close(fd);
	return out;
}

std::vector<std::string> cli_left_in(const void *library_base, bool remove) {
	std::vector<ast_cli_entry *> found;
	std::vector<std::string> names;
	{
		std::lock_guard<std::mutex> lock(cli_mutex);
		for (auto &c : commands) {
			if (c->handler_base == library_base) {
				found.push_back(c->entry);
				names.push_back(c->text);
			}
		}
	}
	if (remove)
		for (ast_cli_entry *e : found)
			unregister_one(e);
	return names;
}

// Lines of "core show help [WORDS]": the commands that begin with the given words.
std::string cli_help(const std::vector<std::string> &prefix) {
	std::vector<std::pair<std::string, std::string>> rows;
	{
		std::lock_guard<std::mutex> lock(cli_mutex);
		for (auto &c : commands) {
			bool ok = true;
			for (size_t i = 0; i < prefix.size() && ok; ++i)
				ok = i < c->words.size() && word_matches(c->words[i], prefix[i]);
			if (ok)
				rows.emplace_back(c->text, c->summary);
		}
	}
	std::sort(rows.begin(), rows.end());
	std::string out;
	for (auto &r : rows) {
		char line[512];
		snprintf(line, sizeof line, "%-45s %s\n", r.first.c_str(), r.second.c_str());
		out += line;
	}
	return out;
}

} // namespace pbxhost

extern "C" void ast_cli(int fd, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	char *text = nullptr;
	int n = vasprintf(&text, fmt, ap);
	va_end(ap);
	if (n < 0 || !text)
		return;
	std::unique_ptr<char, void (*)(void *)> owner(text, free);
	{
		std::lock_guard<std::mutex> lock(pbxhost::capture_mutex);
		auto it = pbxhost::captures.find(fd);
		if (it != pbxhost::captures.end()) {
			it->second->append(text, static_cast<size_t>(n));
			return;
		}
	}
	if (fd < 0)
		return;
	size_t done = 0;
	while (done < static_cast<size_t>(n)) {
		ssize_t w = send(fd, text + done, static_cast<size_t>(n) - done, MSG_NOSIGNAL);
		if (w < 0 && errno == ENOTSOCK)
			w = write(fd, text + done, static_cast<size_t>(n) - done);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		done += static_cast<size_t>(w);
	}
}

extern "C" int ast_cli_register_multiple(struct ast_cli_entry *e, int len) {
	if (!e || len < 0)
		return -1;
	int res = 0;
	for (int i = 0; i < len; ++i) {
		ast_cli_entry *entry = &e[i];
		if (!entry->handler) {
			res |= -1;
			continue;
		}
		{
			std::lock_guard<std::mutex> lock(pbxhost::cli_mutex);
			if (std::any_of(pbxhost::commands.begin(), pbxhost::commands.end(), [&](const auto &c) { return c->entry == entry; })) {
				ast_log(LOG_WARNING, "CLI entry '%s' is already registered\n", entry->command ? entry->command : "?");
				res |= -1;
				continue;
			}
		}
		entry->handler(entry, CLI_INIT, nullptr);
		if (!entry->command || !*entry->command) {
			ast_log(LOG_WARNING, "CLI entry '%s' names no command; not registered\n", entry->summary ? entry->summary : "?");
			entry->command = nullptr;
			entry->usage = nullptr;
			res |= -1;
			continue;
		}
		auto cmd = std::make_shared<pbxhost::CliCommand>();
		cmd->entry = entry;
		cmd->text = ast_skip_blanks(entry->command);
		cmd->words = pbxhost::parse_command(cmd->text.c_str());
		cmd->summary = entry->summary ? entry->summary : "";
		cmd->handler_base = pbxhost::library_base_of(reinterpret_cast<const void *>(entry->handler));
		cmd->entry_base = pbxhost::library_base_of(entry);
		std::lock_guard<std::mutex> lock(pbxhost::cli_mutex);
		bool taken = std::any_of(pbxhost::commands.begin(), pbxhost::commands.end(),
			[&](const auto &c) { return strcasecmp(c->text.c_str(), cmd->text.c_str()) == 0; });
		if (taken) {
			ast_log(LOG_WARNING, "CLI command '%s' is already registered\n", cmd->text.c_str());
			entry->command = nullptr;
			entry->usage = nullptr;
			res |= -1;
			continue;
		}
		// The core's own copies, as the PBX keeps them in the entry.
		entry->command = strdup(cmd->text.c_str());
		entry->_full_cmd = strdup(cmd->text.c_str());
		entry->cmdlen = static_cast<int>(cmd->text.size());
		entry->args = static_cast<int>(cmd->words.size());
		entry->inuse = 0;
		pbxhost::commands.push_back(cmd);
	}
	return res;
}

extern "C" int ast_cli_unregister_multiple(struct ast_cli_entry *e, int len) {
	if (!e || len < 0)
		return -1;
	for (int i = 0; i < len; ++i)
		pbxhost::unregister_one(&e[i]);
	return 0;
}
