// The files the local host reads and writes besides its database: snapshots in, a dump out, and
// where the state file lives. Only regular files are read or written, and a snapshot is
// bounded, so a device, a FIFO or a directory named by mistake is refused at once.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace devhost {

// The most a snapshot file may hold.
inline constexpr size_t kMaxSnapshotBytes = size_t(64) << 20;

// The whole snapshot at path; what names the file in a message ("snapshot").
base::Result<std::string> ReadSnapshot(const std::string& path, std::string_view what);

// Refuses a path that names anything but a regular file; a path that does not exist yet passes.
base::Status CheckOutputPath(const std::string& path, std::string_view what);

// Writes bytes to path, a regular file (replaced) or a new one.
base::Status WriteFileWhole(const std::string& path, std::string_view what, std::string_view bytes);

// The state file in the user's state folder: $XDG_STATE_HOME (when absolute), else
// ~/.local/state, then wirl-delivery-checker-tools/state.db; the folder is made when missing.
base::Result<std::string> UserStatePath();

// Makes the folders above a state file that are missing, so that a new path opens as the
// default one does.
base::Status MakeFolderOf(const std::string& path);

}  // namespace devhost

namespace devhost {

// True when both paths name one file that exists (the same path, a symbolic or a hard link).
bool SameFile(const std::string& a, const std::string& b);

// Refuses to write `file` (what names it in the message: "the dump file") over the state file,
// by whatever path names it: written over the database, it would leave a state that no host can
// open. `otherwise` tells what to give instead. An empty state (memory) refuses nothing.
base::Status NotTheState(const std::string& file, std::string_view what, const std::string& state,
                         std::string_view otherwise);

}  // namespace devhost
