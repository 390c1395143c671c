// The configuration file "dwlbroker.conf".
#pragma once

#include <cstdint>

// Manager-interface account and port of the host (section "cloud": mgr_user, mgr_secret,
// mgr_port; defaults "mgr", "pondwake" and 8088).
extern char sz_MgrUser[64];
extern char sz_MgrSecret[64];
extern int32_t s32_MgrPort;

// Reads the configuration into gst_CloudClient. 0 the service may start, -1 not.
int _dwlBrokerLoadConfig();
