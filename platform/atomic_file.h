// Writing a whole file so that a reader never sees half of it and a failure keeps the old one.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Who may read a file the program creates; an existing file keeps its own mode.
enum class FileAccess {
    Shared,     // as the umask allows
    OwnerOnly,  // it holds the network key in some form
};

// Writes the file as SaveFileContents does: through a temporary file and a rename where that
// keeps the user's file as it was, else in place; a new file gets the access asked for (never
// more than the umask allows). Throws CPrivateException with the system's text for the failure.
void WriteFileReplacing(const std::string& path, std::string_view content,
                        FileAccess access = FileAccess::Shared);

// SaveFileContents with the access of a new file chosen by the caller.
void SaveFileContents(const std::string& path, const std::string& data, FileAccess access);

// For tests: hook is called with the step's name before each step of a save that changes the
// disk, so that a test can stop the process at any of them. Null: no hook.
void SetSaveStepHook(void (*hook)(const char* step));

}  // namespace platform
