#include "static_mount.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

#include "platform/text.h"
#include "platform/url.h"

namespace quorvo {

namespace {

constexpr std::string_view kMount = "/static";

// ---------------------------------------------------------------------------
// Names

// Whether `name` is a clean relative name: one or more elements separated by
// single "/", none of them empty, "." or "..".
bool isCleanName(std::string_view name) {
    if (name.empty()) return false;
    size_t start = 0;
    while (true) {
        size_t end = name.find('/', start);
        std::string_view element =
            name.substr(start, end == std::string_view::npos ? end : end - start);
        if (element.empty() || element == "." || element == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string_view parentOf(std::string_view name) {
    size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash);
}

std::string_view baseOf(std::string_view name) {
    size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

void appendPercent(std::string& out, unsigned char c) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

// A name as one segment of a URL path: unreserved characters and the
// sub-delimiters and "@" stay, everything else is percent-escaped. ":" is
// escaped too, so that a relative reference can never read as a scheme.
std::string escapeSegment(std::string_view segment) {
    constexpr std::string_view kKept = "-._~!$&'()*+,;=@";
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        auto c = static_cast<unsigned char>(ch);
        if (isAsciiAlnum(c) || kKept.find(ch) != std::string_view::npos)
            out += ch;
        else
            appendPercent(out, c);
    }
    return out;
}

// A raw query as received, with the bytes that may not stand in a header value
// or a URL (controls, space, bytes of 0x80 and above) percent-escaped.
std::string escapeQuery(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    for (char ch : query) {
        auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F)
            appendPercent(out, c);
        else
            out += ch;
    }
    return out;
}

std::string_view contentTypeFor(std::string_view name) {
    std::string_view base = baseOf(name);
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext = asciiLower(base.substr(dot));
    struct Type {
        std::string_view ext, type;
    };
    constexpr Type kTypes[] = {
        {".svg", "image/svg+xml"},
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".png", "image/png"},
        {".ico", "image/vnd.microsoft.icon"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& t : kTypes)
        if (t.ext == ext) return t.type;
    return "application/octet-stream";
}

// ---------------------------------------------------------------------------
// Byte ranges

struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive
    [[nodiscard]] uint64_t length() const { return last - first + 1; }
};

// Reads a run of one or more digits; a value too large for 64 bits saturates,
// which reads as "beyond any file".
std::optional<uint64_t> readDigits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<uint64_t>(c - '0');
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

// The satisfiable ranges of a Range header value for a file of `size` bytes
// (possibly none), or nothing when the header is to be ignored: malformed,
// another unit than bytes, or more than kMaxByteRanges ranges.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view value, uint64_t size) {
    value = trimBlanks(value);
    size_t eq = value.find('=');
    if (eq == std::string_view::npos || !equalsIgnoreCase(value.substr(0, eq), "bytes"))
        return std::nullopt;

    std::vector<ByteRange> ranges;
    size_t specs = 0;
    std::string_view set = value.substr(eq + 1);
    while (true) {
        size_t comma = set.find(',');
        std::string_view item = trimBlanks(set.substr(0, comma));
        if (!item.empty()) {
            if (++specs > kMaxByteRanges) return std::nullopt;
            size_t dash = item.find('-');
            if (dash == std::string_view::npos) return std::nullopt;
            if (dash == 0) {
                // A suffix: the last N bytes.
                auto suffix = readDigits(item.substr(1));
                if (!suffix) return std::nullopt;
                if (*suffix > 0 && size > 0)
                    ranges.push_back({*suffix >= size ? 0 : size - *suffix, size - 1});
            } else {
                auto first = readDigits(item.substr(0, dash));
                if (!first) return std::nullopt;
                uint64_t last = std::numeric_limits<uint64_t>::max();
                if (dash + 1 < item.size()) {
                    auto given = readDigits(item.substr(dash + 1));
                    if (!given || *given < *first) return std::nullopt;
                    last = *given;
                }
                if (*first < size) ranges.push_back({*first, std::min(last, size - 1)});
            }
        }
        if (comma == std::string_view::npos) break;
        set.remove_prefix(comma + 1);
    }
    if (specs == 0) return std::nullopt;
    return ranges;
}

std::string contentRange(const ByteRange& r, uint64_t size) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
           std::to_string(size);
}

// 30 hexadecimal digits; they separate the parts of a multipart body, so they
// need to be unpredictable only enough not to occur in the files by chance.
std::string makeBoundary() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    constexpr char kHex[] = "0123456789abcdef";
    std::string boundary;
    while (boundary.size() < 30) {
        uint64_t bits = random();
        for (int i = 0; i < 15 && boundary.size() < 30; ++i, bits >>= 4)
            boundary += kHex[bits & 0xF];
    }
    return boundary;
}

bool hasHeader(const Request& req, std::string_view name) {
    return std::any_of(req.headers.begin(), req.headers.end(),
                       [&](const auto& field) { return equalsIgnoreCase(field.first, name); });
}

size_t countHeader(const Request& req, std::string_view name) {
    return static_cast<size_t>(
        std::count_if(req.headers.begin(), req.headers.end(),
                      [&](const auto& field) { return equalsIgnoreCase(field.first, name); }));
}

// ---------------------------------------------------------------------------
// Answers

Answer notFound() {
    Answer answer;
    answer.status = 404;
    return answer;
}

Answer wholeFile(std::string_view type, std::string_view bytes) {
    Answer answer;
    answer.status = 200;
    answer.setHeader("Content-Type", type);
    answer.setHeader("Accept-Ranges", "bytes");
    answer.setHeader("Content-Length", std::to_string(bytes.size()));
    answer.body = bytes;
    return answer;
}

Answer serveFile(const Request& req, std::string_view name, std::string_view bytes) {
    std::string_view type = contentTypeFor(name);
    uint64_t size = bytes.size();

    // Without a validator an If-Range never matches, and a Range that is not
    // one clear header field is not worth guessing at.
    if (countHeader(req, "Range") != 1 || hasHeader(req, "If-Range") || size == 0)
        return wholeFile(type, bytes);
    auto ranges = parseRanges(req.header("Range"), size);
    if (!ranges) return wholeFile(type, bytes);

    if (ranges->empty()) {
        Answer answer;
        answer.status = 416;
        answer.setHeader("Content-Type", "text/plain; charset=utf-8");
        answer.setHeader("Accept-Ranges", "bytes");
        answer.setHeader("Content-Range", "bytes */" + std::to_string(size));
        answer.body = "416 requested range not satisfiable\n";
        answer.setHeader("Content-Length", std::to_string(answer.body.size()));
        return answer;
    }

    if (ranges->size() == 1) {
        const ByteRange& r = ranges->front();
        Answer answer;
        answer.status = 206;
        answer.setHeader("Content-Type", type);
        answer.setHeader("Accept-Ranges", "bytes");
        answer.setHeader("Content-Range", contentRange(r, size));
        answer.setHeader("Content-Length", std::to_string(r.length()));
        answer.body = bytes.substr(r.first, r.length());
        return answer;
    }

    // Several ranges that together ask for more than the file (overlapping or
    // repeated ones) would make the answer larger than the file itself.
    uint64_t total = 0;
    for (const auto& r : *ranges) total += r.length();
    if (total > size) return wholeFile(type, bytes);

    std::string boundary = makeBoundary();
    Answer answer;
    answer.status = 206;
    answer.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
    answer.setHeader("Accept-Ranges", "bytes");
    for (const auto& r : *ranges) {
        answer.body +=
            "--" + boundary + "\r\nContent-Range: " + contentRange(r, size) + "\r\nContent-Type: ";
        answer.body += type;
        answer.body += "\r\n\r\n";
        answer.body += bytes.substr(r.first, r.length());
        answer.body += "\r\n";
    }
    answer.body += "--" + boundary + "--\r\n";
    answer.setHeader("Content-Length", std::to_string(answer.body.size()));
    return answer;
}

Answer directoryRedirect(const Request& req) {
    std::string location = escapeSegment(baseOf(req.path)) + "/";
    if (req.hasQuery) {
        location += '?';
        location += escapeQuery(req.rawQuery);
    }
    Answer answer;
    answer.status = 301;
    answer.setHeader("Location", location);
    return answer;
}

Answer listing(const std::vector<StaticTree::Entry>& entries) {
    Answer answer;
    answer.status = 200;
    answer.setHeader("Content-Type", "text/html; charset=utf-8");
    answer.body = "<pre>\n";
    for (const auto& entry : entries) {
        std::string suffix = entry.isDirectory ? "/" : "";
        answer.body += "<a href=\"" + htmlEscapeBasic(escapeSegment(entry.name) + suffix) + "\">" +
                       htmlEscapeBasic(entry.name + suffix) + "</a>\n";
    }
    answer.body += "</pre>\n";
    return answer;
}

}  // namespace

// ---------------------------------------------------------------------------
// StaticTree

StaticTree::StaticTree(std::span<const EmbeddedFile> files, std::string_view root) {
    std::string prefix = std::string(root) + "/";
    for (const auto& file : files) {
        if (!file.path.starts_with(prefix)) continue;
        std::string_view name = file.path.substr(prefix.size());
        if (isCleanName(name)) files_.emplace(std::string(name), file.bytes);
    }

    // Every ancestor of a file is a directory; entries collect in a map first
    // to come out unique and in byte order of names.
    std::map<std::string, std::map<std::string, bool>, std::less<>> entries;
    entries[""];
    for (const auto& [name, bytes] : files_) {
        std::string_view child = name;
        bool isDirectory = false;
        while (true) {
            std::string_view parent = parentOf(child);
            auto& slot = entries[std::string(parent)][std::string(baseOf(child))];
            slot = slot || isDirectory;
            if (parent.empty()) break;
            child = parent;
            isDirectory = true;
        }
    }
    for (auto it = files_.begin(); it != files_.end();) {
        if (entries.contains(it->first))
            it = files_.erase(it);
        else
            ++it;
    }
    for (auto& [dir, children] : entries) {
        auto& list = directories_[dir];
        for (auto& [name, isDirectory] : children) list.push_back({name, isDirectory});
    }
}

std::optional<std::string_view> StaticTree::findFile(std::string_view name) const {
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

const std::vector<StaticTree::Entry>* StaticTree::findDirectory(std::string_view name) const {
    auto it = directories_.find(name);
    return it == directories_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// The mount

Answer serveStatic(const StaticTree& tree, const Request& req) {
    std::string_view path = req.path;
    if (!path.starts_with(kMount) || path.size() == kMount.size() || path[kMount.size()] != '/')
        return notFound();

    // 1. The name below the mount must be clean and name something.
    std::string_view f = path.substr(kMount.size());
    std::string_view name = f == "/" ? std::string_view{} : f.substr(1);
    if (!name.empty() && !isCleanName(name)) return notFound();
    const auto* directory = tree.findDirectory(name);
    auto file = tree.findFile(name);
    if (!directory && !file) return notFound();

    // 2. A directory asked for without its trailing slash.
    if (directory && !path.ends_with('/')) return directoryRedirect(req);

    // 3. The mount directory: its index page, or its listing.
    if (directory) {
        if (auto index = tree.findFile("index.html")) return serveFile(req, "index.html", *index);
        return listing(*directory);
    }

    // 4. A file, whole or in byte ranges. 5. HEAD answers alike; the server
    // drops the body.
    return serveFile(req, name, *file);
}

}  // namespace quorvo
