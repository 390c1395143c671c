// Loading a configuration file of this module through the host's configuration API.
#pragma once

#include <memory>

struct ast_config; // a configuration loaded by the PBX

// Gives a loaded configuration back to the PBX (ast_config_destroy).
struct ConfigDeleter {
	void operator()(ast_config *cfg) const;
};
using ConfigPtr = std::unique_ptr<ast_config, ConfigDeleter>;

// Loads file for this module, without flags. Null when it is invalid or missing, with the
// error "Config file %s is in an invalid format.<blanks>Aborting.\n" (the loader writes two
// blanks, the service reset one) or "Unable to load config %s\n". The error line names the
// caller's place and function, as if the caller had logged it.
ConfigPtr _dwlBrokerConfigLoad(const char *file, const char *blanks, const char *srcFile = __builtin_FILE(),
	int srcLine = __builtin_LINE(), const char *srcFunction = __builtin_FUNCTION());
