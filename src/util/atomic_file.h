#pragma once
// Whole-file replacement that never leaves a torn file.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace tolvane {

// Replaces `path` with `body`, mode `mode`, durably: the text goes to a
// temporary file in the same folder, which is flushed to disk, given its
// mode and renamed over the old file; the folder is then flushed so the
// rename itself survives a power cut. On any failure the temporary file is
// removed and the old file stays as it was. Thread-safe (each call uses a
// temporary file of its own); callers serialise writers of one path.
// Error texts name the failed operation and the path, never the content.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view body, mode_t mode);

// Removes the temporary files writeFileAtomic leaves in `folder` when the
// process is killed in the middle of a replacement (".<name>.tmp-XXXXXX";
// they may hold a whole copy of a file, protected secrets included). Call it
// at start-up, before anything writes there. Returns how many it removed.
int removeStaleTempFiles(const std::filesystem::path& folder);

// For a file rewritten often that can be rebuilt (a server's cache file,
// every minute). Never torn either, but nothing is flushed: after a power
// cut the file may be the old one or missing. The text is written over a
// sibling file kept for the purpose (".<name>.swap"), which then trades
// places with `path` in one step and so holds the previous content until
// the next write. Once both exist no file is created, freed or renamed
// over, which is what costs most in a replacement by rename (on ext4 the
// old file's blocks are released and a rename over a file forces the new
// one's write-back at once). Callers serialise writers of one path.
Status swapFileContent(const std::filesystem::path& path, std::string_view body, mode_t mode);

}  // namespace tolvane
