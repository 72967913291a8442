// The system's own folder chooser, behind the page's "Elegir…", and the form
// a folder to watch takes on this system. Windows: IFileOpenDialog picking
// folders. Linux: the desktop portal's FileChooser on the session bus, else
// zenity or kdialog at their fixed places; never a program found on the
// search path, which could be anyone's.
//
// Thread-safety: any thread, several at once. choose_folder blocks its
// caller until the user has chosen or cancelled, which may take minutes:
// call it on a thread that may wait so long, and keep to one at a time
// (two dialogs open at once would only confuse).
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace platform {

// Where the choosers are looked for. Windows has one of its own and looks
// at none of these.
struct FolderChoosers {
  // The session bus of the desktop portal; "" for the user's own.
  std::string bus_address = {};
  // Programs tried where no portal answers, in this order; empty when there
  // is no display for them to show on.
  path zenity = {};
  path kdialog = {};
};

// The user's own: the session bus, and /usr/bin/zenity and /usr/bin/kdialog
// when there is a display.
FolderChoosers system_folder_choosers();

// Whether one of them can show a chooser. On Linux it asks the portal over
// the bus, which may start it: up to a few seconds.
bool folder_chooser_available(const FolderChoosers& choosers);

// Shows the chooser, titled `title`, at `start` when that is a folder. The
// folder chosen, or nothing when the user cancelled; an error when no
// chooser could be shown or it failed.
Status choose_folder(const FolderChoosers& choosers, const std::string& title, const path& start,
                     std::optional<path>* chosen);

// A folder to watch as this system writes one, for the page to show as the
// form wanted: C:\Marbo\salida, /home/ana/Marbo/salida.
std::string example_watched_folder();

}  // namespace platform
