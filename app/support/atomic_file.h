// Replacing a file the station rewrites (the calibration height in
// "test_type.yml") so that a crash, a power cut or a full disk leaves either
// the old file or the new one, never a truncated one: the new text goes to a
// temporary file in the same folder, is flushed to disk, and is renamed over
// the old file; the folder is flushed after the rename.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace orva {

// Throws std::system_error naming the step that failed; the target is then
// untouched and the temporary file removed. The new file keeps the old
// file's permission bits and, where the process may set them, its owner and
// group. `target` is the file itself, not a symbolic link to it (the link
// would be replaced by the file). `beforeRename` runs after the temporary file is
// complete and flushed, just before the rename; tests use it to interrupt
// the replacement there.
void replaceFileAtomically(const std::filesystem::path& target, std::string_view content,
                           const std::function<void()>& beforeRename = {});

}  // namespace orva
