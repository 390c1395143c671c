// The image list: the pictures of the store "/data/pic_storage" pushed to the cloud
// ("/pushImageList"), the trim of the store to its newest 50 pictures (the largest leading
// numbers: a picture history keeps the latest visitors), and the dialplan handlers that ask for
// an image list push or a picture's deletion.
//
// The list is built on the thread that prepares the task (a dialplan channel thread, a CLI
// thread or the command-pipe reader on sched_timer). The store is shared with the component
// that writes the pictures and is not locked: a picture may come or go between two scans.
#pragma once

struct st_Task;

// At most this many entries are held while the whole store is scanned; at most this many
// pictures stay.
constexpr int kImageScanMax = 60;
constexpr int kImageKeepMax = 50;
// Room of one entry in the body before escaping: 23 characters of id, 39 of name, 5 of
// number, 23 of time and 42 of JSON text with the leading comma.
constexpr int kImageEntryRoom = 133;

// Scans and trims the store, fills the task's image list area and has the body built.
// 0, -1 on an allocation failure, -2 when the store cannot be opened.
int _dwlBrokerImageListBodyPrepare(st_Task *task);
// Turns the filled entries (s32_ImageListNum of st_ImageList) into the JSON body and sets the
// task's URL. 0 or -1. s32_ImageListNum is 0 afterwards.
int _dwlBrokerImageListBodyGet(st_Task *task);

// Handler of the dialplan function "updateimagelist": prepares an image list push. Always 0.
int _dwlBrokerImageListRequest();
// Handler of the dialplan function "deleteimage" (token: the application's token). -1 on a
// missing or empty token or while the cloud is not logged in, else the result of the task
// preparation (1 queued, 0 not). The picture itself goes when the cloud confirms it.
int _dwlBrokerImageDelete(const char *token);
