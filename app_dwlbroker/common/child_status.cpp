#include "common/child_status.h"

#include "common/pbx.h"

namespace dwl {

ChildStatusKept::ChildStatusKept() { ast_replace_sigchld(); }

ChildStatusKept::~ChildStatusKept() { ast_unreplace_sigchld(); }

} // namespace dwl
