// A save survives a power cut: the new file's data reaches the disk before the new file takes the
// old one's name. The order is seen by a recorder of the sync and rename calls, defined here in
// place of the C library's own, so that the library's calls come here first. Outside a
// recording they only pass the call on.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/xml_reader_writer.h"
#include "test_support.h"

namespace {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

struct RecordedCall {
    enum Kind { SYNC, RENAME } kind;
    FileId file;      // SYNC: the file synced; RENAME: the file that takes the new name
    FileId replaced;  // RENAME: the file that had the name before, if any
};

std::atomic<bool> g_recording{false};
std::mutex g_callsMutex;
std::vector<RecordedCall> g_calls;

FileId IdOf(const struct stat& st) {
    return {st.st_dev, st.st_ino};
}

void Note(const RecordedCall& call) {
    std::lock_guard lock(g_callsMutex);
    g_calls.push_back(call);
}

void NoteSync(int fd) {
    struct stat st {};
    if (!g_recording || ::fstat(fd, &st) != 0) return;
    Note({RecordedCall::SYNC, IdOf(st), {}});
}

// The files on both sides of a rename, taken before it happens.
struct RenameSides {
    bool known = false;
    FileId from, to;
};

RenameSides SidesOf(int fromDir, const char* from, int toDir, const char* to) {
    RenameSides sides;
    struct stat st {};
    if (!g_recording || ::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return sides;
    sides.known = true;
    sides.from = IdOf(st);
    if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) sides.to = IdOf(st);
    return sides;
}

int NoteRename(const RenameSides& sides, int result) {
    if (result == 0 && sides.known) Note({RecordedCall::RENAME, sides.from, sides.to});
    return result;
}

template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Records the calls while it lives.
class CallRecorder {
public:
    CallRecorder() {
        std::lock_guard lock(g_callsMutex);
        g_calls.clear();
        g_recording = true;
    }
    ~CallRecorder() { g_recording = false; }
    std::vector<RecordedCall> Calls() const {
        std::lock_guard lock(g_callsMutex);
        return g_calls;
    }
};

FileId IdOfPath(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return IdOf(st);
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static const auto real = Real<int (*)(int)>("fsync");
    NoteSync(fd);
    return real(fd);
}

int fdatasync(int fd) {
    static const auto real = Real<int (*)(int)>("fdatasync");
    NoteSync(fd);
    return real(fd);
}

int rename(const char* from, const char* to) noexcept {
    static const auto real = Real<int (*)(const char*, const char*)>("rename");
    const RenameSides sides = SidesOf(AT_FDCWD, from, AT_FDCWD, to);
    return NoteRename(sides, real(from, to));
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
    static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
    const RenameSides sides = SidesOf(fromDir, from, toDir, to);
    return NoteRename(sides, real(fromDir, from, toDir, to));
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
    static const auto real =
        Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    const RenameSides sides = SidesOf(fromDir, from, toDir, to);
    return NoteRename(sides, real(fromDir, from, toDir, to, flags));
}

}  // extern "C"

TEST(SaveDurability, NewFileIsSyncedBeforeItTakesTheOldOnesName) {
    testing_support::TempDir dir;
    const std::string path = dir.Write("site.cfg", "old");
    const FileId old = IdOfPath(path);
    std::vector<RecordedCall> calls;
    {
        CallRecorder recorder;
        SaveFileContents(path, "new");
        calls = recorder.Calls();
    }
    const FileId saved = IdOfPath(path);
    ASSERT_NE(saved, old) << "the save went by a new file";
    const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const RecordedCall& c) {
        return c.kind == RecordedCall::RENAME && c.file == saved && c.replaced == old;
    });
    ASSERT_NE(renamed, calls.end()) << "no rename put the new file in the old one's place";
    const auto synced = std::find_if(calls.begin(), renamed, [&](const RecordedCall& c) {
        return c.kind == RecordedCall::SYNC && c.file == saved;
    });
    EXPECT_NE(synced, renamed) << "the new file was not synced before the rename";
    EXPECT_EQ(testing_support::ReadFile(path), "new");
}

// A file saved in place (it has other links) is synced before the save returns.
TEST(SaveDurability, FileSavedInPlaceIsSynced) {
    testing_support::TempDir dir;
    const std::string path = dir.Write("a.cfg", "old");
    std::filesystem::create_hard_link(path, dir.File("b.cfg"));
    const FileId file = IdOfPath(path);
    std::vector<RecordedCall> calls;
    {
        CallRecorder recorder;
        SaveFileContents(path, "new");
        calls = recorder.Calls();
    }
    EXPECT_EQ(IdOfPath(path), file) << "saved in place";
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const RecordedCall& c) {
        return c.kind == RecordedCall::SYNC && c.file == file;
    }));
    EXPECT_EQ(testing_support::ReadFile(dir.File("b.cfg")), "new");
}
