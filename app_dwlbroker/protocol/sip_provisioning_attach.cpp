// The application's SIP device: its dial string in the host's key-value store, and the
// sibling module that switches the device on and off.
#include "protocol/sip_provisioning.h"

#include "common/bounded_text.h"

#include "common/pbx.h"

int _cloudclientAttachSipDev(const char *dev, int on) {
	if (on) {
		char attached[100];
		DWL_TEXT_FORMAT(attached, "SIP/sip_quv_in/%s", dev ? dev : "");
		ast_log(LOG_NOTICE, "set app/dev_attached to: %s\n", attached);
		ast_db_put("app", "dev_attached", attached);
		return _cloudclientHostCommand("/opt/asterisk/sbin/asterisk -rx 'dwello sipdev on'");
	}
	ast_log(LOG_NOTICE, "Cleaning app/dev_attached\n");
	ast_db_put("app", "dev_attached", "");
	return _cloudclientHostCommand("/opt/asterisk/sbin/asterisk -rx 'dwello sipdev off'");
}
