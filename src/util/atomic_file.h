#pragma once
// Whole-file replacement that never leaves a torn file: the text goes to a
// temporary file in the same folder, which is flushed to disk, given its
// mode and renamed over the old file; the folder is then flushed so the
// rename itself survives a power cut. On any failure the temporary file is
// removed and the old file stays as it was. Thread-safe (each call uses a
// temporary file of its own); callers serialise writers of one path.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace tolvane {

enum class Durability {
  // Flushed to disk (the file, then the folder) before the call returns.
  Synced,
  // Never torn either, but left to the kernel to write back: after a power
  // cut the file may be the old one or missing. For files that are
  // rewritten often and can be rebuilt (a server's cache file, every
  // minute): two flushes per write cost more than the poll behind it.
  Unsynced,
};

// Replaces `path` with `body`, mode `mode`. Error texts name the failed
// operation and the path, never the content.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view body, mode_t mode,
                       Durability durability = Durability::Synced);

}  // namespace tolvane
