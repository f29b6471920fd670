/*
 * Holds the chosen language file and, unless English.lng is itself chosen, English.lng as a second
 * document. Each text lookup builds an XPath from its key and asks the chosen document first, then
 * English. LoadLanguage resolves the name through the language folders, loads the file and the
 * fallback, counts the texts the file lacks, then checks its header. A list is answered whole from
 * one of the two documents. ListLanguageFiles scans the same folders for files that pass the same
 * header check.
 */
#include "app/resource_database.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "app/private_exception.h"
#include "platform/message_format.h"
#include "platform/trace.h"

// The store the program's texts are read from; CPrivateException's key constructors read their
// message text from it.
CResourceDatabase g_resources;

namespace {

// Fills the inserts of an XPath template with the platform formatter; S turns a view into a
// std::string to serve as an insert.
std::string Path(std::string_view templ, std::initializer_list<platform::FormatArg> args) {
    return platform::FormatMessageText(templ, args);
}

std::string S(std::string_view s) {
    return std::string(s);
}

}  // namespace

// Drops the loaded language and the fallback flag, so lookups give empty texts; m_fallback keeps
// its document but is no longer consulted.
void CResourceDatabase::Init() {
    m_xml.Create("root");
    m_hasFallback = false;
    m_missing = 0;
}

std::string CResourceDatabase::ProgramDirectory() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so n gives the length; on failure the current folder "."
    // stands in.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    auto slash = path.rfind('/');
    // The folder part without its trailing slash: "/opt/x/bin/prog" gives "/opt/x/bin".
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::vector<std::string> CResourceDatabase::LanguageFolders() {
    // An installed program keeps its language files in the package's data folder, beside bin/.
    return {ProgramDirectory(), ProgramDirectory() + "/../share/norvelco", "/usr/share/norvelco",
            "/usr/local/share/norvelco"};
}

std::string CResourceDatabase::LanguagePath(const std::string& fileName) {
    // A name with any folder part is taken as a path and never searched for.
    if (fileName.find('/') != std::string::npos) return fileName;
    std::string beside = ProgramDirectory() + "/" + fileName;
    // A name the system refuses (too long, a folder not searchable) is simply not found here.
    std::error_code ec;
    // The first folder in LanguageFolders order holding the name wins; when none does, the path
    // beside the program is returned, so the load's error names that path.
    for (const std::string& dir : LanguageFolders()) {
        std::string candidate = dir + "/" + fileName;
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return beside;
}

std::vector<LanguageFileInfo> ListLanguageFiles(const std::vector<std::string>& folders) {
    std::vector<LanguageFileInfo> files;
    for (const std::string& folder : folders) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string file = entry.path().filename().string();
            // Only regular files ending in .lng; a failed status check counts as not regular.
            if (entry.path().extension() != ".lng" || !entry.is_regular_file(error)) continue;
            // A file name already taken from an earlier folder shadows this one, since the folders
            // are walked in order.
            if (std::any_of(files.begin(), files.end(),
                            [&](const LanguageFileInfo& f) { return f.file == file; }))
                continue;
            CXmlReaderWriter doc;
            // An unreadable or malformed file is skipped rather than failing the whole listing.
            try {
                doc.Load(entry.path().string());
            } catch (const CPrivateException&) {
                continue;
            }
            LanguageFileInfo info{file, doc.TryGetText("/root/language"),
                                  doc.TryGetText("/root/locale")};
            // Same header check as LoadLanguage: application, file type and a non-empty language
            // name.
            if (doc.TryGetText("/root/application") == "NORVELT" &&
                doc.TryGetText("/root/filetype") == "language" && !info.name.empty())
                files.push_back(std::move(info));
        }
    }
    // Sorted by file name, not by the language name shown to the user.
    std::sort(files.begin(), files.end(),
              [](const LanguageFileInfo& a, const LanguageFileInfo& b) { return a.file < b.file; });
    return files;
}

void CResourceDatabase::LoadLanguage(const std::string& fileName) {
    try {
        // If the load fails, m_xml keeps its previous document and the fallback is not touched,
        // because Load replaces the document only after a successful parse.
        const std::string path = LanguagePath(fileName);
        m_xml.Load(path);
        LoadFallback(path);
        // Checked after LoadFallback, so a rejected file is still the document in use, with its
        // fallback and missing count set up.
        if (m_xml.TryGetText("/root/application") != "NORVELT" ||
            m_xml.TryGetText("/root/filetype") != "language" || GetLanguageName().empty())
            throw CPrivateException(ERR_FILE, "Illegal format");
    } catch (const CPrivateException& e) {
        // Every failure, including the header check's "Illegal format", becomes ERR_FILE naming
        // the file as given, with the cause cut to 1023 bytes on a character boundary.
        throw CPrivateException(
            ERR_FILE, platform::FormatMessageText("Can't read resource file \"%1!s!\".%n%2!s!",
                                                  {fileName, TruncateUtf8(e.Message(), 1023)}));
    }
}

// A language file that lacks texts would show bare keys ("comerr") in their place.
void CResourceDatabase::LoadFallback(const std::string& chosenPath) {
    // Reset first, so that a skipped or failed fallback never leaves the previous language's count
    // or document in use.
    m_hasFallback = false;
    m_missing = 0;
    const std::string english = LanguagePath("English.lng");
    // Compared as resolved paths: when English.lng is the chosen file there is nothing to fall
    // back on, and m_missing stays 0.
    if (chosenPath == english) return;
    try {
        m_fallback.Load(english);
    } catch (const CPrivateException&) {
        return;  // without English.lng the chosen file stands alone
    }
    m_hasFallback = true;
    const std::vector<std::string> chosen = m_xml.LeafPaths();
    const std::set<std::string> present(chosen.begin(), chosen.end());
    // Leaf paths name elements by their name attributes, so "message/text[comerr]" present in
    // English.lng but absent from the chosen file adds 1; every English leaf counts, repeats
    // included.
    for (const std::string& path : m_fallback.LeafPaths()) m_missing += present.count(path) ? 0 : 1;
    if (m_missing > 0)
        platform::Trace(platform::FormatMessageText(
            "language file %1 lacks %2!d! texts of English.lng", {chosenPath, m_missing}));
}

std::string CResourceDatabase::Lookup(const std::string& xpath) const {
    // FindText tells an absent text from an empty one: a text present but empty in the chosen file
    // is kept, and English is not asked.
    if (std::optional<std::string> text = m_xml.FindText(xpath)) return *text;
    return m_hasFallback ? m_fallback.TryGetText(xpath) : std::string();
}

std::string CResourceDatabase::GetGuiText(int dialogId, int controlId) const {
    return Lookup(Path("/root/gui[@name='%1!d!']/text[@name='%2!d!']", {dialogId, controlId}));
}

std::string CResourceDatabase::GetMessageText(std::string_view key) const {
    return Lookup(Path("/root/message/text[@name='%1']", {S(key)}));
}

std::string CResourceDatabase::Message(std::string_view key,
                                       std::span<const platform::FormatArg> args) const {
    const std::string text = GetMessageText(key);
    // An empty text, whether missing or present but empty, gives the key itself, unformatted and
    // without its args.
    return text.empty() ? std::string(key) : platform::FormatMessageText(text, args);
}

std::string CResourceDatabase::GetParameterText(std::string_view modelCode,
                                                std::string_view name) const {
    return Lookup(Path("/root/parameter[@name='%1']/text[@name='%2']", {S(modelCode), S(name)}));
}

// A list is taken whole from one file, so that its entries never mix two languages.
const CXmlReaderWriter& CResourceDatabase::ListDocument(std::string_view modelCode,
                                                        std::string_view list) const {
    // The presence of the list element in the chosen file decides, even when it holds fewer items
    // than English's; without a fallback, m_xml is used regardless.
    if (!m_hasFallback || m_xml.FindText(Path("/root/parameter[@name='%1']/list[@name='%2']",
                                              {S(modelCode), S(list)})))
        return m_xml;
    return m_fallback;
}

std::string CResourceDatabase::GetListItemText(std::string_view modelCode, std::string_view list,
                                               int64_t value) const {
    const CXmlReaderWriter& doc = ListDocument(modelCode, list);
    // There are two list forms. The first is items carrying a value child, searched by that value.
    // The second is plain texts named by the value. Value 3 tries item[value="3"]/text, then
    // text[@name='3'].
    std::string t = doc.TryGetText(
        Path("/root/parameter[@name='%1']/list[@name='%2']/item[value=\"%3!d!\"]/text",
             {S(modelCode), S(list), value}));
    if (!t.empty()) return t;
    return doc.TryGetText(Path("/root/parameter[@name='%1']/list[@name='%2']/text[@name='%3!d!']",
                               {S(modelCode), S(list), value}));
}

int32_t CResourceDatabase::GetListItemValue(std::string_view modelCode, std::string_view list,
                                            int position) const {
    const CXmlReaderWriter& doc = ListDocument(modelCode, list);
    std::string v = doc.TryGetText(
        Path("/root/parameter[@name='%1']/list[@name='%2']/item[@name='%3!d!']/value",
             {S(modelCode), S(list), position}));
    // Item form: the item named by the position holds its value as decimal text, and strtol gives
    // 0 for a text that is no number.
    if (!v.empty()) return static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10));
    std::string t =
        doc.TryGetText(Path("/root/parameter[@name='%1']/list[@name='%2']/text[@name='%3!d!']",
                            {S(modelCode), S(list), position}));
    // Simple form: a non-empty text at the position makes the position its own value; anything
    // else, including an empty text, gives -1.
    return t.empty() ? -1 : position;
}

// The chosen file's own name: a file without one is no language file.
std::string CResourceDatabase::GetLanguageName() const {
    return m_xml.TryGetText("/root/language");
}

std::string CResourceDatabase::GetLocaleName() const {
    return m_xml.TryGetText("/root/locale");
}
