/*
 * Copies the persisted connection settings into a LineSettings, taking the character format
 * through ComSettings' accessors rather than its stored fields.
 */
#include "modbus/line_settings.h"

LineSettings LineSettingsOf(const ComSettings& settings) {
    LineSettings line;
    line.portName = settings.COMPortName;
    line.baudRate = settings.BaudRate();
    line.dataBits = settings.DataBits();
    line.parity = settings.ParityCode();
    line.stopBits = settings.StopBits();
    line.server = settings.ServerAddress;
    line.service = settings.ServicePort;
    line.targetMac = settings.TargetMac;
    line.sourceMac = settings.SourceMac;
    return line;
}
