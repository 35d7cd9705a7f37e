#include "speed/gbk_xml.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "platform/file.h"

namespace tarvospeed {

namespace {

// The length of the UTF-8 sequence that starts at `p` and the code
// point it holds; 0 for a byte no sequence starts with.
std::size_t utf8_decode(const char* p, std::size_t left, std::uint32_t& cp) {
    const auto b = static_cast<unsigned char>(p[0]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || n > left) return 0;
    cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if ((c >> 6) != 2) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return n;
}

// With `references`, a character the target code page cannot hold is written
// as an XML character reference ("&#xD55C;") instead of failing the whole
// text; only the library files ask for that, where it is read back as the
// character.
int convert(const char* to, const char* from, const std::string& in, std::string& out,
            bool references = false) {
    out.clear();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    std::string buf(in.size() * 2 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    std::size_t src_left = in.size();
    int result = 0;
    while (src_left > 0) {
        char* dst = buf.data();
        std::size_t dst_left = buf.size();
        std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(buf.data(), buf.size() - dst_left);
        if (r != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        std::uint32_t cp = 0;
        const std::size_t n = references && errno == EILSEQ ? utf8_decode(src, src_left, cp) : 0;
        if (n == 0) {
            result = -1;
            break;
        }
        char ref[16];
        std::snprintf(ref, sizeof ref, "&#x%X;", static_cast<unsigned>(cp));
        out += ref;
        src += n;
        src_left -= n;
    }
    iconv_close(cd);
    return result;
}

}  // namespace

int gbk_to_utf8(const std::string& in, std::string& out) {
    return convert("UTF-8", "GBK", in, out);
}

int utf8_to_gbk(const std::string& in, std::string& out) {
    return convert("GBK", "UTF-8", in, out);
}

XmlLoad load_gbk_xml(const std::string& path, pugi::xml_document& doc) {
    std::string raw;
    if (platform::file_read_all(path.c_str(), raw) != 0)
        return errno == ENOENT ? XmlLoad::missing : XmlLoad::damaged;
    std::string text;
    if (gbk_to_utf8(raw, text) != 0) return XmlLoad::damaged;
    pugi::xml_parse_result r =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration,
                        pugi::encoding_utf8);
    return r ? XmlLoad::ok : XmlLoad::damaged;
}

void new_gbk_xml(pugi::xml_document& doc) {
    doc.reset();
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "GB2312";
}

int save_gbk_xml(const std::string& path, const pugi::xml_document& doc) {
    std::ostringstream s;
    doc.save(s, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    std::string gbk;
    if (convert("GBK", "UTF-8", s.str(), gbk, true) != 0) return -1;
    return platform::file_replace(path.c_str(), gbk);
}

}  // namespace tarvospeed
