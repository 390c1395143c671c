// The image store "/data/pic_storage": image ids and look-up.
#pragma once

#include <cstddef>

// Finds the stored image of an id ("UDID-NUMBER"); writes its path. 0 found, -1 not.
int _dwlBrokerImageFileFind(const char *id, char *path, size_t pathSize);
