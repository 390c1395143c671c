// Configuration files in the host's syntax.
//
//   ; comment            a comment line (";!" lines are the generated header and are dropped)
//   [section]            starts a section; "[name](options)" keeps its options text
//   key = value          an entry; "key => value" marks it as an object entry
//   value \; more        "\;" is a literal semicolon, an unescaped ";" starts a comment
//   ;-- ... --;          a block comment, possibly over several lines
//
// Comments are kept with the entry or section that follows them (and a comment at the end of
// a line with that line), so a file the host rewrites keeps its operator's notes. A file that
// cannot be read as a configuration (a section without "]", an entry before any section or
// without "=", an empty name, binary content) gives CONFIG_STATUS_FILEINVALID with a warning
// naming the line; a file that does not exist gives CONFIG_STATUS_FILEMISSING.
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <memory>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct VarNode {
	ast_variable v{};
	std::string name;
	std::string value;
	std::string file;             // the file it was read from (ast_variable's file)
	std::vector<std::string> pre; // comment lines before the entry
	std::string trail;            // comment at the end of its line
};

bool same_name(const std::string &a, const char *b) { return b && strcasecmp(a.c_str(), b) == 0; }

std::string trim(const std::string &s) {
	size_t b = 0, e = s.size();
	while (b < e && (s[b] == ' ' || s[b] == '\t'))
		++b;
	while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
		--e;
	return s.substr(b, e - b);
}

} // namespace

struct ast_category {
	std::string name;
	std::string options; // "(...)" after the name, kept as written
	std::vector<std::string> pre;
	std::string trail;
	std::vector<std::unique_ptr<VarNode>> vars;
	std::vector<std::string> tail; // comments left after the last entry (of removed entries)

	// Re-chains the public entry list after a change.
	void relink() {
		for (size_t i = 0; i < vars.size(); ++i) {
			VarNode &n = *vars[i];
			n.v.name = n.name.c_str();
			n.v.value = n.value.c_str();
			n.v.file = n.file.data();
			n.v.next = i + 1 < vars.size() ? &vars[i + 1]->v : nullptr;
		}
	}
};

struct ast_config {
	std::vector<std::unique_ptr<ast_category>> categories;
	bool with_comments = false; // loaded with CONFIG_FLAG_WITHCOMMENTS: a save writes the comments
	std::vector<std::string> tail; // comments after the last entry
};

namespace {

// A status as what ast_config_load2 returns (the statuses are untyped pointers).
ast_config *as_result(void *status) { return static_cast<ast_config *>(status); }

bool is_status(const ast_config *cfg) {
	return cfg == CONFIG_STATUS_FILEMISSING || cfg == CONFIG_STATUS_FILEUNCHANGED || cfg == CONFIG_STATUS_FILEINVALID;
}

// Where a configuration file named by a module lives: relative names in the configuration
// directory, absolute names under the root (unless already there).
std::string config_path(const char *filename) {
	std::string name = filename ? filename : "";
	if (!name.empty() && name[0] == '/') {
		std::string r = pbxhost::root();
		if (r != "/" && name.compare(0, r.size() + 1, r + "/") == 0)
			return name;
		return pbxhost::rooted(name);
	}
	return pbxhost::config_dir() + "/" + name;
}

// Splits a line at its first unescaped ";" into content (with "\;" made ";") and comment.
void split_comment(const std::string &line, std::string &content, std::string &comment) {
	content.clear();
	comment.clear();
	for (size_t i = 0; i < line.size(); ++i) {
		char c = line[i];
		if (c == '\\' && i + 1 < line.size() && line[i + 1] == ';') {
			content += ';';
			++i;
		} else if (c == ';') {
			comment = line.substr(i);
			return;
		} else {
			content += c;
		}
	}
}

std::string escape_value(const std::string &v) {
	std::string out;
	for (char c : v) {
		if (c == ';')
			out += '\\';
		out += c;
	}
	return out;
}

bool invalid(const std::string &path, int lineno, const char *why) {
	ast_log(LOG_WARNING, "Configuration file %s is invalid: %s on line %d\n", path.c_str(), why, lineno);
	return false;
}

bool parse(const std::string &path, const std::string &text, ast_config &cfg) {
	if (text.find('\0') != std::string::npos)
		return invalid(path, 1, "binary content");
	std::istringstream in(text);
	std::string raw;
	int lineno = 0;
	bool in_block = false;
	std::vector<std::string> pending;
	ast_category *cat = nullptr;
	while (std::getline(in, raw)) {
		++lineno;
		if (!raw.empty() && raw.back() == '\r')
			raw.pop_back();
		if (in_block) {
			pending.push_back(raw);
			if (raw.find("--;") != std::string::npos)
				in_block = false;
			continue;
		}
		std::string content, comment;
		split_comment(raw, content, comment);
		content = trim(content);
		if (content.empty()) {
			if (comment.compare(0, 3, ";--") == 0) {
				pending.push_back(raw);
				in_block = comment.find("--;", 3) == std::string::npos;
			} else if (!comment.empty() && comment.compare(0, 2, ";!") != 0) {
				pending.push_back(trim(raw));
			}
			continue;
		}
		if (content[0] == '#') {
			// Directives (#include, #exec) are not supported; keep them as written.
			ast_log(LOG_WARNING, "Configuration file %s: directive on line %d is not supported and ignored\n", path.c_str(), lineno);
			pending.push_back(trim(raw));
			continue;
		}
		if (content[0] == '[') {
			size_t close = content.find(']');
			if (close == std::string::npos)
				return invalid(path, lineno, "no closing ']'");
			std::string name = trim(content.substr(1, close - 1));
			if (name.empty())
				return invalid(path, lineno, "empty section name");
			std::string rest = trim(content.substr(close + 1));
			if (!rest.empty() && (rest.front() != '(' || rest.back() != ')'))
				return invalid(path, lineno, "text after the section name");
			auto c = std::make_unique<ast_category>();
			c->name = name;
			c->options = rest;
			c->pre.swap(pending);
			c->trail = comment;
			cat = c.get();
			cfg.categories.push_back(std::move(c));
			continue;
		}
		if (!cat)
			return invalid(path, lineno, "entry before any [section]");
		size_t eq = content.find('=');
		if (eq == std::string::npos)
			return invalid(path, lineno, "no '=' (equal sign)");
		auto n = std::make_unique<VarNode>();
		n->name = trim(content.substr(0, eq));
		if (n->name.empty())
			return invalid(path, lineno, "entry without a name");
		size_t vpos = eq + 1;
		if (vpos < content.size() && content[vpos] == '>') {
			n->v.object = 1;
			++vpos;
		}
		n->value = trim(content.substr(vpos));
		n->v.lineno = lineno;
		n->file = path;
		n->pre.swap(pending);
		n->trail = comment;
		cat->vars.push_back(std::move(n));
	}
	cfg.tail.swap(pending);
	for (auto &c : cfg.categories)
		c->relink();
	return true;
}

} // namespace

extern "C" struct ast_config *ast_config_load2(const char *filename, const char *who_asked, struct ast_flags flags) {
	if (!filename || !*filename)
		return as_result(CONFIG_STATUS_FILEMISSING);
	std::string path = config_path(filename);
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		if (errno == ENOENT || errno == ENOTDIR)
			return as_result(CONFIG_STATUS_FILEMISSING);
		ast_log(LOG_WARNING, "Configuration file %s cannot be read: %s\n", path.c_str(), strerror(errno));
		return as_result(CONFIG_STATUS_FILEINVALID);
	}
	if (!S_ISREG(st.st_mode)) {
		ast_log(LOG_WARNING, "Configuration file %s is not a regular file\n", path.c_str());
		return as_result(CONFIG_STATUS_FILEINVALID);
	}
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		ast_log(LOG_WARNING, "Configuration file %s cannot be read: %s\n", path.c_str(), strerror(errno));
		return as_result(CONFIG_STATUS_FILEINVALID);
	}
	std::stringstream ss;
	ss << in.rdbuf();
	auto cfg = std::make_unique<ast_config>();
	if (!parse(path, ss.str(), *cfg))
		return as_result(CONFIG_STATUS_FILEINVALID);
	cfg->with_comments = (flags.flags & CONFIG_FLAG_WITHCOMMENTS) != 0;
	ast_debug(1, "Parsed configuration file %s for %s\n", path.c_str(), who_asked ? who_asked : "?");
	return cfg.release();
}

extern "C" struct ast_category *ast_category_get(const struct ast_config *config, const char *category_name) {
	if (!config || is_status(config) || !category_name)
		return nullptr;
	for (auto &c : config->categories)
		if (same_name(c->name, category_name))
			return c.get();
	return nullptr;
}

extern "C" struct ast_variable *ast_variable_browse(const struct ast_config *config, const char *category_name) {
	ast_category *c = ast_category_get(config, category_name);
	if (!c || c->vars.empty())
		return nullptr;
	return &c->vars.front()->v;
}

extern "C" int ast_variable_update(struct ast_category *category, const char *variable, const char *value,
	const char *match, unsigned int object) {
	if (!category || !variable || !value)
		return -1;
	for (auto &n : category->vars) {
		if (!same_name(n->name, variable))
			continue;
		if (match && *match && strcasecmp(n->value.c_str(), match) != 0)
			continue;
		// As in the PBX: a new entry takes the old one's place and the old one is freed, so
		// a pointer to it from an earlier browse is no longer valid.
		auto fresh = std::make_unique<VarNode>();
		fresh->name = n->name;
		fresh->value = value;
		fresh->file = n->file;
		fresh->pre = n->pre;
		fresh->trail = n->trail;
		fresh->v.lineno = n->v.lineno;
		fresh->v.object = object ? 1 : 0;
		n = std::move(fresh);
		category->relink();
		return 0;
	}
	return -1;
}

extern "C" int ast_variable_delete(struct ast_category *category, const char *variable, const char *match, const char *) {
	if (!category || !variable)
		return -1;
	size_t before = category->vars.size();
	std::vector<std::unique_ptr<VarNode>> kept;
	std::vector<std::string> orphan_comments;
	for (auto &n : category->vars) {
		bool hit = same_name(n->name, variable) && (!match || !*match || strcasecmp(n->value.c_str(), match) == 0);
		if (hit) {
			// The comments above a removed entry stay, above the next one.
			orphan_comments.insert(orphan_comments.end(), n->pre.begin(), n->pre.end());
			continue;
		}
		if (!orphan_comments.empty()) {
			n->pre.insert(n->pre.begin(), orphan_comments.begin(), orphan_comments.end());
			orphan_comments.clear();
		}
		kept.push_back(std::move(n));
	}
	category->tail.insert(category->tail.end(), orphan_comments.begin(), orphan_comments.end());
	category->vars.swap(kept);
	category->relink();
	return category->vars.size() < before ? 0 : -1;
}

extern "C" int ast_category_delete(struct ast_config *cfg, const char *category) {
	if (!cfg || is_status(cfg) || !category)
		return -1;
	for (auto it = cfg->categories.begin(); it != cfg->categories.end(); ++it) {
		if (same_name((*it)->name, category)) {
			cfg->categories.erase(it);
			return 0;
		}
	}
	return -1;
}

extern "C" int ast_config_text_file_save(const char *filename, const struct ast_config *cfg, const char *generator) {
	if (!filename || !cfg || is_status(cfg))
		return -1;
	std::string path = config_path(filename);
	// Write through a link to the file it names, and keep the file's mode.
	char resolved[PATH_MAX];
	mode_t mode = 0644;
	struct stat st;
	if (stat(path.c_str(), &st) == 0) {
		mode = st.st_mode & 07777;
		if (realpath(path.c_str(), resolved))
			path = resolved;
	}

	std::ostringstream out;
	char stamp[64];
	time_t now = time(nullptr);
	struct tm tm_now;
	localtime_r(&now, &tm_now);
	strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", &tm_now);
	out << ";!\n"
	    << ";! Automatically generated configuration file\n"
	    << ";! Filename: " << pbxhost::basename_of(filename) << " (" << path << ")\n"
	    << ";! Generator: " << (generator ? generator : "pbxhost") << "\n"
	    << ";! Creation Date: " << stamp << "\n"
	    << ";!\n";
	// As in the PBX, comments are written only for a configuration loaded with them.
	const bool comments = cfg->with_comments;
	for (auto &c : cfg->categories) {
		out << "\n";
		if (comments)
			for (auto &p : c->pre)
				out << p << "\n";
		out << "[" << c->name << "]" << c->options;
		if (comments && !c->trail.empty())
			out << " " << c->trail;
		out << "\n";
		for (auto &n : c->vars) {
			if (comments)
				for (auto &p : n->pre)
					out << p << "\n";
			out << n->name << (n->v.object ? " => " : " = ") << escape_value(n->value);
			if (comments && !n->trail.empty())
				out << " " << n->trail;
			out << "\n";
		}
		if (comments)
			for (auto &p : c->tail)
				out << p << "\n";
	}
	if (comments && !cfg->tail.empty()) {
		out << "\n";
		for (auto &p : cfg->tail)
			out << p << "\n";
	}
	std::string text = out.str();

	// A new file next to the old one, renamed over it: a reader never sees half a file.
	std::string tmpl = path + ".XXXXXX";
	std::vector<char> tmpname(tmpl.begin(), tmpl.end());
	tmpname.push_back('\0');
	int fd = mkstemp(tmpname.data());
	if (fd < 0) {
		ast_log(LOG_WARNING, "Unable to write configuration file %s: %s\n", path.c_str(), strerror(errno));
		return -1;
	}
	bool ok = fchmod(fd, mode) == 0;
	size_t done = 0;
	while (ok && done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			ok = false;
		else
			done += static_cast<size_t>(n);
	}
	ok = ok && fsync(fd) == 0;
	ok = (close(fd) == 0) && ok;
	if (!ok || rename(tmpname.data(), path.c_str()) != 0) {
		ast_log(LOG_WARNING, "Unable to write configuration file %s: %s\n", path.c_str(), strerror(errno));
		unlink(tmpname.data());
		return -1;
	}
	ast_debug(1, "Saved configuration file %s (generator %s)\n", path.c_str(), generator ? generator : "pbxhost");
	return 0;
}

extern "C" void ast_config_destroy(struct ast_config *config) {
	if (!config || is_status(config))
		return;
	delete config;
}
