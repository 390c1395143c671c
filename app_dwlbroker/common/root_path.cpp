/*
 * Puts fixed paths and command lines under an optional prefix from the environment.
 */
#include "common/root_path.h"

#include <cstdlib>
#include <cstring>

namespace dwl {

std::string rootPrefix() {
	const char *env = std::getenv("DWLBROKER_ROOT");
	std::string prefix = env ? env : "";
	while (!prefix.empty() && prefix.back() == '/')
		prefix.pop_back();
	return prefix;
}

std::string rootPath(const char *absolutePath) {
	return rootPrefix() + absolutePath;
}

std::string shellQuote(const std::string &text) {
	std::string out = "'";
	for (char c : text) {
		// Single quotes allow no escapes inside, so the text is closed, an escaped quote added,
		// and reopened.
		if (c == '\'')
			out += "'\\''";
		else
			out += c;
	}
	out += "'";
	return out;
}

std::string rootCommand(const char *commandLine) {
	std::string prefix = rootPrefix();
	if (prefix.empty() || commandLine[0] != '/')
		return commandLine;
	const char *end = std::strchr(commandLine, ' ');
	std::string program = end ? std::string(commandLine, end) : std::string(commandLine);
	// Only the program is quoted; the rest stays shell text: under /t, "/bin/ls -l" becomes
	// '/t/bin/ls' -l.
	return shellQuote(prefix + program) + (end ? end : "");
}

} // namespace dwl
