// The module's own handle with the PBX, for the calls that take it (ast_register_application2).
#pragma once

struct ast_module;

// The handle the PBX gave the module record, set by the load entry point before each load;
// null in programs that link the module's code without its record (the unit tests), where
// the calls take null for "no module".
extern struct ast_module *gp_ModuleSelf;
