// The image store "/data/pic_storage": image ids and look-up.
//
// Pictures are written into the flat store by another component of the gateway; their names
// begin with a decimal number (the picture's Unix time). An image id is "UDID-NUMBER": the
// number after the first dash names the picture. The id only ever selects among the entries
// of the store, so no id can name a path outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <memory>

// The store's fixed path on the gateway (resolved under the root prefix where it is opened).
constexpr const char *kImageStorePath = "/data/pic_storage";

struct ImageStoreDirCloser {
	void operator()(DIR *dir) const;
};
// An open directory of the store, closed by its owner.
using ImageStoreDir = std::unique_ptr<DIR, ImageStoreDirCloser>;
// Opens the store (under the root prefix); null when it cannot be opened.
ImageStoreDir _dwlBrokerImageStoreOpen();

// The decimal number at the start of text (0 when it starts with no digit; leading zeros
// allowed). false, value 0, when it is too large to be a picture number (above 4294967295).
bool _dwlBrokerImageNumber(const char *text, uint32_t *value);

// Finds the first stored image whose leading number equals the id's (number after the first
// dash, 0 when no digit follows; digits only) and writes its path (under the root prefix).
// 0 found; -1 not found (no dash, a number too large for any picture, no matching entry, or
// a path that does not fit pathSize); -2 the store cannot be opened.
int _dwlBrokerImageFileFind(const char *id, char *path, size_t pathSize);
