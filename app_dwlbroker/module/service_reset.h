// The service reset: the service switched off, the cloud SIP peer removed, the module unloaded.
#pragma once

// Switches the service off in the file, removes the cloud SIP peer and asks the host to
// unload the module. 0 done, -1 the configuration cannot be loaded.
int _dwlBrokerAppServiceReset();
