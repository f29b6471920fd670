// Saving a file whole: a process killed at any step of a save leaves a file that loads, new files
// get no more access than they should, and a save keeps the file's access control list.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/atomic_file.h"
#include "app/private_exception.h"
#include "app/xml_reader_writer.h"
#include "test_support.h"

using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Step names collected by RecordStep, in call order, during the one save that has it as the hook.
std::vector<std::string> g_steps;
// Counts hook calls down in the forked child. With 2, the first two calls pass and the third call
// kills the process.
int g_killAt = -1;

void RecordStep(const char* step) {
    g_steps.push_back(step);
}

void KillAtStep(const char*) {
    // Post-decrement compares first, so step 0 kills at the very first hook call.
    if (g_killAt-- == 0) ::raise(SIGKILL);
}

std::string Document(const std::string& value) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root><value>" + value +
           "</value></root>\n";
}

// The value the file holds, or why it does not load.
std::string LoadedValue(const std::string& path) {
    try {
        CXmlReaderWriter doc;
        doc.Load(path);
        return doc.GetText("/root/value");
    } catch (const CPrivateException& e) {
        return "does not load: " + e.Message();
    }
}

// Files in the folder other than those named.
std::vector<std::string> Others(const TempDir& dir, const std::vector<std::string>& names) {
    std::vector<std::string> others;
    for (const auto& e : fs::directory_iterator(dir.Path())) {
        const std::string name = e.path().filename().string();
        if (std::find(names.begin(), names.end(), name) == names.end()) others.push_back(name);
    }
    return others;
}

struct KillCase {
    const char* name;
    const char* oldValue;
    const char* newValue;
    bool hardLink;  // a second link makes the save rewrite the file in place
};

// Saves in a child killed just before step `step` (never when step is -1); whether it was killed.
bool SaveKilledAt(const std::string& path, const std::string& data, int step) {
    // The save runs in a forked child so that SIGKILL ends only the child and the parent can
    // inspect what is left on disk.
    const pid_t pid = ::fork();
    if (pid == 0) {
        g_killAt = step;
        // A step of -1 sets no hook, so the child saves to the end.
        SetSaveStepHook(step >= 0 ? KillAtStep : nullptr);
        try {
            SaveFileContents(path, data);
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is true only for a SIGKILL death. An exit by exception (2) or a finished save (0) gives
    // false, which makes the ASSERT_TRUE in the loop fail.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace

TEST(FileSave, AKillAtAnyStepLeavesAFileThatLoadsWithOldOrNewValues) {
    const KillCase cases[] = {
        {"in place, shorter", "the-old-and-rather-long-value", "new", true},
        {"in place, longer", "old", "the-new-and-rather-long-value", true},
        {"by rename, shorter", "the-old-and-rather-long-value", "new", false},
        {"by rename, longer", "old", "the-new-and-rather-long-value", false},
    };
    for (const KillCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run gets a fresh folder with the old file, and the hard link when the case has one,
        // so every kill starts from the same state.
        const auto prepare = [&](TempDir& dir) {
            const std::string path = dir.Write("S.cfg", Document(c.oldValue));
            if (c.hardLink) fs::create_hard_link(path, dir.File("link.cfg"));
            return path;
        };
        // The steps this save takes.
        std::vector<std::string> steps;
        {
            TempDir dir;
            const std::string path = prepare(dir);
            // A dry run records the step names. Their count sets the kill points below, and the
            // hook is cleared so later saves record nothing.
            g_steps.clear();
            SetSaveStepHook(RecordStep);
            SaveFileContents(path, Document(c.newValue));
            SetSaveStepHook(nullptr);
            steps = g_steps;
            EXPECT_EQ(LoadedValue(path), c.newValue);
            if (c.hardLink) {
                // When the file is rewritten in place, the file must hold exactly the new
                // document, not just a document that loads.
                EXPECT_EQ(testing_support::ReadFile(path), Document(c.newValue));
            }
        }
        ASSERT_GE(steps.size(), 3u);
        // A shorter rewrite in place must shrink the file; otherwise bytes of the old, longer
        // content would stay past the new end.
        if (c.hardLink && std::string(c.newValue).size() < std::string(c.oldValue).size()) {
            EXPECT_NE(std::find(steps.begin(), steps.end(), "truncate"), steps.end());
        }
        for (size_t k = 0; k < steps.size(); ++k) {
            SCOPED_TRACE("killed at step " + std::to_string(k) + ": " + steps[k]);
            TempDir dir;
            const std::string path = prepare(dir);
            ASSERT_TRUE(SaveKilledAt(path, Document(c.newValue), static_cast<int>(k)));
            const std::string value = LoadedValue(path);
            // After a kill the file must load with either the old value or the new value, never a
            // mix and never a load error.
            EXPECT_TRUE(value == c.oldValue || value == c.newValue) << value;
            if (c.hardLink) {
                // Both links must show the same content, so the in-place path must not have split
                // them.
                EXPECT_EQ(LoadedValue(dir.File("link.cfg")), value);
            }
            // What a killed save left beside the file goes with the next save of it.
            for (const std::string& name : Others(dir, {"S.cfg", "link.cfg"})) {
                const std::string stale = dir.File(name);
                // The leftovers are backdated five minutes so the next save removes them as stale
                // instead of keeping them as a save still running, like S.cfg.saving-Fresh1 in the
                // next test.
                const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
                fs::last_write_time(stale, old);
            }
            SaveFileContents(path, Document("next"));
            EXPECT_EQ(LoadedValue(path), "next");
            EXPECT_EQ(Others(dir, {"S.cfg", "link.cfg"}), std::vector<std::string>{});
        }
    }
}

TEST(FileSave, OnlyOurOwnStaleTemporariesAreRemoved) {
    TempDir dir;
    const std::string path = dir.Write("S.cfg", Document("old"));
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    // Each kept name fails one condition for removal: no "saving-" part, five characters instead
    // of six, another base name, or a recent time.
    const std::vector<std::string> kept = {
        "S.cfg.AbC123",         // not our naming: may be the user's
        "S.cfg.saving-AbC12",   // one character short
        "T.cfg.saving-AbC123",  // another file's
        "S.cfg.saving-Fresh1",  // a save running now
    };
    for (const std::string& name : kept) {
        dir.Write(name, "x");
        if (name != "S.cfg.saving-Fresh1") fs::last_write_time(dir.File(name), old);
    }
    // This is the only name that meets every condition: the base name, "saving-" plus six
    // characters, and a backdated time.
    dir.Write("S.cfg.saving-AbC123", Document("stale"));
    fs::last_write_time(dir.File("S.cfg.saving-AbC123"), old);

    SaveFileContents(path, Document("new"));
    std::vector<std::string> left = Others(dir, {"S.cfg"});
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST(FileSave, NewFilesGetNoMoreAccessThanTheUmaskAndTheirContentAllow) {
    struct Case {
        mode_t umask;
        FileAccess access;
        fs::perms expected;
    };
    using P = fs::perms;
    // OwnerOnly is capped at owner read and write even under umask 022. Umask 0277 also removes
    // owner write.
    const Case cases[] = {
        {022, FileAccess::Shared, P::owner_read | P::owner_write | P::group_read | P::others_read},
        {077, FileAccess::Shared, P::owner_read | P::owner_write},
        {022, FileAccess::OwnerOnly, P::owner_read | P::owner_write},
        {077, FileAccess::OwnerOnly, P::owner_read | P::owner_write},
        {0277, FileAccess::OwnerOnly, P::owner_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " access "
                                        << static_cast<int>(c.access));
        TempDir dir;
        // umask applies to the whole process, so the old value is put back right after the writes
        // for the checks and for later cases.
        const mode_t saved = ::umask(c.umask);
        WriteFileReplacing(dir.File("report.html"), "<p>report</p>", c.access);
        // A configuration file holds the network key.
        if (c.access == FileAccess::OwnerOnly) SaveFileContents(dir.File("new.cfg"), Document("v"));
        ::umask(saved);
        EXPECT_EQ(fs::status(dir.File("report.html")).permissions(), c.expected);
        if (c.access == FileAccess::OwnerOnly) {
            EXPECT_EQ(fs::status(dir.File("new.cfg")).permissions(), c.expected);
        }
    }
}

TEST(FileSave, AnAccessControlListAndOtherAttributesStayWithTheFile) {
    TempDir dir;
    const std::string path = dir.Write("S.cfg", Document("old"));
    ::chmod(path.c_str(), 0600);
    const std::string grant = "setfacl -m u:65534:r '" + path + "' 2>/dev/null";
    if (std::system(grant.c_str()) != 0)
        GTEST_SKIP() << "this file system (or this machine) has no POSIX ACLs: setfacl failed";
    const char kMark[] = "kept";
    // User attributes may be unsupported, so their checks run only when setting one worked.
    const bool userAttributes =
        ::setxattr(path.c_str(), "user.norvelco.test", kMark, sizeof kMark, 0) == 0;
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    SaveFileContents(path, Document("new"));

    EXPECT_EQ(LoadedValue(path), "new");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // With an ACL present, the group bits of st_mode show the ACL mask, so equal modes mean the
    // mask was kept.
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << "group bits are the ACL's mask";
    // -c drops the header and -n prints numeric ids; grep -qx needs an exact whole-line match and
    // sets only the exit status.
    const std::string list = "getfacl -cn '" + path + "' 2>/dev/null | grep -qx 'user:65534:r--'";
    EXPECT_EQ(std::system(list.c_str()), 0) << "the entry for the other user is gone";
    const std::string others = "getfacl -cn '" + path + "' 2>/dev/null | grep -qx 'other::---'";
    EXPECT_EQ(std::system(others.c_str()), 0);
    if (userAttributes) {
        // sizeof kMark counts the terminating null, so getxattr returns 5 and value reads back as
        // a C string.
        char value[16] = {};
        EXPECT_EQ(::getxattr(path.c_str(), "user.norvelco.test", value, sizeof value),
                  static_cast<ssize_t>(sizeof kMark));
        EXPECT_STREQ(value, kMark);
    }
}
