// Loading a configuration file of this module through the host's configuration API.
#include "state/config_file.h"

#include "common/pbx.h"

void ConfigDeleter::operator()(ast_config *cfg) const { ast_config_destroy(cfg); }

ConfigPtr _dwlBrokerConfigLoad(const char *file, const char *blanks, const char *srcFile, int srcLine,
	const char *srcFunction) {
	// With the comments: a configuration the module saves back keeps the integrator's notes.
	ast_config *loaded = ast_config_load2(file, AST_MODULE, ast_flags{CONFIG_FLAG_WITHCOMMENTS});
	if (loaded == CONFIG_STATUS_FILEINVALID) {
		ast_log(__LOG_ERROR, srcFile, srcLine, srcFunction, "Config file %s is in an invalid format.%sAborting.\n",
			file, blanks);
		return nullptr;
	}
	if (loaded == CONFIG_STATUS_FILEMISSING || loaded == CONFIG_STATUS_FILEUNCHANGED) {
		ast_log(__LOG_ERROR, srcFile, srcLine, srcFunction, "Unable to load config %s\n", file);
		return nullptr;
	}
	return ConfigPtr(loaded);
}
