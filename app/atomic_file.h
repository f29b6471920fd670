// Writing a whole file so that a reader never sees half of it and a failure keeps the old one, and
// opening a log that grows line by line.
#pragma once

#include <string>
#include <string_view>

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

// Opens a regular file for writing (emptied, or appended to), creating it with the access asked
// for; an existing file the user owns loses the other users' access when it is to be the owner's
// alone. A pipe, a device or
// a folder is refused without waiting for a reader (EINVAL). Returns the descriptor (the
// caller closes it); throws CPrivateException with the system's text.
int OpenRegularForWriting(const std::string& path, bool append, FileAccess access);
// Writes all of data to fd, going on after interruptions; 0 or the errno of the failure.
int WriteAll(int fd, const char* data, size_t size);

// For tests: hook is called with the step's name before each step of a save that changes the
// disk, so that a test can stop the process at any of them. Null: no hook.
void SetSaveStepHook(void (*hook)(const char* step));
