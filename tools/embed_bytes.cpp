// Build-time tool: writes a C++ source that holds a file's bytes as a constant array, so binary resources
// (the fonts) ship inside the executable without a dependency on xxd or on files at run time.
// Usage: embed_bytes <input> <output.cpp> <namespace> <symbol>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: embed_bytes <input> <output.cpp> <namespace> <symbol>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_bytes: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  out.reserve(bytes.size() * 4 + 1024);
  out += "// Generated from " + std::string(argv[1]) + "; do not edit.\n#include <cstddef>\n\n";
  out += "namespace " + std::string(argv[3]) + " {\n\n";
  out += "extern const unsigned char " + std::string(argv[4]) + "[];\n";
  out += "extern const std::size_t " + std::string(argv[4]) + "_size;\n";
  // Octal escapes never run into the next character (at most three digits), so every byte is one escape.
  out += "const unsigned char " + std::string(argv[4]) + "[] =\n";
  char esc[8];
  for (size_t i = 0; i < bytes.size(); i += 64) {
    out += "    \"";
    for (size_t j = i; j < bytes.size() && j < i + 64; ++j) {
      std::snprintf(esc, sizeof esc, "\\%o", bytes[j]);
      out += esc;
    }
    out += "\"\n";
  }
  if (bytes.empty()) out += "    \"\"\n";
  out += "    ;\n";
  out += "const std::size_t " + std::string(argv[4]) + "_size = " + std::to_string(bytes.size()) + ";\n\n}\n";
  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o << out;
  if (!o.flush()) {
    std::fprintf(stderr, "embed_bytes: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
