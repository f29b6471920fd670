/*
 * Tests how a failed serial-port open is turned into a message: DiagnoseOpenFailure takes the
 * path, the errno and a DiagnosisContext, and the result is compared with resource texts built by
 * KeyText. The context points at a fake /proc that FakeProc builds in a temporary directory. It
 * also carries the user's session and database group lists, a brltty flag and a sandbox name. The
 * tests with a real pty fork children that open the port through CSerialIO, dropping to nobody
 * when run as root, and send the resulting message back over a pipe.
 */
#include "modbus/port_diagnosis.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include "app/private_exception.h"
#include "modbus/serial_io.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::KeyText;

namespace {

// Used as both gid and uid when dropping privileges, and as the user the group diagnosis is
// expected to name.
constexpr uid_t kNobody = 65534;

// A /proc with the processes that hold files open.
class FakeProc {
public:
    // Created up front so Root() names an existing directory even before any Process call.
    explicit FakeProc(testing_support::TempDir& dir) : m_dir(dir) {
        fs::create_directories(dir.File("proc"));
    }
    // Each process gets a comm ending in a newline, as the kernel writes it, and fd/0 pointing at
    // /dev/null so it has a descriptor other than the port. fd/5 is added only for a non-empty
    // openFile. A second call with the same pid throws, since create_symlink refuses an existing
    // link.
    void Process(int pid, const std::string& command, const std::string& openFile) {
        const std::string base = "proc/" + std::to_string(pid);
        fs::create_directories(m_dir.File(base + "/fd"));
        m_dir.Write(base + "/comm", command + "\n");
        fs::create_symlink("/dev/null", m_dir.File(base + "/fd/0"));
        if (!openFile.empty()) fs::create_symlink(openFile, m_dir.File(base + "/fd/5"));
    }
    std::string Root() const { return m_dir.File("proc"); }

private:
    // The TempDir must outlive this object; the fixture declares dir before proc for that reason.
    testing_support::TempDir& m_dir;
};

// Drops to user "nobody" with no supplementary groups; only root can.
void BecomeNobody() {
    // setgroups and setgid must run before setuid, because once root is dropped the groups can no
    // longer be changed; any failure ends the child with status 3.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(3);
    ::prctl(PR_SET_DUMPABLE, 1);  // keeps /proc/PID/fd readable by the same user
}

// The message of opening the port in a child process, as nobody when the tests run as root.
std::string OpenMessageInChild(const std::string& path) {
    // The pipe carries the child's message text; the parent reads until end of file.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        // A non-root run opens the port as itself, since only root can switch users.
        if (::geteuid() == 0) BecomeNobody();
        std::string message = "(opened)";
        try {
            ComSettings s;
            s.COMPortName = path;
            CSerialIO port;
            // On failure Open throws the CPrivateException whose Message() is collected; success
            // leaves "(opened)".
            port.Open(LineSettingsOf(s));
        } catch (const CPrivateException& e) {
            message = e.Message();
        }
        (void)!::write(pipeFds[1], message.data(), message.size());
        // _exit keeps the child from running the rest of the test program and its exit handlers.
        _exit(0);
    }
    ::close(pipeFds[1]);
    // The parent closes its write end first, so the read loop sees end of file once the child
    // exits.
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    return message;
}

class PortDiagnosisTest : public ::testing::Test {
protected:
    // The expected texts from KeyText are the English resources.
    void SetUp() override { testing_support::LoadEnglish(); }

    // A port file of this user's group with the mode, and a context whose groups are given.
    std::string Port(mode_t mode) {
        // Each call rewrites the same empty file ttyUSB0, which is created with this process's
        // group.
        const std::string path = dir.Write("ttyUSB0", "");
        ::chmod(path.c_str(), mode);
        return path;
    }
    DiagnosisContext Context(std::vector<gid_t> session, std::vector<gid_t> database) {
        DiagnosisContext c;
        c.proc = proc.Root();
        // session is the group list the process has now; database is the list the user appears in.
        c.groups = {"alice", std::move(session), std::move(database)};
        return c;
    }

    testing_support::TempDir dir;
    FakeProc proc{dir};
};

// A pty pair whose slave side the test hands out.
struct Pty {
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // slave stays empty if any step fails, which every pty test asserts against.
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0)
            slave = ::ptsname(master);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
    int master = -1;
    std::string slave;
};

}  // namespace

TEST_F(PortDiagnosisTest, PermissionCasesNameTheGroupAndTheRemedy) {
    const gid_t own = ::getegid();
    const std::string group = GroupName(own);
    // With mode 0660, the three cases go as follows: in no group gives serio.group; in the
    // database only gives serio.relogin; in both, yet refused with EPERM, gives serio.mode showing
    // rw-rw----.
    const std::string port = Port(0660);
    EXPECT_EQ(DiagnoseOpenFailure(port, EACCES, Context({}, {})),
              KeyText("serio.group", {port, group, "alice"}));
    EXPECT_EQ(DiagnoseOpenFailure(port, EACCES, Context({}, {own})),
              KeyText("serio.relogin", {port, group}))
        << "in the group database but not in this session";
    const std::string mode =
        KeyText("serio.mode", {port, UserName(::getuid()), group, "rw-rw----", "alice"});
    EXPECT_EQ(DiagnoseOpenFailure(port, EPERM, Context({own}, {own})), mode)
        << "in the group, yet refused";
    ::chmod(port.c_str(), 0600);
    // After chmod 0600 the group bits are ---, so the mode text appears even when the user is in
    // no group.
    EXPECT_NE(DiagnoseOpenFailure(port, EACCES, Context({}, {})).find("rw-------"),
              std::string::npos)
        << "a group without access: joining it would not help";
}

TEST_F(PortDiagnosisTest, BusyPortNamesTheProcessHoldingIt) {
    const std::string port = Port(0660);
    fs::create_symlink(port, dir.File("by-id-link"));
    // Process 1 holds no file, so it must not be named.
    proc.Process(1, "systemd", "");
    proc.Process(812, "minicom", port);
    struct Case {
        int error;
        std::string path;
    };
    // Through the link, the message names the path as given, while the holder is matched by the
    // link's target.
    for (const Case& c : {Case{EBUSY, port}, Case{EWOULDBLOCK, dir.File("by-id-link")}})
        EXPECT_EQ(DiagnoseOpenFailure(c.path, c.error, Context({}, {})),
                  KeyText("serio.heldby", {c.path, "minicom", "812"}));

    // The services that take new adapters get their remedy added.
    for (const char* service : {"ModemManager", "brltty"}) {
        // A separate proc tree makes the service the only holder; its heldby text must come first
        // and the remedy follows it.
        testing_support::TempDir other;
        FakeProc holders(other);
        holders.Process(300, service, port);
        DiagnosisContext c = Context({}, {});
        c.proc = holders.Root();
        const std::string text = DiagnoseOpenFailure(port, EBUSY, c);
        EXPECT_EQ(text.find(KeyText("serio.heldby", {port, service, "300"})), 0u) << text;
        const char* remedy =
            std::string(service) == "brltty" ? "serio.brltty" : "serio.modemmanager";
        EXPECT_NE(text.find(KeyText(remedy)), std::string::npos) << text;
    }
}

TEST_F(PortDiagnosisTest, BusyWithoutAVisibleHolderSaysBusy) {
    const std::string port = Port(0660);
    // bash holds another file, so no holder matches and the plain busy text is used.
    proc.Process(55, "bash", dir.File("something-else"));
    EXPECT_EQ(DiagnoseOpenFailure(port, EBUSY, Context({}, {})), KeyText("serio.busy"));
}

TEST_F(PortDiagnosisTest, GoneNotSerialSandboxAndOtherErrors) {
    const std::string gone = dir.File("ttyUSB7");
    DiagnosisContext c = Context({}, {});
    EXPECT_EQ(DiagnoseOpenFailure(gone, ENOENT, c), KeyText("serio.gone", {gone}));
    EXPECT_EQ(DiagnoseOpenFailure(gone, ENXIO, c), KeyText("serio.gone", {gone}));
    // ENOENT and ENXIO both mean gone, and ENOTTY means not a serial device; any other error falls
    // back to the system text.
    EXPECT_EQ(DiagnoseOpenFailure(gone, ENOTTY, c), KeyText("serio.notserial", {gone}));
    EXPECT_EQ(DiagnoseOpenFailure(gone, EIO, c), CMessageFormatter(EIO).Text());
    c.brltty = true;
    EXPECT_EQ(DiagnoseOpenFailure(gone, ENOENT, c),
              KeyText("serio.gone", {gone}) + "\n" + KeyText("serio.brltty"))
        << "brltty takes USB adapters the moment they are plugged in";
    // With a sandbox set, both ENOENT and EACCES give the sandbox text instead.
    c.sandbox = "Flatpak";
    for (int error : {ENOENT, EACCES})
        EXPECT_EQ(DiagnoseOpenFailure(gone, error, c), KeyText("serio.sandbox", {gone, "Flatpak"}));
}

TEST(PortDiagnosis, ModeText) {
    // The file-type bits in 020660 are dropped; only the nine permission bits are shown.
    EXPECT_EQ(ModeText(020660), "rw-rw----");
    EXPECT_EQ(ModeText(0755), "rwxr-xr-x");
    EXPECT_EQ(ModeText(0), "---------");
}

// A real pty given to a group the user is not in: the message names the group and the command.
TEST_F(PortDiagnosisTest, PtyOfAnotherGroupGivesTheGroupDiagnosis) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a pty to another group and drop to nobody";
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    const group* dialout = ::getgrnam("dialout");
    // When the group database has no dialout, a fixed gid is used instead.
    const gid_t gid = dialout ? dialout->gr_gid : 20;
    ASSERT_EQ(::chown(pty.slave.c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(pty.slave.c_str(), 0660), 0);
    ::chmod(dir.Path().c_str(), 0755);  // nobody may reach the link, not the pty
    fs::create_symlink(pty.slave, dir.File("link"));
    // The port is opened through the link, and the expected message names the link, not the pty.
    const std::string message = OpenMessageInChild(dir.File("link"));
    EXPECT_EQ(message,
              KeyText("serio.openerr",
                      {dir.File("link"), KeyText("serio.group", {dir.File("link"), GroupName(gid),
                                                                 UserName(kNobody)})}));
}

// A real pty held with TIOCEXCL by another process: the message names that process.
// The program at the far end of a pseudo-terminal (a simulator, which keeps the port's side open
// too) provides the port: the message names the program that holds it.
TEST_F(PortDiagnosisTest, BusyPtyNamesItsHolderNotTheProgramAtItsFarEnd) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    const std::string index = fs::path(pty.slave).filename().string();
    proc.Process(100, "norvelco-devsim", pty.slave);
    // fdinfo ties process 100's /dev/ptmx descriptor to this pty's index, which marks it as the
    // far end.
    fs::create_symlink("/dev/ptmx", dir.File("proc/100/fd/6"));
    fs::create_directories(dir.File("proc/100/fdinfo"));
    dir.Write("proc/100/fdinfo/6", "pos:\t0\nflags:\t02\ntty-index:\t" + index + "\n");
    // Another pseudo-terminal's far end is no reason to pass over a holder.
    proc.Process(700, "screen", pty.slave);
    fs::create_symlink("/dev/ptmx", dir.File("proc/700/fd/6"));
    fs::create_directories(dir.File("proc/700/fdinfo"));
    // Appending "9" gives another pty's index, so for example index 3 becomes 39 and screen
    // remains an ordinary holder.
    dir.Write("proc/700/fdinfo/6", "tty-index:\t" + index + "9\n");
    proc.Process(812, "minicom", pty.slave);
    const std::vector<PortHolder> holders = FindPortHolders(pty.slave, proc.Root());
    // Ordinary holders keep their order, the far-end program comes last, and the diagnosis names
    // the first one.
    ASSERT_EQ(holders.size(), 3u);
    EXPECT_EQ(holders[0].command, "screen");
    EXPECT_EQ(holders[1].command, "minicom");
    EXPECT_EQ(holders[2].command, "norvelco-devsim") << "named only when no other holds it";
    EXPECT_EQ(DiagnoseOpenFailure(pty.slave, EBUSY, Context({}, {})),
              KeyText("serio.heldby", {pty.slave, "screen", "700"}));
}

TEST_F(PortDiagnosisTest, PtyHeldExclusivelyByAnotherProcessNamesIt) {
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    // Mode 0666 lets the holder and the opener open the pty after dropping to nobody.
    ASSERT_EQ(::chmod(pty.slave.c_str(), 0666), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Dropping to nobody matters because root opens are not refused by TIOCEXCL.
        if (::geteuid() == 0) BecomeNobody();
        ::prctl(PR_SET_NAME, "porthog");
        const int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        const char ok = fd >= 0 && ::ioctl(fd, TIOCEXCL) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        _exit(0);
    }
    char ok = 0;
    // Waiting on the pipe ensures the exclusive hold is in place before the second child tries to
    // open.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    // The second child's open fails with EBUSY because of the exclusive hold; the holder is then
    // killed out of its pause.
    const std::string message = OpenMessageInChild(pty.slave);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(message, KeyText("serio.openerr",
                               {pty.slave, KeyText("serio.heldby", {pty.slave, "porthog",
                                                                    std::to_string(holder)})}));
}
