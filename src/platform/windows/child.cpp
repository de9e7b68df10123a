// Child processes on Windows: CreateProcessW with a command line quoted the way the C runtime splits it
// again, standard input from NUL, both output pipes drained by their own threads so that neither can fill
// up and stall the child, and a job object so that a time-out ends the child and everything it started.
#include <thread>

#include "platform/child.hpp"
#include "platform/windows/win.hpp"

namespace tarvo::platform {

namespace {

// One argument quoted for CommandLineToArgvW and the C runtime: backslashes are literal except before a
// quote, where they are doubled.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring wide_text(const std::string& s) {
  std::wstring w = win::to_wide_nul(s);
  w.pop_back();
  return w;
}

void drain(HANDLE pipe, std::string& into) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

SysResult<ChildOutcome> run_captured(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
  if (int e = injected_fault("run", path_from_utf8(program))) return std::unexpected(SysError{e, "run"});
  const StopOnClose stop;
  std::wstring line;
  append_quoted(line, wide_text(program));
  for (const std::string& a : args) {
    line.push_back(L' ');
    append_quoted(line, wide_text(a));
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write, nul;
  if (!::CreatePipe(&out_read.h, &out_write.h, &inherit, 0) ||
      !::CreatePipe(&err_read.h, &err_write.h, &inherit, 0))
    return std::unexpected(win::last_error("run"));
  ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  nul.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                        nullptr);
  if (nul.h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error("run"));

  Handle job;
  job.h = ::CreateJobObjectW(nullptr, nullptr);
  if (job.h) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.h;
  si.hStdOutput = out_write.h;
  si.hStdError = err_write.h;
  PROCESS_INFORMATION pi{};
  // No application name: Windows searches the program on PATH (and adds ".exe") as a command would.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                        nullptr, nullptr, &si, &pi))
    return std::unexpected(win::last_error("run"));
  Handle process{pi.hProcess}, thread{pi.hThread};
  if (job.h) ::AssignProcessToJobObject(job.h, pi.hProcess);
  ::ResumeThread(pi.hThread);
  // Only the child keeps the write ends, so the reads end when it (and whatever it started) closes them.
  ::CloseHandle(out_write.h);
  out_write.h = nullptr;
  ::CloseHandle(err_write.h);
  err_write.h = nullptr;

  ChildOutcome outcome;
  std::thread out_reader(drain, out_read.h, std::ref(outcome.out));
  std::thread err_reader(drain, err_read.h, std::ref(outcome.err));
  // Waited for in short steps, so a stop request is seen soon.
  // The process clock, so that a test can say when the time-out has passed.
  const auto deadline = mono_now() + timeout;
  DWORD waited = WAIT_TIMEOUT;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - mono_now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    if (stop.requested()) {
      outcome.stopped = true;
      break;
    }
    waited = ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(std::min<int64_t>(left.count(), 100)));
    if (waited != WAIT_TIMEOUT) break;
  }
  if (outcome.timed_out || outcome.stopped) {
    if (job.h)
      ::TerminateJobObject(job.h, 1);
    else
      ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
  }
  if ((outcome.timed_out || outcome.stopped) && job.h) {
    ::CloseHandle(job.h);  // ends whatever still holds the pipes
    job.h = nullptr;
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  outcome.exit_code = static_cast<int>(code);
  return outcome;
}

}  // namespace tarvo::platform
