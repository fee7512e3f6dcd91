// The desktop's own readers as judges: GLib's key-file reader (how GTK loads its
// settings.ini) and Pango with fontconfig (how GTK reads and loads its font). They
// are loaded at run time, so neither the programs nor the tests link them; where
// they are missing this helper exits with 77 and the calling test skips.
//
//   desktop_readers keyfile FILE GROUP s:KEY|i:KEY...
//       "refused" when GLib will not load the file, else one line per key:
//       "absent", "unreadable", or "value " and the value in hexadecimal.
//   desktop_readers keyfile-batch
//       many texts on standard input, each as its length in decimal, a line feed and
//       its bytes; for each, "refused", or one line per group ("g" and the name in
//       hexadecimal) and per key of it ("k", the key, the raw value and the string,
//       or "-" where GLib will not give one, in hexadecimal), then "end". Groups and
//       keys sorted by their bytes, each key once with the value GLib reads.
//   desktop_readers letters
//       the code points GLib takes for letters or digits, as hexadecimal ranges.
//   desktop_readers fontconfig-weights
//       "to W OT" for every fontconfig weight W from -1 to 216 (FcWeightToOpenType),
//       then "from OT W" for every OpenType weight from -1 to 1001
//       (FcWeightFromOpenTypeDouble, six decimals).
//   desktop_readers pango-parse DESCRIPTION
//       family, weight, style, stretch, size (in Pango units), variant and gravity
//       as Pango reads them.
//   desktop_readers pango-load DESCRIPTION
//       family and style (fontconfig's) of the face Pango loads for it.
//   desktop_readers pango-file DESCRIPTION
//       index and file (fontconfig's) of the face Pango loads for it.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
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

struct KeyFileApi {
  void* glib = library("libglib-2.0.so.0");
  void* (*create)() = symbol<void* (*)()>(glib, "g_key_file_new");
  void (*destroy)(void*) = symbol<void (*)(void*)>(glib, "g_key_file_free");
  int (*load)(void*, const char*, size_t, int, GError**) =
      symbol<int (*)(void*, const char*, size_t, int, GError**)>(glib, "g_key_file_load_from_data");
  char** (*groups)(void*, size_t*) = symbol<char** (*)(void*, size_t*)>(glib, "g_key_file_get_groups");
  char** (*keys)(void*, const char*, size_t*, GError**) =
      symbol<char** (*)(void*, const char*, size_t*, GError**)>(glib, "g_key_file_get_keys");
  char* (*value)(void*, const char*, const char*, GError**) =
      symbol<char* (*)(void*, const char*, const char*, GError**)>(glib, "g_key_file_get_value");
  char* (*string)(void*, const char*, const char*, GError**) =
      symbol<char* (*)(void*, const char*, const char*, GError**)>(glib, "g_key_file_get_string");
  void (*free_error)(GError*) = symbol<void (*)(GError*)>(glib, "g_error_free");
  void (*free_strings)(char**) = symbol<void (*)(char**)>(glib, "g_strfreev");
  void (*free)(void*) = symbol<void (*)(void*)>(glib, "g_free");
};

constexpr int kKeepTranslations = 2;  // every "key[locale]" kept, whatever the locale

std::string describe(const KeyFileApi& api, const std::string& text) {
  void* kf = api.create();
  GError* error = nullptr;
  std::string out;
  if (!api.load(kf, text.data(), text.size(), kKeepTranslations, &error)) {
    api.free_error(error);
    api.destroy(kf);
    return "refused\n";
  }
  char** groups = api.groups(kf, nullptr);
  std::set<std::string> group_names(groups, groups + [&] { size_t n = 0; while (groups[n]) ++n; return n; }());
  api.free_strings(groups);
  for (const std::string& group : group_names) {
    out += "g " + hex(group.c_str()) + "\n";
    char** keys = api.keys(kf, group.c_str(), nullptr, nullptr);
    std::set<std::string> key_names;
    for (char** k = keys; k != nullptr && *k != nullptr; ++k) key_names.insert(*k);
    api.free_strings(keys);
    for (const std::string& key : key_names) {
      char* raw = api.value(kf, group.c_str(), key.c_str(), nullptr);
      error = nullptr;
      char* string = api.string(kf, group.c_str(), key.c_str(), &error);
      out += "k " + hex(key.c_str()) + " " + hex(raw) + " " + (string == nullptr || error != nullptr ? "-" : "=" + hex(string)) + "\n";
      if (error != nullptr) api.free_error(error);
      api.free(raw);
      api.free(string);
    }
  }
  api.destroy(kf);
  return out + "end\n";
}

int keyfileBatch() {
  const KeyFileApi api;
  std::string input;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) input.append(buffer, n);
  std::string out;
  for (size_t pos = 0; pos < input.size();) {
    const size_t nl = input.find('\n', pos);
    if (nl == std::string::npos) return 2;
    const size_t length = std::stoul(input.substr(pos, nl - pos));
    out += describe(api, input.substr(nl + 1, length));
    pos = nl + 1 + length;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int letters() {
  void* glib = library("libglib-2.0.so.0");
  auto alnum = symbol<int (*)(uint32_t)>(glib, "g_unichar_isalnum");
  std::optional<uint32_t> start;
  for (uint32_t c = 0; c <= 0x110000; ++c) {
    const bool in = c < 0x110000 && alnum(c) != 0;
    if (in && !start) start = c;
    if (!in && start) {
      std::printf("%x %x\n", *start, c - 1);
      start.reset();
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
  auto variant = symbol<int (*)(void*)>(pango, "pango_font_description_get_variant");
  auto gravity = symbol<int (*)(void*)>(pango, "pango_font_description_get_gravity");
  void* d = from_string(text);
  const char* f = family(d);
  std::printf("family=%s\nweight=%d\nstyle=%d\nstretch=%d\nsize=%d\nvariant=%d\ngravity=%d\n", f ? f : "", weight(d),
              style(d), stretch(d), size(d), variant(d), gravity(d));
  return 0;
}

int fontconfigWeights() {
  void* fc = library("libfontconfig.so.1");
  auto to_open_type = symbol<int (*)(int)>(fc, "FcWeightToOpenType");
  auto from_open_type = symbol<double (*)(double)>(fc, "FcWeightFromOpenTypeDouble");
  for (int w = -1; w <= 216; ++w) std::printf("to %d %d\n", w, to_open_type(w));
  for (int w = -1; w <= 1001; ++w) std::printf("from %d %.6f\n", w, from_open_type(w));
  return 0;
}

int pangoLoad(const char* text, bool file_of_face) {
  void* pango = library("libpango-1.0.so.0");
  void* ft2 = library("libpangoft2-1.0.so.0");
  void* fc = library("libfontconfig.so.1");
  auto from_string = symbol<void* (*)(const char*)>(pango, "pango_font_description_from_string");
  auto create_context = symbol<void* (*)(void*)>(pango, "pango_font_map_create_context");
  auto load_font = symbol<void* (*)(void*, void*, void*)>(pango, "pango_font_map_load_font");
  auto font_map_new = symbol<void* (*)()>(ft2, "pango_ft2_font_map_new");
  auto pattern_of = symbol<void* (*)(void*)>(ft2, "pango_fc_font_get_pattern");
  auto get_string = symbol<int (*)(void*, const char*, int, unsigned char**)>(fc, "FcPatternGetString");
  auto get_integer = symbol<int (*)(void*, const char*, int, int*)>(fc, "FcPatternGetInteger");
  void* map = font_map_new();
  void* context = create_context(map);
  void* font = load_font(map, context, from_string(text));
  if (font == nullptr) {
    std::printf("none\n");
    return 0;
  }
  void* pattern = pattern_of(font);
  if (file_of_face) {
    unsigned char* file = nullptr;
    int index = -1;
    get_string(pattern, "file", 0, &file);
    get_integer(pattern, "index", 0, &index);
    std::printf("%d\t%s\n", index, file ? reinterpret_cast<char*>(file) : "");
    return 0;
  }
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
  if (argc == 2 && std::strcmp(argv[1], "keyfile-batch") == 0) return keyfileBatch();
  if (argc == 2 && std::strcmp(argv[1], "letters") == 0) return letters();
  if (argc == 2 && std::strcmp(argv[1], "fontconfig-weights") == 0) return fontconfigWeights();
  if (argc == 3 && std::strcmp(argv[1], "pango-parse") == 0) return pangoParse(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "pango-load") == 0) return pangoLoad(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "pango-file") == 0) return pangoLoad(argv[2], true);
  std::fprintf(stderr, "usage: desktop_readers keyfile FILE GROUP s:KEY|i:KEY... | keyfile-batch | letters | fontconfig-weights | pango-parse TEXT | pango-load TEXT | pango-file TEXT\n");
  return 2;
}
