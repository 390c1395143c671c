// SIP provisioning: the cloud's SIP peer in the host's SIP configuration.
//
// Runs on the cloud worker thread; _cloudclientAttachSipDev also on the host threads that load,
// reload and unload the module. No lock is taken.
#pragma once

#include <cstdint>

// Writes the provisioning answer into sip.conf (section sip_quv_in, register line) and has the
// host reload it, unless the stored account is the received one. A value that the file could
// not hold as it stands, or that is not a quoted text (see sip_provisioning.cpp), is refused
// with a warning and the file is left as it was. The SIP device is attached in every case.
void _cloudclientSipConfigSave(const char *answer, uint32_t len);
// Removes the working copies of sip.conf that a crash left beside it (some hold the SIP
// password): at load and before every provisioning answer is written.
void _cloudclientSipWorkCopiesRemove();
// Attaches (on = 1) or detaches (0) the cloud SIP device. Exit status of the command.
int _cloudclientAttachSipDev(const char *dev, int on);
// Runs one of the module's fixed command lines ("/opt/asterisk/sbin/asterisk -rx '...'")
// through the shell, under the root prefix, waiting a bounded time for it. Its exit status, or
// -1 when it could not be started, was stopped by a signal or did not end in time.
int _cloudclientHostCommand(const char *fixedCommandLine);
