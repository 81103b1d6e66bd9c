#pragma once
// Whether a file is open anywhere else: the check a program makes before it
// replaces a file that another program may still be using (on Windows the
// share mode of an open answers that by itself).
#include "platform/fs.h"

namespace platform {

// True when some descriptor or mapping of the file open as `fd` (status
// `status`, taken from `fd`), other than `fd` itself, exists in this or any
// other process. On Linux a momentary write lease answers for every user's
// processes where the file's owner and its file system allow one; otherwise
// the processes whose /proc entries are readable are searched.
bool openElsewhere(int fd, const FileStatus& status);

}  // namespace platform
