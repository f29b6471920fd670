// The command-line tool called in-process: its command line, the file commands, and the device
// commands against a simulated device whose type the catalogue does not know.
#include "tools/cli/cli_commands.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "app/private_exception.h"
#include "modbus/framing.h"
#include "modbus/modbus_interface.h"
#include "model/dev_types.h"
#include "model/modbus_mapping.h"
#include "scripted_line.h"
#include "session/config_file.h"
#include "test_support.h"
#include "tools/cli/cli_options.h"
#include "tools/devsim/frame_server.h"
#include "tools/devsim/virtual_port.h"

using testing_support::TempDir;

namespace {

struct CliResult {
    int status;
    std::string out;
    std::string err;
};

using testing_support::KeyText;

std::string Read(const std::string& path) {
    return testing_support::ReadFile(path);
}

std::string Text(const char* key, std::initializer_list<platform::FormatArg> args = {}) {
    return KeyText(key, args);
}

class CliCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The tool reads its settings from here and never from the user's store.
        setenv("NORVELCO_SETTINGS", dir.File("settings.ini").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.Path().c_str(), 1);
        testing_support::LoadEnglish();
    }

    CliResult Cli(const std::vector<std::string>& args) { return CliOn({}, args); }

    // The command with the device behind a scripted line instead of a port: its time-outs cost
    // no time. The line is the test's to script before the command runs.
    CliResult CliOn(std::unique_ptr<testing_support::ScriptedLine> line,
                    const std::vector<std::string>& args) {
        std::ostringstream out, err;
        cli::CliTerminal terminal;
        const std::atomic<bool> interrupted{false};
        cli::Environment env{out, err, terminal, interrupted};
        if (line)
            env.newMaster = [&line](const ComSettings& settings) {
                auto master = std::make_unique<CModbusInterface>(settings, std::move(line));
                master->SetSleepFunction([](uint32_t) {});
                return master;
            };
        const int status = cli::RunCli(args, env);
        return {status, out.str(), err.str()};
    }

    // A new settings file of the model.
    std::string NewFile(const std::string& model, const std::string& name = "m.cfg") {
        const std::string path = dir.File(name);
        EXPECT_EQ(Cli({"new", model, "-o", path}).status, 0);
        return path;
    }

    TempDir dir;
};

}  // namespace

// A failed device command ends with the status of its error's kind, not of its words.
TEST(CliExitStatus, FollowsTheKindOfTheError) {
    const struct {
        ErrorKind kind;
        int status;
    } cases[] = {
        {ERR_CANCELLED, cli::EXIT_CANCELLED},  {ERR_PROTECTED, cli::EXIT_DEVICE},
        {ERR_TIMEOUT, cli::EXIT_DEVICE},       {ERR_DEVICE_EXCEPTION, cli::EXIT_DEVICE},
        {ERR_COMMUNICATION, cli::EXIT_DEVICE}, {ERR_FILE, cli::EXIT_FILE},
        {ERR_VALUE, cli::EXIT_VALUE},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::ExitStatus(c.kind), c.status) << c.kind;
}

TEST_F(CliCommands, MalformedCommandLinesAreUsageErrors) {
    const std::string file = NewFile("RB16KT5_2");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"--bogus", "ports"},
        {"--json=yes", "ports"},
        {"identify", "extra"},
        {"upload"},
        {"download"},
        {"new", "-o", dir.File("x.cfg")},
        {"new", "NOPE", "-o", dir.File("x.cfg")},
        {"new", "70000", "-o", dir.File("x.cfg")},
        {"show"},
        {"show", "--device", file},
        {"set", file},
        {"set", file, "panid"},
        {"set", file, "=1"},
        {"--port"},
        {"monitor", "--count", "0"},
        {"identify", "-o", file},
        {"ports", "--device"},
        {"ports", "--stats"},
        {"new", "RB16KT5_2", "-o", dir.File("x.cfg"), "--traffic", "-"},
        {"--traffic", "", "identify"},
        // No port in the options nor in the settings.
        {"identify"},
        {"diff"},
        {"diff", file},
        {"diff", "--device"},
        {"diff", file, file, file},
        {"diff", file, file, "--device"},
        {"diff", "", file},
        {"report", file},
        {"report", "-o", dir.File("r.html")},
        {"report", "-o", dir.File("r.html"), "--device", file},
        {"download", "-i", file, "--csv"},
        {"download", "-i", file, "--keep", ""},
        {"download", "-i", file, "--keep", "sadrs,,nadrs"},
        {"upload", "-o", file, "--verify"},
        {"show", file, "--keep", "sadrs"},
    };
    const std::string usage = Text("cli.usage");
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const CliResult r = Cli(args);
        EXPECT_EQ(r.status, cli::EXIT_USAGE);
        EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Cli({"--help"}).status, 0);
}

// Each case names a port, so that only the value's own check can refuse it: without a port the
// missing port would be the usage error whatever the value.
TEST_F(CliCommands, BadOptionValuesAreNamedWithTheOptionAndTheValue) {
    const struct {
        const char* option;
        const char* value;
    } cases[] = {
        {"--address", "0"},   {"--address", "248"},  {"--address", "x"},   {"--baud", "115200"},
        {"--baud", "96OO"},   {"--parity", "weird"}, {"--data-bits", "9"}, {"--data-bits", "6"},
        {"--stop-bits", "3"}, {"--stop-bits", "0"},  {"--mode", "rtu2"},   {"--mode", "TCP"},
    };
    const std::string port = dir.File("no-such-port");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        const CliResult r = Cli({"--port", port, c.option, c.value, "identify"});
        EXPECT_EQ(r.status, cli::EXIT_USAGE);
        EXPECT_NE(r.err.find(Text("cli.badvalue", {c.value, c.option})), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(Text("cli.usage")), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The bounds themselves are taken: the command goes on to the (missing) port.
    for (const char* address : {"1", "247"}) {
        SCOPED_TRACE(address);
        const CliResult r = Cli({"--port", port, "--address", address, "identify"});
        EXPECT_EQ(r.status, cli::EXIT_DEVICE) << r.err;
        EXPECT_EQ(r.err.find(Text("cli.usage")), std::string::npos) << r.err;
    }
}

TEST_F(CliCommands, OptionsOverrideThePersistedSettings) {
    ComSettings stored;
    stored.COMPortName = "/dev/ttyUSB7";
    stored.Address = 9;
    stored.Baudrate = 2;

    // Nothing given: the store, with 8 data bits.
    ComSettings s = cli::ConnectionSettings(cli::ParseCommandLine({"identify"}), stored);
    EXPECT_EQ(s.COMPortName, "/dev/ttyUSB7");
    EXPECT_EQ(s.Address, 9);
    EXPECT_EQ(s.BaudRate(), 4800);
    EXPECT_EQ(s.DataBits(), 8);

    s = cli::ConnectionSettings(
        cli::ParseCommandLine({"--port=/dev/pts/3", "--mode", "ascii", "--address", "17", "--baud",
                               "9600", "--parity", "even", "--data-bits", "7", "--stop-bits", "2",
                               "identify"}),
        stored);
    EXPECT_EQ(s.COMPortName, "/dev/pts/3");
    EXPECT_EQ(s.Mode, 4);
    EXPECT_EQ(s.Address, 17);
    EXPECT_EQ(s.BaudRate(), 9600);
    EXPECT_EQ(s.ParityCode(), PARITY_EVEN);
    EXPECT_EQ(s.DataBits(), 7);
    EXPECT_EQ(s.StopBits(), STOPBITS_TWO);
}

TEST_F(CliCommands, SetAppliesEachValueOrLeavesTheFileUntouched) {
    struct Case {
        std::vector<std::string> assignments;
        int status;
        const char* key;   // checked after a success
        const char* text;  // its display text
    };
    const Case cases[] = {
        {{"rate=2"}, 0, "rate", "38400 bit/s"},
        {{"parity=Even"}, 0, "parity", "Even"},
        {{"rate=38400"}, cli::EXIT_VALUE, nullptr, nullptr},
        {{"ch=7, 3,43,3"}, 0, "ch", "3, 7, 43"},
        {{"ch=3", "ch="}, 0, "ch", ""},
        {{"ch=44"}, cli::EXIT_VALUE, nullptr, nullptr},
        {{"ch=0"}, cli::EXIT_VALUE, nullptr, nullptr},
        {{"ch=1,,2"}, cli::EXIT_VALUE, nullptr, nullptr},
        {{"ch=10,9,8,7,6,5,4,3,2,1"}, 0, "ch", "1, 2, 3, 4, 5, 6, 7, 8, 9, 10"},
        {{"ch=1,2,3,4,5,6,7,8,9,10,11"}, cli::EXIT_VALUE, nullptr, nullptr},
        {{"panid=1A2B"}, 0, "panid", "1A2B"},
        {{"panid=FFFF"}, cli::EXIT_VALUE, nullptr, nullptr},
        {{"netname=Site-7"}, 0, "netname", "Site-7"},
        {{"netname=Bad#Name"}, cli::EXIT_VALUE, nullptr, nullptr},
        {{"netfiltertm=2.5"}, 0, "netfiltertm", "2.5 (s)"},
        {{"runtm=fast"}, cli::EXIT_VALUE, nullptr, nullptr},
        {{"nrvl=1"}, cli::EXIT_VALUE, nullptr, nullptr},  // a group heading: display only
        {{"detoadrs=0001"},
         cli::EXIT_VALUE,
         nullptr,
         nullptr},  // locked while routing is automatic
        {{"fixroute=1", "detoadrs=0001"}, 0, "detoadrs", "0001"},
        {{"nosuch=1"}, cli::EXIT_VALUE, nullptr, nullptr},
        // The first value is good, the second refused: nothing is written.
        {{"panid=1A2B", "netname=Bad#"}, cli::EXIT_VALUE, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.assignments) line += a + " ";
        SCOPED_TRACE(line);
        const std::string path = NewFile("RB16KT5_2");
        const std::string before = Read(path);
        std::vector<std::string> args = {"set", path};
        args.insert(args.end(), c.assignments.begin(), c.assignments.end());
        const CliResult r = Cli(args);
        ASSERT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_FALSE(r.err.empty());
            EXPECT_EQ(Read(path), before);
            continue;
        }
        auto model = LoadConfiguration(path);
        EXPECT_EQ(model->AdjustText(model->IndexOf(c.key), model->Find(c.key).GetDisplayText()),
                  c.text);
    }
}

TEST_F(CliCommands, SetNamesWhyAValueIsRefused) {
    const std::string path = NewFile("RB16KT5_2");
    EXPECT_NE(
        Cli({"set", path, "panid=FFFF"}).err.find(Text("rangeerr", {"PAN ID", "0000", "FFFE"})),
        std::string::npos);
    EXPECT_NE(Cli({"set", path, "detoadrs=1"})
                  .err.find(Text("cli.locked", {"Destination address", "detoadrs"})),
              std::string::npos);
    // Eleven channels are one more than the device holds.
    auto model = LoadConfiguration(path);
    const CParInterface& ch = model->Find("ch");
    EXPECT_NE(Cli({"set", path, "ch=1,2,3,4,5,6,7,8,9,10,11"})
                  .err.find(Text("cli.channels", {ch.GetLabel(), int32_t{10},
                                                  static_cast<int32_t>(ch.Minimum() & 0xFFFF),
                                                  static_cast<int32_t>(ch.Minimum() >> 16)})),
              std::string::npos);
    const std::string choices = Cli({"set", path, "rate=fast"}).err;
    EXPECT_NE(choices.find("0 = 9600 bit/s, 1 = 19200 bit/s"), std::string::npos) << choices;
}

TEST_F(CliCommands, SetRunsTheModelRulesAfterEachValue) {
    // Transmit power 4 is not allowed on the low channels: the rule takes it back to 3 and says so.
    const std::string path = NewFile("RB16KT5QD");
    const CliResult r = Cli({"set", path, "ch=1", "txpwr=4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(g_resources.GetParameterText("RB16KT5QD", "txlimit")), std::string::npos);
    EXPECT_EQ(LoadConfiguration(path)->Find("txpwr").Value().Word(0), 3);
}

TEST_F(CliCommands, NewThenShowListsTheModel) {
    const std::string path = NewFile("rb16kt5qa");
    const CliResult text = Cli({"show", path});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("[RS-485 port]\n  Baud rate: 9600 bit/s\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("type code 18962"), std::string::npos);

    const CliResult json = Cli({"show", "--json", path});
    ASSERT_EQ(json.status, 0) << json.err;
    QJsonParseError error{};
    const QJsonObject root =
        QJsonDocument::fromJson(QByteArray::fromStdString(json.out), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << json.out;
    EXPECT_EQ(root["typeCode"].toInt(), 18962);
    EXPECT_EQ(root["version"].toString(), "1.0");
    const QJsonArray parameters = root["parameters"].toArray();
    auto model = CDevType().Create(CDevType::FindModel("RB16KT5QA"), 0, DEV_SETTINGS);
    int groups = 0;
    for (int i = 0; i < model->Count(); ++i) groups += model->At(i).Type() == PAR_GROUP;
    EXPECT_EQ(parameters.size(), model->Count() - groups);  // group headings are not rows
    bool seen = false;
    for (const auto& value : parameters) {
        const QJsonObject p = value.toObject();
        if (p["key"].toString() != "panid") continue;
        seen = true;
        EXPECT_EQ(p["index"].toInt(), model->IndexOf("panid"));
        EXPECT_EQ(p["label"].toString(), "PAN ID");
        EXPECT_EQ(p["group"].toString(), "Wireless network");
        EXPECT_EQ(p["text"].toString(), "0000");
        EXPECT_EQ(p["address"].toInt(), 1200);
        EXPECT_EQ(p["registers"].toArray(), QJsonArray{QJsonValue(0)});
        EXPECT_FALSE(p["locked"].toBool());
        EXPECT_FALSE(p["readonly"].toBool());
    }
    EXPECT_TRUE(seen);

    // A type code names the model too.
    const std::string byCode = NewFile("20242", "c.cfg");
    EXPECT_STREQ(LoadConfiguration(byCode)->ModelCode(), "RB16KT5_2");
}

TEST_F(CliCommands, FileErrorsExitWithThree) {
    const std::string bad = dir.Write("bad.cfg", "<root><application>NORVELCO</application>");
    const CliResult show = Cli({"show", bad});
    EXPECT_EQ(show.status, cli::EXIT_FILE);
    EXPECT_NE(show.err.find(Text("illfileerr")), std::string::npos) << show.err;
    EXPECT_EQ(Cli({"set", dir.File("missing.cfg"), "panid=1"}).status, cli::EXIT_FILE);
    EXPECT_EQ(Cli({"--port", "/dev/null", "download", "-i", bad}).status, cli::EXIT_FILE);
    // An output that cannot be written is refused before the device is asked anything.
    EXPECT_EQ(Cli({"--port", dir.File("none"), "upload", "-o", dir.File("no/such/dir.cfg")}).status,
              cli::EXIT_FILE);
    EXPECT_EQ(Cli({"new", "RB16KT5_2", "-o", dir.Path().string()}).status, cli::EXIT_FILE);
    EXPECT_EQ(Cli({"--language", dir.File("none.lng"), "ports"}).status, cli::EXIT_FILE);
    // A traffic log that cannot be written stops the command before the device is touched.
    const CliResult traffic =
        Cli({"--port", "/dev/null", "--traffic", dir.File("no/such/dir.log"), "identify"});
    EXPECT_EQ(traffic.status, cli::EXIT_FILE);
    EXPECT_NE(traffic.err.find(dir.File("no/such/dir.log")), std::string::npos) << traffic.err;
}

// A folder where a file belongs is a file error with the file's own message, never the standard
// library's text or an abort.
TEST_F(CliCommands, FolderGivenAsAFileIsAFileError) {
    const std::string folder = dir.Path().string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show", folder},
          {"set", folder, "panid=1"},
          {"--port", "/dev/null", "download", "-i", folder}}) {
        const CliResult r = Cli(args);
        EXPECT_EQ(r.status, cli::EXIT_FILE) << args[0];
        EXPECT_NE(r.err.find(Text("illfileerr")), std::string::npos) << r.err;
    }
    const CliResult language = Cli({"--language", folder, "ports"});
    EXPECT_EQ(language.status, cli::EXIT_FILE);
    EXPECT_NE(language.err.find("Is a directory"), std::string::npos) << language.err;
    testing_support::LoadEnglish();
}

namespace {

// A simulated device served on a pseudo-terminal by a thread of the test, for what the simulator
// program cannot be asked to do.
class InProcessDevice {
public:
    struct Behaviour {
        int writesAnswered = -1;   // falls silent after answering that many register writes
        int readsAnswered = -1;    // refuses every read after answering that many
        std::set<uint16_t> stuck;  // registers that take writes but keep their value
        std::function<void()> onFirstWrite = {};  // run on the device's thread
    };
    explicit InProcessDevice(uint16_t typeCode, int writesAnswered = -1)
        : InProcessDevice(typeCode, WritesAnswered(writesAnswered)) {}
    InProcessDevice(uint16_t typeCode, Behaviour behaviour)
        : m_writesLeft(behaviour.writesAnswered),
          m_readsLeft(behaviour.readsAnswered),
          m_onFirstWrite(std::move(behaviour.onFirstWrite)),
          m_device(WithStuck(behaviour.stuck)),
          m_server(m_device, devsim::Framing::Rtu, devsim::FaultConfig{},
                   devsim::FrameSilence(38400)) {
        m_device.SetRegister(3003, typeCode);
        m_thread = std::jthread([this](std::stop_token stop) { Serve(stop); });
    }
    const std::string& Port() const { return m_pty.SlavePath(); }
    int ReadsAnswered() const { return m_readsAnswered; }

private:
    static Behaviour WritesAnswered(int writes) {
        Behaviour b;
        b.writesAnswered = writes;
        return b;
    }
    static devsim::SimConfig WithStuck(const std::set<uint16_t>& stuck) {
        devsim::SimConfig config;
        config.stuck = stuck;
        return config;
    }

    void Serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{m_pty.MasterFd(), POLLIN, 0};
            std::vector<devsim::Frame> replies;
            if (poll(&p, 1, 10) > 0) {
                uint8_t buffer[512];
                const ssize_t n = read(m_pty.MasterFd(), buffer, sizeof buffer);
                if (n > 0)
                    replies = m_server.Receive(std::span(buffer, static_cast<size_t>(n)),
                                               devsim::Clock::now());
            }
            for (auto& r : m_server.Idle(devsim::Clock::now())) replies.push_back(std::move(r));
            for (auto& frame : replies) {
                const bool writeReply = frame.size() > 1 && frame[1] == 16;
                const bool readReply = frame.size() > 1 && frame[1] == 3;
                if (writeReply && m_onFirstWrite) std::exchange(m_onFirstWrite, nullptr)();
                if (writeReply && m_writesLeft == 0) continue;  // silent from here on
                if (writeReply && m_writesLeft > 0) --m_writesLeft;
                if (readReply && m_readsLeft == 0) {
                    // Refused from here on: "server device failure".
                    const uint8_t refusal[] = {frame[0], 0x83, 4};
                    frame = modbus::RtuFrame(refusal);
                } else if (readReply) {
                    if (m_readsLeft > 0) --m_readsLeft;
                    ++m_readsAnswered;
                }
                if (write(m_pty.MasterFd(), frame.data(), frame.size()) < 0) return;
            }
        }
    }

    int m_writesLeft;
    int m_readsLeft;
    std::atomic<int> m_readsAnswered{0};
    std::function<void()> m_onFirstWrite;
    devsim::CDeviceSim m_device;
    devsim::CFrameServer m_server;
    devsim::CPseudoTerminal m_pty;
    std::jthread m_thread;  // last: stops before the rest goes
};

}  // namespace

TEST_F(CliCommands, UnknownDeviceTypeIsNamedWithItsCode) {
    InProcessDevice device(4660);
    const std::string expected = Text("unknowndev", {int32_t{4660}});
    const CliResult identify = Cli({"--port", device.Port(), "identify"});
    EXPECT_EQ(identify.status, cli::EXIT_DEVICE);
    EXPECT_NE(identify.err.find(expected), std::string::npos) << identify.err;

    const CliResult upload = Cli({"--port", device.Port(), "upload", "-o", dir.File("u.cfg")});
    EXPECT_EQ(upload.status, cli::EXIT_DEVICE);
    EXPECT_NE(upload.err.find(expected), std::string::npos) << upload.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("u.cfg")));
}

TEST_F(CliCommands, DiffListsTheParametersThatDifferGroupedLikeTheList) {
    const std::string a = NewFile("RB16KT5_2", "a.cfg"), b = NewFile("RB16KT5_2", "b.cfg");
    ASSERT_EQ(Cli({"set", b, "rate=1", "panid=1A2B"}).status, 0);
    auto model = LoadConfiguration(a);
    const auto label = [&](const char* key) { return model->Find(key).GetLabel(); };

    CliResult r = Cli({"diff", a, b});
    EXPECT_EQ(r.status, cli::EXIT_DIFFERENT) << r.err;
    EXPECT_EQ(r.out, "[" + label("rs485") + "]\n  " + label("rate") +
                         " [rate]: 9600 bit/s \u2192 19200 bit/s\n[" + label("nrvl") + "]\n  " +
                         label("panid") + " [panid]: 0000 \u2192 1A2B\n");

    r = Cli({"--json", "diff", b, a});
    EXPECT_EQ(r.status, cli::EXIT_DIFFERENT);
    const QJsonArray rows = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).array();
    ASSERT_EQ(rows.size(), 2) << r.out;
    EXPECT_EQ(rows[1].toObject()["key"].toString(), "panid");
    EXPECT_EQ(rows[1].toObject()["a"].toString(), "1A2B");
    EXPECT_EQ(rows[1].toObject()["b"].toString(), "0000");

    r = Cli({"diff", a, a});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Cli({"--json", "diff", a, a}).out, "[]\n");

    r = Cli({"diff", a, NewFile("RB16KT5QA", "qa.cfg")});
    EXPECT_EQ(r.status, cli::EXIT_FILE);
    EXPECT_NE(r.err.find(Text("diffdev")), std::string::npos) << r.err;
    EXPECT_EQ(Cli({"diff", a, dir.File("missing.cfg")}).status, cli::EXIT_FILE);
}

TEST_F(CliCommands, DeviceSideOfDiffStandsWhereItIsWritten) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> sides;
    } cases[] = {
        {{"diff", "a", "b"}, {"a", "b"}},
        {{"diff", "--device", "a"}, {"", "a"}},
        {{"diff", "a", "--device"}, {"a", ""}},
        {{"--device", "diff", "a"}, {"", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::ParseCommandLine(c.args).DiffSides(), c.sides);
}

TEST_F(CliCommands, CsvIsAFileOfTheMonitorAndAFlagOfTheReport) {
    const cli::Options monitor =
        cli::ParseCommandLine({"monitor", "--csv", "f.csv", "--count", "5"});
    EXPECT_EQ(monitor.monitorCsv, "f.csv");
    EXPECT_EQ(monitor.count, 5);
    const cli::Options report = cli::ParseCommandLine({"report", "-o", "r.csv", "--csv", "x.cfg"});
    EXPECT_TRUE(report.csv);
    EXPECT_EQ(report.operands, std::vector<std::string>{"x.cfg"});
    EXPECT_EQ(testing_support::ErrorText([] {
                  try {
                      cli::ParseCommandLine({"monitor", "--csv"});
                  } catch (const cli::UsageError& e) {
                      throw CPrivateException(e.message);
                  }
              }),
              Text("cli.needvalue", {"--csv"}));
}

TEST_F(CliCommands, DownloadRefusesAnUnknownKeptKeyBeforeTheDevice) {
    const std::string file = NewFile("RB16KT5_2");
    const CliResult r = Cli({"--port", dir.File("none"), "download", "-i", file, "--keep",
                             "sadrs,nadrs"});  // this model has no Modbus slave address
    EXPECT_EQ(r.status, cli::EXIT_USAGE);
    EXPECT_NE(r.err.find(Text("cli.unknownkey", {"nadrs", "RB16KT5_2"})), std::string::npos)
        << r.err;
}

TEST_F(CliCommands, ReportOfAFileListsEveryParameter) {
    const std::string file = NewFile("RB16KT5QB");
    const std::string html = dir.File("r.html"), csv = dir.File("r.csv");
    ASSERT_EQ(Cli({"report", "-o", html, file}).status, 0);
    ASSERT_EQ(Cli({"report", "--csv", "-o", csv, file}).status, 0);
    auto model = LoadConfiguration(file);
    const std::string page = Read(html), table = Read(csv);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    for (int i = 0; i < model->Count(); ++i) {
        EXPECT_NE(page.find(model->At(i).GetLabel()), std::string::npos) << model->At(i).Key();
        if (model->At(i).Type() != PAR_GROUP) {
            EXPECT_NE(table.find(",\"" + std::string(model->At(i).Key()) + "\","),
                      std::string::npos);
        }
    }
    EXPECT_EQ(Cli({"report", "-o", dir.File("no/such/r.html"), file}).status, cli::EXIT_FILE);
}

// A value its parameter does not allow: shown marked, and a download is refused before the port
// is opened, naming the parameter, its value and what is allowed.
TEST_F(CliCommands, ValuesTheParametersDoNotAllowAreMarkedAndNeverDownloaded) {
    auto model = CDevType().Create(CDevType::FindModel("RB16KT5QA"), 0, DEV_SETTINGS);
    model->Find("rate").Value().SetWord(0, 99);
    const std::string path = dir.File("bad.cfg");
    SaveConfiguration(*model, path);
    const std::string label = model->Find("rate").GetLabel();

    const CliResult show = Cli({"show", path});
    ASSERT_EQ(show.status, 0) << show.err;
    const std::string allowed =
        Text("val.list", {"9600 bit/s, 19200 bit/s, 38400 bit/s, 115200 bit/s"});
    EXPECT_NE(show.out.find("  " + label + ": 99  " + Text("val.mark", {allowed}) + "\n"),
              std::string::npos)
        << show.out;
    const CliResult json = Cli({"--json", "show", path});
    EXPECT_NE(json.out.find("\"key\":\"rate\",\"label\""), std::string::npos);
    EXPECT_NE(json.out.find("\"valid\":false"), std::string::npos) << json.out;

    const CliResult download = Cli({"--port", dir.File("no-such-port"), "download", "-i", path});
    EXPECT_EQ(download.status, cli::EXIT_VALUE) << download.err;
    EXPECT_NE(download.err.find(Text("val.bad", {label, "99", allowed})), std::string::npos)
        << download.err;
    EXPECT_EQ(download.err.find("\\x0a"), std::string::npos) << "its own line breaks stay";
}

// A register number of the file that no register holds (PAN ID 70000): shown and refused as
// the file holds it, never as what 16 bits keep of it (1170).
TEST_F(CliCommands, AFileNumberNoRegisterHoldsIsShownAndRefusedAsTheFileHoldsIt) {
    std::string text = Read(NewFile("RB16KT5QA"));
    const std::string from = "<parameter adrs=\"1200\">0</parameter>";
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), "<parameter adrs=\"1200\">70000</parameter>");
    const std::string path = dir.Write("wide.cfg", text);
    auto model = CDevType().Create(CDevType::FindModel("RB16KT5QA"), 0, DEV_SETTINGS);
    const std::string label = model->Find("panid").GetLabel();
    const std::string allowed = Text("val.range", {"0000", "FFFE"});

    const CliResult show = Cli({"show", path});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("  " + label + ": 70000  " + Text("val.mark", {allowed}) + "\n"),
              std::string::npos)
        << show.out;
    EXPECT_EQ(show.out.find("1170"), std::string::npos);
    const CliResult json = Cli({"--json", "show", path});
    EXPECT_NE(json.out.find("\"registers\":[70000],\"locked\":false,\"readonly\":false,"
                            "\"valid\":false"),
              std::string::npos)
        << json.out;

    const CliResult download = Cli({"--port", dir.File("no-such-port"), "download", "-i", path});
    EXPECT_EQ(download.status, cli::EXIT_VALUE) << download.err;
    EXPECT_NE(download.err.find(Text("val.bad", {label, "70000", allowed})), std::string::npos)
        << download.err;
}

// A download that the device stopped answering part-way says how far it got, and keeps its
// status.
TEST_F(CliCommands, DownloadStoppedPartWayWarnsOfTheMixture) {
    devsim::CDeviceSim device{devsim::SimConfig{}};
    device.SetRegister(3003, CDevType::Entry(0).typeCode);
    auto line = std::make_unique<testing_support::ScriptedLine>(device);
    line->answerWrites = 1;  // silent after the first block
    const std::string path = NewFile(CDevType::Entry(0).modelCode);
    const CliResult r = CliOn(std::move(line), {"--port", "scripted", "download", "-i", path});
    EXPECT_EQ(r.status, cli::EXIT_DEVICE);
    CModbusMapping image;
    image.AddModel(*LoadConfiguration(path));
    EXPECT_NE(r.err.find(Text("mixwarn", {1, static_cast<int32_t>(image.Blocks().size())})),
              std::string::npos)
        << r.err;
}

// Text from a file reaches the terminal with its control characters made visible; JSON escapes
// them its own way.
TEST_F(CliCommands, ControlCharactersFromAFileNeverReachTheTerminal) {
    auto model = CDevType().Create(CDevType::FindModel("RB16KT5QA"), 0, DEV_SETTINGS);
    model->Find("netname").Value().SetString(0, "\x1b[2J\x1b]0;x\x07\xc2\x9b");
    const std::string path = dir.File("esc.cfg");
    SaveConfiguration(*model, path);
    const CliResult show = Cli({"show", path});
    EXPECT_EQ(show.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(show.out.find('\x07'), std::string::npos);
    EXPECT_NE(show.out.find("\\x1b[2J\\x1b]0;x\\x07\\u009b"), std::string::npos) << show.out;
    const CliResult json = Cli({"--json", "show", path});
    EXPECT_NE(json.out.find("\\u001b[2J"), std::string::npos) << json.out;
}

// A language file that lacks texts shows the English ones, and says once how many it lacks.
TEST_F(CliCommands, LanguageFileLackingTextsFallsBackToEnglish) {
    const std::string language = dir.Write(
        "part.lng",
        "<root><application>NORVELT</application><filetype>language</filetype>"
        "<language>Part</language><message><text name=\"cli.saved\">Saved: %1</text></message>"
        "</root>");
    const CliResult r = Cli({"--language", language, "bogus"});
    EXPECT_EQ(r.status, cli::EXIT_USAGE);
    EXPECT_NE(r.err.find(Text("cli.usage")), std::string::npos) << "the English usage text";
    const std::string warning = "The language file " + language + " lacks ";
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    const CliResult saved =
        Cli({"--language", language, "new", "RB16KT5QA", "-o", dir.File("p.cfg")});
    EXPECT_EQ(saved.out, "Saved: " + dir.File("p.cfg") + "\n");
    testing_support::LoadEnglish();
}

// The output is checked before the device is read: a name too long for the system is refused
// at once, also where the device does not exist.
TEST_F(CliCommands, UploadChecksItsOutputBeforeTheDevice) {
    const CliResult r = Cli({"--port", dir.File("no-such-port"), "upload", "-o",
                             dir.File(std::string(256, 'n') + ".cfg")});
    EXPECT_EQ(r.status, cli::EXIT_FILE);
    EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
}

// The status is the last poll's: one answered, then one refused, is a failure.
TEST_F(CliCommands, MonitorWhoseLastPollFailsExitsWithOne) {
    const uint16_t type = CDevType::Entry(0).typeCode;
    int readsOfOnePoll = 0;  // the connection's reads and one poll's
    {
        InProcessDevice counting(type);
        const CliResult one = Cli({"--port", counting.Port(), "--json", "monitor", "--count", "1"});
        ASSERT_EQ(one.status, cli::EXIT_SUCCESS_CODE) << one.err;
        readsOfOnePoll = counting.ReadsAnswered();
    }
    InProcessDevice::Behaviour behaviour;
    behaviour.readsAnswered = readsOfOnePoll;
    InProcessDevice device(type, behaviour);
    const CliResult r = Cli({"--port", device.Port(), "--json", "monitor", "--count", "2"});
    EXPECT_EQ(r.status, cli::EXIT_DEVICE) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "the first poll answered\n"
                                                               << r.out;
    EXPECT_NE(r.err.find(Text("mon.err")), std::string::npos) << r.err;
}

// A read-back that differs and a report that cannot be written: the status is the read-back's,
// and the user hears of both.
TEST_F(CliCommands, FailedReadBackKeepsItsStatusWhenTheReportFailsToo) {
    const DevTypeEntry& entry = CDevType::Entry(0);
    const std::string path = NewFile(entry.modelCode);
    ASSERT_EQ(Cli({"set", path, "panid=1A2B"}).status, cli::EXIT_SUCCESS_CODE);
    const std::string label = LoadConfiguration(path)->Find("panid").GetLabel();
    std::filesystem::create_directory(dir.File("reports"));
    const std::string report = dir.File("reports/unit.html");

    InProcessDevice::Behaviour behaviour;
    behaviour.stuck = {1200};  // the PAN ID keeps its value
    // The report's folder is checked before the download; it goes while the device is written.
    behaviour.onFirstWrite = [&] { std::filesystem::remove_all(dir.File("reports")); };
    InProcessDevice device(entry.typeCode, behaviour);
    const CliResult r =
        Cli({"--port", device.Port(), "download", "--verify", "-i", path, "--report", report});
    EXPECT_EQ(r.status, cli::EXIT_DEVICE);
    EXPECT_NE(r.err.find(Text("verifyline", {label, "1A2B", "0000"})), std::string::npos) << r.err;
    const std::string cantWrite = Text("cli.cantwrite", {report, ""});
    EXPECT_NE(r.err.find(cantWrite), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(report));
    EXPECT_EQ(r.out.find(Text("cli.verified")), std::string::npos) << r.out;
}

// A pipe, a device or a folder is no log, recording or settings file: refused at once, before
// the device is touched (a pipe without a reader would otherwise block the tool for ever).
TEST_F(CliCommands, PathsThatAreNoRegularFilesAreRefusedBeforeTheDevice) {
    ::alarm(60);  // a test that blocks fails instead of hanging
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = NewFile("RB16KT5_2");
    for (const std::string& path : {fifo, std::string("/dev/full"), dir.Path().string()}) {
        SCOPED_TRACE(path);
        const std::vector<std::vector<std::string>> cases = {
            {"--port", "/dev/null", "--traffic", path, "identify"},
            {"--port", "/dev/null", "--traffic", path, "show", "--device"},
            {"--port", "/dev/null", "monitor", "--count", "1", "--csv", path},
        };
        for (const auto& args : cases) {
            const CliResult r = Cli(args);
            EXPECT_EQ(r.status, cli::EXIT_FILE) << args[3] << '\n' << r.err;
            EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        }
    }
    setenv("NORVELCO_SETTINGS", fifo.c_str(), 1);
    const CliResult settings = Cli({"show", file});
    setenv("NORVELCO_SETTINGS", dir.File("settings.ini").c_str(), 1);
    EXPECT_EQ(settings.status, cli::EXIT_FILE);
    EXPECT_NE(settings.err.find(Text("cli.badsettings", {fifo, std::string("Invalid argument")})),
              std::string::npos)
        << settings.err;
    EXPECT_EQ(settings.out, "");
    ::alarm(0);
}

// The network key leaves a report only by its fingerprint unless asked for; a file that holds it
// in any form is its owner's alone, and no file is wider than the umask.
TEST_F(CliCommands, FilesThatHoldTheKeyAreTheOwnersAloneAndNoneIsWiderThanTheUmask) {
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    const std::string file = NewFile("RB16T5-SQ7_2");
    ASSERT_EQ(Cli({"set", file, "enckey=" + key}).status, 0);
    const std::string fingerprint = Text("report.keyhidden", {std::string("a8fa")});
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        const mode_t saved = ::umask(mask);
        const std::string plain = dir.File("plain.html"), keyed = dir.File("keyed.html"),
                          table = dir.File("keyed.csv"), log = dir.File("traffic.log"),
                          fresh = dir.File("fresh.cfg");
        for (const std::string& path : {plain, keyed, table, log, fresh}) ::unlink(path.c_str());
        EXPECT_EQ(Cli({"report", "-o", plain, file}).status, 0);
        EXPECT_EQ(Cli({"report", "--include-key", "-o", keyed, file}).status, 0);
        EXPECT_EQ(Cli({"report", "--csv", "--include-key", "-o", table, file}).status, 0);
        // The log is made before the port fails.
        EXPECT_EQ(Cli({"--port", dir.File("none"), "--traffic", log, "identify"}).status,
                  cli::EXIT_DEVICE);
        EXPECT_EQ(Cli({"new", "RB16T5-SQ7_2", "-o", fresh}).status, 0);
        ::umask(saved);

        const auto mode = [](const std::string& path) {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
        };
        EXPECT_EQ(mode(plain), 0666 & ~mask);
        for (const std::string& path : {keyed, table, log, fresh})
            EXPECT_EQ(mode(path), 0600u) << path;
        EXPECT_EQ(Read(plain).find(key), std::string::npos);
        EXPECT_NE(Read(plain).find(fingerprint), std::string::npos);
        EXPECT_NE(Read(keyed).find(key), std::string::npos);
        EXPECT_NE(Read(table).find(key), std::string::npos);
    }
    // An existing log open to others is closed to them before the key can reach it.
    const std::string log = dir.Write("old.log", "old");
    ::chmod(log.c_str(), 0644);
    Cli({"--port", dir.File("none"), "--traffic", log, "identify"});
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // --include-key belongs to a report.
    EXPECT_EQ(Cli({"download", "-i", file, "--include-key"}).status, cli::EXIT_USAGE);
    EXPECT_EQ(Cli({"show", file, "--include-key"}).status, cli::EXIT_USAGE);
}

TEST(CliMonitor, PollsKeepAOneSecondGridFromTheFirst) {
    using namespace std::chrono;
    const steady_clock::time_point start{seconds(100)};
    const struct {
        milliseconds now;  // after start
        milliseconds next;
    } cases[] = {
        {milliseconds(40), milliseconds(1000)},  // a quick poll waits for the next second
        {milliseconds(999), milliseconds(1000)},
        {milliseconds(1000), milliseconds(2000)},  // on the point itself: the next one
        {milliseconds(1350), milliseconds(2000)},  // a slow poll does not shift the grid
        {milliseconds(3700), milliseconds(4000)},  // a poll that overran skips the points missed
        {milliseconds(-5), milliseconds(0)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cli::NextPollTime(start, start + c.now, seconds(1)), start + c.next)
            << c.now.count();
}
