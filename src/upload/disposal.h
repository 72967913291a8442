// File disposal: which verdict sends a scanned file where, and the move
// that takes it out of the scanned area, so that it is not sent twice,
// keeping every file that was filed there before.
//
// Only a verdict of the service on the file moves it (verdict.h): a file it
// has goes to "uploaded", one it will not take, or failed on too often, to
// "uploaded/rechazados"; every other answer leaves it where it is, to be
// sent again once the service can take it.
//
// ERP exports often reuse one name, so a file may be filed under a name that
// an earlier delivery already holds. The newest takes the name (that is
// where people and their scripts look), and the earlier one is kept beside
// it under the same name with its modification time in UTC before the last
// extension: "pedidos.csv" becomes "pedidos.20270103-141500.csv"; a name
// with no extension, or only a leading dot (".csv"), takes the time at its
// end ("LEEME.20270103-141500"). Where that name is taken too, a counter
// follows the time ("pedidos.20270103-141500-2.csv", then -3 and on). So
// the kept names of one file sort by their time, say which delivery each
// one was, and never name a file that is there already.
//
// Thread-safety: filing_of and filing_target are pure; move_file may run on
// any thread; it keeps nothing between
// calls and takes no lock. Two moves to the same name must not overlap (the
// scan lock keeps the scanner's apart): each looks for a free name before it
// renames. Races with other programs that touch the same files are settled
// by the file system.
#pragma once

#include <filesystem>

#include "platform/platform.h"
#include "upload/verdict.h"

enum class Filing {
  accepted,  // to "uploaded"
  refused,   // to "uploaded/rechazados"
  stays,     // where it is
};

// Where a file goes after an attempt of `verdict`; `set_aside`: the service
// failed on it too often while taking others.
Filing filing_of(Verdict verdict, bool set_aside);

// The place of a file at `relative` below the watched folder `watched` once
// it is filed by `filing` (not Filing::stays): at the same place below
// "uploaded", or below "uploaded/rechazados".
std::filesystem::path filing_target(const std::filesystem::path& watched,
                                    const std::filesystem::path& relative, Filing filing);

// Moves the file at `source` to `target`, creating the folders above
// `target`. A file already at `target` is first renamed aside, beside it, by
// the rule above; when that fails nothing moves. The rename aside comes
// first, so a process that dies between the two steps leaves the earlier
// file under its new name and the source where it was, and nothing is lost;
// a failure of the second step leaves the same. A folder at `target` stays
// and the move fails. When the rename of the source is refused (across
// volumes), the file is copied and the source deleted; a failed copy leaves
// the source in place. Fails when the source is still there afterwards: the
// rename aside's failure, the copy's, or the deletion's when the copy was
// made.
platform::Status move_file(const std::filesystem::path& source,
                           const std::filesystem::path& target);
