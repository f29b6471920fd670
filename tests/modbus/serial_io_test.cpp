/*
 * Tests CSerialIO against a pseudo-terminal whose master side the fixture holds, so each test can
 * play the device: it writes bytes for the port to read and reads back what the port wrote. SetUp
 * opens and unlocks a fresh master before every test and TearDown closes it, so no state carries
 * from one test to the next. The cases cover the text of failed opens, the exclusive hold on an
 * open port, which line settings Configure accepts, how Read ends under total and interval
 * time-outs, and raw byte passage both ways. They also cover a vanished device, and
 * MakeLineSettings on a plain termios record with no device at all.
 */
#include "modbus/serial_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "app/private_exception.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, which never steps with wall-clock changes, and truncates to whole
// milliseconds, so a 30.9 ms wait reports 30.
long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The connect dialog's record: 38400 bit/s, 8 data bits, odd parity, one stop bit.
ComSettings PortSettings(const std::string& path) {
    ComSettings s;
    s.COMPortName = path;
    // The record holds the dialog's codes, not rates or bit counts: Baudrate 5 stands for 38400
    // bit/s, and LineSettingsOf turns the record into the plain values that Configure takes in the
    // tests below.
    s.Baudrate = 5;
    s.Character = 1;
    s.Parity = PARITY_ODD;
    s.Stop = 0;
    return s;
}

// Returns the message of the CPrivateException a failed Open throws; if Open succeeds it records a
// test failure and returns an empty string, so the caller's find checks fail as well.
std::string OpenErrorText(const ComSettings& settings) {
    CSerialIO port;
    try {
        port.Open(LineSettingsOf(settings));
    } catch (const CPrivateException& e) {
        // A failed open must leave the object closed, and Close on it afterwards must be allowed.
        EXPECT_FALSE(port.IsOpen());
        port.Close();  // harmless after a failed open
        return e.Message();
    }
    ADD_FAILURE() << "Open succeeded on " << settings.COMPortName;
    return {};
}

// Runs the check in a child process as user "nobody"; only root can switch users.
template <typename Check>
bool AsNobody(Check check) {
    // Only the exit status carries the result back: failures gtest records inside the child stay
    // in the child's memory and never reach the parent.
    pid_t pid = fork();
    if (pid == 0) {
        // The group is dropped before the user, because once the process is no longer root it may
        // not change its group; exit code 2 makes a failed switch count as a failed check instead
        // of letting the check run as root.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    // The result counts as passed only for a normal exit with status 0, so a crash or a signal in
    // the child also fails.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool UnprivilegedOpenSucceeds(const std::string& path) {
    // O_NOCTTY keeps the terminal from becoming the child's controlling terminal and O_NONBLOCK
    // keeps open from waiting on modem lines; the result is only whether a descriptor came back.
    return AsNobody([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0; });
}

// A pseudo-terminal pair: the test plays the device on the master side.
class SerialPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::LoadEnglish();
        // O_NONBLOCK lets DeviceReceives read without hanging once poll reports data, and O_NOCTTY
        // keeps the pty from becoming the test process's controlling terminal.
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_master, 0);
        // grantpt and unlockpt must both succeed before the slave side can be opened; ptsname then
        // gives its path, copied into a string because ptsname returns a static buffer.
        ASSERT_EQ(grantpt(m_master), 0);
        ASSERT_EQ(unlockpt(m_master), 0);
        m_slavePath = ptsname(m_master);
    }
    void TearDown() override { CloseMaster(); }

    // Resetting to -1 makes the call idempotent, so TearDown after a test that already dropped the
    // master closes nothing twice.
    void CloseMaster() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }
    void DeviceSends(const std::vector<uint8_t>& bytes) {
        // A failed ASSERT in this void helper returns from the helper only; the test goes on and
        // then fails on the missing bytes.
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Collects bytes until it has n or two seconds pass, polling in 50 ms slices; the result may
    // be short, which fails the caller's comparison instead of blocking, and may exceed n when one
    // read returns more than was asked.
    std::vector<uint8_t> DeviceReceives(size_t n) {
        std::vector<uint8_t> got;
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (got.size() < n && Clock::now() < deadline) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[64];
            ssize_t r = ::read(m_master, buf, sizeof buf);
            if (r > 0) got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    // -1 while closed; CloseMaster relies on it to skip a second close.
    int m_master = -1;
    std::string m_slavePath;
};

// Two failing paths, one that does not exist and one that is a regular file, each expected to give
// the common prefix with the path plus its own reason, into which KeyText also puts the path.
TEST_F(SerialPtyTest, OpenFailuresNameThePathAndTheReason) {
    testing_support::TempDir dir;
    const std::string absent = dir.File("ttyABSENT");
    const std::string plainFile = dir.Write("not-a-port", "x");
    struct Case {
        std::string path, reason;
    };
    const Case cases[] = {
        {absent, testing_support::KeyText("serio.gone", {absent})},
        {plainFile, testing_support::KeyText("serio.notserial", {plainFile})},
    };
    for (const Case& c : cases) {
        std::string text = OpenErrorText(PortSettings(c.path));
        EXPECT_NE(text.find("Cannot open the serial port " + c.path), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

TEST_F(SerialPtyTest, PermissionDeniedExplainsWhyAccessIsRefused) {
    // Mode 0 refuses everyone but root, since root ignores permission bits; that is why the check
    // runs in a child as nobody when the test runs as root.
    ASSERT_EQ(::chmod(m_slavePath.c_str(), 0), 0);
    auto explains = [this] {
        // "mode ---------" is mode 0 written in ls style, so the message must show the device's
        // permission bits.
        return OpenErrorText(PortSettings(m_slavePath)).find("mode ---------") != std::string::npos;
    };
    EXPECT_TRUE(geteuid() == 0 ? AsNobody(explains) : explains());
}

TEST_F(SerialPtyTest, PortIsExclusiveUntilClosed) {
    CSerialIO first;
    first.Open(LineSettingsOf(PortSettings(m_slavePath)));
    ASSERT_TRUE(first.IsOpen());

    // A second open of the same path while the first holds it must fail with the path and the busy
    // reason, and must not disturb the first.
    std::string text = OpenErrorText(PortSettings(m_slavePath));
    EXPECT_NE(text.find(m_slavePath), std::string::npos) << text;
    EXPECT_NE(text.find("in use by another program"), std::string::npos) << text;
    EXPECT_TRUE(first.IsOpen());
    const bool root = geteuid() == 0;
    if (root) {
        // With the node open to everyone, only the exclusive flag can refuse the unprivileged
        // child; root itself may open past that flag, so the check cannot be made from this
        // process.
        ASSERT_EQ(::chmod(m_slavePath.c_str(), 0666), 0);
        EXPECT_FALSE(UnprivilegedOpenSucceeds(m_slavePath));
    }

    first.Close();
    // A pty keeps its exclusive flag while the master lives: Close must clear it.
    if (root) {
        EXPECT_TRUE(UnprivilegedOpenSucceeds(m_slavePath));
    }
    CSerialIO second;
    // After Close the same path must open again in this process.
    EXPECT_NO_THROW(second.Open(LineSettingsOf(PortSettings(m_slavePath))));
    EXPECT_TRUE(second.IsOpen());
}

TEST_F(SerialPtyTest, OpensWithConnectSettingsAndFallsBackToNoRtsControl) {
    CSerialIO port;
    port.Open(LineSettingsOf(PortSettings(m_slavePath)));
    EXPECT_TRUE(port.IsOpen());
    EXPECT_FALSE(port.RtsToggling());  // a pty refuses RS-485 mode

    // Every line setting the devices use is accepted, even those a pty cannot hold.
    struct Case {
        int rate, dataBits, parity, stopBits;
    };
    const Case cases[] = {
        {38400, 8, PARITY_ODD, STOPBITS_ONE},  {9600, 7, PARITY_EVEN, STOPBITS_TWO},
        {1200, 7, PARITY_MARK, STOPBITS_ONE},  {19200, 8, PARITY_SPACE, STOPBITS_TWO},
        {38400, 8, PARITY_NONE, STOPBITS_ONE}, {38400, 7, PARITY_NONE, STOPBITS_ONE},
    };
    // Configure takes the plain rate and bit counts; each case passes if no exception escapes, and
    // the rate is printed on failure to tell the cases apart.
    for (const Case& c : cases)
        EXPECT_NO_THROW(port.Configure(c.rate, c.dataBits, c.parity, c.stopBits)) << c.rate;
}

TEST_F(SerialPtyTest, RefusedLineSettingsThrowAndKeepThePortOpen) {
    CSerialIO port;
    port.Open(LineSettingsOf(PortSettings(m_slavePath)));
    try {
        // 12345 is no standard rate, which MakeLineSettings refuses (see its test below);
        // Configure reports that with this fixed message.
        port.Configure(12345, 8, PARITY_NONE, STOPBITS_ONE);
        FAIL() << "an unknown rate was accepted";
    } catch (const CPrivateException& e) {
        EXPECT_EQ(e.Message(), "Cannot apply the communication settings to the serial port.");
    }
    // A refused setting must not close the port.
    EXPECT_TRUE(port.IsOpen());
}

TEST_F(SerialPtyTest, ReadOnIdleLineEndsAfterTotalTimeout) {
    CSerialIO port;
    port.Open(LineSettingsOf(PortSettings(m_slavePath)));
    // 30 ms total, and 0 for the interval between bytes, which leaves only the total limit in
    // force.
    port.SetReadTimeouts(30, 0);
    uint8_t buf[16];
    auto start = Clock::now();
    EXPECT_EQ(port.Read(buf, sizeof buf), 0u);
    long elapsed = MsSince(start);
    // At least the full 30 ms, with a loose upper bound for slow machines.
    EXPECT_GE(elapsed, 30);
    EXPECT_LT(elapsed, 1000);
}

TEST_F(SerialPtyTest, ReadReturnsWhatArrivedWithinTheTimeout) {
    CSerialIO port;
    port.Open(LineSettingsOf(PortSettings(m_slavePath)));
    port.SetReadTimeouts(40, 0);
    // The bytes are queued before Read is called, so Read returns the three that arrived rather
    // than waiting to fill all 16 places.
    DeviceSends({0x01, 0x03, 0x02});
    uint8_t buf[16] = {};
    EXPECT_EQ(port.Read(buf, sizeof buf), 3u);
    EXPECT_EQ(buf[2], 0x02);
}

TEST_F(SerialPtyTest, ReadCollectsLateBytesAndReturnsOnceComplete) {
    CSerialIO port;
    port.Open(LineSettingsOf(PortSettings(m_slavePath)));
    // A single total time-out, far longer than the test needs.
    port.SetReadTimeout(3000);
    DeviceSends({0x11, 0x22});
    // Two bytes wait from the start and two more come 30 ms into the read, so Read must keep
    // collecting across the gap.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        DeviceSends({0x33, 0x44});
    });
    uint8_t buf[4] = {};
    auto start = Clock::now();
    size_t n = port.Read(buf, sizeof buf);
    long elapsed = MsSince(start);
    // Joined before the checks so the thread never outlives the fixture's master descriptor.
    late.join();
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(buf[3], 0x44);
    EXPECT_LT(elapsed, 2000);  // complete: no wait for the total time-out
}

TEST_F(SerialPtyTest, IntervalTimeoutEndsReadAfterAGap) {
    CSerialIO port;
    port.Open(LineSettingsOf(PortSettings(m_slavePath)));
    // 3000 ms total and 20 ms between bytes: after the three bytes the line falls silent, and the
    // 20 ms gap ends the read long before the total.
    port.SetReadTimeouts(3000, 20);
    DeviceSends({0x01, 0x02, 0x03});
    uint8_t buf[16];
    auto start = Clock::now();
    EXPECT_EQ(port.Read(buf, sizeof buf), 3u);
    EXPECT_LT(MsSince(start), 1000);
}

TEST_F(SerialPtyTest, BytesPassUnchangedBothWays) {
    // Control characters a cooked terminal would act on: ^C, CR, LF, XON, XOFF, DEL.
    const std::vector<uint8_t> bytes = {0x03, 0x0d, 0x0a, 0x11, 0x13, 0x7f, 0xff, 0x00};
    CSerialIO port;
    port.Open(LineSettingsOf(PortSettings(m_slavePath)));
    // The 200 ms total bounds the read-back below.
    port.SetReadTimeouts(200, 0);

    // Write must report every byte taken, and the device side must see the same bytes, with no CR
    // turned into CR LF and no XON or XOFF swallowed.
    EXPECT_EQ(port.Write(bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(DeviceReceives(bytes.size()), bytes);

    DeviceSends(bytes);
    // Four spare places let extra bytes, such as an expanded line end, show as a size mismatch;
    // resize cuts the vector to the count Read returned.
    std::vector<uint8_t> got(bytes.size() + 4);
    got.resize(port.Read(got.data(), got.size()));
    EXPECT_EQ(got, bytes);
}

TEST_F(SerialPtyTest, GoneDeviceGivesShortCountsAtOnce) {
    CSerialIO port;
    port.Open(LineSettingsOf(PortSettings(m_slavePath)));
    port.SetReadTimeouts(3000, 0);
    // Closing the master is a hangup as the slave sees it, so both calls below meet a dead line.
    CloseMaster();
    const uint8_t out[] = {1, 2, 3};
    uint8_t in[8];
    auto start = Clock::now();
    EXPECT_EQ(port.Write(out, sizeof out), 0u);  // EIO, and no SIGPIPE
    // Read must return 0 at once, not after its 3000 ms time-out, which the 1000 ms bound checks.
    EXPECT_EQ(port.Read(in, sizeof in), 0u);
    EXPECT_LT(MsSince(start), 1000);
}

// A port that was never opened reports 0 bytes for both Read and Write, and Close on it is
// allowed.
TEST(SerialIO, ClosedPortReadsAndWritesNothing) {
    CSerialIO port;
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(port.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(port.Write(buf, sizeof buf), 0u);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

// Each case gives the arguments, whether MakeLineSettings accepts them and, for accepted ones, the
// speed, size bits, parity bits and stop-bit setting it must leave in the record; the refused ones
// are rate 12345, 9 data bits, parity code 5 and stop code 1.
TEST(MakeLineSettings, TermiosBitsForEachSetting) {
    struct Case {
        int rate, dataBits, parity, stopBits;
        bool ok;
        speed_t speed;
        tcflag_t size, parityBits;
        bool twoStops;
    };
    // With PARENB, CMSPAR makes the parity bit fixed and PARODD then picks mark (1); without
    // PARODD it is space (0).
    const Case cases[] = {
        {38400, 8, PARITY_ODD, STOPBITS_ONE, true, B38400, CS8, PARENB | PARODD, false},
        {9600, 7, PARITY_EVEN, STOPBITS_TWO, true, B9600, CS7, PARENB, true},
        {1200, 8, PARITY_MARK, STOPBITS_ONE, true, B1200, CS8, PARENB | CMSPAR | PARODD, false},
        {19200, 8, PARITY_SPACE, STOPBITS_ONE, true, B19200, CS8, PARENB | CMSPAR, false},
        {2400, 8, PARITY_NONE, STOPBITS_ONE, true, B2400, CS8, 0, false},
        {12345, 8, PARITY_NONE, STOPBITS_ONE, false, 0, 0, 0, false},
        {9600, 9, PARITY_NONE, STOPBITS_ONE, false, 0, 0, 0, false},
        {9600, 8, 5, STOPBITS_ONE, false, 0, 0, 0, false},
        {9600, 8, PARITY_NONE, 1, false, 0, 0, 0, false},  // one and a half stop bits
    };
    for (const Case& c : cases) {
        // Start from a cooked, flow-controlled line so that every bit has to be set or cleared.
        termios tio{};
        tio.c_iflag = ICRNL | IXON | IXOFF | INPCK | ISTRIP;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        tio.c_cflag = CRTSCTS | CS5 | PARENB | PARODD | CMSPAR | CSTOPB;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 5;
        const bool ok = MakeLineSettings(tio, c.rate, c.dataBits, c.parity, c.stopBits);
        EXPECT_EQ(ok, c.ok) << c.rate << " " << c.dataBits << " " << c.parity;
        // A refused setting's record is not checked, so MakeLineSettings may leave it in any
        // state.
        if (!ok) continue;
        SCOPED_TRACE(c.rate);
        // Input and output speed must both match.
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
        EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parityBits);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStops);
        // CLOCAL ignores the modem status lines and CREAD turns the receiver on; both must be set
        // whatever the starting record held.
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
        // No input translation, software flow control, parity check or eighth-bit stripping may
        // remain, nor output processing, canonical mode, echo or signal keys.
        EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | IXOFF | INPCK | ISTRIP), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        // VMIN and VTIME both zero make a read return at once with whatever is queued, even
        // nothing.
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
    }
}

}  // namespace
