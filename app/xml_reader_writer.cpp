#include "app/xml_reader_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <pugixml.hpp>
#include <random>
#include <sstream>

#include "app/atomic_file.h"
#include "app/private_exception.h"
#include "platform/trace.h"

std::recursive_mutex& XmlLock() {
    static std::recursive_mutex lock;
    return lock;
}

namespace {

// The text of every text node under the node in document order. Walked without recursion: a file
// may nest elements deeper than the stack would allow calls.
std::string TextContent(const pugi::xml_node& node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) return node.value();
    std::string text;
    pugi::xml_node cur = node.first_child();
    while (cur) {
        if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) text += cur.value();
        if (cur.first_child()) {
            cur = cur.first_child();
            continue;
        }
        while (cur != node && !cur.next_sibling()) cur = cur.parent();
        if (cur == node) break;
        cur = cur.next_sibling();
    }
    return text;
}

// Larger files are no configuration or language file; the bound keeps /dev/zero-like names out.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

[[noreturn]] void FailWith(int err) {
    throw CPrivateException(CMessageFormatter(err));
}

// The whole of a regular file. A folder, a device or a pipe is refused before it is read (a pipe
// would block, a device might never end); every failure is the system's text for its errno.
std::string ReadRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) FailWith(errno);
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) FailWith(errno);
    if (S_ISDIR(st.st_mode)) FailWith(EISDIR);
    if (!S_ISREG(st.st_mode)) FailWith(EINVAL);
    if (st.st_size > kMaxFileSize) FailWith(EFBIG);
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) FailWith(errno);
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        if (static_cast<off_t>(data.size()) > kMaxFileSize) FailWith(EFBIG);
    }
    return data;
}

std::string TextOf(const pugi::xpath_node& hit) {
    if (hit.attribute()) return hit.attribute().value();
    return TextContent(hit.node());
}

// Line number (1-based) and that line's text at a byte offset of the buffer.
std::pair<int, std::string> LineAt(const std::string& data, std::ptrdiff_t offset) {
    if (offset < 0) offset = 0;
    size_t off = std::min<size_t>(static_cast<size_t>(offset), data.size());
    int line = 1;
    size_t start = 0;
    for (size_t i = 0; i < off; ++i) {
        if (data[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    size_t end = data.find('\n', start);
    std::string text =
        data.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return {line, text};
}

pugi::xpath_node SelectFirst(const pugi::xml_document& doc, std::string_view xpath) {
    try {
        pugi::xml_node root = doc.document_element();
        if (!root) return {};
        return root.select_node(std::string(xpath).c_str());
    } catch (const pugi::xpath_exception& e) {
        throw CPrivateException(std::string("XPath: ") + e.what());
    }
}

// What saving knows about its target: the file the name finally names (links resolved), and that
// file's state when it exists.
struct SaveTarget {
    std::string path;
    bool exists = false;
    struct stat st {};
};

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links to the file they name, so that the save replaces the target and keeps
// the link; a dangling link names the file to create.
SaveTarget ResolveTarget(const std::string& path) {
    SaveTarget target{path};
    for (int hops = 0;; ++hops) {
        if (::lstat(target.path.c_str(), &target.st) != 0) {
            if (errno != ENOENT) FailWith(errno);
            target.exists = false;
            break;
        }
        if (!S_ISLNK(target.st.st_mode)) {
            target.exists = true;
            break;
        }
        if (hops >= 40) FailWith(ELOOP);
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(target.path.c_str(), link.data(), link.size());
        if (n < 0) FailWith(errno);
        link.resize(static_cast<size_t>(n));
        target.path = link.starts_with('/') ? link : FolderOf(target.path) + "/" + link;
    }
    if (BaseOf(target.path).size() > NAME_MAX) FailWith(ENAMETOOLONG);
    if (target.exists && S_ISDIR(target.st.st_mode)) FailWith(EISDIR);
    // A device or a pipe is no configuration file: never replaced, never written into.
    if (target.exists && !S_ISREG(target.st.st_mode)) FailWith(EINVAL);
    return target;
}

// Called before each step of a save that changes the disk; a test stops the process there.
void (*g_saveStepHook)(const char* step) = nullptr;

void Step(const char* step) {
    if (g_saveStepHook) g_saveStepHook(step);
}

int WriteAllAt(int fd, const char* data, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int WriteAll(int fd, const std::string& data) {
    return WriteAllAt(fd, data.data(), data.size(), 0);
}

int SyncFd(int fd) {
    Step("fsync");
    return ::fsync(fd) != 0 ? errno : 0;
}

// Rewrites the file itself: its inode, links, mode, owner and attributes stay. Every step leaves
// a file that loads with the old or the new content, since XML allows white space after the root
// element: a longer text first grows the old one with spaces (which also finds a full disk before
// anything old is overwritten), a shorter one is written padded to the old length, and only once
// that is on the disk is the file cut to the new length.
void SaveInPlace(const std::string& path, const std::string& data, mode_t newMode) {
    Step("open");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, newMode);
    if (fd < 0) FailWith(errno);
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    const size_t oldSize = err ? 0 : static_cast<size_t>(st.st_size);
    std::string padded = data;
    if (!err && oldSize > data.size()) padded.append(oldSize - data.size(), ' ');
    if (!err && oldSize < data.size()) {
        const std::string spaces(data.size() - oldSize, ' ');
        Step("grow");
        err = WriteAllAt(fd, spaces.data(), spaces.size(), static_cast<off_t>(oldSize));
        if (!err) err = SyncFd(fd);
    }
    if (!err) {
        Step("write");
        err = WriteAll(fd, padded);
    }
    if (!err) err = SyncFd(fd);
    if (!err && padded.size() != data.size()) {
        Step("truncate");
        if (::ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = errno;
        if (!err) err = SyncFd(fd);
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (err) FailWith(err);
}

// The temporary name of a save: the target's name, this tag and six random characters. Visible
// only between the link and the rename of a save, or for ever after a crash there.
constexpr std::string_view kTempTag = ".saving-";
constexpr size_t kTempSuffix = kTempTag.size() + 6;

bool IsOurTempName(std::string_view name, std::string_view base) {
    if (name.size() != base.size() + kTempSuffix || !name.starts_with(base)) return false;
    if (name.substr(base.size(), kTempTag.size()) != kTempTag) return false;
    const std::string_view random = name.substr(base.size() + kTempTag.size());
    return std::all_of(random.begin(), random.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Removes what a killed save of this file left beside it: our own temporary names, owned by the
// user and older than a save takes, so that a save running meanwhile in another program is spared.
void RemoveStaleTemporaries(const std::string& path) {
    const std::string folder = FolderOf(path), base = BaseOf(path);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;  // nothing to tidy where the folder cannot be listed
    const time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        if (!IsOurTempName(entry->d_name, base)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && now - st.st_mtime >= 10)
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

std::string RandomSuffix() {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string text;
    for (int i = 0; i < 6; ++i) text += kChars[random() % (sizeof kChars - 1)];
    return text;
}

// An unnamed file in the target's folder where the file system has them (nothing is left
// behind by a crash while it is written), else a file of our temporary naming.
struct TempFile {
    int fd = -1;
    std::string name;  // empty while the file has no name
};

TempFile CreateTemp(const std::string& target) {
    Step("create");
    const int fd =
        ::open(FolderOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return {fd, {}};
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) FailWith(errno);
    for (int attempt = 0;; ++attempt) {
        std::string name = target + std::string(kTempTag) + RandomSuffix();
        const int named =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (named >= 0) return {named, name};
        if (errno != EEXIST || attempt >= 100) FailWith(errno);
    }
}

// Gives the complete unnamed file a temporary name beside the target; 0 or the errno.
int NameTemp(TempFile& temp, const std::string& target) {
    if (!temp.name.empty()) return 0;
    const std::string self = "/proc/self/fd/" + std::to_string(temp.fd);
    for (int attempt = 0;; ++attempt) {
        std::string name = target + std::string(kTempTag) + RandomSuffix();
        Step("link");
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp.name = std::move(name);
            return 0;
        }
        if (errno != EEXIST || attempt >= 100) return errno;
    }
}

// Copies the extended attributes of the old file (its access control list among them) to the
// new one; false when one that could be read cannot be set, since the new file would then be
// open to other users or lose the user's marks.
bool CopyAttributes(const std::string& from, int toFd) {
    ssize_t size = ::llistxattr(from.c_str(), nullptr, 0);
    if (size <= 0) return size == 0 || errno == ENOTSUP;
    std::string names(static_cast<size_t>(size), '\0');
    size = ::llistxattr(from.c_str(), names.data(), names.size());
    if (size < 0) return false;
    names.resize(static_cast<size_t>(size));
    for (size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char* name = names.c_str() + at;
        const ssize_t length = ::lgetxattr(from.c_str(), name, nullptr, 0);
        if (length < 0) continue;  // not readable by this user: not ours to copy
        std::string value(static_cast<size_t>(length), '\0');
        const ssize_t got = ::lgetxattr(from.c_str(), name, value.data(), value.size());
        if (got < 0) return false;
        if (::fsetxattr(toFd, name, value.data(), static_cast<size_t>(got), 0) != 0) return false;
    }
    return true;
}

// The new file takes the old one's mode, attributes and, where the user may set them, its owner
// and group; a new file gets newMode. attributesKept turns false when the old file's attributes
// cannot be carried over. Returns 0 or the errno.
int TakeOver(int fd, const SaveTarget& target, mode_t newMode, bool& attributesKept) {
    attributesKept = true;
    if (!target.exists) return ::fchmod(fd, newMode) != 0 ? errno : 0;
    if (::fchown(fd, target.st.st_uid, target.st.st_gid) != 0)
        (void)::fchown(fd, static_cast<uid_t>(-1), target.st.st_gid);
    if (::fchmod(fd, target.st.st_mode & 07777) != 0) return errno;
    attributesKept = CopyAttributes(target.path, fd);
    return 0;
}

// Writes a new file beside the target and renames it over the target, so that a failure
// part-way never destroys the existing file. False when the old file's attributes could not be
// carried over (nothing changed on the disk).
bool SaveByRename(const SaveTarget& target, const std::string& data, mode_t newMode) {
    RemoveStaleTemporaries(target.path);
    TempFile temp = CreateTemp(target.path);
    bool attributesKept = true;
    int err = TakeOver(temp.fd, target, newMode, attributesKept);
    if (!err && attributesKept) {
        Step("write");
        err = WriteAll(temp.fd, data);
    }
    if (!err && attributesKept) err = SyncFd(temp.fd);
    if (!err && attributesKept) err = NameTemp(temp, target.path);
    if (!err && attributesKept) {
        Step("rename");
        if (std::rename(temp.name.c_str(), target.path.c_str()) != 0) err = errno;
    }
    if (::close(temp.fd) != 0 && !err) err = errno;
    if ((err || !attributesKept) && !temp.name.empty()) ::unlink(temp.name.c_str());
    if (err) FailWith(err);
    return attributesKept;
}

// Where a rename would cost the user something (other links of the file, a folder the user may
// not write to, a name with no room for the temporary suffix) the file is rewritten in place.
bool MustSaveInPlace(const SaveTarget& target) {
    if (BaseOf(target.path).size() + kTempSuffix > NAME_MAX) return true;
    if (!target.exists) return false;
    if (target.st.st_nlink > 1) return true;
    return ::access(FolderOf(target.path).c_str(), W_OK | X_OK) != 0;
}

mode_t NewFileMode(FileAccess access) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return (access == FileAccess::OwnerOnly ? 0600 : 0666) & ~mask;
}

}  // namespace

void SaveFileContents(const std::string& path, const std::string& data, FileAccess access) {
    const SaveTarget target = ResolveTarget(path);
    const mode_t newMode = NewFileMode(access);
    if (MustSaveInPlace(target) || !SaveByRename(target, data, newMode))
        SaveInPlace(target.path, data, newMode);
}

void SetSaveStepHook(void (*hook)(const char* step)) {
    g_saveStepHook = hook;
}

CXmlReaderWriter::CXmlReaderWriter() = default;
CXmlReaderWriter::~CXmlReaderWriter() = default;

void CXmlReaderWriter::Create(std::string_view rootName) {
    std::lock_guard lock(XmlLock());
    auto doc = std::make_unique<pugi::xml_document>();
    auto decl = doc->append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    doc->append_child(std::string(rootName).c_str());
    m_document = std::move(doc);
}

void CXmlReaderWriter::Load(const std::string& path) {
    std::lock_guard lock(XmlLock());
    const std::string data = ReadRegularFile(path);

    auto doc = std::make_unique<pugi::xml_document>();
    pugi::xml_parse_result result =
        doc->load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_declaration);
    if (!result || !doc->document_element()) {
        auto [line, text] =
            LineAt(data, result ? static_cast<std::ptrdiff_t>(data.size()) : result.offset);
        const char* reason = result ? "no root element" : result.description();
        throw CPrivateException(platform::FormatMessageText("line: %1!d!%nsrc text: %2%nreason: %3",
                                                            {line, text, std::string(reason)}));
    }
    m_document = std::move(doc);
}

void CXmlReaderWriter::Save(const std::string& path) const {
    std::lock_guard lock(XmlLock());
    if (!m_document) throw CPrivateException(CMessageFormatter(EINVAL));
    std::ostringstream out;
    m_document->save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    SaveFileContents(path, out.str());
}

std::string CXmlReaderWriter::GetText(std::string_view xpath) const {
    std::lock_guard lock(XmlLock());
    if (!m_document) throw CPrivateException(std::string("no document"));
    pugi::xpath_node hit = SelectFirst(*m_document, xpath);
    if (!hit) throw CPrivateException(std::string("no node: ") + std::string(xpath));
    return TextOf(hit);
}

std::string CXmlReaderWriter::TryGetText(std::string_view xpath) const noexcept {
    try {
        std::lock_guard lock(XmlLock());
        if (!m_document) return {};
        pugi::xpath_node hit = SelectFirst(*m_document, xpath);
        return hit ? TextOf(hit) : std::string();
    } catch (const std::exception& e) {
        // Asked for as optional: an unusable path reads as an absent text.
        platform::Trace("xml: " + std::string(xpath) + ": " + e.what());
        return {};
    }
}

std::optional<std::string> CXmlReaderWriter::FindText(std::string_view xpath) const noexcept {
    try {
        std::lock_guard lock(XmlLock());
        if (!m_document) return std::nullopt;
        pugi::xpath_node hit = SelectFirst(*m_document, xpath);
        if (!hit) return std::nullopt;
        return TextOf(hit);
    } catch (const std::exception& e) {
        platform::Trace("xml: " + std::string(xpath) + ": " + e.what());
        return std::nullopt;
    }
}

std::vector<std::string> CXmlReaderWriter::LeafPaths() const {
    std::lock_guard lock(XmlLock());
    std::vector<std::string> paths;
    if (!m_document) return paths;
    const pugi::xml_node root = m_document->document_element();
    auto element = [](pugi::xml_node n) {
        while (n && n.type() != pugi::node_element) n = n.next_sibling();
        return n;
    };
    // Depth-first without recursion over one path that grows and shrinks with the walk, so that
    // neither the stack nor the time grows with the square of the depth.
    std::string path;
    std::vector<size_t> lengths;  // of the path before each open element
    pugi::xml_node cur = element(root.first_child());
    while (cur) {
        lengths.push_back(path.size());
        if (!path.empty()) path += '/';
        path += cur.name();
        if (const pugi::xml_attribute name = cur.attribute("name"))
            path.append("[").append(name.value()).append("]");
        if (const pugi::xml_node child = element(cur.first_child())) {
            cur = child;
            continue;
        }
        paths.push_back(path);
        for (;;) {
            path.resize(lengths.back());
            lengths.pop_back();
            if (const pugi::xml_node sibling = element(cur.next_sibling())) {
                cur = sibling;
                break;
            }
            cur = cur.parent();
            if (cur == root) {
                cur = pugi::xml_node();
                break;
            }
        }
    }
    return paths;
}

void CXmlReaderWriter::AddElement(std::string_view parentXPath, std::string_view name,
                                  std::string_view text) {
    AddElement(parentXPath, name, text, {}, {});
}

void CXmlReaderWriter::AddElement(std::string_view parentXPath, std::string_view name,
                                  std::string_view text, std::string_view attrName,
                                  std::string_view attrValue) {
    std::lock_guard lock(XmlLock());
    if (!m_document) throw CPrivateException(std::string("no document"));
    pugi::xpath_node parent = SelectFirst(*m_document, parentXPath);
    if (!parent || !parent.node())
        throw CPrivateException(std::string("no node: ") + std::string(parentXPath));
    pugi::xml_node element = parent.node().append_child(std::string(name).c_str());
    if (!element) throw CPrivateException(std::string("cannot add element ") + std::string(name));
    element.text().set(std::string(text).c_str());
    if (!attrName.empty())
        element.append_attribute(std::string(attrName).c_str()) = std::string(attrValue).c_str();
}

bool CXmlReaderWriter::IsEmpty() const {
    std::lock_guard lock(XmlLock());
    return !m_document || !m_document->document_element();
}

void CXmlReaderWriter::Children(std::string_view parentXPath, std::vector<Child>& out) const {
    std::lock_guard lock(XmlLock());
    if (!m_document) throw CPrivateException(std::string("no document"));
    pugi::xpath_node parent = SelectFirst(*m_document, parentXPath);
    if (!parent || !parent.node())
        throw CPrivateException(std::string("no node: ") + std::string(parentXPath));
    for (auto child : parent.node().children()) {
        if (child.type() != pugi::node_element) continue;
        out.push_back({child.name(), child.attribute("name").value(), TextContent(child)});
    }
}

void SaveFileContents(const std::string& path, const std::string& data) {
    // A configuration holds the network key: a new one is for its owner alone.
    SaveFileContents(path, data, FileAccess::OwnerOnly);
}

void CheckSaveTarget(const std::string& path) {
    const SaveTarget target = ResolveTarget(path);
    const bool writable = target.exists ? ::access(target.path.c_str(), W_OK) == 0
                                        : ::access(FolderOf(target.path).c_str(), W_OK | X_OK) == 0;
    if (!writable) FailWith(errno);
}
