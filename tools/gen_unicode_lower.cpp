// Turns UnicodeData.txt and SpecialCasing.txt into the lower-case mapping table compiled into the engine.
// Each row is {code point, {up to three code points}}: the full default lower-case mapping, where the
// unconditional entries of SpecialCasing.txt replace the simple mapping of UnicodeData.txt.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::vector<uint32_t> code_points(const std::string& field) {
  std::vector<uint32_t> out;
  std::istringstream in(field);
  std::string word;
  while (in >> word) out.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: gen_unicode_lower UnicodeData.txt SpecialCasing.txt out.inc\n";
    return 2;
  }
  std::map<uint32_t, std::vector<uint32_t>> table;
  std::ifstream data(argv[1]);
  if (!data) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(data, line)) {
    auto f = split(line, ';');
    if (f.size() < 14 || f[13].empty()) continue;
    uint32_t cp = static_cast<uint32_t>(std::stoul(f[0], nullptr, 16));
    table[cp] = code_points(f[13]);
  }
  std::ifstream special(argv[2]);
  if (!special) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 1;
  }
  while (std::getline(special, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line = line.substr(0, hash);
    if (trim(line).empty()) continue;
    auto f = split(line, ';');
    // Rows with a condition list (a fifth non-empty field) are context- or language-dependent.
    if (f.size() >= 5 && !trim(f[4]).empty()) continue;
    if (f.size() < 4) continue;
    uint32_t cp = static_cast<uint32_t>(std::stoul(trim(f[0]), nullptr, 16));
    auto lower = code_points(f[1]);
    if (lower.size() == 1 && lower[0] == cp) {
      table.erase(cp);
    } else {
      table[cp] = lower;
    }
  }
  std::ofstream out(argv[3]);
  out << "// Generated from UnicodeData.txt and SpecialCasing.txt; do not edit.\n";
  for (const auto& [cp, lower] : table) {
    if (lower.size() > 3) {
      std::cerr << "mapping longer than three code points\n";
      return 1;
    }
    out << "{0x" << std::hex << cp << ", " << std::dec << lower.size() << ", {";
    for (size_t i = 0; i < 3; ++i) {
      out << "0x" << std::hex << (i < lower.size() ? lower[i] : 0) << std::dec << (i < 2 ? ", " : "");
    }
    out << "}},\n";
  }
  return out ? 0 : 1;
}
