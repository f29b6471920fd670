// The hand-over report's two forms: what they hold, and texts that must not break them.
#include "session/report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "model/dev_types.h"
#include "test_support.h"

using testing_support::KeyText;

namespace {

class Report : public ::testing::Test {
protected:
    // Each test gets a settings model and report data with every optional part filled, which the
    // tests then clear or extend.
    void SetUp() override {
        testing_support::LoadEnglish();
        model = CDevType().Create(CDevType::FindModel("RB16T5-SQ7_2"), 0, DEV_SETTINGS);
        // Not a text the editor takes, but one a device or file may hold.
        model->Find("netname").Value().SetString(0, "A&B<C>");
        data.made = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
        data.program = "NORVELCO Version 1.0.0";
        data.port = "/dev/ttyUSB0";
        data.model = model.get();
        // The serial number holds quotes, so both the HTML and the CSV escaping are exercised.
        data.device = DeviceInfo{"1.0.0", "SN \"7\"", "00:13:A2:00:01:02:03:04"};
        VerifyResult v;
        v.compared = 36;
        // One difference for sadrs among 36 compared parameters, listed with its two texts.
        v.differences.push_back({model->IndexOf("sadrs"), "0042", "0000"});
        data.verification = v;
    }
    std::unique_ptr<CDevInterface> model;
    ReportData data;
};

}  // namespace

TEST_F(Report, HtmlPageHoldsIdentificationEveryParameterAndTheVerification) {
    const std::string html = ReportHtml(data);
    for (const char* expected :
         {"2027-01-15 08:00:00 UTC", "NORVELCO Version 1.0.0", "/dev/ttyUSB0", "RB16T5-SQ7_2",
          "20243", "SN &quot;7&quot;", "00:13:A2:00:01:02:03:04", "A&amp;B&lt;C&gt;"})
        EXPECT_NE(html.find(expected), std::string::npos) << expected;
    // The raw text may not appear anywhere, so it is escaped in every place it is written.
    EXPECT_EQ(html.find("A&B<C>"), std::string::npos) << "texts are escaped";
    for (int i = 0; i < model->Count(); ++i)
        EXPECT_NE(html.find(model->At(i).GetLabel()), std::string::npos) << model->At(i).Key();
    EXPECT_NE(html.find(KeyText("report.verifyfail", {int32_t{1}, int32_t{36}})),
              std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("http"), std::string::npos) << "self-contained: nothing is fetched";

    // Without the verification and device parts, the verification text is left out while the
    // report.version text still appears.
    data.verification.reset();
    data.device.reset();
    const std::string file = ReportHtml(data);
    EXPECT_EQ(file.find(KeyText("report.verify")), std::string::npos);
    EXPECT_NE(file.find(KeyText("report.version")), std::string::npos);
}

TEST_F(Report, CsvHasOneQuotedRowPerFactDifferenceAndParameter) {
    std::istringstream csv(ReportCsv(data));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(csv, line)) {
        ASSERT_FALSE(line.empty());
        // Every row ends in a carriage return before the line break, which the getline split
        // leaves on the line.
        EXPECT_EQ(line.back(), '\r');
        lines.push_back(line.substr(0, line.size() - 1));
    }
    int parameters = 0;
    // Group entries get no row, so only the other parameters are counted.
    for (int i = 0; i < model->Count(); ++i) parameters += model->At(i).Type() != PAR_GROUP;
    // Header, eight facts (date, program, port, model, type code, firmware, serial, MAC), the
    // verification summary and its difference, then the parameters.
    EXPECT_EQ(lines.size(), 1u + 8u + 2u + static_cast<size_t>(parameters));
    std::string serialRow = "\"";
    serialRow += KeyText("report.title");
    serialRow += "\",\"";
    serialRow += KeyText("report.serial");
    // The serial row has five quoted fields: the title, the label, an empty field, the serial with
    // its quotes doubled, and another empty field.
    serialRow += "\",\"\",\"SN \"\"7\"\"\",\"\"";
    EXPECT_NE(std::find(lines.begin(), lines.end(), serialRow), lines.end());
    std::string netname = "\"";
    netname += model->Find("netname").GetLabel();
    netname += "\",\"netname\"";
    bool found = false;
    // The CSV holds the text unescaped; the HTML escaping does not apply here.
    for (const std::string& l : lines) found = found || l.find(netname + ",\"A&B<C>\"") != l.npos;
    EXPECT_TRUE(found);
}

TEST_F(Report, TheNetworkKeyIsShownByItsFingerprintUnlessTheUserAsksForIt) {
    const int key = model->IndexOf("enckey");
    ASSERT_TRUE(model->Is(key, "enckey"));
    model->At(key).SetText("00112233445566778899AABBCCDDEEFF");
    // The read-back found another key on the device.
    data.verification->differences.push_back(
        {key, "00112233445566778899AABBCCDDEEFF", "FFEEDDCCBBAA99887766554433221100"});
    // The fingerprints: the first hex digits of the SHA-256 of the 16 key bytes.
    const std::string written = KeyText("report.keyhidden", {std::string("a8fa")});
    const std::string held = KeyText("report.keyhidden", {std::string("8114")});
    // Both forms are checked for both keys, each hidden behind its own fingerprint.
    for (const std::string& text : {ReportHtml(data), ReportCsv(data)}) {
        EXPECT_EQ(text.find("00112233"), std::string::npos) << "the key in clear";
        EXPECT_EQ(text.find("FFEEDDCC"), std::string::npos) << "the device's key in clear";
        EXPECT_NE(text.find(written), std::string::npos) << written;
        EXPECT_NE(text.find(held), std::string::npos) << held;
    }
    // ReportHoldsKey tells whether a report would contain the key in clear: false while hidden,
    // true once includeKey is set.
    EXPECT_FALSE(ReportHoldsKey(data));

    data.includeKey = true;
    for (const std::string& text : {ReportHtml(data), ReportCsv(data)}) {
        EXPECT_NE(text.find("00112233445566778899AABBCCDDEEFF"), std::string::npos);
        EXPECT_NE(text.find("FFEEDDCCBBAA99887766554433221100"), std::string::npos);
        // With includeKey set, the keys appear whole and the fingerprint text is gone.
        EXPECT_EQ(text.find(written), std::string::npos);
    }
    EXPECT_TRUE(ReportHoldsKey(data));
}
