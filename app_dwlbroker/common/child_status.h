// The exit status of a child process the module starts and waits for.
//
// The host reaps every child process that ends, from its SIGCHLD handler, so a waitpid() or
// pclose() of the module would find no child and never see the status. While a
// ChildStatusKept lives, the host leaves its children to their waiters (the host's own bracket
// around a child: counted, so any thread may hold one, nested or at the same time as others).
// Make one before the child is started and keep it until it has been waited for.
#ifndef DWL_COMMON_CHILD_STATUS_H
#define DWL_COMMON_CHILD_STATUS_H

namespace dwl {

class ChildStatusKept {
public:
	ChildStatusKept();
	~ChildStatusKept();
	ChildStatusKept(const ChildStatusKept &) = delete;
	ChildStatusKept &operator=(const ChildStatusKept &) = delete;
};

} // namespace dwl

#endif
