// Dependencies run one way: no file includes a header of a folder above its own, and only
// platform/ includes the operating system's device and network headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Bottom to top; folders of one rank may include each other's headers.
const std::map<std::string, int> kRank = {
    {"platform", 0}, {"app", 1},     {"model", 2}, {"concurrency", 2},
    {"modbus", 3},   {"session", 4}, {"ui", 5},    {"app/desktop", 6},
    {"tools", 7},    {"bench", 7},   {"fuzz", 7},
};

// The system headers that belong behind platform/'s narrow functions.
const std::regex kOsHeader(
    R"(^\s*#\s*include\s*<(termios\.h|libudev\.h|sys/inotify\.h|sys/ioctl\.h|sys/socket\.h|netdb\.h|ifaddrs\.h|pty\.h|netinet/[^>]*|arpa/[^>]*|linux/[^>]*)>)");
// Captures the path inside a double-quoted include, allowing spaces before and after the '#'.
// Angle-bracket includes never match, so only project headers are ranked.
const std::regex kOwnHeader(R"(^\s*#\s*include\s*"([^"]+)\")");

// The layer a path below the source root belongs to: "app/desktop" or its first folder.
std::string LayerOf(const std::string& relative) {
    // This is checked before the first-folder rule, so "app/desktop/x.h" gets rank 6 rather than
    // app's rank 1. The trailing slash keeps a name such as "app/desktopx/" under app.
    if (relative.starts_with("app/desktop/")) return "app/desktop";
    // With no slash, find gives npos and substr keeps the whole string. A bare include like
    // "test_support.h" then names no layer in kRank and is ignored at the rank check.
    return relative.substr(0, relative.find('/'));
}

// Only .h and .cpp are checked; any other extension is skipped.
bool IsSource(const fs::path& path) {
    const std::string ext = path.extension().string();
    return ext == ".h" || ext == ".cpp";
}

// One line per include that breaks the rules, "file:line: reason".
std::vector<std::string> Violations(const fs::path& root) {
    std::vector<std::string> found;
    // std::map visits keys in sorted order. The walk of "app" therefore also descends into
    // app/desktop, whose files are filtered out below.
    for (const auto& [layer, rank] : kRank) {
        std::error_code ec;
        // The error_code overloads let a missing folder, such as a layer absent from a test
        // fixture, end that walk quietly instead of throwing.
        for (fs::recursive_directory_iterator it(root / layer, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (!it->is_regular_file() || !IsSource(it->path())) continue;
            const std::string relative = fs::relative(it->path(), root).generic_string();
            const std::string own = LayerOf(relative);
            // For example, app/desktop/l.cpp reached while walking "app" has own "app/desktop", so
            // it is skipped here and checked at rank 6 instead of 1.
            if (own != layer) continue;  // app/desktop is walked as a layer of its own
            std::ifstream in(it->path());
            std::string line;
            // Lines count from 1, which is why the fixture's include, placed after one comment
            // line, is reported at ":2: ".
            for (int number = 1; std::getline(in, line); ++number) {
                const std::string where = relative + ":" + std::to_string(number) + ": ";
                std::smatch m;
                // A line cannot match both patterns, since one needs <...> and the other "...".
                // Each offending line therefore adds at most one entry.
                if (own != "platform" && std::regex_search(line, m, kOsHeader))
                    found.push_back(where + "system header <" + m[1].str() + "> outside platform/");
                if (!std::regex_search(line, m, kOwnHeader)) continue;
                const std::string target = LayerOf(m[1].str());
                const auto rankOf = kRank.find(target);
                // Only a strictly higher rank is flagged, so model and concurrency, both rank 2,
                // may include each other. For example, modbus (3) including session/report.h (4)
                // is reported.
                if (rankOf != kRank.end() && rankOf->second > rank)
                    found.push_back(where + "includes " + m[1].str() + " of the higher layer " +
                                    target + "/");
            }
        }
    }
    return found;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

}  // namespace

TEST(Layering, NoFileIncludesAHigherLayerOrAnOperatingSystemHeaderOutsidePlatform) {
    const fs::path root = NORVELCO_SOURCE_DIR;
    // Without this guard, a wrong root would give no files, an empty result, and a passing test.
    ASSERT_TRUE(fs::is_directory(root / "platform")) << root;
    const auto found = Violations(root);
    EXPECT_TRUE(found.empty()) << Joined(found);
}

TEST(Layering, CheckerFindsEachKindOfViolation) {
    struct Case {
        const char* file;
        const char* include;
        bool violation;
    };
    // Among the allowed cases: <termios.h> inside platform, <poll.h> (not in the OS list), model
    // to concurrency at equal rank, and app/desktop (6) to ui (5).
    const Case cases[] = {
        {"platform/a.cpp", "#include \"app/settings.h\"", true},
        {"platform/b.cpp", "#include <termios.h>", false},
        {"app/c.cpp", "#include \"model/dev_types.h\"", true},
        {"app/d.cpp", "  #  include <netdb.h>", true},
        {"model/e.h", "#include \"concurrency/observer.h\"", false},
        {"modbus/f.cpp", "#include \"session/report.h\"", true},
        {"modbus/g.cpp", "#include <sys/ioctl.h>", true},
        {"modbus/h.cpp", "#include <linux/serial.h>", true},
        {"modbus/i.cpp", "#include <poll.h>", false},
        {"session/j.cpp", "#include \"modbus/serial_io.h\"", false},
        {"ui/k.cpp", "#include \"app/desktop/main_dialog.h\"", true},
        {"app/desktop/l.cpp", "#include \"ui/monitor_dialog.h\"", false},
        {"app/desktop/m.cpp", "#include \"tools/cli/cli_options.h\"", true},
        {"tools/devsim/n.cpp", "#include <netinet/in.h>", true},
        {"tools/cli/o.cpp", "#include \"ui/report_document.h\"", false},
        {"bench/p.cpp", "#include <arpa/inet.h>", true},
    };
    for (const Case& c : cases) {
        // A fresh directory per case keeps one fixture's violation from counting in the next case.
        testing_support::TempDir dir;
        fs::create_directories(dir.Path() / fs::path(c.file).parent_path());
        dir.Write(c.file, std::string("// fixture\n") + c.include + "\n");
        const auto found = Violations(dir.Path());
        EXPECT_EQ(found.size(), c.violation ? 1u : 0u) << c.file << ": " << Joined(found);
        // Guarding on size keeps found[0] from being read when the count check has already failed.
        if (c.violation && found.size() == 1) {
            EXPECT_TRUE(found[0].starts_with(std::string(c.file) + ":2: ")) << found[0];
        }
    }
}
