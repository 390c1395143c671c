// The module record: registers the module with the PBX when the shared object is opened and
// unregisters it when it is closed. The PBX's C++ form of the record is positional.
#include "module/module.h"
#include "state/module_self.h"

#include "common/pbx.h"

namespace {

// The PBX's load entry point: load_module's 0 is a load, its 1 a decline. Never a failure,
// which at start-up would stop the whole PBX.
enum ast_module_load_result load_entry(void);

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_LOAD_ORDER, "Dwello Broker Application", load_entry, unload_module,
	reload, AST_MODPRI_DEFAULT);

namespace {

enum ast_module_load_result load_entry(void) {
	gp_ModuleSelf = ast_module_info->self;
	return load_module() == 0 ? AST_MODULE_LOAD_SUCCESS : AST_MODULE_LOAD_DECLINE;
}

} // namespace
