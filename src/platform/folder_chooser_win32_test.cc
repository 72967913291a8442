// The folder chooser on Windows. Its dialog waits for a person and cannot
// be driven without a desktop session; what can be shown is that the
// system offers it.
#include <gtest/gtest.h>

#include "platform/folder_chooser.h"

namespace {

TEST(FolderChooser, TheSystemOffersItsFolderDialog) {
  EXPECT_TRUE(platform::folder_chooser_available(platform::system_folder_choosers()));
}

TEST(FolderChooser, TheDialogItself) {
  GTEST_SKIP() << "IFileOpenDialog::Show waits for a person at the desktop; no test can drive it";
}

}  // namespace
