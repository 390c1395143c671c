// SIP provisioning: the cloud's SIP peer in the host's SIP configuration.
#pragma once

#include <cstdint>

// Writes the provisioning answer into sip.conf (section sip_quv_in, register line).
void _cloudclientSipConfigSave(const char *answer, uint32_t len);
// Attaches (on = 1) or detaches (0) the cloud SIP device. Exit status of the command.
int _cloudclientAttachSipDev(const char *dev, int on);
