#include "engine/agent/web/builtin_files.h"

#include <mutex>
#include <vector>

namespace {

// A 1x1 transparent GIF: the pictures are the look of a site, not of this server.
const uint8_t kPixelGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                             0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00,
                             0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02,
                             0x44, 0x01, 0x00, 0x3B};
// A 1x1 icon (ICO header, one 32-bit BMP image).
const uint8_t kIcon[] = {0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00,
                         0x30, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00,
                         0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x6E, 0xB4, 0xFF, 0x00, 0x00, 0x00, 0x00};

const char kStyles[] =
    "body { font-family: sans-serif; margin: 0; color: #222; }\n"
    "h1, h2 { color: #1c4f8c; }\n"
    "table { border-collapse: collapse; }\n"
    "td, th { padding: 2px 8px; border: 1px solid #ccc; }\n";
// The pieces the administration pages are built from: the rest of the head, the banner, the foot.
const char kPageTop[] =
    "<meta charset=\"utf-8\">\r\n<title>Lumoprobe</title>\r\n"
    "<link rel=\"stylesheet\" href=\"/tallyrun/styles_dvk.css\">\r\n</head>\r\n";
const char kPageTop2[] = "<div class=\"top\"><h1>Lumoprobe</h1></div>\r\n";
const char kPageTop2Oem[] = "<div class=\"top\"></div>\r\n";
const char kPageBottom[] = "<hr>\r\n</body></html>\r\n";

struct Source {
  const char* name;
  const char* type;
  const uint8_t* content;
  size_t length;
};

#define TEXT(s) reinterpret_cast<const uint8_t*>(s), sizeof(s) - 1
const Source kSources[] = {
    {"topback.gif", "image/gif", kPixelGif, sizeof kPixelGif},
    {"blugrad.gif", "image/gif", kPixelGif, sizeof kPixelGif},
    {"bottomback.gif", "image/gif", kPixelGif, sizeof kPixelGif},
    {"bullet2.gif", "image/gif", kPixelGif, sizeof kPixelGif},
    {"logo.gif", "image/gif", kPixelGif, sizeof kPixelGif},
    {"favicon.ico", "image/x-icon", kIcon, sizeof kIcon},
    {"midback.gif", "image/gif", kPixelGif, sizeof kPixelGif},
    {"sepback.gif", "image/gif", kPixelGif, sizeof kPixelGif},
    {"swoosh.gif", "image/gif", kPixelGif, sizeof kPixelGif},
    {"styles_dvk.css", "text/css", TEXT(kStyles)},
    {"pagetop.html", "text/html", TEXT(kPageTop)},
    {"pagetop2.html", "text/html", TEXT(kPageTop2)},
    {"pagetop2oem.html", "text/html", TEXT(kPageTop2Oem)},
    {"pagebottom.html", "text/html", TEXT(kPageBottom)},
};
#undef TEXT
constexpr int32_t kCount = static_cast<int32_t>(sizeof kSources / sizeof kSources[0]);

std::once_flag gOnce;
std::vector<uint8_t> gResponses[kCount];
BuiltinFile gFiles[kCount];

void Build() {
  for (int32_t i = 0; i < kCount; ++i) {
    const Source& s = kSources[i];
    std::string head = std::string("HTTP/1.1 200 OK\r\nServer: Lumoprobe\r\nCache-control: max-age=86400\r\nContent-Type: ") +
                       s.type + "\r\nContent-Length: " + std::to_string(s.length) + "\r\n\r\n";
    gResponses[i].assign(head.begin(), head.end());
    gResponses[i].insert(gResponses[i].end(), s.content, s.content + s.length);
    gFiles[i] = {s.name, gResponses[i].data(), static_cast<int64_t>(gResponses[i].size())};
  }
}

}  // namespace

int32_t BuiltinFileCount() { return kCount; }

const BuiltinFile& GetBuiltinFile(int32_t index) {
  std::call_once(gOnce, Build);
  return gFiles[index];
}

const std::string& NotFoundPage() {
  static const std::string page =
      "<html><head><title>Drovik HTTP Server</title></head><body>\n"
      "<h1>HTTP 1.0 404 Error. File Not Found</h1>\n"
      "<p>The requested URL was not found on this server.</p>\n"
      "<hr><address>Lumoprobe engine web server</address>\n"
      "</body></html>\n";
  return page;
}
