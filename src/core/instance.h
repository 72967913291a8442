// One running copy per data folder. The copy that holds the lock of
// "instancia.lock" owns the folder and leaves its port there; a later start
// on the same folder finds that copy and hands over to it (opens its page,
// or says where it runs) instead of running beside it. The system drops the
// lock of a copy that dies, so a killed copy blocks nobody.
//
// The note in the file is one line, "<port> <process id>". A note whose
// writer is gone is that of a killed copy and is never believed.
//
// Thread-safety: start-up calls these on the main thread, before any other
// thread runs; they touch nothing shared.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/platform.h"

// The file whose lock marks the copy that owns `dir_datos`.
std::filesystem::path instance_lock_path(const std::filesystem::path& dir_datos);

struct Instance {
  // Held for the life of the process by the copy that owns the folder.
  platform::FileLock lock;
  // Set when another copy owns the folder and answered on this port.
  std::optional<unsigned> running_port;
};

// Takes the folder's lock, or else looks for the copy that holds it: one
// whose note names a live process that answers GET "/api/estado" on its
// port, as the page would ask. A copy that is starting has no note yet, so
// the look goes on for up to `wait`, taking the lock after all if its holder
// ends meanwhile. Neither taken nor answered (a holder that hangs, or a
// folder where no lock can be made): the start goes on as if alone, without
// the lock.
Instance claim_instance(const std::filesystem::path& dir_datos, std::chrono::milliseconds wait);

// Leaves the note for later starts, once this copy is bound to `port`.
platform::Status announce_instance(const Instance& instance,
                                   const std::filesystem::path& dir_datos, unsigned port);

// The port of a note, when it is whole ("<port> <pid>" and a line feed) and
// its writer still runs.
std::optional<unsigned> port_of_note(std::string_view note);
