// Identification, whole-model transfers, the monitor poll and the connection step, against the
// simulated device through the real master.
#include "session/device_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/private_exception.h"
#include "model/dev_types.h"
#include "model/modbus_mapping.h"
#include "sim_line.h"
#include "test_support.h"

using testing_support::SimMaster;

namespace {

// Builds a simulator setup for one model code with firmware 2.5.1. Tests below depend on these
// parts: MakeVersion(2, 5), the "2.5" in the refusal message and the "2.5.1" of the monitor poll
// all come from here.
devsim::SimConfig Config(const char* model) {
    devsim::SimConfig c;
    c.entry = CDevType::FindModel(model);
    c.firmware = {2, 5, 1};
    return c;
}

// Stands in for the user during a transfer and keeps every fraction reported. The block counts
// that the download test asks for come from TransferProgress, since none are declared here.
class RecordingProgress : public TransferProgress {
public:
    void SetProgress(double f) override {
        values.push_back(f);
        // A cancelAfter of zero never cancels. With cancelAfter = 2, the first report leaves
        // Cancelled() false, the second sets it, and it stays set for any later report.
        if (cancelAfter && values.size() >= cancelAfter) cancelled = true;
    }
    bool Cancelled() const override { return cancelled; }
    std::vector<double> values;
    size_t cancelAfter = 0;
    bool cancelled = false;
};

using testing_support::ErrorText;

class DeviceSession : public ::testing::Test {
protected:
    void SetUp() override { testing_support::LoadEnglish(); }
};

}  // namespace

TEST_F(DeviceSession, UploadReadsEveryModelBlockByBlock) {
    for (int entry = 0; entry < CDevType::EntryCount(); ++entry) {
        const char* code = CDevType::Entry(entry).modelCode;
        SCOPED_TRACE(code);
        devsim::CDeviceSim sim(Config(code));
        SimMaster m(sim);
        RecordingProgress progress;
        auto model = ReadFromDevice(m.master(), progress);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->TypeCode(), CDevType::Entry(entry).typeCode);
        EXPECT_EQ(model->Version(), MakeVersion(2, 5));
        // Every word of every parameter must equal the simulator register at the parameter's
        // address plus the word's offset.
        for (int i = 0; i < model->Count(); ++i) {
            const CParValue& v = model->At(i).Value();
            for (size_t k = 0; k < v.Count(); ++k)
                EXPECT_EQ(v.Word(k), sim.Register(static_cast<uint16_t>(v.Address() + k)))
                    << model->At(i).Key();
        }
        // Two identification reads, then one per block, with progress after each block and at the
        // end.
        CModbusMapping image;
        // A fresh mapping of the model that was read gives the block count that the request list
        // and the progress list are checked against.
        image.AddModel(*model);
        // Requests(3) lists the (address, count) of each read request in order: the first two are
        // the identification reads, the rest one per block.
        const auto reads = m.line().Requests(3);
        ASSERT_EQ(reads.size(), 2 + image.Blocks().size());
        EXPECT_EQ(reads[0], (std::pair<int, int>{3003, 1}));
        EXPECT_EQ(reads[1], (std::pair<int, int>{3000, 2}));
        const double n = static_cast<double>(image.Blocks().size());
        std::vector<double> expected;
        // With n = 4 blocks the expected list is 0, 0.25, 0.5, 0.75 and then 1.0, which is n + 1
        // values in all.
        for (size_t i = 0; i < image.Blocks().size(); ++i) expected.push_back(i / n);
        expected.push_back(1.0);
        EXPECT_EQ(progress.values, expected);
        EXPECT_FALSE(m.line().isOpen) << "the master is closed again";
    }
}

// The one loop over an image's blocks that uploads, read-backs and polls share.
TEST_F(DeviceSession, ReadBlocksReadsInOrderTakesWhatIsKnownAndStopsWhenCancelled) {
    devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
    // The image comes from a monitor model created from the type table. ReadBlocks therefore runs
    // alone here, and every read request it makes is a block of this image.
    auto model = CDevType().Create(CDevType::FindModel("RB16T5-PLX4M_2"), 0, DEV_MONITOR);
    CModbusMapping image;
    image.AddModel(*model);
    const size_t n = image.Blocks().size();
    ASSERT_GE(n, 3u);
    // The block at 3000 is the one the monitor poll reads as its identification block, three words
    // long; here it serves as the block already known.
    const auto version = std::find_if(image.Blocks().begin(), image.Blocks().end(),
                                      [](const CParValue& b) { return b.Address() == 3000; });
    ASSERT_NE(version, image.Blocks().end());
    ASSERT_EQ(version->Count(), 3u);
    {
        SimMaster m(sim);
        m.master().Open();
        const uint16_t words[3] = {7, 8, 9};
        // The known block carries the words 7, 8, 9 for address 3000. ReadBlocks must copy them
        // into the image's block instead of asking the device, and word 2 being 9 confirms this.
        const CParValue known(3000, 3, words);
        RecordingProgress progress;
        EXPECT_TRUE(ReadBlocks(m.master(), image, progress, &known));
        std::vector<std::pair<int, int>> expected;
        for (const CParValue& b : image.Blocks())
            if (&b != &*version) expected.emplace_back(b.Address(), b.Count());
        EXPECT_EQ(m.line().Requests(3), expected) << "every block but the known one, in order";
        EXPECT_EQ(version->Word(2), 9);
        // The skipped block still counts toward the progress: n + 1 reports, ending at 1.0.
        EXPECT_EQ(progress.values.size(), n + 1);
        EXPECT_EQ(progress.values.back(), 1.0);
        m.master().Close();
    }
    {
        SimMaster m(sim);
        m.master().Open();
        RecordingProgress progress;
        progress.cancelAfter = 2;  // cancelled once the second block is in
        // The same image is read again with no known block. The cancel that comes with the second
        // report stops the loop after two block reads, and ReadBlocks returns false.
        EXPECT_FALSE(ReadBlocks(m.master(), image, progress));
        EXPECT_EQ(m.line().Requests(3).size(), 2u) << "nothing asked after the cancel";
        // For n blocks the two reports are 0 and 1/n, e.g. 0 and 0.25 when n = 4.
        EXPECT_EQ(progress.values, (std::vector<double>{0.0, 1.0 / static_cast<double>(n)}));
        m.master().Close();
    }
}

TEST_F(DeviceSession, DownloadWritesEveryBlockAndTheDeviceHoldsTheModel) {
    devsim::CDeviceSim sim(Config("RB16KT5QB"));
    SimMaster m(sim);
    auto model = CDevType().Create(CDevType::FindModel("RB16KT5QB"), 0, DEV_SETTINGS);
    model->Find("panid").SetText("1A2B");
    model->Find("netname").SetText("Site-7");
    model->Find("dutytm").SetText("120");
    RecordingProgress progress;
    EXPECT_TRUE(WriteToDevice(m.master(), *model, progress));
    // The panid text is taken as hex, so "1A2B" lands as 0x1A2B at 1200, while "120" for dutytm
    // lands as decimal 120 at 1229.
    EXPECT_EQ(sim.Register(1200), 0x1A2B);
    EXPECT_EQ(sim.Register(1229), 120);
    EXPECT_EQ(m.line().Requests(16).size(), 4u);  // the four blocks of this model
    EXPECT_EQ(progress.values.back(), 1.0);
}

// An analogue unit whose inputs use an inverted scale (zero-scale current above the full-scale
// one) is read, one other parameter changed, and written back whole.
TEST_F(DeviceSession, InvertedInputScaleIsReadChangedAndDownloaded) {
    devsim::CDeviceSim sim(Config("RB16T5-SQ7_2"));
    for (uint16_t address : {1100, 1107}) ASSERT_TRUE(sim.SetRegister(address, 20000));  // zinp
    for (uint16_t address : {1101, 1108}) ASSERT_TRUE(sim.SetRegister(address, 4000));   // finp
    SimMaster m(sim);
    RecordingProgress progress;
    auto model = ReadFromDevice(m.master(), progress);
    ASSERT_NE(model, nullptr);
    model->Find("netname").SetText("Site-7");
    // The whole model goes back, inverted scales included, and the write must not be refused on
    // their account.
    EXPECT_EQ(ErrorText([&] { WriteToDevice(m.master(), *model, progress); }), "(no error)");
    // The scale registers hold the values that were read, so the round trip left them untouched.
    EXPECT_EQ(sim.Register(1100), 20000);
    EXPECT_EQ(sim.Register(1101), 4000);
    EXPECT_EQ(sim.Register(1213), 0x5369) << "the changed name went out";
}

TEST_F(DeviceSession, UnknownAndDifferentDevicesAreRefused) {
    devsim::CDeviceSim sim(Config("RB16KT5_2"));
    // The type code 12 matches no model, so the upload stops with the "unknowndev" message
    // carrying the number.
    ASSERT_TRUE(sim.SetRegister(3003, 12));
    SimMaster m(sim);
    RecordingProgress progress;
    std::string unknown = ErrorText([&] { ReadFromDevice(m.master(), progress); });
    EXPECT_EQ(unknown,
              CPrivateException(CPrivateException::Key{"unknowndev"}, {int32_t{12}}).Message());
    EXPECT_NE(unknown.find("12"), std::string::npos);

    devsim::CDeviceSim other(Config("RB16KT5_2"));
    SimMaster m2(other);
    // The list is made for a different model than the simulated one, so WriteToDevice must refuse
    // it.
    auto model = CDevType().Create(CDevType::FindModel("RB16KT5QA"), 0, DEV_SETTINGS);
    // The expected text is the "diffdev" message, a line break, then "diffdev.which" naming the
    // list's model, the device's model and its firmware 2.5.
    EXPECT_EQ(ErrorText([&] { WriteToDevice(m2.master(), *model, progress); }),
              g_resources.GetMessageText("diffdev") + "\n" +
                  CPrivateException(CPrivateException::Key{"diffdev.which"},
                                    {"RB16KT5QA", "RB16KT5_2", "2.5"})
                      .Message())
        << "both the list's model and the device are named";
    EXPECT_TRUE(m2.line().Requests(16).empty()) << "nothing is written to another device";
}

TEST_F(DeviceSession, CancelStopsAfterTheCurrentBlock) {
    devsim::CDeviceSim sim(Config("RB16T5-SQ7_2"));
    SimMaster m(sim);
    RecordingProgress progress;
    progress.cancelAfter = 2;
    // Cancel on the second report leaves two identification reads plus two block reads, a null
    // model, and the master closed again.
    EXPECT_EQ(ReadFromDevice(m.master(), progress), nullptr);
    EXPECT_EQ(m.line().Requests(3).size(), 2u + 2u);
    EXPECT_FALSE(m.line().isOpen);

    SimMaster w(sim);
    RecordingProgress writing;
    // Cancelled on its first report, the download sends exactly one block and returns false.
    writing.cancelAfter = 1;
    auto model = CDevType().Create(CDevType::FindModel("RB16T5-SQ7_2"), 0, DEV_SETTINGS);
    EXPECT_FALSE(WriteToDevice(w.master(), *model, writing));
    EXPECT_EQ(w.line().Requests(16).size(), 1u);
}

// A download that stopped part-way knows how far it got; one refused before its start wrote
// nothing.
TEST_F(DeviceSession, DownloadCountsTheBlocksItWrote) {
    const char* code = "RB16KT5QB";
    devsim::CDeviceSim sim(Config(code));
    auto model = CDevType().Create(CDevType::FindModel(code), 0, DEV_SETTINGS);
    {
        SimMaster m(sim);
        m.line().answerWrites = 1;  // the device stops answering after the first block
        RecordingProgress failing;
        EXPECT_NE(ErrorText([&] { WriteToDevice(m.master(), *model, failing); }), "(no error)");
        // With the device silent after the first block, the progress records 1 of 4 blocks
        // written, and the mixture warning is built from these two numbers.
        EXPECT_EQ(failing.BlocksWritten(), 1u);
        EXPECT_EQ(failing.BlockCount(), 4u);
        EXPECT_TRUE(failing.PartlyWritten());
        EXPECT_EQ(MixtureWarning(failing), testing_support::KeyText("mixwarn", {1, 4}));
    }
    {
        SimMaster m(sim);
        RecordingProgress cancelled;
        cancelled.cancelAfter = 2;
        EXPECT_FALSE(WriteToDevice(m.master(), *model, cancelled));
        EXPECT_EQ(cancelled.BlocksWritten(), 2u);
        EXPECT_TRUE(cancelled.PartlyWritten());
    }
    {
        SimMaster m(sim);
        RecordingProgress whole;
        EXPECT_TRUE(WriteToDevice(m.master(), *model, whole));
        EXPECT_FALSE(whole.PartlyWritten());
        EXPECT_EQ(whole.BlocksWritten(), 4u);
    }
    {
        SimMaster m(sim);
        // The value 99 set straight into the rate word makes the download refuse the model before
        // any request. The error names the parameter's label, and no block counts as written.
        model->Find("rate").Value().SetWord(0, 99);
        RecordingProgress refused;
        const std::string error = ErrorText([&] { WriteToDevice(m.master(), *model, refused); });
        EXPECT_NE(error.find(model->Find("rate").GetLabel()), std::string::npos) << error;
        EXPECT_EQ(m.line().RequestCount(), 0u) << "refused before the port is even opened";
        EXPECT_FALSE(refused.PartlyWritten());
    }
}

TEST_F(DeviceSession, MonitorPollTakesTheVersionWordsForTheIdentificationBlock) {
    devsim::CDeviceSim sim(Config("RB16T5-PLX4M_2"));
    SimMaster m(sim);
    // PollMonitor returns a model of the class that matches the device, with the firmware version
    // taken from the simulator's 2.5.1.
    auto model = PollMonitor(m.master());
    ASSERT_NE(model, nullptr);
    EXPECT_NE(dynamic_cast<CDevMT5PLX4M*>(model.get()), nullptr);
    EXPECT_EQ(model->Find("firmver").GetText(), "2.5.1");
    const auto reads = m.line().Requests(3);
    // The second identification read takes three words at 3000. Those are the identification
    // block's words, so the block is not read a second time: {3000, 3} occurs once.
    EXPECT_EQ(reads[1], (std::pair<int, int>{3000, 3}));
    EXPECT_EQ(std::count(reads.begin(), reads.end(), std::pair<int, int>{3000, 3}), 1);

    // A closing flag that is already set ends the poll with an empty error text instead of a
    // device error.
    std::atomic<bool> closing{true};
    EXPECT_EQ(ErrorText([&] { PollMonitor(m.master(), &closing); }), "");
}

namespace {

// The user of the connection step, scripted.
class ScriptedUi : public ConnectionUi {
public:
    // Counts the question, always picks the same port name, and answers with choosePort; false
    // plays a user who cancels the choice.
    bool ChoosePort(ComSettings& s) override {
        ++portQuestions;
        s.COMPortName = "/dev/simulated";
        return choosePort;
    }
    // Sends the scripted password through the real SendPassword, keeps the message of any refusal,
    // and answers true only when none was caught.
    bool AskPassword(CModbusInterface& master) override {
        ++passwordQuestions;
        try {
            SendPassword(master, password);
        } catch (const CPrivateException& e) {
            passwordResult = e.Message();
        }
        return passwordResult.empty();
    }
    void ShowError(const std::string& text) override { errors.push_back(text); }

    bool choosePort = true;
    std::string password;
    std::string passwordResult;
    int portQuestions = 0, passwordQuestions = 0;
    std::vector<std::string> errors;
};

}  // namespace

TEST_F(DeviceSession, ConnectionStepProbesAndUnlocks) {
    devsim::CDeviceSim sim(Config("RB16KT5_2"));
    {
        SimMaster m(sim);
        ScriptedUi ui;
        ui.choosePort = false;
        EXPECT_FALSE(ConnectDevice(m.master(), ui, ComSettings{}, false));
        EXPECT_TRUE(m.line().RequestCount() == 0) << "a cancelled port choice sends nothing";
    }
    {
        SimMaster m(sim);
        ScriptedUi ui;
        // An unprotected device needs one probe read at 3003, takes the port name from the choice,
        // and never asks for a password.
        EXPECT_TRUE(ConnectDevice(m.master(), ui, ComSettings{}, false));
        EXPECT_EQ(m.line().Requests(3), (std::vector<std::pair<int, int>>{{3003, 1}}));
        EXPECT_EQ(m.master().Settings().COMPortName, "/dev/simulated");
        EXPECT_EQ(ui.passwordQuestions, 0);
    }
    auto config = Config("RB16KT5_2");
    // The locked simulator gets its password from PackPassword; each round below uses a fresh
    // master and interface on it.
    config.password = devsim::PackPassword("s3cret");
    devsim::CDeviceSim locked(config);
    for (const char* password : {"wrong", "s3cret"}) {
        SimMaster m(locked);
        ScriptedUi ui;
        ui.password = password;
        const bool right = std::string(password) == "s3cret";
        // Connecting succeeds only with the right password, and the interface is asked exactly
        // once either way.
        EXPECT_EQ(ConnectDevice(m.master(), ui, ComSettings{}, false), right);
        EXPECT_EQ(ui.passwordQuestions, 1);
        EXPECT_EQ(ui.passwordResult, right ? "" : testing_support::KeyText("autherr"));
        EXPECT_EQ(m.line().Requests(3).size(), 1u) << "one probe, no retry of a protected answer";
        // The password goes out as a single function 68 request, listed as (0, 8).
        EXPECT_EQ(m.line().Requests(68), (std::vector<std::pair<int, int>>{{0, 8}}));
        // A wrong password is reported as "autherr" through passwordResult, not through ShowError.
        EXPECT_TRUE(ui.errors.empty());
    }
    {
        SimMaster m(sim);
        // With the line silent, the probe read goes out three times in all, and one error, holding
        // the timeout text, reaches the interface.
        m.line().silent = true;
        ScriptedUi ui;
        EXPECT_FALSE(ConnectDevice(m.master(), ui, ComSettings{}, false));
        ASSERT_EQ(ui.errors.size(), 1u);
        EXPECT_NE(ui.errors[0].find(g_resources.GetMessageText("mbio.timeout")), std::string::npos);
        EXPECT_EQ(m.line().Requests(3).size(), 3u);
    }
}

// Asked to, the connection step stores the chosen port before it probes, so that the choice
// stays even when the device does not answer; otherwise it writes nothing.
TEST_F(DeviceSession, ConnectionStepSavesTheChosenPortBeforeProbing) {
    testing_support::TempDir dir;
    // The settings file is moved into a temporary folder for this test and set back at its end.
    const std::string previous = SettingsFile();
    SetSettingsFile(dir.File("NORVELCO.conf"));
    devsim::CDeviceSim sim(Config("RB16KT5_2"));
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "device answers" : "silent line");
        // The file is removed before each round, so what Loaded() finds was written in that round.
        std::filesystem::remove(dir.File("NORVELCO.conf"));
        SimMaster m(sim);
        m.line().silent = !answers;
        ScriptedUi ui;
        ComSettings settings;
        settings.Address = 1;
        settings.Baudrate = 5;
        // The choice is saved even when the silent line makes the connection fail, and the baud
        // rate given in settings is kept beside the chosen port.
        EXPECT_EQ(ConnectDevice(m.master(), ui, settings, true), answers);
        const ComSettings saved = ComSettings::Loaded();
        EXPECT_EQ(saved.COMPortName, "/dev/simulated");
        EXPECT_EQ(saved.Baudrate, 5);
        EXPECT_EQ(m.master().Settings().COMPortName, "/dev/simulated");
    }
    std::filesystem::remove(dir.File("NORVELCO.conf"));
    SimMaster m(sim);
    ScriptedUi ui;
    EXPECT_TRUE(ConnectDevice(m.master(), ui, ComSettings{}, false));
    EXPECT_FALSE(std::filesystem::exists(dir.File("NORVELCO.conf"))) << "nothing saved unasked";
    SetSettingsFile(previous);
}

TEST_F(DeviceSession, PasswordsThatCannotBeSentNeverReachTheDevice) {
    devsim::CDeviceSim sim(Config("RB16KT5_2"));
    SimMaster m(sim);
    m.master().Open();
    // Each case pairs a password with the message key and error kind SendPassword must throw: an
    // empty one, one of 17 characters, and one whose bytes the character check refuses.
    const struct {
        const char* password;
        const char* key;
        ErrorKind kind;
    } cases[] = {
        {"", "stopcom", ERR_PROTECTED},
        {"0123456789abcdefX", "passtoolong", ERR_VALUE},
        {"\xE3\x81\x82", "passchars", ERR_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        try {
            SendPassword(m.master(), c.password);
            ADD_FAILURE() << "sent";
        } catch (const CPrivateException& e) {
            EXPECT_EQ(e.Message(), testing_support::KeyText(c.key));
            EXPECT_EQ(e.Kind(), c.kind);
        }
    }
    EXPECT_TRUE(m.line().RequestCount() == 0);
    m.master().Close();
}
