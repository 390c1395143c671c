// The CLI control command "dwlbroker {relogin|doorlist|updimagelist|testca}": an operator
// pushes the cloud client by hand. Every message goes to the host log; nothing is printed.
#include "commands/commands.h"

#include "content/image_list.h"
#include "state/cloud_client.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"

#include <cstring>
#include <strings.h>

#include "common/pbx.h"

namespace {

const char kControlCommand[] = "dwlbroker {relogin|doorlist|updimagelist|testca}";
const char kControlUsage[] = "Usage: dwlbroker relogin|doorlist|updimagelist|testca\n";

void imageListPush() {
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	if (state != E_CL_CLOUD_STATE_LOGIN) {
		ast_log(LOG_NOTICE, "%s - interface busy %s\n", "_funcHandler", _cloudclientStateName(state));
		return;
	}
	_dwlBrokerImageListRequest();
}

} // namespace

void _dwlBrokerDoorListPush() {
	// Ten bytes: a stored value longer than nine characters is cut and cannot read "true".
	char configured[10] = "";
	ast_db_get("mgmt", "dwellocfg", configured, sizeof configured);
	if (std::strcmp(configured, "true") != 0) {
		ast_log(LOG_ERROR, "dwello configure is not true\n");
		return;
	}
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	if (state != E_CL_CLOUD_STATE_LOGIN) {
		ast_log(LOG_NOTICE, "interface busy %s\n", _cloudclientStateName(state));
		return;
	}
	_dwlBrokerTaskPrepare(E_TASK_DOOR_LIST_PUSH, nullptr, 0);
}

char *_funcHandler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) {
	if (cmd == CLI_INIT) {
		e->command = const_cast<char *>(kControlCommand);
		e->usage = kControlUsage;
		return nullptr;
	}
	if (cmd == CLI_GENERATE)
		return nullptr;
	CommandCall call;
	if (!call.admitted()) {
		ast_cli(a->fd, "dwlbroker: %s; the command is not run\n", call.why());
		return CLI_SUCCESS;
	}
	if (a->argc < 2)
		return CLI_SHOWUSAGE;
	const char *word = a->argv[1];
	if (strcasecmp(word, "relogin") == 0)
		_dwlBrokerAppRelogin(nullptr, "");
	else if (strcasecmp(word, "doorlist") == 0)
		_dwlBrokerDoorListPush();
	else if (strcasecmp(word, "updimagelist") == 0)
		imageListPush();
	else if (strcasecmp(word, "testca") == 0)
		_cloudclientRootCertificateTest();
	else
		return CLI_SHOWUSAGE;
	return CLI_SUCCESS;
}
