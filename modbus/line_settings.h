// What a transport needs to open its line: the port and its character format, or the server,
// or the broadcast addresses. The master takes it from the persisted connection settings, so
// that a transport never sees, and never depends on, how they are stored.
#pragma once

#include <string>

#include "app/settings.h"

struct LineSettings {
    std::string portName;  // the serial device
    int baudRate = 38400;
    int dataBits = 8;
    int parity = PARITY_ODD;      // a ParityCode
    int stopBits = STOPBITS_ONE;  // a StopBitsCode
    std::string server;           // Modbus/TCP: host name or address
    std::string service;          // and its port number or service name
    MacAddress targetMac{};       // broadcast mode: the device
    MacAddress sourceMac{};       // and the address we answer to
};

LineSettings LineSettingsOf(const ComSettings& settings);
