// The temporary file that holds one page upload's body while it is received
// and sent on: its name, its making, its removal, and the start-up sweep of
// those a killed copy left. It lives in the data folder (not the system's
// temporary folder: the file may be large, and it is private to the user),
// named "subida.tmp<n>-<n>" (temporary_sibling), readable by its owner
// alone, and held by its process from its making to its removal
// (create_held_file), so that another copy of the program starting on the
// same folder leaves it alone.
//
// Thread-safety: a BodyFile has one owner, the request that made it; the
// functions may run on any thread.
#pragma once

#include "platform/platform.h"

struct BodyFile {
  platform::path file;        // empty until made, and once removed
  platform::OsHandle handle;  // for writing the body; closed once it has arrived
  platform::FileLock hold;

  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() { remove(); }

  void close() { handle.reset(); }
  // Closes, lets go of and removes the file; nothing when there is none.
  void remove();
};

// Makes a body file in `dir_datos` under a name no other request, nor
// another process on the same folder, is using, and holds it in *out;
// false when none can be made (the folder is missing or full).
bool create_body_file(const platform::path& dir_datos, BodyFile* out);

// Removes the body files that no process holds: those a killed copy left.
// A copy at work keeps its own.
void remove_left_body_files(const platform::path& dir_datos);
