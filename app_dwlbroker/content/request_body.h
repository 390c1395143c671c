// Request bodies of the tasks and the image nonce.
//
// Bodies are built on the thread that prepares the task and fixed before it is queued.
// Every value from outside (gateway identifier, token) is JSON-escaped into the body.
//
// The image nonce (gst_CloudClient.sz_ImageNonce, 19 decimal digits; nineteen "0" mean no
// valid nonce, an empty text that none was ever set) is written and read by the dialplan
// threads, the worker and the video path. Every access goes through the functions below,
// which hold a small lock of their own for the few bytes they touch (never while taking
// another lock); nothing else reads or writes the field directly.
#pragma once

#include <cstddef>

struct st_Task;

constexpr size_t kImageNonceSize = 20;
// The value that means no valid nonce.
constexpr const char *kImageNonceNone = "0000000000000000000";

// Builds the body for the task's kind into psz_Body with the builder its row names. 0 ready
// or none needed, negative on failure (also for a kind without a builder).
int _cloudclientRequestBodyGet(st_Task *task);

// The builders of the kinds' rows: 0 ready, -1 not (logged).
// The connectivity check: no body.
int _cloudclientNoBody(st_Task *task);
// The login: the gateway identifier and the two new TANs, drawn into the task.
int _cloudclientLoginBody(st_Task *task);
// The provisioning data and the nonce requests: the gateway identifier.
int _cloudclientUdidBody(st_Task *task);
// Door open, light switch: the identifier, the token and the new TAN, drawn into the task.
int _cloudclientTanBody(st_Task *task);
// Image deletion and position: the identifier and the token.
int _cloudclientTokenBody(st_Task *task);
// The door list of the device database.
int _cloudclientDoorListBody(st_Task *task);
// Advances sz_ImageNonce by one in place. The new nonce text (a copy kept per thread, valid
// until this thread's next call), or null when the nonce is empty or not decimal.
const char *_imageNonceInc();
// The same advance for the video frames, which must never switch video back on: a nonce of
// nineteen "0" (video off) is left as it is, with *wasNone set and null as the result. The
// check and the advance are one step, so an endcall that resets the nonce meanwhile cannot
// be undone by the advance. Empty or non-decimal: as _imageNonceInc, with its errors logged
// at most once a minute (the frames come up to 100 a second).
const char *_imageNonceIncUnlessNone(bool *wasNone);

// Handler of the dialplan function getnonce: asks the cloud for a new nonce. -1 when the
// cloud is not logged in, 0 when a nonce request is already queued, else the result of the
// task preparation (1 queued, 0 not). The nonce holds nineteen "0" until the answer comes.
int _dwlBrokerImageNonceGet();

// Sets the nonce to text (at most 19 characters; a longer text is refused, the nonce is then
// empty). true when stored.
bool _imageNonceSet(const char *text);
// Sets the nonce to nineteen "0": no valid nonce.
void _imageNonceReset();
// Clears all 20 bytes: no nonce at all (the state after load).
void _imageNonceClear();
// Copies the nonce text into out.
void _imageNonceCopy(char (&out)[kImageNonceSize]);
// true while the nonce is nineteen "0".
bool _imageNonceIsNone();
