// The service reset: switches the cloud service off in "dwlbroker.conf", removes the cloud
// SIP peer from the host's SIP configuration and asks the host to unload this module.
#include "module/service_reset.h"

#include "common/child_process.h"
#include "common/child_status.h"
#include "common/root_path.h"
#include "state/cloud_client.h"
#include "state/config_file.h"
#include "protocol/sip_provisioning.h"

#include <cerrno>
#include <string>
#include <strings.h>
#include <vector>
#include <sys/wait.h>

#include "common/pbx.h"

namespace {

constexpr char kConfigFile[] = "dwlbroker.conf";
constexpr char kSipFile[] = "sip.conf";
constexpr char kUnloadCommand[] = "/opt/asterisk/sbin/asterisk -rx 'module unload app_dwlbroker.so' ";

// Starts a command line in the background and returns without waiting for it: the unload it
// asks for stops the very thread that asks (the command watcher or the worker).
void commandDetach(const std::string &commandLine) {
	std::string background = commandLine + " >/dev/null 2>&1 &";
	// The shell is waited for below; the command it leaves behind is no child of the module.
	dwl::ChildStatusKept statusKept;
	pid_t pid = dwl::shellStart(statusKept, background.c_str());
	if (pid < 0) {
		ast_log(LOG_ERROR, "cannot start: %s\n", commandLine.c_str());
		return;
	}
	// The shell only puts the command into the background and ends at once.
	int status = 0;
	while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
}

// Sets every entry named key in the section to value. The host replaces only the first entry
// that matches, and the loader takes the last of several: so each other value is replaced,
// one entry per call, until none is left. Bounded by the number of entries.
void entriesUpdate(ast_config *cfg, ast_category *section, const char *key, const char *value) {
	std::vector<std::string> others;
	for (ast_variable *v = ast_variable_browse(cfg, "cloud"); v; v = v->next)
		if (v->name && strcasecmp(v->name, key) == 0 && v->value && strcasecmp(v->value, value) != 0 && v->value[0])
			others.emplace_back(v->value);
	if (others.empty()) {
		// No entry, or only entries that hold the value already (or an empty one, which the
		// update takes without a match).
		ast_variable_update(section, key, value, nullptr, 0);
		return;
	}
	// The update replaces the entry (the browsed nodes are gone after it): only the copied
	// values are used from here on.
	for (const std::string &old : others)
		ast_variable_update(section, key, value, old.c_str(), 0);
}

// Removes the cloud's peer and the register entries; true when sip.conf was written.
bool sipPeerRemove() {
	// With the comments, which the save below keeps.
	ast_config *loaded = ast_config_load2(kSipFile, AST_MODULE, ast_flags{CONFIG_FLAG_WITHCOMMENTS});
	if (loaded == CONFIG_STATUS_FILEMISSING || loaded == CONFIG_STATUS_FILEINVALID ||
		loaded == CONFIG_STATUS_FILEUNCHANGED)
		return false;
	ConfigPtr sip(loaded);
	if (ast_category *general = ast_category_get(sip.get(), "general"))
		ast_variable_delete(general, "register", nullptr, nullptr);
	ast_category_delete(sip.get(), "sip_quv_in");
	return ast_config_text_file_save(kSipFile, sip.get(), "AppDwlbroker") == 0;
}

} // namespace

int _dwlBrokerAppServiceReset() {
	{
		ConfigPtr cfg = _dwlBrokerConfigLoad(kConfigFile, " ");
		if (!cfg)
			return -1;
		ast_log(LOG_NOTICE, "Rewrite - CONFIG\n");
		if (ast_category *cloud = ast_category_get(cfg.get(), "cloud")) {
			ast_log(LOG_NOTICE, "Update enable/phase variable\n");
			entriesUpdate(cfg.get(), cloud, "enable", "no");
			entriesUpdate(cfg.get(), cloud, "phase", "0");
			ast_config_text_file_save(kConfigFile, cfg.get(), "AppDwlbroker");
		}
	}

	ast_log(LOG_NOTICE, "remove SIP entries\n");
	// The SIP driver holds the registration and the peer until it reads the file again: without
	// the reload the gateway would go on registering at the cloud and taking its calls.
	if (sipPeerRemove())
		_cloudclientHostCommand("/opt/asterisk/sbin/asterisk -rx 'sip reload' ");
	_cloudclientAttachSipDev(gst_CloudClient.sz_Udid, 0);
	commandDetach(dwl::rootCommand(kUnloadCommand));
	return 0;
}
