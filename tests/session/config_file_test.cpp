/*
 * Tests saving configuration files and loading them back. SaveConfiguration writes an XML file
 * with a header and one parameter element per register, and LoadConfiguration rebuilds a model
 * from such a file or throws a CPrivateException whose message is a resource text. Most cases save
 * a valid default file with DefaultFile, edit it as text with Replace, then compare the loader's
 * message against the expected error key. Register numbers that no 16-bit register can hold are
 * kept as the file wrote them, and CheckValues refuses them until a new value is set.
 */
#include "session/config_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/private_exception.h"
#include "model/dev_types.h"
#include "model/value_check.h"
#include "test_support.h"

using testing_support::TempDir;

namespace {

// Only a CPrivateException is turned into its message text; a successful load gives the empty
// string, and any other exception escapes and fails the test.
std::string ErrorOf(const std::string& path) {
    try {
        LoadConfiguration(path);
    } catch (const CPrivateException& e) {
        return e.Message();
    }
    return "";
}

std::string Read(const std::string& path) {
    return testing_support::ReadFile(path);
}

// A valid file of the KT5_2 settings model with its default words, as text lines to edit.
std::string DefaultFile(const std::string& header = "") {
    // The file is saved in a private temporary folder that is removed on return; only its text
    // survives, so each caller writes its own edited copy into its own folder.
    TempDir dir;
    auto model = CDevType().Create(0, 0, DEV_SETTINGS);
    SaveConfiguration(*model, dir.File("d.cfg"));
    std::string text = Read(dir.File("d.cfg"));
    // The 6 is the length of "<root>", so the header text goes in as the first child of the root
    // element.
    if (!header.empty()) text.replace(text.find("<root>") + 6, 0, header);
    return text;
}

// Only the first occurrence is replaced. A pattern that is not found fails the running test, and
// the text comes back unchanged so that the rest of the test can still report.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override { testing_support::LoadEnglish(); }
    TempDir dir;
};

}  // namespace

// Each register word is set to 1000 * index + slot, truncated to 16 bits, so a register that is
// shifted or swapped on load compares unequal. For example, index 2, slot 1 holds 2001. Version
// 2.3 must also survive the round trip.
TEST_F(ConfigFile, SaveThenLoadGivesTheSameModel) {
    CDevType types;
    for (int entry = 0; entry < CDevType::EntryCount(); ++entry) {
        auto model = types.Create(entry, MakeVersion(2, 3), DEV_SETTINGS);
        for (int i = 0; i < model->Count(); ++i)
            for (size_t k = 0; k < model->At(i).Value().Count(); ++k)
                model->At(i).Value().SetWord(k, static_cast<uint16_t>(1000 * i + k));
        SaveConfiguration(*model, dir.File("m.cfg"));
        auto back = LoadConfiguration(dir.File("m.cfg"));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->TypeCode(), model->TypeCode());
        EXPECT_EQ(back->Version(), MakeVersion(2, 3));
        for (int i = 0; i < model->Count(); ++i) {
            auto a = model->At(i).Value().Words(), b = back->At(i).Value().Words();
            EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << entry << "/" << i;
        }
    }
}

TEST_F(ConfigFile, WritesHeaderAndRegistersInParameterOrder) {
    auto model = CDevType().Create(0, 0, DEV_SETTINGS);
    SaveConfiguration(*model, dir.File("m.cfg"));
    CXmlReaderWriter doc;
    doc.Load(dir.File("m.cfg"));
    EXPECT_EQ(doc.GetText("/root/application"), "NORVELCO");
    EXPECT_EQ(doc.GetText("/root/filetype"), "configuration");
    EXPECT_EQ(doc.GetText("/root/version"), "1.1");
    EXPECT_EQ(doc.GetText("/root/device"), "20242");
    EXPECT_EQ(doc.GetText("/root/devver"), "65536");
    std::vector<std::string> adrs;
    // Only children named parameter are counted; the header elements are skipped.
    doc.ForEachChild("/root", [&](const std::string& name, const std::string&, const std::string&) {
        if (name == "parameter") adrs.push_back("");
    });
    EXPECT_EQ(adrs.size(), 43u);  // 3 + 1 + 10 + 1 + 8 + 8 + 12 registers
    std::string text = Read(dir.File("m.cfg"));
    // Register 1242 comes before 1231 in the file, so elements follow the model's parameter index,
    // not ascending address.
    EXPECT_LT(text.find("adrs=\"1150\""), text.find("adrs=\"1200\""));
    EXPECT_LT(text.find("adrs=\"1242\""), text.find("adrs=\"1231\""))
        << "index order, not address order";
}

// Saving with finp at 12000 and loading again must rerun the model's change rules. After loading,
// zinp's maximum follows finp, and detoadrs is locked.
TEST_F(ConfigFile, LoadRunsTheModelRules) {
    auto model = CDevType().Create(CDevType::FindModel("RB16T5-SQ7_2"), 0, DEV_SETTINGS);
    model->Find("finp").SetNumber(12000);
    SaveConfiguration(*model, dir.File("m.cfg"));
    auto loaded = LoadConfiguration(dir.File("m.cfg"));
    // The rule of "finp" ran on load: "zinp" can no longer be entered above it.
    EXPECT_EQ(loaded->Find("zinp").Maximum(), 12000);
    EXPECT_TRUE(loaded->IsLocked(loaded->IndexOf("detoadrs")));
}

// Word is the 16-bit value that rate holds after the load. Refused is left empty when CheckValues
// should find nothing.
struct RegisterCase {
    const char* name;
    const char* text;   // the text of the element of register 1150 ("rate")
    const char* attr;   // its adrs attribute
    const char* error;  // "" for success
    uint16_t word;
    const char* refused = "";  // the value a refusal names when no register holds the number
};

void PrintTo(const RegisterCase& c, std::ostream* os) {
    *os << c.name;
}

class RegisterTexts : public ConfigFile, public ::testing::WithParamInterface<RegisterCase> {};

// The default rate element is swapped for the case's text. From the cases: "-1" is held as 65535;
// "70000" is held as 70000 - 65536 = 4464; "12abc" reads as 12 and ignores the letters; "" and
// "abc" read as 0 and are allowed. A refusal names the number as the file wrote it, not the
// truncated word.
TEST_P(RegisterTexts, LoadAsTheCLibraryReadsThem) {
    const RegisterCase& c = GetParam();
    std::string text =
        Replace(DefaultFile(), "<parameter adrs=\"1150\">0</parameter>",
                std::string("<parameter adrs=\"") + c.attr + "\">" + c.text + "</parameter>");
    // An empty error key means the load must succeed, so no message is expected.
    std::string expected = *c.error ? g_resources.GetMessageText(c.error) : "";
    EXPECT_EQ(ErrorOf(dir.Write("c.cfg", text)), expected);
    if (!*c.error) {
        const auto model = LoadConfiguration(dir.File("c.cfg"));
        EXPECT_EQ(model->Find("rate").Value().Word(0), c.word);
        const auto problems = CheckValues(*model);
        if (*c.refused) {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].index, model->IndexOf("rate"));
            EXPECT_EQ(problems[0].value, c.refused);
        } else {
            EXPECT_TRUE(problems.empty());
        }
    }
}

// The lambda turns each case's name field into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterTexts,
    ::testing::Values(RegisterCase{"Plain", "3", "1150", "", 3},
                      RegisterCase{"LeadingZeroAddress", "3", "01150", "desfileerr", 0},
                      RegisterCase{"MinusOne", "-1", "1150", "", 65535, "-1"},
                      RegisterCase{"Above16Bits", "70000", "1150", "", 4464, "70000"},
                      RegisterCase{"Largest", "65535", "1150", "", 65535, "65535"},
                      RegisterCase{"TrailingLetters", "12abc", "1150", "", 12, "12"},
                      RegisterCase{"Empty", "", "1150", "", 0},
                      RegisterCase{"Letters", "abc", "1150", "", 0},
                      RegisterCase{"Huge", "99999999999", "1150", "", 65535, "99999999999"}),
    [](const auto& info) { return std::string(info.param.name); });

// PAN ID 70000 in a file: loaded as a refused value naming 70000, not silently as 1170, and
// saved back as the file held it until a new value replaces it.
TEST_F(ConfigFile, ARegisterNumberAbove16BitsIsRefusedAndKept) {
    // Register 1200 (panid) gets 70000, one more number than 16 bits can hold.
    const std::string text = Replace(DefaultFile(), "<parameter adrs=\"1200\">0</parameter>",
                                     "<parameter adrs=\"1200\">70000</parameter>");
    auto model = LoadConfiguration(dir.Write("p.cfg", text));
    const auto problems = CheckValues(*model);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].index, model->IndexOf("panid"));
    EXPECT_EQ(problems[0].value, "70000");
    EXPECT_NE(DescribeRefusal(problems).find("70000"), std::string::npos);

    // A second save writes 70000 back unchanged, and loading that copy still gives exactly one
    // refusal.
    SaveConfiguration(*model, dir.File("again.cfg"));
    EXPECT_NE(Read(dir.File("again.cfg")).find("<parameter adrs=\"1200\">70000</parameter>"),
              std::string::npos);
    EXPECT_EQ(CheckValues(*LoadConfiguration(dir.File("again.cfg"))).size(), 1u);

    // A new value, given as hex text, replaces the kept file number. It saves as 0x1A2B and then
    // passes the check.
    model->Find("panid").SetText("1A2B");
    SaveConfiguration(*model, dir.File("fixed.cfg"));
    auto fixed = LoadConfiguration(dir.File("fixed.cfg"));
    EXPECT_TRUE(CheckValues(*fixed).empty());
    EXPECT_EQ(fixed->Find("panid").Value().Word(0), 0x1A2B);
}

struct FileCase {
    const char* name;
    // The content is a function, so each file is built only when its test runs, after SetUp, and
    // not while the case list is assembled at start-up.
    std::string (*content)();
    const char* error;
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

class BadFiles : public ConfigFile, public ::testing::WithParamInterface<FileCase> {};

TEST_P(BadFiles, GiveTheirErrorKey) {
    EXPECT_EQ(ErrorOf(dir.Write("bad.cfg", GetParam().content())),
              g_resources.GetMessageText(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFiles,
    ::testing::Values(
        FileCase{"Version12",
                 [] {
                     // Version 1.2 gives its own version error, while 1.0 loads; the test below
                     // covers that.
                     return std::string(Replace(DefaultFile(), "<version>1.1</version>",
                                                "<version>1.2</version>"));
                 },
                 "verfileerr"},
        FileCase{"LanguageIdentifier",
                 [] { return std::string(Replace(DefaultFile(), ">NORVELCO<", ">NORVELT<")); },
                 "illfileerr"},
        FileCase{
            "WrongFiletype",
            [] { return std::string(Replace(DefaultFile(), ">configuration<", ">language<")); },
            "illfileerr"},
        FileCase{"UnknownDevice",
                 [] {
                     // A device code that matches no model gives the description error, as a
                     // missing register does.
                     return std::string(Replace(DefaultFile(), "<device>20242</device>",
                                                "<device>20245</device>"));
                 },
                 "desfileerr"},
        FileCase{"MissingLastRegister",
                 [] {
                     return std::string(
                         Replace(DefaultFile(), "<parameter adrs=\"1241\">3</parameter>", ""));
                 },
                 "desfileerr"},
        FileCase{"HeaderOnly",
                 [] {
                     // A complete header with no parameter elements fails as a missing register
                     // does, not as an ill-formed file.
                     return std::string(
                         "<root><application>NORVELCO</application><filetype>configuration</"
                         "filetype><version>1.1</version>"
                         "<device>20242</device><devver>65536</devver></root>");
                 },
                 "desfileerr"},
        FileCase{"NoDevice",
                 [] { return std::string(Replace(DefaultFile(), "<device>20242</device>", "")); },
                 "illfileerr"},
        FileCase{"NoDevver",
                 [] { return std::string(Replace(DefaultFile(), "<devver>65536</devver>", "")); },
                 "illfileerr"},
        FileCase{"NoVersion",
                 [] { return std::string(Replace(DefaultFile(), "<version>1.1</version>", "")); },
                 "illfileerr"},
        FileCase{"NotXml", [] { return std::string("this is not xml"); }, "illfileerr"},
        FileCase{"Truncated", [] { return std::string(DefaultFile().substr(0, 200)); },
                 "illfileerr"},
        FileCase{"Binary", [] { return std::string(std::string("\0\xff\xfe<root>", 9)); },
                 "illfileerr"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file gives the same message as an ill-formed one.
TEST_F(ConfigFile, Version10AndMissingFileAndDuplicates) {
    std::string v10 = Replace(DefaultFile(), "<version>1.1</version>", "<version>1.0</version>");
    EXPECT_NO_THROW(LoadConfiguration(dir.Write("v10.cfg", v10)));
    EXPECT_EQ(ErrorOf(dir.File("none.cfg")), g_resources.GetMessageText("illfileerr"));
    // The first element of an address wins; extra addresses are ignored.
    std::string dup =
        Replace(DefaultFile(), "<parameter adrs=\"1150\">0</parameter>",
                "<parameter adrs=\"1150\">2</parameter><parameter adrs=\"1150\">1</parameter>"
                "<parameter adrs=\"7\">9</parameter>");
    // For duplicate elements, the first value of an address (2) wins. An element whose address
    // matches no register (7) is ignored rather than refused.
    EXPECT_EQ(LoadConfiguration(dir.Write("dup.cfg", dup))->Find("rate").Value().Word(0), 2);
}

// Neither a folder nor elements nested far deeper than any file needs end the program.
TEST_F(ConfigFile, FolderAndDeepNestingEndInTheLoadersOwnAnswer) {
    // A folder passed as the path must give the ill-formed-file message.
    EXPECT_EQ(ErrorOf(dir.Path().string()), g_resources.GetMessageText("illfileerr"));
    std::string nest, close;
    // The devver text is wrapped in 200000 nested elements; the load must complete without
    // throwing.
    for (int i = 0; i < 200000; ++i) {
        nest += "<n>";
        close += "</n>";
    }
    const std::string deep = Replace(DefaultFile(), "<devver>65536</devver>",
                                     "<devver>" + nest + "65536" + close + "</devver>");
    EXPECT_NO_THROW(LoadConfiguration(dir.Write("deep.cfg", deep)));
}

// A save that fails half-way through writing (here: the disk takes no more than 512 bytes of a
// file) leaves the file it was replacing as it was, and no stray temporary file beside it.
TEST_F(ConfigFile, FailedSaveLeavesThePreviousFile) {
    auto model = CDevType().Create(0, 0, DEV_SETTINGS);
    SaveConfiguration(*model, dir.File("keep.cfg"));
    const std::string previous = Read(dir.File("keep.cfg"));
    model->Find("panid").SetText("1A2B");
    {
        // The file-size limit is cut to 512 bytes, and SIGXFSZ is ignored so that an oversized
        // write fails with an error instead of ending the process. Both the limit and the handler
        // are restored before any assertion can return early.
        struct rlimit saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit small = saved;
        small.rlim_cur = 512;
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string error =
            testing_support::ErrorText([&] { SaveConfiguration(*model, dir.File("keep.cfg")); });
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        // ErrorText gives "(no error)" when the call throws nothing, so this shows the save
        // reported its failure.
        EXPECT_NE(error, "(no error)");
    }
    EXPECT_EQ(Read(dir.File("keep.cfg")), previous);
    // Exactly one entry must remain in the folder, the old file, so no temporary file from the
    // failed save is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("")),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_THROW(SaveConfiguration(*model, dir.File("missing-folder/x.cfg")), CPrivateException);
    // Saving over a file replaces it whole.
    SaveConfiguration(*model, dir.File("keep.cfg"));
    EXPECT_EQ(LoadConfiguration(dir.File("keep.cfg"))->Find("panid").GetText(), "1A2B");
}
