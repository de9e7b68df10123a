/*
 * Finds a folder holding the holder probe script and runs it through PowerShell for one drive
 * letter, turning its output into a report or an error text. find_holder_script_dir builds an
 * ordered list of candidate folders and keeps the first that holds a script; probe_drive_holders
 * then picks the script file there, starts PowerShell with a fixed argument list and waits up to
 * the timeout. The extra search folder is process-wide state behind a mutex, so setting it and
 * searching may happen on different threads.
 */
#include <mutex>

#include "drives/drives.hpp"
#include "platform/child.hpp"
#include "platform/files.hpp"

namespace tarvo {

namespace {

constexpr const char* kScriptNames[] = {"Tarvo.ps1", "Quendix.ps1"};

#if defined(_WIN32)
constexpr const char* kNoPowerShellAdvice = "Tarvo needs Windows PowerShell 5.1.";
#else
constexpr const char* kNoPowerShellAdvice = "Tarvo needs PowerShell 7 (pwsh) on the PATH.";
#endif

struct ExtraDir {
  std::mutex lock;
  std::optional<fs::path> folder;
};

// A function-local static is built on first use, so the folder and its mutex exist whenever a
// caller first reaches them.
ExtraDir& extra_dir() {
  static ExtraDir d;
  return d;
}

// A folder named from outside (an environment variable, a setting) is taken only when it is absolute: a
// relative one would make the current folder decide which script runs.
std::optional<fs::path> absolute_folder(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  fs::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Output is decoded leniently and trimmed of Unicode space at both ends, so output of only blanks
// counts as empty.
std::string trimmed(const std::string& bytes) {
  return std::string(trim_unicode_space(lossy_utf8(bytes)));
}

}  // namespace

const char* holder_probe_program() {
#if defined(_WIN32)
  return "powershell.exe";  // Windows PowerShell 5.1 ships with every Windows; PowerShell 7 often does not
#else
  return "pwsh";  // PowerShell 7 is the one that runs outside Windows; it takes the same arguments
#endif
}

bool has_holder_script(const fs::path& folder) {
  for (const char* name : kScriptNames) {
    if (platform::entry_exists(folder / path_from_utf8(name))) return true;
  }
  return false;
}

// Stored as given; the search ignores it unless it is absolute.
void set_holder_script_extra_dir(const fs::path& folder) {
  std::lock_guard g(extra_dir().lock);
  if (folder.empty())
    extra_dir().folder.reset();
  else
    extra_dir().folder = folder;
}

std::optional<fs::path> find_holder_script_dir() {
  std::vector<fs::path> candidates;
  // An empty or relative TARVO_DIR yields no folder, so TALVERIN_TARVO is tried next.
  std::optional<fs::path> named = absolute_folder(platform::env_nonempty("TARVO_DIR"));
  if (!named) named = absolute_folder(platform::env_nonempty("TALVERIN_TARVO"));
  if (named) candidates.push_back(*named);
  // Without a known executable folder the three neighbouring candidates are skipped.
  if (std::optional<fs::path> exe = platform::executable_dir()) {
    candidates.push_back(*exe / "Tarvo");
    candidates.push_back(*exe / "Quendix");
    candidates.push_back(*exe / ".." / "Quendix");
  }
  {
    // The lock covers only the read of the extra folder; the file checks run after it is released.
    std::lock_guard g(extra_dir().lock);
    if (extra_dir().folder && extra_dir().folder->is_absolute()) candidates.push_back(*extra_dir().folder);
  }
  for (const fs::path& folder : candidates) {
    if (has_holder_script(folder)) return folder;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> probe_drive_holders(char letter, std::chrono::milliseconds timeout) {
  // Example: 'e' becomes 'E' and reaches the script as "E:".
  const char l = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  // The letter becomes an argument of the script: only a plain letter goes in.
  if (l < 'A' || l > 'Z')
    return std::unexpected("'" + lossy_utf8(std::string(1, letter)) + "' is not a drive letter");
  std::optional<fs::path> folder = find_holder_script_dir();
  if (!folder)
    return std::unexpected(
        "Tarvo was not found, so the holder cannot be named. Set TARVO_DIR to the folder that holds "
        "Tarvo.ps1 "
        "(or Quendix.ps1). Eject still works without it.");
  // The script is looked up again in the chosen folder; a file gone since the search yields the
  // error below.
  std::optional<fs::path> script;
  for (const char* name : kScriptNames) {
    if (platform::entry_exists(*folder / path_from_utf8(name))) {
      script = *folder / path_from_utf8(name);
      break;
    }
  }
  if (!script)
    return std::unexpected("Tarvo folder " + path_text(*folder) +
                           " does not contain Tarvo.ps1 or Quendix.ps1");

  // -NoProfile and -NonInteractive keep profiles and prompts out of the run, and -ExecutionPolicy
  // Bypass lets the script run for this process only; -Console and -Drive go to the script.
  const std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                         "Bypass",     "-File",           script->string(),
                                         "-Console",   "-Drive",          std::string(1, l) + ":"};
  // The program name has no folder, so the executable search decides which PowerShell starts; a
  // failed start appends this platform's advice.
  auto ran = platform::run_captured(holder_probe_program(), args, timeout);
  if (!ran)
    return std::unexpected("could not start PowerShell (" + ran.error().to_error().chain() + "). " +
                           kNoPowerShellAdvice);
  const std::string out = trimmed(ran->out);
  const std::string err = trimmed(ran->err);
  // stopped is checked before timed_out, so a closed window is reported as such even when time
  // also ran out.
  if (ran->stopped) return std::unexpected(std::string("Tarvo was stopped because the window closed."));
  if (ran->timed_out) {
    std::string text = "Tarvo did not finish within " +
                       format_duration_ms(static_cast<uint64_t>(timeout.count())) +
                       " and was stopped. Run it directly to see why.";
    // Whatever partial output arrived, stdout first, is appended after the time-out text.
    for (const std::string* part : {&out, &err}) {
      if (!part->empty()) text += "\n" + *part;
    }
    return std::unexpected(text);
  }
  // The exit code appears only when nothing was printed; a failing exit with output still returns
  // that output as the report.
  if (out.empty() && err.empty())
    return std::unexpected(
        strprintf("Tarvo produced no output (exit code %d). Run it directly to see why.", ran->exit_code));
  // stdout comes before stderr, each only when not empty.
  if (err.empty()) return out;
  if (out.empty()) return err;
  return out + "\n" + err;
}

}  // namespace tarvo
