// The image data push: every picture the cloud named missing after an image list push is
// encrypted with AES-256-CBC (PKCS #7 padding, zero initialisation vector) under the first 32
// bytes of the application secret "/etc/applts.secret", Base64-encoded into a JSON body and
// queued as one E_TASK_IMAGE_DATA_PUSH request ("/pushImageData") per picture.
//
// It runs inside the command-pipe reader on sched_timer (command byte 5), and again after each
// batch the worker has sent (below). The missing-image
// list is written by the worker while it reads an image list answer: it is read here through
// its lock (a copy), and cleared afterwards only if no newer answer replaced it meanwhile.
//
// A picture is read once, straight into the body block, which is allocated once at its final
// size and holds the padded picture at its end while it is encrypted in place and encoded
// towards its front; nothing of it is written to a file. The key and the cipher context are
// wiped after use.
#pragma once

#include <cstddef>
#include <cstdint>

struct st_Task;

// The largest picture the gateway sends (10 MiB, 13.3 MiB of Base64 in the body). A larger
// file of the store is refused with a warning and never read.
constexpr uint64_t kImageSizeMax = 10u * 1024 * 1024;

// Picture bodies waiting in the queue at most (8 MiB): a run stops before the next picture once
// the queued ones reach it, and leaves the rest of the list for the next command byte 5, which
// the worker writes when it has sent the last queued picture. So the gateway holds a few
// pictures at a time, not all 50 the cloud may ask for (up to 700 MB at the size limit).
constexpr uint64_t kImageQueueBudget = 8u * 1024 * 1024;

// Handles command byte 5 over the missing-image list, as far as the queue budget goes.
void _dwlBrokerImageDataTaskPrepare();
// Clears the entries of the missing-image list whose picture is queued already: the cloud
// named it because it had not arrived when the list was answered, and it is on its way.
void _dwlBrokerMissingImagesQueuedDrop();

// Results of _dwlBrokerImageDataBodyGet.
enum E_IMAGE_BODY : int {
	E_IMAGE_BODY_READY = 0,
	E_IMAGE_BODY_FAILED = -1,      // key, file, size or memory: logged
	E_IMAGE_BODY_NO_STORE = -2,    // the store cannot be opened
	E_IMAGE_BODY_NOT_STORED = -3,  // the id names no stored picture (no dash, number 0, no file)
};
// Finds the picture of the id in the store and has its body built into the task.
int _dwlBrokerImageDataBodyGet(st_Task *task, const char *id);
// Encrypts and encodes the picture at path (a store file under the root prefix) into the
// task's body for the id; sets u32_BodyLen to the block's size. 0, or -1 (logged).
int _dwlBrokerImageFileEncode(st_Task *task, const char *path, const char *id);
