// The tool's output: JSON texts, terminal-safe text and the traffic log's lines.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "modbus/traffic.h"
#include "model/dev_interface.h"

namespace cli {

// Text the tool did not write itself (from a device, a file, a file name) never reaches the
// terminal raw: an escape sequence in a network name could clear the screen or retitle it.
std::string Safe(std::string_view text);
// A JSON string of the text.
std::string Quote(std::string_view text);
const char* Bool(bool b);
// The parameters of a model in index order, group headings left out: each row names the
// heading of its group instead.
std::string ParametersJson(const CDevInterface& model);
std::string StatisticsJson(const modbus::TrafficStatistics& s);

// Every entry of the traffic record as one line, written at once so that a log followed with
// tail -f is never behind the device. A log that cannot be written is said at once; the device
// work goes on to a safe end, and the command then ends with the file error status.
class CTrafficWriter : public modbus::CTrafficListener {
public:
    // To the error output.
    explicit CTrafficWriter(std::ostream& err) : m_err(err) {}
    // To the file open on fd (owned here), named path in messages.
    CTrafficWriter(std::ostream& err, int fd, std::string path)
        : m_err(err), m_fd(fd), m_path(std::move(path)) {}
    ~CTrafficWriter() override;
    CTrafficWriter(const CTrafficWriter&) = delete;
    CTrafficWriter& operator=(const CTrafficWriter&) = delete;

    void OnTraffic(const modbus::TrafficEntry& entry) override;
    bool Failed() const { return m_failed; }

private:
    std::ostream& m_err;
    int m_fd = -1;
    std::string m_path;
    bool m_failed = false;
};

}  // namespace cli
