// The desktop's own readers as judges: GLib's key-file reader (how GTK loads its
// settings.ini) and Pango with fontconfig (how GTK reads and loads its font). They
// are loaded at run time, so neither the programs nor the tests link them; where
// they are missing this helper exits with 77 and the calling test skips.
//
//   desktop_readers keyfile FILE GROUP s:KEY|i:KEY...
//       "refused" when GLib will not load the file, else one line per key:
//       "absent", "unreadable", or "value " and the value in hexadecimal.
//   desktop_readers pango-parse DESCRIPTION
//       family, weight, style, stretch and size (in Pango units) as Pango reads them.
//   desktop_readers pango-load DESCRIPTION
//       family and style (fontconfig's) of the face Pango loads for it.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

constexpr int kMissing = 77;

struct GError {
  uint32_t domain;
  int code;
  char* message;
};

void* library(const char* name) {
  void* lib = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(kMissing);
  }
  return lib;
}

template <class F>
F symbol(void* lib, const char* name) {
  void* s = dlsym(lib, name);
  if (s == nullptr) {
    std::fprintf(stderr, "no %s\n", name);
    std::exit(kMissing);
  }
  return reinterpret_cast<F>(s);
}

std::string hex(const char* text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    auto b = static_cast<unsigned char>(*p);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

int keyfile(int argc, char** argv) {
  void* glib = library("libglib-2.0.so.0");
  auto key_file_new = symbol<void* (*)()>(glib, "g_key_file_new");
  auto load = symbol<int (*)(void*, const char*, int, GError**)>(glib, "g_key_file_load_from_file");
  auto get_string = symbol<char* (*)(void*, const char*, const char*, GError**)>(glib, "g_key_file_get_string");
  auto get_integer = symbol<int (*)(void*, const char*, const char*, GError**)>(glib, "g_key_file_get_integer");
  auto has_key = symbol<int (*)(void*, const char*, const char*, GError**)>(glib, "g_key_file_has_key");
  void* kf = key_file_new();
  GError* error = nullptr;
  if (!load(kf, argv[2], 0, &error)) {
    std::printf("refused\n");
    return 0;
  }
  for (int i = 4; i < argc; ++i) {
    const char* key = argv[i] + 2;
    error = nullptr;
    if (!has_key(kf, argv[3], key, &error)) {
      std::printf("absent\n");
      continue;
    }
    error = nullptr;
    if (argv[i][0] == 'i') {
      const int n = get_integer(kf, argv[3], key, &error);
      if (error != nullptr) {
        std::printf("unreadable\n");
      } else {
        std::printf("value %s\n", hex(std::to_string(n).c_str()).c_str());
      }
      continue;
    }
    // GLib may hand back a text along with its error; GTK takes a value only without one.
    char* s = get_string(kf, argv[3], key, &error);
    if (s == nullptr || error != nullptr) {
      std::printf("unreadable\n");
    } else {
      std::printf("value %s\n", hex(s).c_str());
    }
  }
  return 0;
}

int pangoParse(const char* text) {
  void* pango = library("libpango-1.0.so.0");
  auto from_string = symbol<void* (*)(const char*)>(pango, "pango_font_description_from_string");
  auto family = symbol<const char* (*)(void*)>(pango, "pango_font_description_get_family");
  auto weight = symbol<int (*)(void*)>(pango, "pango_font_description_get_weight");
  auto style = symbol<int (*)(void*)>(pango, "pango_font_description_get_style");
  auto stretch = symbol<int (*)(void*)>(pango, "pango_font_description_get_stretch");
  auto size = symbol<int (*)(void*)>(pango, "pango_font_description_get_size");
  void* d = from_string(text);
  const char* f = family(d);
  std::printf("family=%s\nweight=%d\nstyle=%d\nstretch=%d\nsize=%d\n", f ? f : "", weight(d), style(d), stretch(d),
              size(d));
  return 0;
}

int pangoLoad(const char* text) {
  void* pango = library("libpango-1.0.so.0");
  void* ft2 = library("libpangoft2-1.0.so.0");
  void* fc = library("libfontconfig.so.1");
  auto from_string = symbol<void* (*)(const char*)>(pango, "pango_font_description_from_string");
  auto create_context = symbol<void* (*)(void*)>(pango, "pango_font_map_create_context");
  auto load_font = symbol<void* (*)(void*, void*, void*)>(pango, "pango_font_map_load_font");
  auto font_map_new = symbol<void* (*)()>(ft2, "pango_ft2_font_map_new");
  auto pattern_of = symbol<void* (*)(void*)>(ft2, "pango_fc_font_get_pattern");
  auto get_string = symbol<int (*)(void*, const char*, int, unsigned char**)>(fc, "FcPatternGetString");
  void* map = font_map_new();
  void* context = create_context(map);
  void* font = load_font(map, context, from_string(text));
  if (font == nullptr) {
    std::printf("none\n");
    return 0;
  }
  void* pattern = pattern_of(font);
  unsigned char* family = nullptr;
  unsigned char* style = nullptr;
  get_string(pattern, "family", 0, &family);
  get_string(pattern, "style", 0, &style);
  std::printf("%s\t%s\n", family ? reinterpret_cast<char*>(family) : "", style ? reinterpret_cast<char*>(style) : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "keyfile") == 0) return keyfile(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "pango-parse") == 0) return pangoParse(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "pango-load") == 0) return pangoLoad(argv[2]);
  std::fprintf(stderr, "usage: desktop_readers keyfile FILE GROUP s:KEY|i:KEY... | pango-parse TEXT | pango-load TEXT\n");
  return 2;
}
