// host_tlsblock: a library with a small thread-local block, opened with dlopen by a unit test of
// the host, as a module's libraries are. The block is a small allocation of the C library in
// every thread that touches it.
thread_local char t_Block[16];

extern "C" char *hosttest_tls_block() {
	t_Block[0] = 1;
	return t_Block;
}
