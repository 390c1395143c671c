// The configuration file "dwlbroker.conf" and the service reset.
#pragma once

#include <cstdint>

// Manager-interface account and port of the host (section "cloud": mgr_user, mgr_secret,
// mgr_port; defaults "mgr", "pondwake" and 8088).
extern char sz_MgrUser[64];
extern char sz_MgrSecret[64];
extern int32_t s32_MgrPort;

// Reads the configuration into gst_CloudClient. 0 the service may start, -1 not.
int _dwlBrokerLoadConfig();
// Switches the service off in the file, removes the cloud SIP peer and asks the host to
// unload the module. 0 done, -1 the configuration cannot be loaded.
int _dwlBrokerAppServiceReset();
