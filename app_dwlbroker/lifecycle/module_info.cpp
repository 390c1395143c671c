// The module information record: registers the module with the host when the shared object
// is loaded and unregisters it when it is unloaded.
#include <asterisk/module.h>

#include "lifecycle/module.h"

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_DEFAULT, "Dwello Broker Application",
	.load = load_module, .unload = unload_module, .reload = reload);
