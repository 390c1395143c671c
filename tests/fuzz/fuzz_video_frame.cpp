// Fuzz target of the frame receiver: the input is written into the real video pipe in pieces
// of varying size, with the writer closing and a new one opening now and then, and the
// receiver runs after every piece, as the sched_video thread would. Every frame it queues must
// be a whole JPEG frame of at most 40960 bytes; the record's frame count must stay inside the
// frame buffer; and every run must read while bytes wait in the pipe (else it is wedged).
//
// The first input byte seeds the pieces' sizes and the writer changes. Under clang this is a
// libFuzzer target; under other compilers the corpus replay of replay_main.cpp drives it
// (tests/fuzz/corpus/video_frame).
#include "content/request_body.h"
#include "content/video_frame.h"
#include "state/cloud_client.h"
#include "tasks/task.h"
#include "fuzz_root.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string fifoPath;
int readFd = -1;

void rootCleanup() {
	if (readFd >= 0)
		close(readFd);
	_dwlBrokerTaskQueueDestroy();
	dwlfuzz::rootRemove();
}

void setUp() {
	const std::string &fuzzRoot = dwlfuzz::rootStart();
	std::atexit(rootCleanup);
	_cloudclientLocksCreate(); // as the cloud client start makes them
	_dwlBrokerTaskQueueCreate();
	std::strcpy(gst_CloudClient.sz_Url, "https://127.0.0.1:1/quv");
	std::strcpy(gst_CloudClient.sz_Udid, "0123456789");
	int key = open((fuzzRoot + "/etc/sts.secret").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (key < 0 || write(key, "0123456789abcdef0123456789abcdef", 32) != 32)
		std::abort();
	close(key);
	fifoPath = fuzzRoot + "/tmp/vframe.fifo";
	if (mkfifo(fifoPath.c_str(), 0666) != 0)
		std::abort();
	readFd = open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK);
	if (readFd < 0)
		std::abort();
	gst_CloudClient.s32_VFrameFifo = readFd;
}

int openWriter() {
	int fd = open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK);
	if (fd < 0)
		std::abort();
	return fd;
}

// Bytes waiting in the pipe.
int pending() {
	int n = 0;
	if (ioctl(readFd, FIONREAD, &n) != 0)
		std::abort();
	return n;
}

// One run of the receiver, then the frame task it queued is checked and freed as the worker
// would free it after the upload. A run that reads nothing while bytes wait in the pipe means
// the receiver is wedged.
void runOnce() {
	int before = pending();
	int delay = _dwlBrokerVideoFrameRcvThread(nullptr);
	if (delay < 1 || delay > 10)
		__builtin_trap();
	if (before > 0 && pending() >= before)
		__builtin_trap();
	if (gst_CloudClient.u32_VFrameLen > kVFrameBufSize)
		__builtin_trap();
	if (_dwlBrokerTaskNumGet() == 0)
		return;
	_cloudclientTaskPop();
	st_Task *task = gst_CloudClient.pst_CurTask;
	if (!task || task->e_Task != E_TASK_VIDEO_FRAME_PUSH)
		__builtin_trap();
	const uint8_t *f = reinterpret_cast<const uint8_t *>(task->psz_Body);
	uint32_t n = task->u32_BodyLen;
	if (n < 4 || n > kVFrameBufSize || f[0] != 0xFF || f[1] != 0xD8 || f[n - 2] != 0xFF || f[n - 1] != 0xD9)
		__builtin_trap();
	_cloudclientTaskClear(task);
	gst_CloudClient.pst_CurTask = nullptr;
}

// Writes the piece; while the pipe is full the receiver runs.
void put(int fd, const uint8_t *data, size_t len) {
	size_t off = 0;
	while (off < len) {
		ssize_t n = write(fd, data + off, len - off);
		if (n > 0) {
			off += static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno != EAGAIN)
			std::abort();
		runOnce();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static bool ready = (setUp(), true);
	(void)ready;
	pbxhost::log_clear();
	if (size < 1)
		return 0;
	_dwlBrokerVideoReceiverReset();
	_imageNonceSet("1000000000000000000");
	uint32_t seed = data[0] * 2654435761u + 1;
	const uint8_t *p = data + 1;
	size_t left = size - 1;
	int writer = openWriter();
	while (left > 0) {
		seed = seed * 1103515245u + 12345u;
		size_t piece = 1 + (seed >> 8) % 2048;
		if (piece > left)
			piece = left;
		put(writer, p, piece);
		p += piece;
		left -= piece;
		runOnce();
		if (((seed >> 24) & 15) == 0) {
			// The writer goes away and another one comes.
			close(writer);
			runOnce();
			writer = openWriter();
		}
	}
	// Whatever is left in the pipe is read up (every run reads), then the writer closes.
	while (pending() > 0)
		runOnce();
	close(writer);
	runOnce();
	return 0;
}
