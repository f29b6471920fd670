#include "modbus/serial_io.h"

#include <cerrno>

#include "app/private_exception.h"
#include "modbus/modbus_interface.h"
#include "modbus/port_diagnosis.h"

namespace {

// The reason names the cause and what to do about it, not just the errno text.
[[noreturn]] void ThrowOpenError(const std::string& path, int error) {
    throw CPrivateException(CPrivateException::Key{"serio.openerr"},
                            {path, DiagnoseOpenFailure(path, error)});
}

[[noreturn]] void ThrowSettingError() {
    throw CPrivateException(CPrivateException::Key{"MSG_CANNOT_COM_SETTING"});
}

}  // namespace

CSerialIO::~CSerialIO() {
    Close();
}

void CSerialIO::Open(const LineSettings& line) {
    m_path = line.portName;
    Close();

    const int fd = platform::OpenSerialExclusive(m_path);
    if (fd < 0) ThrowOpenError(m_path, errno);
    m_fd = fd;
    try {
        Configure(line.baudRate, line.dataBits, line.parity, line.stopBits);
    } catch (...) {
        Close();  // a port that cannot be set up is not left locked
        throw;
    }
    platform::FlushSerial(m_fd);
}

void CSerialIO::Configure(int rate, int dataBits, int parity, int stopBits) {
    if (!platform::SetSerialLine(m_fd, rate, dataBits, parity, stopBits)) ThrowSettingError();
    // RS-485 mode raises RTS while sending; drivers without it fall back to no RTS control.
    m_rtsToggle = platform::EnableRs485(m_fd, m_rs485Switched);
}

void CSerialIO::SetReadTimeout(uint32_t totalMs) {
    m_readTotalMs = totalMs;
}

void CSerialIO::SetReadTimeouts(uint32_t totalMs, uint32_t intervalMs) {
    m_readTotalMs = totalMs;
    m_readIntervalMs = intervalMs;
}

size_t CSerialIO::Read(uint8_t* buffer, size_t n) {
    return platform::ReadSerial(m_fd, buffer, n, m_readTotalMs, m_readIntervalMs);
}

size_t CSerialIO::Write(const uint8_t* buffer, size_t n) {
    return platform::WriteSerial(m_fd, buffer, n, m_writeTotalMs);
}

void CSerialIO::Close() {
    if (m_fd < 0) return;
    platform::CloseSerial(m_fd, m_rs485Switched);
    m_fd = -1;
    m_rtsToggle = false;
    m_rs485Switched = false;
}

// The master's constructors on the serial port live with the port, so that programs and tests
// that give the master another transport do not link the port layer.
CModbusInterface::CModbusInterface() : CModbusInterface(ComSettings::Loaded()) {}

CModbusInterface::CModbusInterface(const ComSettings& settings)
    : CModbusInterface(settings, std::make_unique<CSerialIO>()) {}
