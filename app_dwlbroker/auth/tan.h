// TANs, secrets and the authorization header of every request.
//
// The door and the light each have a rolling one-time TAN: the stored TAN (file
// /etc/door.tan or /etc/light.tan, 32 raw bytes) and a pending one, drawn for the request in
// flight. A door-open (light-switch) answer proves the operation with
// Base64(SHA-256(stored TAN, application secret)); after the check the TAN that was sent in
// that very request becomes the stored one.
//
// Threads: bodies (and so the draws of _cloudclientTanCreate) are built on the preparing
// thread (dialplan, CLI, load, command-pipe reader); the check, the header list and the
// login's store of its TANs, as it is sent, run on the worker. A login drawn on another
// thread thus never changes the TAN an answer in flight is checked against. The pending TAN fields and the TAN files are guarded by a small lock of their own
// (never held while another lock is taken). The 80-byte result buffer is kept per thread, so
// a body built on one thread never sees the buffer of another. Each door-open or light-switch
// task carries the TAN drawn for it (st_Task::u8_Tan): the answer's check stores exactly
// that TAN, even when the next request has already drawn a new pending TAN.
//
// A proof releases at most one operation, whatever the file system does: the TAN last
// stored stays in force in memory as well, so a TAN file that cannot be written still
// retires the TAN just used (the failure is logged), and a TAN file that is missing or
// shorter than 32 bytes refuses every proof until the next login stores fresh TANs (it
// would otherwise let the digest of 32 zero bytes through). A proof counts only once the TAN
// that retires it is on storage (replaced in one step and synced, common/durable_file.h), so
// no crash or power cut after a release brings the used TAN back; while a TAN in force is not
// stored (a full flash), every proof is refused and each check writes it again, so the door
// works again with the first opening after the space is back.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

struct st_Task;

enum E_TAN_SEL : int {
	E_TAN_DOOR = 0,
	E_TAN_LIGHT = 1,
};

constexpr size_t kTanSize = 32;
// Base64 text of 32 bytes: 44 characters.
constexpr size_t kTanTextLen = 44;

// Draws a fresh pending TAN (32 bytes from /dev/urandom). The raw bytes (in this thread's
// 80-byte buffer; copy them at once), or null when /dev/urandom cannot give them: no TAN is
// issued then and the pending TAN is unchanged.
const uint8_t *_cloudclientTanCreate(E_TAN_SEL sel);
// Makes the pending TAN the stored one (in force, and written to its file).
void _cloudclientTanSave(E_TAN_SEL sel);
// Makes the given 32 bytes the stored TAN of the selector: in force at once, and written into
// the TAN file (0600), replaced in one step and synced.
void _cloudclientTanStore(E_TAN_SEL sel, const uint8_t *tan);
// Base64 text of the stored TAN (this thread's 80-byte buffer); empty when the TAN file is
// missing or shorter than 32 bytes.
const char *_cloudclientTanRead(E_TAN_SEL sel);
// Puts the two TANs of a login (st_Task::u8_Tan: door, then light) in force as the stored
// TANs. The worker calls it as it sends the login, not when the body is built: an answer to a
// door-open or light-switch request that was in flight meanwhile is checked against the TAN
// that request carried. A login without TANs of its own (all zero) stores nothing.
void _cloudclientLoginTansStore(const st_Task *login);
// Wipes the TANs in force (unload): the TAN files alone count from then on.
void _cloudclientTanForget();
// 1 when proof is Base64(SHA-256(stored TAN, application secret)) and the TAN that retires it
// is on storage, 0 otherwise (always 0 while the TAN file is missing or short, or the TAN in
// force is not stored). Ends by making the TAN of the request in flight the stored one: the
// TAN carried by the current task when it is a request of this selector, else the pending
// TAN; nothing is stored while the TAN file is missing or short.
int _cloudclientTanCheck(const char *proof, E_TAN_SEL sel);
// Base64 text of the first 32 bytes of a file (a fixed gateway path such as "/etc/lts.secret",
// resolved under the root prefix). 0, or -1 when it cannot be opened (perror "Read data";
// out unchanged) or cap is below 45.
int _cloudclientFileBase64Get(const char *path, char *out, size_t cap);
// New header list: content type and authorization line (long-term secret while a login is
// pending, short-term secret otherwise; without a readable secret file the header is sent
// empty). Free it with _cloudclientHeadersFree.
struct curl_slist *_cloudclientHeadersGet();
// Wipes the lines of a header list (the authorization value is a secret) and frees it.
void _cloudclientHeadersFree(struct curl_slist *headers);
