// The image list push: a REST transfer of its own, whose answer names the pictures the
// cloud is missing. Worker thread.
#pragma once

struct st_Task;

// Sends the image list task and checks its answer; asks for the image data push when
// pictures are missing.
void _cloudclientRestImageListRequest(st_Task *task);
