/*
 * Runs the exchanges with one device over a Modbus master. These are identification from the
 * holding registers 3003 and 3000 on, creation or checking of a model for that identity, and
 * transfer of the model's register image block by block. The transfers open the master themselves
 * and build a CloseGuard right after, so it is closed however they end, exceptions included.
 * EachBlock is the loop shared by reading, writing and the monitor poll: it looks at the cancel
 * flag and reports progress. The connection step makes one probe read and turns to the password
 * dialog when the device answers that it is protected.
 */
#include "session/device_session.h"

#include "app/private_exception.h"
#include "modbus/modbus_interface.h"
#include "model/dev_types.h"
#include "model/modbus_mapping.h"
#include "model/value_check.h"
#include "platform/trace.h"
#include "session/password.h"

namespace {

constexpr int kTypeRegister = 3003;
constexpr int kVersionRegister = 3000;

// Reads one holding register, for the type code at 3003.
uint16_t ReadOne(CModbusInterface& master, int address) {
    uint16_t word = 0;
    master.ReadHoldingRegisters(address, 1, std::span<uint16_t>(&word, 1));
    return word;
}

// Runs op on every block in order: the cancel flag is looked at before each block and after the
// last, progress is reported after each. False when cancelled.
template <class Op>
bool EachBlock(std::vector<CParValue>& blocks, TransferProgress& progress, Op op) {
    // Progress after block i is i divided by the count. Four blocks report 0, 0.25, 0.5 and 0.75,
    // then 1.0 only once the final cancel check has passed. An empty list reports 1.0 and returns
    // true.
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (progress.Cancelled()) return false;
        op(blocks[i], i);
        progress.SetProgress(static_cast<double>(i) / static_cast<double>(blocks.size()));
    }
    if (progress.Cancelled()) return false;
    progress.SetProgress(1.0);
    return true;
}

// A poll has no progress to show; closing the window is its cancel.
class ClosingFlag : public TransferProgress {
public:
    // A null pointer means the poll is never cancelled.
    explicit ClosingFlag(const std::atomic<bool>* closing) : m_closing(closing) {}
    bool Cancelled() const override { return m_closing && *m_closing; }

private:
    const std::atomic<bool>* m_closing;
};

}  // namespace

CloseGuard::~CloseGuard() {
    m_master.Close();
}

DeviceIdentity IdentifyDevice(CModbusInterface& master) {
    DeviceIdentity id;
    // The type code is read before the version words. A read that throws ends the identification
    // with no identity.
    id.typeCode = ReadOne(master, kTypeRegister);
    uint16_t version[2] = {0, 0};
    master.ReadHoldingRegisters(kVersionRegister, 2, version);
    id.version = MakeVersion(version[0], version[1]);
    return id;
}

std::unique_ptr<CDevInterface> AcceptForReading(const DeviceIdentity& device) {
    // Null here means no model for this type code and version. The code goes into the error text.
    auto model = CDevType().CreateFor(device.typeCode, device.version, DEV_SETTINGS);
    if (!model)
        throw CPrivateException(CPrivateException::Key{"unknowndev"}, {int32_t{device.typeCode}});
    return model;
}

void AcceptForWriting(const CDevInterface& model, const DeviceIdentity& device) {
    // Writing is refused when the type differs or the version falls outside the model's range from
    // VersionMin to VersionMax.
    if (device.typeCode != model.TypeCode() || device.version < model.VersionMin() ||
        device.version > model.VersionMax()) {
        // Both sides named: the user sees which model to choose, or which device is connected.
        const auto found = CDevType().CreateFor(device.typeCode, device.version, DEV_SETTINGS);
        const std::string name =
            found ? std::string(found->ModelCode()) : "#" + std::to_string(device.typeCode);
        const std::string firmware =
            std::to_string(device.version >> 16) + "." + std::to_string(device.version & 0xFFFF);
        throw CPrivateException(CPrivateException(CPrivateException::Key{"diffdev"}).Message() +
                                "\n" +
                                CPrivateException(CPrivateException::Key{"diffdev.which"},
                                                  {std::string(model.ModelCode()), name, firmware})
                                    .Message());
    }
}

std::unique_ptr<CDevInterface> ReadFromDevice(CModbusInterface& master,
                                              TransferProgress& progress) {
    // Open comes before the guard, so a failed Open leaves nothing to close.
    master.Open();
    CloseGuard close(master);
    std::unique_ptr<CDevInterface> model = AcceptForReading(IdentifyDevice(master));
    CModbusMapping image;
    image.AddModel(*model);
    // When cancelled, the model is dropped and null is returned; the guard still closes the
    // master.
    if (!ReadBlocks(master, image, progress)) return nullptr;
    // The words reach the model only after every block was read.
    image.FetchModel(*model);
    return model;
}

bool ReadBlocks(CModbusInterface& master, CModbusMapping& image, TransferProgress& progress,
                const CParValue* known) {
    return EachBlock(image.Blocks(), progress, [&](CParValue& block, size_t) {
        // A block is reused only when both its address and its count match; otherwise it is read
        // from the device.
        if (known && known->Address() == block.Address() && known->Count() == block.Count()) {
            for (size_t k = 0; k < block.Count(); ++k) block.SetWord(k, known->Word(k));
            return;
        }
        master.ReadHoldingRegisters(block.Address(), block.Count(), block.Words());
    });
}

bool WriteToDevice(CModbusInterface& master, CDevInterface& model, TransferProgress& progress) {
    // Clears the counts of an earlier download, so PartlyWritten is false if the value check below
    // throws.
    progress.SetBlocks(0, 0);
    // A value the device would refuse part-way must stop the download before its first write.
    if (const auto problems = CheckValues(model); !problems.empty())
        throw CPrivateException(ERR_VALUE, DescribeRefusal(problems));
    master.Open();
    CloseGuard close(master);
    // The identity check runs on the open master before any write, so a mismatch leaves
    // BlocksWritten at 0.
    AcceptForWriting(model, IdentifyDevice(master));
    CModbusMapping image;
    image.AddModel(model);
    const size_t count = image.Blocks().size();
    progress.SetBlocks(0, count);
    return EachBlock(image.Blocks(), progress, [&](const CParValue& block, size_t i) {
        master.WriteMultipleRegisters(block.Address(), block.Count(), block.Words());
        // Counted only after a block's write returns. If the third of five writes throws, 2 of 5
        // stay recorded, and MixtureWarning reports them.
        progress.SetBlocks(i + 1, count);
    });
}

DeviceLabel ReadDeviceLabel(CModbusInterface& master, const CDevInterface& model) {
    DeviceLabel label;
    // Needs a monitor model for the same type and version. Without one, an empty label comes back
    // and the master is never opened.
    auto monitor = CDevType().CreateFor(model.TypeCode(), model.Version(), DEV_MONITOR);
    if (!monitor) return label;
    try {
        // Open sits inside the try, so a port that will not open also just leaves the label empty.
        master.Open();
        CloseGuard close(master);
        for (auto [key, text] :
             {std::pair{"firmver", &label.firmware}, {"serial", &label.serial}}) {
            const int index = monitor->IndexOf(key);
            // A monitor model without this key leaves its field empty.
            if (!monitor->Is(index, key)) continue;
            CParValue& v = monitor->At(index).Value();
            // Only this parameter's own registers are requested.
            master.ReadHoldingRegisters(v.Address(), v.Count(), v.Words());
            *text = monitor->At(index).GetText();
        }
    } catch (const std::exception& e) {
        // The first std::exception ends the reading. Fields filled before it keep their text.
        platform::Trace(std::string("device label not read: ") + e.what());
    }
    return label;
}

std::string MixtureWarning(const TransferProgress& progress) {
    // The written count comes first, then the total, both cast to 32 bits for the message.
    return g_resources.Message("mixwarn", {static_cast<int32_t>(progress.BlocksWritten()),
                                           static_cast<int32_t>(progress.BlockCount())});
}

std::unique_ptr<CDevInterface> PollMonitor(CModbusInterface& master,
                                           const std::atomic<bool>* closing) {
    master.Open();
    CloseGuard close(master);
    ClosingFlag flag(closing);
    // The default CPrivateException is the cancelled error. It is checked before any request.
    if (flag.Cancelled()) throw CPrivateException();
    const uint16_t typeCode = ReadOne(master, kTypeRegister);
    uint16_t version[3] = {0, 0, 0};
    // Three words are read here, not two, so the monitor's block at 3000 can be taken from them
    // below.
    master.ReadHoldingRegisters(kVersionRegister, 3, version);
    // Only the first two words form the version.
    auto model = CDevType().CreateFor(typeCode, MakeVersion(version[0], version[1]), DEV_MONITOR);
    if (!model) throw CPrivateException(CPrivateException::Key{"unknowndev"}, {int32_t{typeCode}});

    CModbusMapping image;
    image.AddModel(*model);
    // The three version words just read serve the block at 3000.
    const CParValue versionBlock(kVersionRegister, 3, version, false);
    // The version block replaces a block only when that block is exactly these three words at
    // 3000. A cancel raises the empty error.
    if (!ReadBlocks(master, image, flag, &versionBlock)) throw CPrivateException();
    image.FetchModel(*model);
    return model;
}

bool ConnectDevice(CModbusInterface& master, ConnectionUi& ui, ComSettings settings,
                   bool saveSettings) {
    // A port choice the user abandons ends the command before the master is touched.
    if (!ui.ChoosePort(settings)) return false;
    // Stored before the device is tried: the chosen port stays even when nothing answers.
    if (saveSettings) settings.Save();
    try {
        master.SetSettings(settings);
        master.Open();
        // The value read is dropped. This read only shows whether the device answers and whether
        // it is protected.
        ReadOne(master, kTypeRegister);
        // Closed after a successful probe; the command opens the master again later for its own
        // exchange.
        master.Close();
        return true;
    } catch (const CPrivateException& e) {
        // A protected device gets the password dialog on the still open master. An error from the
        // dialog only goes to the trace, and the master is closed whatever the outcome.
        if (e.IsProtect()) {
            bool accepted = false;
            try {
                accepted = ui.AskPassword(master);
            } catch (const CPrivateException& e) {
                // Not accepted: the password window has told the user why.
                platform::Trace("connect: password not sent: " + e.Message());
            }
            master.Close();
            return accepted;
        }
        master.Close();
        // The message is shortened with TruncateUtf8 to 1023 before it is shown.
        ui.ShowError(TruncateUtf8(e.Message(), 1023));
        return false;
    }
}

void SendPassword(CModbusInterface& master, const std::string& password) {
    PasswordWords words{};
    // PackPassword fills words and reports whether the text can be sent.
    const PasswordCheck check = PackPassword(password, words);
    // Nothing entered: the user gave up, and the device stays locked.
    if (check == PasswordCheck::Empty)
        throw CPrivateException(ERR_PROTECTED, CPrivateException::Key{"stopcom"});
    // Every other failed check becomes its own message key from PasswordErrorKey.
    if (check != PasswordCheck::Ok)
        throw CPrivateException(ERR_VALUE, CPrivateException::Key{PasswordErrorKey(check)});
    try {
        master.WriteAuthentication(0, 8, words);
    } catch (const CPrivateException&) {
        // Whatever the write ran into, for the user the device did not take the password.
        throw CPrivateException(ERR_PROTECTED, CPrivateException::Key{"autherr"});
    }
}
