// The CLI control command "dwlbroker {relogin|doorlist|updimagelist|testca}": an operator
// pushes the cloud client by hand. Every message goes to the host log; only a probe that cannot
// be made says why on the console too.
#include "commands/commands.h"

#include "commands/cli_command.h"
#include "content/image_list.h"
#include "state/cloud_client.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"

#include <cstring>

#include "common/pbx.h"

namespace {

char *relogin(int, const char *) {
	_dwlBrokerAppRelogin(nullptr, "");
	return CLI_SUCCESS;
}

char *doorList(int, const char *) {
	_dwlBrokerDoorListPush();
	return CLI_SUCCESS;
}

char *imageListPush(int, const char *) {
	E_CL_CLOUD_STATE state = _cloudclientStateGet();
	if (state != E_CL_CLOUD_STATE_LOGIN) {
		ast_log(LOG_NOTICE, "%s - interface busy %s\n", "_funcHandler", _cloudclientStateName(state));
		return CLI_SUCCESS;
	}
	_dwlBrokerImageListRequest();
	return CLI_SUCCESS;
}

char *caProbe(int fd, const char *) {
	_cloudclientRootCertificateTest(fd);
	return CLI_SUCCESS;
}

const CliWord kControlWords[] = {
	{"relogin", nullptr, relogin},
	{"doorlist", nullptr, doorList},
	{"updimagelist", nullptr, imageListPush},
	{"testca", nullptr, caProbe},
};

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

const CliCommand kCliControl("dwlbroker", kControlWords);

char *_funcHandler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) { return kCliControl.handle(e, cmd, a); }
