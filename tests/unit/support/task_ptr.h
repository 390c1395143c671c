// The owner of a task record made in a test: frees its body and the record, as the module
// frees its own tasks' heap blocks.
#pragma once

#include "tasks/task.h"

#include <cstdlib>
#include <memory>

namespace dwltest {

struct TaskFree {
	void operator()(st_Task *t) const {
		if (t)
			std::free(t->psz_Body);
		std::free(t);
	}
};
using TaskPtr = std::unique_ptr<st_Task, TaskFree>;

} // namespace dwltest
