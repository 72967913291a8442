// File disposal: moves a scanned file out of the scanned area once its
// upload has an answer, so that it is not sent twice.
//
// Thread-safety: move_file may run on any thread; it keeps nothing between
// calls and takes no lock. Races with other programs that touch the same
// files are settled by the file system.
#pragma once

#include <filesystem>

#include "platform/platform.h"

// Moves the file at `source` to `target`, creating the folders above
// `target` and replacing a file already there. When the rename is refused,
// the file is copied and the source deleted; a failed copy leaves the source
// in place. Fails when the source is still there afterwards: the copy's
// failure, or the deletion's when the copy was made.
platform::Status move_file(const std::filesystem::path& source,
                           const std::filesystem::path& target);
