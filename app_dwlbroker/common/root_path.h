// The root prefix of every fixed path of the module.
//
// On a gateway the module's files live at their real places ("/tmp/cmd.fifo", "/etc/door.tan",
// ...). The environment variable DWLBROKER_ROOT, when set and not empty, moves all of them
// under one folder, so that a test or a demo runs without touching the machine's /etc, /tmp or
// /data. The prefix is read at each call, so it is safe from any thread.
#pragma once

#include <string>

namespace dwl {

// The prefix: DWLBROKER_ROOT without trailing slashes, "" when unset, empty or "/".
std::string rootPrefix();
// A fixed absolute path ("/tmp/cmd.fifo") under the prefix.
std::string rootPath(const char *absolutePath);
// A fixed command line; a leading absolute program path gets the prefix, shell-quoted.
std::string rootCommand(const char *commandLine);
// Quotes text for the shell (single quotes).
std::string shellQuote(const std::string &text);

} // namespace dwl
