#include "request_log.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>
#include <utility>

#if defined(QUORVO_STACKTRACE_LIBBACKTRACE)
// File and line of each call, read from the program's debug information by
// GCC's libbacktrace (link -lbacktrace). One state shared by all threads; the
// listing is made under a lock.
#define BOOST_STACKTRACE_USE_BACKTRACE
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC
#endif
#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define QUORVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVO_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(QUORVO_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

#include "client_address.h"
#include "platform/log.h"
#include "platform/server.h"
#include "platform/url.h"

namespace quorvo {

namespace {

constexpr std::string_view kTag = "[QRV] ";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[31m";

// ---------------------------------------------------------------------------
// UTF-8

constexpr size_t kInvalid = 0;

// The code point that starts at `text[i]` and its length in bytes, or a length
// of kInvalid when the bytes there are not valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
std::pair<char32_t, size_t> decodeUtf8(std::string_view text, size_t i) {
    auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(text[k]); };
    unsigned b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return {0, kInvalid};
    }
    if (text.size() - i < length) return {0, kInvalid};
    for (size_t k = 1; k < length; ++k) {
        unsigned b = byte(i + k);
        unsigned lo = k == 1 ? low : 0x80;
        unsigned hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) return {0, kInvalid};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, length};
}

// The width of a text in columns: one per code point, one per byte that is
// not valid UTF-8.
size_t columns(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        size_t length = decodeUtf8(text, i).second;
        i += length == kInvalid ? 1 : length;
    }
    return count;
}

void appendRight(std::string& out, std::string_view text, size_t width) {
    size_t used = columns(text);
    if (used < width) out.append(width - used, ' ');
    out.append(text);
}

void appendLeft(std::string& out, std::string_view text, size_t width) {
    out.append(text);
    size_t used = columns(text);
    if (used < width) out.append(width - used, ' ');
}

// The printable code points from U+00A0 up (Unicode 15.0: the letters, marks,
// numbers, punctuation and symbols), as closed ranges in ascending order.
struct CodeRange {
    char32_t first;
    char32_t last;
};
constexpr CodeRange kPrintable[] = {
    {0x00A1, 0x00AC},   {0x00AE, 0x0377},   {0x037A, 0x037F},   {0x0384, 0x038A},
    {0x038C, 0x038C},   {0x038E, 0x03A1},   {0x03A3, 0x052F},   {0x0531, 0x0556},
    {0x0559, 0x058A},   {0x058D, 0x058F},   {0x0591, 0x05C7},   {0x05D0, 0x05EA},
    {0x05EF, 0x05F4},   {0x0606, 0x061B},   {0x061D, 0x06DC},   {0x06DE, 0x070D},
    {0x0710, 0x074A},   {0x074D, 0x07B1},   {0x07C0, 0x07FA},   {0x07FD, 0x082D},
    {0x0830, 0x083E},   {0x0840, 0x085B},   {0x085E, 0x085E},   {0x0860, 0x086A},
    {0x0870, 0x088E},   {0x0898, 0x08E1},   {0x08E3, 0x0983},   {0x0985, 0x098C},
    {0x098F, 0x0990},   {0x0993, 0x09A8},   {0x09AA, 0x09B0},   {0x09B2, 0x09B2},
    {0x09B6, 0x09B9},   {0x09BC, 0x09C4},   {0x09C7, 0x09C8},   {0x09CB, 0x09CE},
    {0x09D7, 0x09D7},   {0x09DC, 0x09DD},   {0x09DF, 0x09E3},   {0x09E6, 0x09FE},
    {0x0A01, 0x0A03},   {0x0A05, 0x0A0A},   {0x0A0F, 0x0A10},   {0x0A13, 0x0A28},
    {0x0A2A, 0x0A30},   {0x0A32, 0x0A33},   {0x0A35, 0x0A36},   {0x0A38, 0x0A39},
    {0x0A3C, 0x0A3C},   {0x0A3E, 0x0A42},   {0x0A47, 0x0A48},   {0x0A4B, 0x0A4D},
    {0x0A51, 0x0A51},   {0x0A59, 0x0A5C},   {0x0A5E, 0x0A5E},   {0x0A66, 0x0A76},
    {0x0A81, 0x0A83},   {0x0A85, 0x0A8D},   {0x0A8F, 0x0A91},   {0x0A93, 0x0AA8},
    {0x0AAA, 0x0AB0},   {0x0AB2, 0x0AB3},   {0x0AB5, 0x0AB9},   {0x0ABC, 0x0AC5},
    {0x0AC7, 0x0AC9},   {0x0ACB, 0x0ACD},   {0x0AD0, 0x0AD0},   {0x0AE0, 0x0AE3},
    {0x0AE6, 0x0AF1},   {0x0AF9, 0x0AFF},   {0x0B01, 0x0B03},   {0x0B05, 0x0B0C},
    {0x0B0F, 0x0B10},   {0x0B13, 0x0B28},   {0x0B2A, 0x0B30},   {0x0B32, 0x0B33},
    {0x0B35, 0x0B39},   {0x0B3C, 0x0B44},   {0x0B47, 0x0B48},   {0x0B4B, 0x0B4D},
    {0x0B55, 0x0B57},   {0x0B5C, 0x0B5D},   {0x0B5F, 0x0B63},   {0x0B66, 0x0B77},
    {0x0B82, 0x0B83},   {0x0B85, 0x0B8A},   {0x0B8E, 0x0B90},   {0x0B92, 0x0B95},
    {0x0B99, 0x0B9A},   {0x0B9C, 0x0B9C},   {0x0B9E, 0x0B9F},   {0x0BA3, 0x0BA4},
    {0x0BA8, 0x0BAA},   {0x0BAE, 0x0BB9},   {0x0BBE, 0x0BC2},   {0x0BC6, 0x0BC8},
    {0x0BCA, 0x0BCD},   {0x0BD0, 0x0BD0},   {0x0BD7, 0x0BD7},   {0x0BE6, 0x0BFA},
    {0x0C00, 0x0C0C},   {0x0C0E, 0x0C10},   {0x0C12, 0x0C28},   {0x0C2A, 0x0C39},
    {0x0C3C, 0x0C44},   {0x0C46, 0x0C48},   {0x0C4A, 0x0C4D},   {0x0C55, 0x0C56},
    {0x0C58, 0x0C5A},   {0x0C5D, 0x0C5D},   {0x0C60, 0x0C63},   {0x0C66, 0x0C6F},
    {0x0C77, 0x0C8C},   {0x0C8E, 0x0C90},   {0x0C92, 0x0CA8},   {0x0CAA, 0x0CB3},
    {0x0CB5, 0x0CB9},   {0x0CBC, 0x0CC4},   {0x0CC6, 0x0CC8},   {0x0CCA, 0x0CCD},
    {0x0CD5, 0x0CD6},   {0x0CDD, 0x0CDE},   {0x0CE0, 0x0CE3},   {0x0CE6, 0x0CEF},
    {0x0CF1, 0x0CF3},   {0x0D00, 0x0D0C},   {0x0D0E, 0x0D10},   {0x0D12, 0x0D44},
    {0x0D46, 0x0D48},   {0x0D4A, 0x0D4F},   {0x0D54, 0x0D63},   {0x0D66, 0x0D7F},
    {0x0D81, 0x0D83},   {0x0D85, 0x0D96},   {0x0D9A, 0x0DB1},   {0x0DB3, 0x0DBB},
    {0x0DBD, 0x0DBD},   {0x0DC0, 0x0DC6},   {0x0DCA, 0x0DCA},   {0x0DCF, 0x0DD4},
    {0x0DD6, 0x0DD6},   {0x0DD8, 0x0DDF},   {0x0DE6, 0x0DEF},   {0x0DF2, 0x0DF4},
    {0x0E01, 0x0E3A},   {0x0E3F, 0x0E5B},   {0x0E81, 0x0E82},   {0x0E84, 0x0E84},
    {0x0E86, 0x0E8A},   {0x0E8C, 0x0EA3},   {0x0EA5, 0x0EA5},   {0x0EA7, 0x0EBD},
    {0x0EC0, 0x0EC4},   {0x0EC6, 0x0EC6},   {0x0EC8, 0x0ECE},   {0x0ED0, 0x0ED9},
    {0x0EDC, 0x0EDF},   {0x0F00, 0x0F47},   {0x0F49, 0x0F6C},   {0x0F71, 0x0F97},
    {0x0F99, 0x0FBC},   {0x0FBE, 0x0FCC},   {0x0FCE, 0x0FDA},   {0x1000, 0x10C5},
    {0x10C7, 0x10C7},   {0x10CD, 0x10CD},   {0x10D0, 0x1248},   {0x124A, 0x124D},
    {0x1250, 0x1256},   {0x1258, 0x1258},   {0x125A, 0x125D},   {0x1260, 0x1288},
    {0x128A, 0x128D},   {0x1290, 0x12B0},   {0x12B2, 0x12B5},   {0x12B8, 0x12BE},
    {0x12C0, 0x12C0},   {0x12C2, 0x12C5},   {0x12C8, 0x12D6},   {0x12D8, 0x1310},
    {0x1312, 0x1315},   {0x1318, 0x135A},   {0x135D, 0x137C},   {0x1380, 0x1399},
    {0x13A0, 0x13F5},   {0x13F8, 0x13FD},   {0x1400, 0x167F},   {0x1681, 0x169C},
    {0x16A0, 0x16F8},   {0x1700, 0x1715},   {0x171F, 0x1736},   {0x1740, 0x1753},
    {0x1760, 0x176C},   {0x176E, 0x1770},   {0x1772, 0x1773},   {0x1780, 0x17DD},
    {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1800, 0x180D},   {0x180F, 0x1819},
    {0x1820, 0x1878},   {0x1880, 0x18AA},   {0x18B0, 0x18F5},   {0x1900, 0x191E},
    {0x1920, 0x192B},   {0x1930, 0x193B},   {0x1940, 0x1940},   {0x1944, 0x196D},
    {0x1970, 0x1974},   {0x1980, 0x19AB},   {0x19B0, 0x19C9},   {0x19D0, 0x19DA},
    {0x19DE, 0x1A1B},   {0x1A1E, 0x1A5E},   {0x1A60, 0x1A7C},   {0x1A7F, 0x1A89},
    {0x1A90, 0x1A99},   {0x1AA0, 0x1AAD},   {0x1AB0, 0x1ACE},   {0x1B00, 0x1B4C},
    {0x1B50, 0x1B7E},   {0x1B80, 0x1BF3},   {0x1BFC, 0x1C37},   {0x1C3B, 0x1C49},
    {0x1C4D, 0x1C88},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CC7},   {0x1CD0, 0x1CFA},
    {0x1D00, 0x1F15},   {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},   {0x1F48, 0x1F4D},
    {0x1F50, 0x1F57},   {0x1F59, 0x1F59},   {0x1F5B, 0x1F5B},   {0x1F5D, 0x1F5D},
    {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},   {0x1FB6, 0x1FC4},   {0x1FC6, 0x1FD3},
    {0x1FD6, 0x1FDB},   {0x1FDD, 0x1FEF},   {0x1FF2, 0x1FF4},   {0x1FF6, 0x1FFE},
    {0x2010, 0x2027},   {0x2030, 0x205E},   {0x2070, 0x2071},   {0x2074, 0x208E},
    {0x2090, 0x209C},   {0x20A0, 0x20C0},   {0x20D0, 0x20F0},   {0x2100, 0x218B},
    {0x2190, 0x2426},   {0x2440, 0x244A},   {0x2460, 0x2B73},   {0x2B76, 0x2B95},
    {0x2B97, 0x2CF3},   {0x2CF9, 0x2D25},   {0x2D27, 0x2D27},   {0x2D2D, 0x2D2D},
    {0x2D30, 0x2D67},   {0x2D6F, 0x2D70},   {0x2D7F, 0x2D96},   {0x2DA0, 0x2DA6},
    {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},   {0x2DB8, 0x2DBE},   {0x2DC0, 0x2DC6},
    {0x2DC8, 0x2DCE},   {0x2DD0, 0x2DD6},   {0x2DD8, 0x2DDE},   {0x2DE0, 0x2E5D},
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},
    {0x3001, 0x303F},   {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},
    {0x3131, 0x318E},   {0x3190, 0x31E3},   {0x31F0, 0x321E},   {0x3220, 0xA48C},
    {0xA490, 0xA4C6},   {0xA4D0, 0xA62B},   {0xA640, 0xA6F7},   {0xA700, 0xA7CA},
    {0xA7D0, 0xA7D1},   {0xA7D3, 0xA7D3},   {0xA7D5, 0xA7D9},   {0xA7F2, 0xA82C},
    {0xA830, 0xA839},   {0xA840, 0xA877},   {0xA880, 0xA8C5},   {0xA8CE, 0xA8D9},
    {0xA8E0, 0xA953},   {0xA95F, 0xA97C},   {0xA980, 0xA9CD},   {0xA9CF, 0xA9D9},
    {0xA9DE, 0xA9FE},   {0xAA00, 0xAA36},   {0xAA40, 0xAA4D},   {0xAA50, 0xAA59},
    {0xAA5C, 0xAAC2},   {0xAADB, 0xAAF6},   {0xAB01, 0xAB06},   {0xAB09, 0xAB0E},
    {0xAB11, 0xAB16},   {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},   {0xAB30, 0xAB6B},
    {0xAB70, 0xABED},   {0xABF0, 0xABF9},   {0xAC00, 0xD7A3},   {0xD7B0, 0xD7C6},
    {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFB00, 0xFB06},
    {0xFB13, 0xFB17},   {0xFB1D, 0xFB36},   {0xFB38, 0xFB3C},   {0xFB3E, 0xFB3E},
    {0xFB40, 0xFB41},   {0xFB43, 0xFB44},   {0xFB46, 0xFBC2},   {0xFBD3, 0xFD8F},
    {0xFD92, 0xFDC7},   {0xFDCF, 0xFDCF},   {0xFDF0, 0xFE19},   {0xFE20, 0xFE52},
    {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFE70, 0xFE74},   {0xFE76, 0xFEFC},
    {0xFF01, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},   {0xFFD2, 0xFFD7},
    {0xFFDA, 0xFFDC},   {0xFFE0, 0xFFE6},   {0xFFE8, 0xFFEE},   {0xFFFC, 0xFFFD},
    {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A}, {0x1003C, 0x1003D},
    {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA}, {0x10100, 0x10102},
    {0x10107, 0x10133}, {0x10137, 0x1018E}, {0x10190, 0x1019C}, {0x101A0, 0x101A0},
    {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0}, {0x102E0, 0x102FB},
    {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A}, {0x10380, 0x1039D},
    {0x1039F, 0x103C3}, {0x103C8, 0x103D5}, {0x10400, 0x1049D}, {0x104A0, 0x104A9},
    {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527}, {0x10530, 0x10563},
    {0x1056F, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592}, {0x10594, 0x10595},
    {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9}, {0x105BB, 0x105BC},
    {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805}, {0x10808, 0x10808},
    {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C}, {0x1083F, 0x10855},
    {0x10857, 0x1089E}, {0x108A7, 0x108AF}, {0x108E0, 0x108F2}, {0x108F4, 0x108F5},
    {0x108FB, 0x1091B}, {0x1091F, 0x10939}, {0x1093F, 0x1093F}, {0x10980, 0x109B7},
    {0x109BC, 0x109CF}, {0x109D2, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A13},
    {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A48},
    {0x10A50, 0x10A58}, {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6}, {0x10AEB, 0x10AF6},
    {0x10B00, 0x10B35}, {0x10B39, 0x10B55}, {0x10B58, 0x10B72}, {0x10B78, 0x10B91},
    {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2},
    {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E},
    {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1}, {0x10EFD, 0x10F27},
    {0x10F30, 0x10F59}, {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB}, {0x10FE0, 0x10FF6},
    {0x11000, 0x1104D}, {0x11052, 0x11075}, {0x1107F, 0x110BC}, {0x110BE, 0x110C2},
    {0x110D0, 0x110E8}, {0x110F0, 0x110F9}, {0x11100, 0x11134}, {0x11136, 0x11147},
    {0x11150, 0x11176}, {0x11180, 0x111DF}, {0x111E1, 0x111F4}, {0x11200, 0x11211},
    {0x11213, 0x11241}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128A, 0x1128D},
    {0x1128F, 0x1129D}, {0x1129F, 0x112A9}, {0x112B0, 0x112EA}, {0x112F0, 0x112F9},
    {0x11300, 0x11303}, {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328},
    {0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133B, 0x11344},
    {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11350, 0x11350}, {0x11357, 0x11357},
    {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11400, 0x1145B},
    {0x1145D, 0x11461}, {0x11480, 0x114C7}, {0x114D0, 0x114D9}, {0x11580, 0x115B5},
    {0x115B8, 0x115DD}, {0x11600, 0x11644}, {0x11650, 0x11659}, {0x11660, 0x1166C},
    {0x11680, 0x116B9}, {0x116C0, 0x116C9}, {0x11700, 0x1171A}, {0x1171D, 0x1172B},
    {0x11730, 0x11746}, {0x11800, 0x1183B}, {0x118A0, 0x118F2}, {0x118FF, 0x11906},
    {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935},
    {0x11937, 0x11938}, {0x1193B, 0x11946}, {0x11950, 0x11959}, {0x119A0, 0x119A7},
    {0x119AA, 0x119D7}, {0x119DA, 0x119E4}, {0x11A00, 0x11A47}, {0x11A50, 0x11AA2},
    {0x11AB0, 0x11AF8}, {0x11B00, 0x11B09}, {0x11C00, 0x11C08}, {0x11C0A, 0x11C36},
    {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F}, {0x11C92, 0x11CA7},
    {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09}, {0x11D0B, 0x11D36},
    {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47}, {0x11D50, 0x11D59},
    {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E}, {0x11D90, 0x11D91},
    {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8}, {0x11F00, 0x11F10},
    {0x11F12, 0x11F3A}, {0x11F3E, 0x11F59}, {0x11FB0, 0x11FB0}, {0x11FC0, 0x11FF1},
    {0x11FFF, 0x12399}, {0x12400, 0x1246E}, {0x12470, 0x12474}, {0x12480, 0x12543},
    {0x12F90, 0x12FF2}, {0x13000, 0x1342F}, {0x13440, 0x13455}, {0x14400, 0x14646},
    {0x16800, 0x16A38}, {0x16A40, 0x16A5E}, {0x16A60, 0x16A69}, {0x16A6E, 0x16ABE},
    {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5}, {0x16B00, 0x16B45},
    {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F},
    {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87}, {0x16F8F, 0x16F9F},
    {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5},
    {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE},
    {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152}, {0x1B155, 0x1B155},
    {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C},
    {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F}, {0x1CF00, 0x1CF2D},
    {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5}, {0x1D100, 0x1D126},
    {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245}, {0x1D2C0, 0x1D2D3},
    {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356}, {0x1D360, 0x1D378}, {0x1D400, 0x1D454},
    {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6},
    {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3},
    {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C},
    {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546},
    {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB}, {0x1D7CE, 0x1DA8B},
    {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1DF00, 0x1DF1E}, {0x1DF25, 0x1DF2A},
    {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024},
    {0x1E026, 0x1E02A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F}, {0x1E100, 0x1E12C},
    {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F}, {0x1E290, 0x1E2AE},
    {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E4D0, 0x1E4F9}, {0x1E7E0, 0x1E7E6},
    {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4},
    {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B}, {0x1E950, 0x1E959}, {0x1E95E, 0x1E95F},
    {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F},
    {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32},
    {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42},
    {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F},
    {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59},
    {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62},
    {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77},
    {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B},
    {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x1EEF0, 0x1EEF1},
    {0x1F000, 0x1F02B}, {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE}, {0x1F0B1, 0x1F0BF},
    {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD}, {0x1F1E6, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F6D7}, {0x1F6DC, 0x1F6EC}, {0x1F6F0, 0x1F6FC}, {0x1F700, 0x1F776},
    {0x1F77B, 0x1F7D9}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F800, 0x1F80B},
    {0x1F810, 0x1F847}, {0x1F850, 0x1F859}, {0x1F860, 0x1F887}, {0x1F890, 0x1F8AD},
    {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D}, {0x1FA70, 0x1FA7C},
    {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB},
    {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x1FB00, 0x1FB92}, {0x1FB94, 0x1FBCA},
    {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D},
    {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A},
    {0x31350, 0x323AF}, {0xE0100, 0xE01EF},
};

bool isPrintable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    if (cp < 0xA0) return false;
    auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                               [](char32_t value, const CodeRange& r) { return value < r.first; });
    return it != std::begin(kPrintable) && cp <= std::prev(it)->last;
}

void appendHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
    constexpr char kHex[] = "0123456789abcdef";
    out.append(prefix);
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// ---------------------------------------------------------------------------
// Latency

// `value / unit` with up to `digits` decimals, trailing zeros dropped.
void appendDecimal(std::string& out, uint64_t value, uint64_t unit, int digits) {
    out += std::to_string(value / unit);
    uint64_t rest = value % unit;
    if (rest == 0) return;
    std::string decimals(static_cast<size_t>(digits), '0');
    for (int k = digits - 1; k >= 0; --k, rest /= 10)
        decimals[static_cast<size_t>(k)] = static_cast<char>('0' + rest % 10);
    decimals.erase(decimals.find_last_not_of('0') + 1);
    out.append(".").append(decimals);
}

// ---------------------------------------------------------------------------
// Client address

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The leftmost entry of a comma-separated address list, when every entry is
// an IP address; the empty text otherwise.
std::string_view leftmostAddress(std::string_view list) {
    if (list.empty()) return {};
    std::string_view leftmost;
    bool first = true;
    for (;;) {
        size_t comma = list.find(',');
        std::string_view entry = trimBlanks(list.substr(0, comma));
        if (!isIpAddress(entry)) return {};
        if (first) leftmost = entry;
        first = false;
        if (comma == std::string_view::npos) return leftmost;
        list.remove_prefix(comma + 1);
    }
}

// ---------------------------------------------------------------------------
// Masking

bool isSecretMember(std::string_view name) {
    auto decoded = queryUnescape(name);
    return decoded && (*decoded == "code" || *decoded == "state");
}

// A query with the value of each "code" and "state" member written as "*".
std::string maskCallbackQuery(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    for (;;) {
        size_t amp = query.find('&');
        std::string_view member = query.substr(0, amp);
        size_t eq = member.find('=');
        if (eq != std::string_view::npos && isSecretMember(member.substr(0, eq))) {
            out.append(member.substr(0, eq + 1)).append("*");
        } else {
            out.append(member);
        }
        if (amp == std::string_view::npos) return out;
        out += '&';
        query.remove_prefix(amp + 1);
    }
}

bool isCallback(const Request& req) { return req.method == "GET" && req.path == "/callback"; }

bool isMaskedHeader(std::string_view name) {
    return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Cookie") ||
           equalsIgnoreCase(name, "Proxy-Authorization");
}

std::string protocolName(unsigned version) {
    if (version == 10) return "HTTP/1.0";
    if (version == 11) return "HTTP/1.1";
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

bool containsIgnoreCase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (equalsIgnoreCase(text.substr(i, part.size()), part)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Writing

// Every record and report goes out in one resumed write, under the lock that
// the standard logger shares.
void writeLocked(int fd, std::string_view bytes) { writeSerialized(fd, bytes); }

// The records finished on this thread in the current turn of its event loop, for one file:
// written together, in the order they finished, with one write once the turn's ready work is
// done and before the loop waits for the network again. So a record is out no later than it
// was when each had a write of its own, up to the rest of that turn, and no timer holds it back.
struct PendingRecords {
    static constexpr size_t kKeptCapacity = 64 * 1024;

    int fd = -1;
    std::string bytes;

    void flush() {
        if (bytes.empty()) return;
        writeLocked(fd, bytes);
        bytes.clear();
        if (bytes.capacity() > kKeptCapacity) bytes.shrink_to_fit();
    }
    ~PendingRecords() { flush(); }
};

thread_local PendingRecords pendingRecords;

void flushPendingRecords() { pendingRecords.flush(); }

// Writes a record with the others of this loop turn, or at once on a thread that runs no loop.
void writeRecord(int fd, const std::string& record) {
    if (!pendingRecords.bytes.empty() && pendingRecords.fd != fd) pendingRecords.flush();
    if (pendingRecords.bytes.empty()) {
        if (!runBeforeLoopWaits(&flushPendingRecords)) {
            writeLocked(fd, record);
            return;
        }
        pendingRecords.fd = fd;
    }
    pendingRecords.bytes += record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces of a record

std::string formatLatency(std::chrono::nanoseconds latency) {
    constexpr int64_t kMinute = 60'000'000'000;
    constexpr uint64_t kSecond = 1'000'000'000;
    int64_t n = latency.count();
    if (n > kMinute) n -= n % static_cast<int64_t>(kSecond);
    if (n == 0) return "0s";

    std::string out;
    uint64_t u = static_cast<uint64_t>(n);
    if (n < 0) {
        out += '-';
        u = 0 - u;
    }
    if (u < 1'000) {
        out.append(std::to_string(u)).append("ns");
    } else if (u < 1'000'000) {
        appendDecimal(out, u, 1'000, 3);
        out.append("\u00b5s");
    } else if (u < kSecond) {
        appendDecimal(out, u, 1'000'000, 6);
        out.append("ms");
    } else {
        uint64_t seconds = u / kSecond;
        uint64_t hours = seconds / 3600;
        uint64_t minutes = seconds / 60 % 60;
        if (hours > 0) out.append(std::to_string(hours)).append("h");
        if (hours > 0 || minutes > 0) out.append(std::to_string(minutes)).append("m");
        appendDecimal(out, u % (60 * kSecond), kSecond, 9);
        out.append("s");
    }
    return out;
}

bool isIpAddress(std::string_view text) {
    // The longest IPv6 text, with an IPv4 tail, is 45 characters.
    char buffer[64];
    if (text.empty() || text.size() >= sizeof buffer) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';
    unsigned char address[16];
    return inet_pton(AF_INET, buffer, address) == 1 || inet_pton(AF_INET6, buffer, address) == 1;
}

std::string loggedClientAddress(const Request& req) {
    if (trustedProxies()) return clientAddress(req);
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
        std::string_view address = leftmostAddress(req.header(name));
        if (!address.empty()) return std::string(address);
    }
    return req.peerAddress;
}

std::string quotePath(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        auto [cp, length] = decodeUtf8(text, i);
        if (length == kInvalid) {
            appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (isPrintable(cp)) {
            out.append(text.substr(i, length));
        } else {
            switch (cp) {
                case '\a':
                    out.append("\\a");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\v':
                    out.append("\\v");
                    break;
                default:
                    if (cp < 0x80) {
                        appendHex(out, "\\x", cp, 2);
                    } else if (cp < 0x10000) {
                        appendHex(out, "\\u", cp, 4);
                    } else {
                        appendHex(out, "\\U", cp, 8);
                    }
            }
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string maskedQuery(const Request& req) {
    return isCallback(req) ? maskCallbackQuery(req.rawQuery) : req.rawQuery;
}

std::string loggedTarget(const Request& req) {
    if (req.rawQuery.empty()) return req.path;
    return req.path + "?" + maskedQuery(req);
}

std::string recordTimestamp(std::string_view loggerTimestamp) {
    size_t blank = loggerTimestamp.find(' ');
    if (blank == std::string_view::npos) return std::string(loggerTimestamp);
    std::string out(loggerTimestamp.substr(0, blank));
    out.append(" - ").append(loggerTimestamp.substr(blank + 1));
    return out;
}

std::string_view statusColor(int status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[90;43m";
    return "\x1b[97;41m";
}

std::string_view methodColor(std::string_view method) {
    if (method == "GET") return "\x1b[97;44m";
    if (method == "POST") return "\x1b[97;46m";
    if (method == "PUT") return "\x1b[90;43m";
    if (method == "DELETE") return "\x1b[97;41m";
    if (method == "PATCH") return "\x1b[97;42m";
    if (method == "HEAD") return "\x1b[97;45m";
    if (method == "OPTIONS") return "\x1b[90;47m";
    return kReset;
}

std::string formatRecord(std::string_view timestamp, int status, std::chrono::nanoseconds latency,
                         const Request& req, const std::vector<std::string>& failures,
                         bool colors) {
    std::string_view reset = colors ? kReset : std::string_view();
    std::string target = quotePath(loggedTarget(req));

    std::string out;
    out.reserve(96 + target.size());
    out.append(kTag).append(timestamp).append(" |");
    if (colors) out.append(statusColor(status));
    out += ' ';
    appendRight(out, std::to_string(status), 3);
    out.append(" ").append(reset).append("| ");
    appendRight(out, formatLatency(latency), 13);
    out.append(" | ");
    appendRight(out, loggedClientAddress(req), 15);
    out.append(" |");
    if (colors) out.append(methodColor(req.method));
    out += ' ';
    appendLeft(out, req.method, 7);
    out.append(" ").append(reset).append(" ").append(target).append("\n");

    for (size_t k = 0; k < failures.size(); ++k) {
        std::string number = std::to_string(k + 1);
        if (number.size() < 2) number.insert(0, "0");
        out.append("Error #").append(number).append(": ").append(failures[k]).append("\n");
    }
    return out;
}

// ---------------------------------------------------------------------------
// Reports

std::string formatLostConnectionReport(std::string_view loggerTimestamp, const Request& req,
                                       std::string_view failure) {
    std::string target = req.target;
    if (isCallback(req)) {
        if (size_t mark = target.find('?'); mark != std::string::npos)
            target = target.substr(0, mark + 1) + maskCallbackQuery(target.substr(mark + 1));
    }

    std::string out;
    out.append("\n\n").append(kRed).append(loggerTimestamp).append(" ").append(failure);
    out.append("\n").append(req.method).append(" ").append(target).append(" ");
    out.append(protocolName(req.version)).append("\r\n");
    for (const auto& [name, value] : req.headers) {
        out.append(name).append(": ").append(isMaskedHeader(name) ? "*" : value).append("\r\n");
    }
    out.append("\r\n").append(kReset).append("\n");
    return out;
}

std::string formatRecoveryReport(std::string_view loggerTimestamp, std::string_view recordTimestamp,
                                 std::string_view failure, std::string_view listing) {
    std::string out;
    out.reserve(64 + failure.size() + listing.size());
    out.append("\n\n").append(kRed).append(loggerTimestamp).append(" [Recovery] ");
    out.append(recordTimestamp).append(" panic recovered:\n").append(failure).append("\n");
    out.append(listing).append(kReset).append("\n");
    return out;
}

bool isLostConnection(std::string_view failure) {
    return containsIgnoreCase(failure, "broken pipe") ||
           containsIgnoreCase(failure, "connection reset by peer");
}

// ---------------------------------------------------------------------------
// Where a failure was thrown

namespace detail {
namespace {

constexpr size_t kMaxFrames = 64;

// The calls active at this thread's latest throw, innermost first, and what
// was thrown. Constant-initialised, so reading it needs no set-up.
struct ThrowSite {
    const void* object = nullptr;
    const std::type_info* type = nullptr;
    size_t frames = 0;
    boost::stacktrace::frame::native_frame_ptr_t addresses[kMaxFrames + 1] = {};
};
thread_local ThrowSite lastThrow;

std::string hexNumber(uintptr_t value) {
    constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kHex[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

// One line per call: " 3# name at file:line" when the source is known, else
// " 3# name in module+0xoffset" (the offset is what addr2line -e module reads),
// the name left out when the symbol is not known.
std::string formatListing(const boost::stacktrace::frame::native_frame_ptr_t* addresses,
                          size_t count) {
#if defined(QUORVO_STACKTRACE_LIBBACKTRACE)
    static std::mutex symbolizing;
    std::lock_guard guard(symbolizing);
#endif
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        boost::stacktrace::frame frame(addresses[i]);
        std::string index = std::to_string(i);
        if (index.size() < 2) out += ' ';
        out.append(index).append("# ");
        std::string name = frame.name();
        out.append(name);
#if defined(QUORVO_STACKTRACE_LIBBACKTRACE)
        if (std::string file = frame.source_file(); !file.empty()) {
            out.append(" at ").append(file).append(":").append(std::to_string(frame.source_line()));
            out += '\n';
            continue;
        }
#endif
        Dl_info info{};
        if (dladdr(addresses[i], &info) != 0 && info.dli_fname && *info.dli_fname) {
            auto offset = reinterpret_cast<uintptr_t>(addresses[i]) -
                          reinterpret_cast<uintptr_t>(info.dli_fbase);
            if (!name.empty()) out.append(" in ");
            out.append(info.dli_fname).append("+").append(hexNumber(offset));
        } else if (name.empty()) {
            out.append(hexNumber(reinterpret_cast<uintptr_t>(addresses[i])));
        }
        out += '\n';
    }
    return out;
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow realCxaThrow() {
    static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    return real;
}

// Called at every throw of this process, before the exception starts on its
// way: remembers the calls that led here. Takes no lock and allocates nothing.
__attribute__((noinline)) void noteThrow(void* object, std::type_info* type) noexcept {
    ThrowSite& site = lastThrow;
    site.object = object;
    site.type = type;
    site.frames = 0;
    // Skips noteThrow itself and the __cxa_throw below; the count includes the
    // terminating null entry.
    size_t stored = boost::stacktrace::safe_dump_to(2, site.addresses, sizeof site.addresses);
    site.frames = stored > 0 ? stored - 1 : 0;
}

[[noreturn]] void throwOnwards(void* object, std::type_info* type, void (*destroy)(void*)) {
    CxaThrow real = realCxaThrow();
    if (!real) std::abort();
#if defined(QUORVO_ADDRESS_SANITIZER)
    // What the sanitizer's own __cxa_throw does, in case this one replaced it.
    __asan_handle_no_return();
#endif
    real(object, type, destroy);
    std::abort();  // __cxa_throw does not return
}

}  // namespace

void forgetThrowSite() {
    lastThrow.object = nullptr;
    lastThrow.type = nullptr;
    lastThrow.frames = 0;
}

std::string currentFailureListing(const std::exception* thrown) {
    const ThrowSite& site = lastThrow;
    bool known = false;
    if (site.frames > 0) {
        if (thrown) {
            known = dynamic_cast<const void*>(thrown) == site.object;
        } else {
            const std::type_info* type = abi::__cxa_current_exception_type();
            known = type && site.type && *type == *site.type;
        }
    }
    if (known) return formatListing(site.addresses, site.frames);

    // Thrown where no note was taken (another thread, a rethrown exception_ptr):
    // the calls that are handling it.
    boost::stacktrace::stacktrace here(0, kMaxFrames);
    std::vector<boost::stacktrace::frame::native_frame_ptr_t> addresses;
    addresses.reserve(here.size());
    for (const auto& frame : here) addresses.push_back(frame.address());
    return formatListing(addresses.data(), addresses.size());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The filters

namespace {

std::string unknownFailureText() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown failure";
    return "unknown failure of type " + boost::core::demangle(type->name());
}

void reportFailure(int errFd, std::string_view failure, std::string_view listing) {
    std::string loggerTime = logTimestamp();
    writeLocked(errFd,
                formatRecoveryReport(loggerTime, recordTimestamp(loggerTime), failure, listing));
}

// The stream of an answer already started, guarded: a failure inside it is
// reported and ends the answer cut short, without the piece being made.
BodyStream guardStream(BodyStream inner, int errFd) {
    return [inner = std::move(inner), errFd](std::string& out) -> Piece {
        const size_t kept = out.size();
        std::string failure;
        std::string listing;
        detail::forgetThrowSite();
        try {
            return inner(out);
        } catch (abi::__forced_unwind&) {
            throw;  // a cancelled thread must finish unwinding
        } catch (const std::exception& e) {
            failure = e.what();
            listing = detail::currentFailureListing(&e);
        } catch (...) {
            failure = unknownFailureText();
            listing = detail::currentFailureListing(nullptr);
        }
        reportFailure(errFd, failure, listing);
        out.resize(kept);
        return Piece::Failed;
    };
}

}  // namespace

bool colorsWanted(int fd) {
    const char* term = std::getenv("TERM");
    return isatty(fd) == 1 && !(term && std::string_view(term) == "dumb");
}

RequestObserver makeRequestLog(int outFd, int errFd, bool colors) {
    return [outFd, errFd, colors](const Request& req, const Answer& answer,
                                  std::chrono::nanoseconds elapsed,
                                  const std::vector<std::string>& writeFailures) {
        std::string loggerTime = logTimestamp();
        for (const auto& failure : writeFailures) {
            if (isLostConnection(failure))
                writeLocked(errFd, formatLostConnectionReport(loggerTime, req, failure));
        }

        const std::vector<std::string>* failures = &answer.failures;
        std::vector<std::string> joined;
        if (!writeFailures.empty()) {
            joined = answer.failures;
            joined.insert(joined.end(), writeFailures.begin(), writeFailures.end());
            failures = &joined;
        }
        writeRecord(outFd, formatRecord(recordTimestamp(loggerTime), answer.status, elapsed, req,
                                        *failures, colors));
    };
}

HandlerWrapper makeRecovery(int errFd) {
    return [errFd](const Handler& handler, const Request& req) -> Answer {
        std::string failure;
        std::string listing;
        detail::forgetThrowSite();
        try {
            Answer answer = handler(req);
            if (answer.stream) answer.stream = guardStream(std::move(answer.stream), errFd);
            return answer;
        } catch (abi::__forced_unwind&) {
            throw;  // a cancelled thread must finish unwinding
        } catch (const std::exception& e) {
            failure = e.what();
            listing = detail::currentFailureListing(&e);
        } catch (...) {
            failure = unknownFailureText();
            listing = detail::currentFailureListing(nullptr);
        }
        reportFailure(errFd, failure, listing);
        Answer failed;
        failed.status = 500;
        return failed;
    };
}

void installRequestFilters(Router& router, int outFd, int errFd) {
    router.setObserver(makeRequestLog(outFd, errFd, colorsWanted(outFd)));
    router.setWrapper(makeRecovery(errFd));
}

}  // namespace quorvo

// Every throw of the process passes here first, so that the recovery can list
// the calls where a failure was thrown rather than only where it was caught.
// The C++ runtime's own __cxa_throw (or a sanitizer's, which calls it) then
// throws as usual.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    quorvo::detail::noteThrow(object, type);
    quorvo::detail::throwOnwards(object, type, destroy);
}
}  // namespace __cxxabiv1
