// Request bodies of the tasks and the image nonce.
#pragma once

struct st_Task;

// Builds the body for the task's type into psz_Body. 0 ready or none needed, negative on failure.
int _cloudclientRequestBodyGet(st_Task *task);
// Advances sz_ImageNonce by one in place. The nonce text, or null.
const char *_imageNonceInc();
