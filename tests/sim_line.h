// A master whose line leads to the simulated device, in-process: the master's frames go to the
// simulator and its replies come back, with no port.
#pragma once

#include <memory>

#include "modbus/modbus_interface.h"
#include "scripted_line.h"
#include "tools/devsim/device_sim.h"

namespace testing_support {

// The scripted line with the simulated device behind it.
using SimLine = ScriptedLine;

// A master wired to a simulated device; line() shows what crossed it.
class SimMaster {
public:
    explicit SimMaster(devsim::CDeviceSim& sim, ComSettings settings = {}) {
        auto line = std::make_unique<SimLine>(sim);
        m_line = line.get();
        settings.Character = 1;
        m_master = std::make_unique<CModbusInterface>(settings, std::move(line));
        m_master->SetSleepFunction([](uint32_t) {});
    }
    CModbusInterface& master() { return *m_master; }
    SimLine& line() { return *m_line; }

private:
    SimLine* m_line;
    std::unique_ptr<CModbusInterface> m_master;
};

}  // namespace testing_support
