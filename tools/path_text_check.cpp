// Test-time tool: finds the places in src/ (outside src/platform/) where narrow text becomes a path, or a
// path becomes narrow text, without path_from_utf8 / path_text. A Windows build reads narrow text as the
// ANSI code page, so such a place garbles every name outside ASCII there, and nothing on Linux shows it.
//
// Usage: path_text_check <src folder> <allow-list>
//        path_text_check --self-test <file>   (every line ending in "// flagged", and only those, is found)
//
// The forms found, each on one line of code (comments and the insides of string literals set aside):
// - fs::path made from anything but an ASCII literal: fs::path(text), fs::path name(text), fs::path x = text;
// - a path joined with text: p / text, p /= text, p / ("a" + text), p / strprintf(...), p / "non-ASCII";
// - replace_filename / replace_extension given text;
// - .string() or .generic_string() of a path (on Windows: the ANSI code page, lossy).
// Which identifiers hold text is read from their declarations (std::string, std::string_view, const char*)
// in the same file, and from functions returning std::string anywhere under the folder.
//
// Allow-list lines: "<file> | <text of the line> | <reason>"; the finding on a line of that file holding
// that text is accepted. Only narrow text that is ASCII by construction (or a Linux-only line of native
// bytes) belongs there.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Allow {
  std::string file, text;
  bool used = false;
};

struct Finding {
  std::string file;
  size_t line;
  std::string what, code;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The code of each line: comments removed, every string literal "s" when its text is ASCII and "NONASCII"
// otherwise, character literals 'c'. Raw strings are rare in src/ and taken as ordinary ones.
std::vector<std::string> code_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool in_block = false;
  for (const std::string& line : lines) {
    std::string code;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (in_block) {
        if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') in_block = false, ++i;
        continue;
      }
      if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
      if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
        in_block = true;
        ++i;
        continue;
      }
      if (c == '"' || c == '\'') {
        bool ascii = true;
        size_t j = i + 1;
        for (; j < line.size() && line[j] != c; ++j) {
          if (line[j] == '\\')
            ++j;
          else if (static_cast<unsigned char>(line[j]) >= 0x80)
            ascii = false;
        }
        // An escaped byte above 0x7F (\xCE...) is UTF-8 as well.
        const std::string inside = line.substr(i + 1, std::min(j, line.size()) - i - 1);
        if (std::regex_search(inside, std::regex(R"(\\x[89a-fA-F][0-9a-fA-F])"))) ascii = false;
        code += c == '\'' ? std::string("'c'") : ascii ? std::string("\"s\"") : std::string("\"NONASCII\"");
        i = j;
        continue;
      }
      code.push_back(c);
    }
    out.push_back(code);
  }
  return out;
}

const std::string kText = R"((?:std::string_view|std::string|const\s+char\s*\*|char\s*\*))";

// Names declared as narrow text in these lines.
void text_names(const std::vector<std::string>& code, std::set<std::string>& vars,
                std::set<std::string>& funcs) {
  static const std::regex decl(R"((?:^|[^:\w]))" + kText + R"((?:\s*&&?\s*|\s+)(?:const\s+)?(\w+)\s*(\(?))");
  for (const std::string& line : code) {
    for (std::sregex_iterator it(line.begin(), line.end(), decl), end; it != end; ++it) {
      const std::string name = (*it)[1];
      if (name == "operator" || name == "const") continue;
      vars.insert(name);
      if ((*it)[2].length()) funcs.insert(name);
    }
  }
}

// The form found at the start of `rest` (what follows a "/" or "/=" of a path join), or nothing.
bool text_operand(const std::string& rest, const std::set<std::string>& vars,
                  const std::set<std::string>& funcs) {
  static const std::regex literal(R"(^\s*"NONASCII")");
  static const std::regex builder(
      R"(^\s*(?:std::string\b|std::to_string\s*\(|std::format\s*\(|strprintf\s*\(|path_text\s*\(|native_utf8\s*\(|lossy_utf8\s*\())");
  static const std::regex concat(R"(^\s*\(\s*(?:"s"|\w+(?:\([^()]*\))?)\s*\+)");
  static const std::regex ident(R"(^\s*(\w+)\s*(\(|\.|->|\[)?)");
  if (std::regex_search(rest, literal) || std::regex_search(rest, builder) || std::regex_search(rest, concat))
    return true;
  std::smatch m;
  if (!std::regex_search(rest, m, ident)) return false;
  const std::string name = m[1], after = m[2];
  if (after.empty()) return vars.contains(name) && !funcs.contains(name);
  if (after == "(") return funcs.contains(name);
  return false;
}

std::vector<std::pair<size_t, std::string>> check_lines(const std::vector<std::string>& code,
                                                        const std::set<std::string>& global_funcs) {
  std::set<std::string> vars, funcs = global_funcs;
  text_names(code, vars, funcs);
  static const std::regex ctor(R"(\b(?:fs|std::filesystem)::path\s*[({]\s*([^)}\s]))");
  static const std::regex ctor_ascii(R"(\b(?:fs|std::filesystem)::path\s*[({]\s*"s"\s*[)}])");
  static const std::regex decl(R"(\b(?:fs|std::filesystem)::path\s+\w+\s*(?:[({]|=)\s*((?:\w|")[^;]*))");
  static const std::regex join(R"(\s/=?\s*)");
  static const std::regex replace(R"(\breplace_(?:filename|extension)\s*\()");
  static const std::regex narrow_out(R"(\.(?:string|generic_string)\s*\(\s*\))");
  std::vector<std::pair<size_t, std::string>> out;
  for (size_t n = 0; n < code.size(); ++n) {
    const std::string& line = code[n];
    std::string what;
    std::smatch m;
    if (std::regex_search(line, m, ctor)) {
      std::string rest = line.substr(m.position(0));
      if (!std::regex_search(rest, ctor_ascii) || std::regex_search(line, std::regex(R"("NONASCII")")))
        what = "a path made from narrow text";
    }
    if (what.empty() && std::regex_search(line, m, decl)) {
      const std::string init = m[1];
      if (init.starts_with("\"NONASCII\"") || text_operand(init, vars, funcs))
        what = "a path made from narrow text";
    }
    if (what.empty()) {
      for (std::sregex_iterator it(line.begin(), line.end(), join), end; it != end; ++it) {
        const size_t at = it->position(0);
        // "a / b" only: not "a // b", "*/", "/*", or a "/" inside a literal (set aside already).
        if (at > 0 && (line[at - 1] == '/' || line[at - 1] == '*')) continue;
        if (text_operand(line.substr(at + it->length(0)), vars, funcs)) {
          what = "a path joined with narrow text";
          break;
        }
      }
    }
    if (what.empty() && std::regex_search(line, m, replace)) {
      const std::string rest = line.substr(m.position(0) + m.length(0));
      if (text_operand(rest, vars, funcs) || std::regex_search(rest, std::regex(R"(^\s*"NONASCII")")))
        what = "a path part given as narrow text";
    }
    if (what.empty() && std::regex_search(line, narrow_out)) what = "a path turned into narrow text";
    if (!what.empty()) out.emplace_back(n + 1, what);
  }
  return out;
}

std::set<std::string> global_text_functions(const std::vector<fs::path>& files) {
  std::set<std::string> funcs;
  static const std::regex fn(R"((?:^|[\s(])(?:static\s+|inline\s+)*)" +
                             std::string(R"((?:std::string|std::string_view))") + R"(\s+(\w+)\s*\()");
  for (const fs::path& f : files) {
    for (const std::string& line : code_lines(split_lines(read_all(f)))) {
      for (std::sregex_iterator it(line.begin(), line.end(), fn), end; it != end; ++it)
        funcs.insert((*it)[1]);
    }
  }
  return funcs;
}

int self_test(const fs::path& file) {
  const std::vector<std::string> lines = split_lines(read_all(file));
  if (lines.empty()) {
    std::fprintf(stderr, "path_text_check: %s is empty or missing\n", file.string().c_str());
    return 2;
  }
  std::set<size_t> expected, found;
  for (size_t n = 0; n < lines.size(); ++n)
    if (trim(lines[n]).ends_with("// flagged")) expected.insert(n + 1);
  for (const auto& [line, what] : check_lines(code_lines(lines), global_text_functions({file})))
    found.insert(line);
  int bad = 0;
  for (size_t n : expected)
    if (!found.contains(n))
      std::printf("%s:%zu: not found: %s\n", file.string().c_str(), n, lines[n - 1].c_str()), ++bad;
  for (size_t n : found)
    if (!expected.contains(n))
      std::printf("%s:%zu: found but sound: %s\n", file.string().c_str(), n, lines[n - 1].c_str()), ++bad;
  std::printf("path_text_check self-test: %zu forms, %d wrong\n", expected.size(), bad);
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--self-test") return self_test(argv[2]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: path_text_check <src folder> <allow-list> | --self-test <file>\n");
    return 2;
  }
  const fs::path src = argv[1];
  std::vector<Allow> allows;
  {
    std::ifstream in(argv[2]);
    if (!in) {
      std::fprintf(stderr, "path_text_check: cannot read the allow-list %s\n", argv[2]);
      return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (trim(line).empty() || trim(line).starts_with("#")) continue;
      const auto a = line.find(" | "), b = line.find(" | ", a == std::string::npos ? 0 : a + 3);
      if (a == std::string::npos || b == std::string::npos || trim(line.substr(b + 3)).empty()) {
        std::fprintf(stderr, "path_text_check: allow-list line without file, text and reason: %s\n",
                     line.c_str());
        return 2;
      }
      allows.push_back(Allow{trim(line.substr(0, a)), trim(line.substr(a + 3, b - a - 3))});
    }
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const std::string rel = e.path().lexically_relative(src).generic_string();
    if (!e.is_regular_file() || rel.starts_with("platform/")) continue;
    // The one conversion between UTF-8 text and a path.
    if (rel == "base/utf8.cpp") continue;
    if (e.path().extension() == ".cpp" || e.path().extension() == ".hpp") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  const std::set<std::string> funcs = global_text_functions(files);
  std::vector<Finding> findings;
  for (const fs::path& f : files) {
    const std::vector<std::string> lines = split_lines(read_all(f));
    const std::string rel = "src/" + f.lexically_relative(src).generic_string();
    for (const auto& [n, what] : check_lines(code_lines(lines), funcs)) {
      bool allowed = false;
      for (Allow& a : allows)
        if (a.file == rel && lines[n - 1].find(a.text) != std::string::npos) allowed = a.used = true;
      if (!allowed) findings.push_back(Finding{rel, n, what, trim(lines[n - 1])});
    }
  }
  for (const Allow& a : allows)
    if (!a.used)
      std::printf("note: allow-list entry matches nothing now: %s | %s\n", a.file.c_str(), a.text.c_str());
  for (const Finding& f : findings)
    std::printf("%s:%zu: %s: %s\n", f.file.c_str(), f.line, f.what.c_str(), f.code.c_str());
  if (!findings.empty()) {
    std::printf(
        "%zu place(s) where narrow text and a path meet directly. On Windows narrow text is read in the ANSI "
        "code page, so names outside ASCII are garbled there. Fix: make a path from UTF-8 text with "
        "path_from_utf8 and show one with path_text; only text that is ASCII by construction may go into "
        "tools/path-text-allow.txt, with its reason.\n",
        findings.size());
    return 1;
  }
  std::printf("path_text_check: %zu files, every path made from text through path_from_utf8\n", files.size());
  return 0;
}
