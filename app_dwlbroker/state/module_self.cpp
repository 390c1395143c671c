// The module's own handle with the PBX.
#include "state/module_self.h"

struct ast_module *gp_ModuleSelf = nullptr;
