// One running copy per data folder. The copy that holds the lock of
// "instancia.lock" owns the folder and leaves its port there; a later start
// on the same folder finds that copy and hands over to it (opens its page,
// or says where it runs) instead of running beside it. The system drops the
// lock of a copy that dies, so a killed copy blocks nobody.
//
// The note in the file is one line, "<port> <process id>". A note whose
// writer is gone is that of a killed copy and is never believed.
//
// Thread-safety: claim_instance and announce_instance run on the main thread
// at start-up; claim_when_free on a thread of its own, which then owns the
// Instance. Looking for the running copy asks it over HTTP (the HTTP
// client's connection cache is shared with the rest of the process).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/platform.h"

// The file whose lock marks the copy that owns `dir_datos`.
std::filesystem::path instance_lock_path(const std::filesystem::path& dir_datos);

struct Instance {
  // Held by the copy that owns the folder, for the life of the process.
  platform::FileLock lock;
  // Set when another copy owns the folder and answered on this port.
  std::optional<unsigned> running_port;
  // The lock is held by a copy that did not answer: this one runs beside it.
  bool beside_holder = false;
};

// How long a start looks for the copy that holds the lock.
struct InstanceWait {
  // For its note: a copy that is starting writes it once it is bound.
  std::chrono::milliseconds note{10000};
  // For its answer, from the moment its note is read.
  std::chrono::milliseconds answer{2000};
};

// Takes the folder's lock, or else looks for the copy that holds it: one
// whose note names a live process that answers GET "/api/estado" on its
// port, as the page would ask (which is also a heartbeat: a windowed copy
// whose window just closed stays for the window about to open). The lock is
// taken after all if its holder ends meanwhile. Neither taken nor answered
// (a holder that hangs, or a folder where no lock can be made): the start
// goes on as if alone, without the lock.
Instance claim_instance(const std::filesystem::path& dir_datos, InstanceWait wait = {});

// Leaves the note for later starts, once this copy is bound to `port`. A note
// that cannot be written lets the lock go: a later start then owns the
// folder and can be found, rather than waiting for this copy in vain.
platform::Status announce_instance(Instance& instance, const std::filesystem::path& dir_datos,
                                   unsigned port);

// For a copy that runs beside a holder that did not answer: takes the lock
// once that holder is gone (trying every `every`) and leaves its note, so
// that later starts hand over to this copy and not to a newer one.
void claim_when_free(Instance& instance, const std::filesystem::path& dir_datos, unsigned port,
                     std::chrono::milliseconds every);

// The port of a note, when the note is whole ("<port> <pid>" and a line
// feed) and the system says its writer still runs.
std::optional<unsigned> live_note_port(std::string_view note);
