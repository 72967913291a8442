// The folder chooser on Windows: the common item dialog picking folders.
// It runs on a thread of its own, whose apartment it sets up as the dialog
// wants (single-threaded), whatever the caller's thread has made of COM.
#include <windows.h>
// After windows.h.
#include <shobjidl.h>

#include <cstdio>
#include <thread>

#include "platform/folder_chooser.h"
#include "platform/platform_win32.h"

namespace platform {

namespace {

// The apartment of the calling thread, for as long as it lives.
struct Apartment {
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~Apartment() {
    if (SUCCEEDED(hr)) ::CoUninitialize();
  }
};

template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

Status com_failure(const char* what, HRESULT hr) {
  char code[32];
  snprintf(code, sizeof code, " (0x%08lx)", static_cast<unsigned long>(hr));
  return Status::Error(what + std::string(code));
}

Status show_dialog(const std::string& title, const path& start, std::optional<path>* chosen) {
  Apartment apartment;
  if (FAILED(apartment.hr)) return com_failure("no se pudo preparar COM", apartment.hr);
  Released<IFileOpenDialog> dialog;
  HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog.p));
  if (FAILED(hr)) return com_failure("no hay selector de carpetas", hr);
  FILEOPENDIALOGOPTIONS options = 0;
  dialog.p->GetOptions(&options);
  dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog.p->SetTitle(wide(title).c_str());
  if (const std::optional<FileInfo> info = file_info(start); info && info->is_directory) {
    Released<IShellItem> folder;
    if (SUCCEEDED(::SHCreateItemFromParsingName(start.wstring().c_str(), nullptr, IID_IShellItem,
                                                reinterpret_cast<void**>(&folder.p)))) {
      dialog.p->SetFolder(folder.p);
    }
  }
  // Owned by the window the user clicked in (the page's), so that it shows
  // in front of it and keeps it waiting.
  hr = dialog.p->Show(::GetForegroundWindow());
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return Status::Ok();
  if (FAILED(hr)) return com_failure("el selector de carpetas falló", hr);
  Released<IShellItem> result;
  hr = dialog.p->GetResult(&result.p);
  if (FAILED(hr)) return com_failure("el selector de carpetas no dio una carpeta", hr);
  PWSTR name = nullptr;
  hr = result.p->GetDisplayName(SIGDN_FILESYSPATH, &name);
  if (FAILED(hr)) return com_failure("el selector de carpetas no dio una carpeta local", hr);
  *chosen = path(name);
  ::CoTaskMemFree(name);
  return Status::Ok();
}

}  // namespace

FolderChoosers system_folder_choosers() { return {}; }

bool folder_chooser_available(const FolderChoosers&) {
  bool available = false;
  std::thread([&] {
    Apartment apartment;
    if (FAILED(apartment.hr)) return;
    Released<IFileOpenDialog> dialog;
    available =
        SUCCEEDED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IFileOpenDialog, reinterpret_cast<void**>(&dialog.p)));
  }).join();
  return available;
}

Status choose_folder(const FolderChoosers&, const std::string& title, const path& start,
                     std::optional<path>* chosen) {
  chosen->reset();
  Status status;
  std::thread([&] { status = show_dialog(title, start, chosen); }).join();
  return status;
}

std::string example_watched_folder() { return "C:\\Marbo\\salida"; }

}  // namespace platform
