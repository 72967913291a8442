#include "api/body_file.h"

namespace {

// The files are named after this stem by temporary_sibling.
platform::path body_stem(const platform::path& dir_datos) { return dir_datos / "subida"; }

}  // namespace

void BodyFile::remove() {
  close();
  // First: on Windows the hold keeps everyone from deleting the file, us
  // included.
  hold.release();
  // An unheld body file goes at the next start.
  if (!file.empty()) (void)platform::remove_file(file);
  file.clear();
}

bool create_body_file(const platform::path& dir_datos, BodyFile* out) {
  // A file that another copy's start-up removed before it was held is
  // given up for a new name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    platform::path file = platform::temporary_sibling(body_stem(dir_datos));
    if (platform::create_held_file(file, &out->handle, &out->hold).ok) {
      out->file = std::move(file);
      return true;
    }
  }
  return false;
}

void remove_left_body_files(const platform::path& dir_datos) {
  platform::remove_unheld_temporaries(body_stem(dir_datos));
}
