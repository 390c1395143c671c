// Files that a crash, a power cut or a full flash leaves whole: the old content or the new one,
// never an empty or half-written file, and never a TAN that comes back after it was retired.
//
// The new content goes into a fresh working copy beside the file (in the same folder, so that
// the rename stays on one file system), which is synced to storage, renamed over the file in
// one step, and then the folder is synced, so that the rename itself is on storage too. Only
// after that does the caller act on it: a door is released once the TAN that retires its proof
// is stored. The working copies are named ".NAME.XXXXXX" (NAME the file's own name, six
// random characters) and made 0600 and exclusively, so that no link planted beside the file is
// ever followed; a crash may leave one behind, which staleCopiesRemove takes away.
//
// Each call works on its own descriptors: any thread may call them, for different files.
#pragma once

#include <cstddef>
#include <string>

namespace dwl {

// Replaces the file at path by the n bytes of data, readable and writable by its owner only
// (0600) from the moment it is made. A symbolic link at
// path is replaced, never followed; a folder, pipe or device there is left alone and the call
// fails (EINVAL). 0 once the new content is on storage; -1 with errno set when it is not known
// to be: the file then holds its old content (or, when only the folder could not be synced,
// the new one).
// copyFolder: where the working copy is made instead of path's folder (a private folder of the
// caller's on the same file system, for content that no one else may see even for a moment).
int fileReplace(const std::string &path, const void *data, size_t n, const std::string &copyFolder = {});

// The folder of path and its name: "/a/b/c.conf" -> "/a/b", "c.conf".
std::string folderOf(const std::string &path);
std::string nameOf(const std::string &path);

// Removes the working copies of the file at path that a crash left in its folder: files and
// folders named ".NAME.XXXXXX" (a folder with the files in it; links are removed, never
// followed; a folder of another owner is left). Each removal is logged. The number removed.
int staleCopiesRemove(const std::string &path);

} // namespace dwl
