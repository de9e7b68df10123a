/*
 * Writes one feedback bundle. The request is checked first, then an optional PNG screenshot and an
 * optional tail of the app log are gathered in memory, a uniquely named private folder is created,
 * and the parts, "README.txt" and "report.json" are written into it. Optional parts that cannot be
 * made or written (screenshot, log, inbox copy) only append a reason to a shared notes vector that
 * ends up in the report. Failing to create the folder or to write the README or report fails the
 * whole save and removes the folder. libpng errors reach png_encode through a longjmp.
 */
#include <png.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <limits>
#include <utility>

#include "blake3.h"
#include "feedback/feedback.hpp"
#include "platform/platform.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvo {

namespace {

// Taken once per bundle-name attempt, so two saves in one nanosecond still try different names.
std::atomic<uint64_t> g_name_counter{0};

// Flattens a platform error into the plain text used inside notes.
std::string sys_text(const platform::SysError& e) {
  return e.to_error().message();
}

// Whole seconds since the Unix epoch; used as created_at and as the prefix of bundle folder names.
uint64_t unix_now() {
  return platform::unix_seconds(platform::system_now());
}

// Nanoseconds since the epoch in 128 bits, used only as hash input for bundle names; a clock
// reading before the epoch is clamped to 0 so the unsigned cast cannot wrap a negative count.
unsigned __int128 unix_nanos_now() {
  const auto since = platform::system_now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
}

// Three steps (begin, write, commit), each returning its error unchanged; nothing after a failed
// step runs.
platform::SysStatus write_bytes(const fs::path& path, std::string_view bytes) {
  // A bundle holds the user's words, paths and screen: readable by the user alone.
  auto file = platform::WholeFileWrite::begin(path, /*owner_only=*/true);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write(bytes); !w) return w;
  return file->commit(/*flush=*/false);
}

// ---- PNG ----

struct PngSink {
  // Collects the encoded output appended by png_append.
  std::string bytes;
  // Holds libpng's message, stored by png_on_error just before it jumps back into png_encode.
  std::string error;
};

// libpng write callback: appends each chunk libpng emits to the sink registered through
// png_set_write_fn.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.append(reinterpret_cast<const char*>(data), length);
}

// The output lives in a string, so there is nothing to flush.
void png_flush_nothing(png_structp) {}

// libpng error callback; the sink comes from the error pointer given to png_create_write_struct.
// It must not return normally, so it jumps back to the setjmp in png_encode.
void png_on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  if (sink) sink->error = message ? message : "unknown PNG error";
  png_longjmp(png, 1);
}

// Warnings are dropped; only errors end an encode.
void png_on_warning(png_structp, png_const_charp) {}

// The encoder's own words on failure.
std::expected<std::string, std::string> png_encode(const CapturedFrame& frame) {
  // The sink serves as both the error pointer and the io pointer, so it must outlive every libpng
  // call below.
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_on_error, png_on_warning);
  if (!png) return std::unexpected(std::string("the PNG encoder could not start"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("the PNG encoder could not start"));
  }
  // One pointer per image row; libpng reads the pixels through these.
  std::vector<png_bytep> rows(frame.height);
  // setjmp returns 0 when first called. A later png_on_error jumps back here with 1, and this
  // branch frees the libpng structures and returns the stored message, or a generic one if none
  // was stored.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(sink.error.empty() ? std::string("the PNG encoder failed") : sink.error);
  }
  png_set_write_fn(png, &sink, png_append, png_flush_nothing);
  // 8-bit RGBA with no interlacing, which matches the 4 bytes per pixel used for the row offsets
  // below.
  png_set_IHDR(png, info, frame.width, frame.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Fastest zlib level: larger files in exchange for a quicker encode.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  // libpng's row pointer type is non-const, hence the cast.
  auto* base = const_cast<uint8_t*>(frame.pixels.data());
  // Row y starts y*width*4 bytes in; with width 100, row 2 starts at byte 800. The size_t cast
  // makes the product wide before the multiply.
  for (uint32_t y = 0; y < frame.height; ++y) rows[y] = base + static_cast<size_t>(y) * frame.width * 4;
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
}

}  // namespace

// The first non-empty variable in this fixed order wins. With TARVO_DATA_DIR=/data the result is
// /data/feedback; with only XDG_STATE_HOME=/s it is /s/tarvo/feedback. Nothing is created here.
std::optional<fs::path> resolve_feedback_dir() {
  fs::path base;
  if (auto v = platform::env_nonempty("TARVO_DATA_DIR")) {
    base = path_from_utf8(*v);
  } else if (auto v = platform::env_nonempty("LOCALAPPDATA")) {
    base = path_from_utf8(*v) / "Tarvo";
  } else if (auto v = platform::env_nonempty("XDG_STATE_HOME")) {
    base = path_from_utf8(*v) / "tarvo";
  } else if (auto local = platform::local_app_data_dir()) {
    // Never the shared temporary folder: another user could make the folder first and read every bundle,
    // and it is emptied at every start of the machine.
    base = *local / "Tarvo";
  } else {
    // No place could be named; save_feedback then falls back to a folder beside the executable or
    // a relative "feedback".
    return std::nullopt;
  }
  return base / "feedback";
}

// Every rejection appends a note and returns nothing, so the bundle is still written without a
// screenshot instead of failing.
std::optional<std::string> encode_screenshot(const std::optional<CapturedFrame>& frame,
                                             std::vector<std::string>& notes) {
  if (!frame) {
    notes.push_back("screenshot was requested but no frame was captured");
    return std::nullopt;
  }
  const uint64_t w = frame->width;
  const uint64_t h = frame->height;
  uint64_t needed = 0;
  // Computes w*h*4 in 64 bits with overflow checks. For example, a 1920x1080 frame needs 8,294,400
  // bytes.
  const bool overflow = __builtin_mul_overflow(w, h, &needed) || __builtin_mul_overflow(needed, 4u, &needed);
  // A zero side, or a buffer whose size differs from w*h*4, is rejected; the row pointers in
  // png_encode depend on this exact size.
  if (w == 0 || h == 0 || overflow || needed != frame->pixels.size()) {
    const std::string needed_text = overflow ? "an unrepresentable number of" : std::to_string(needed);
    notes.push_back(strprintf("screenshot skipped: %llux%llu needs %s RGBA bytes, but %zu were supplied",
                              static_cast<unsigned long long>(w), static_cast<unsigned long long>(h),
                              needed_text.c_str(), frame->pixels.size()));
    return std::nullopt;
  }
  auto png = png_encode(*frame);
  if (!png) {
    notes.push_back("screenshot could not be encoded as PNG (" + png.error() + "); it was skipped");
    return std::nullopt;
  }
  // Catches an encode that reports success but produced no bytes.
  if (png->empty()) {
    notes.push_back("screenshot could not be encoded as PNG (no bytes were produced)");
    return std::nullopt;
  }
  return std::move(*png);
}

// Uses positional reads to copy at most FEEDBACK_LOG_TAIL_BYTES from the end of the log. A
// missing, unopenable, unmeasurable or unreadable log appends a note and returns nothing.
std::optional<std::string> read_log_tail(const fs::path& log_path, std::vector<std::string>& notes) {
  auto kind = platform::path_kind(log_path);
  // A path that cannot be inspected, or a folder at that path, counts as "not present".
  if (!kind || *kind != platform::PathKind::Regular) {
    notes.push_back("diagnostics were requested but tarvo.log was not present");
    return std::nullopt;
  }
  auto file = platform::open_file(log_path, platform::OpenMode::Read);
  if (!file) {
    notes.push_back("diagnostics skipped: tarvo.log could not be opened (" + sys_text(file.error()) + ")");
    return std::nullopt;
  }
  auto size = platform::file_size_of(log_path);
  if (!size) {
    notes.push_back("diagnostics skipped: tarvo.log could not be measured (" + sys_text(size.error()) + ")");
    return std::nullopt;
  }
  // For a 5,000,000-byte log, cut is true and reading starts at 5,000,000 − 2,097,152 = 2,902,848;
  // a 1 MiB log is read in full from offset 0.
  const bool cut = *size > FEEDBACK_LOG_TAIL_BYTES;
  uint64_t offset = cut ? *size - FEEDBACK_LOG_TAIL_BYTES : 0;
  std::string bytes;
  char buf[65536];
  // Reads 64 KiB chunks until the cap is reached. A read of 0 bytes means end of file, so a log
  // that shrank after it was measured simply ends early, and one that grew is still capped.
  while (bytes.size() < FEEDBACK_LOG_TAIL_BYTES) {
    // The last chunk asks only for what is left under the cap.
    const size_t want = std::min<uint64_t>(sizeof buf, FEEDBACK_LOG_TAIL_BYTES - bytes.size());
    auto n = file->read_at(offset, std::span<char>(buf, want));
    if (!n) {
      notes.push_back("diagnostics skipped: tarvo.log could not be read (" + sys_text(n.error()) + ")");
      return std::nullopt;
    }
    if (*n == 0) break;
    bytes.append(buf, *n);
    offset += *n;
  }
  // A cut tail probably starts mid-line, so everything through the first newline is dropped. If
  // the tail holds no newline at all, only leading UTF-8 continuation bytes (10xxxxxx) are
  // removed.
  if (cut) {
    // The copy starts at the next whole line, and never inside a character.
    const size_t newline = bytes.find('\n');
    if (newline != std::string::npos) bytes.erase(0, newline + 1);
    // Counts the continuation bytes at the front that belong to a character whose first byte was
    // cut off.
    size_t lead = 0;
    while (lead < bytes.size() && (static_cast<unsigned char>(bytes[lead]) & 0xC0) == 0x80) ++lead;
    bytes.erase(0, lead);
    notes.push_back(
        strprintf("tarvo.log was larger than %llu bytes; the copy keeps at most its last %llu bytes, "
                  "starting at a line "
                  "boundary",
                  static_cast<unsigned long long>(FEEDBACK_LOG_TAIL_BYTES),
                  static_cast<unsigned long long>(FEEDBACK_LOG_TAIL_BYTES)));
  }
  return bytes;
}

// Tries up to FEEDBACK_NAME_ATTEMPTS names of the form "{seconds}-{8 hex}". The hex comes from a
// 4-byte BLAKE3 digest of 28 bytes: nanoseconds (16), process id (4) and counter (8). Only EEXIST
// moves on to the next attempt; any other error ends the search.
Result<fs::path> create_bundle_folder(const fs::path& feedback_dir) {
  if (auto made = platform::create_private_dirs(feedback_dir); !made) {
    return fail(made.error().to_error().with_context(
        strprintf("could not create the feedback folder %s. Fix: make that folder writable, or set "
                  "TARVO_DATA_DIR to a writable folder, then send again.",
                  path_text(feedback_dir).c_str())));
  }
  // Read once, so every attempt shares the same prefix and only the hash part varies.
  const uint64_t seconds = unix_now();
  for (int attempt = 0; attempt < FEEDBACK_NAME_ATTEMPTS; ++attempt) {
    // Differs on every attempt, even within one nanosecond or across threads, so retries hash
    // different input.
    const uint64_t counter = g_name_counter.fetch_add(1);
    unsigned __int128 nanos = unix_nanos_now();
    const uint32_t pid = platform::process_id();
    uint8_t input[28];
    // Each value is stored little-endian, lowest byte first.
    for (int i = 0; i < 16; ++i) input[i] = static_cast<uint8_t>(nanos >> (8 * i));
    for (int i = 0; i < 4; ++i) input[16 + i] = static_cast<uint8_t>(pid >> (8 * i));
    for (int i = 0; i < 8; ++i) input[20 + i] = static_cast<uint8_t>(counter >> (8 * i));
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, input, sizeof input);
    uint8_t digest[4];
    // Digest bytes 0a 1b 2c 3d with seconds S give the name "S-0a1b2c3d".
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    const std::string name = strprintf("%llu-%02x%02x%02x%02x", static_cast<unsigned long long>(seconds),
                                       digest[0], digest[1], digest[2], digest[3]);
    const fs::path bundle = feedback_dir / path_from_utf8(name);
    // An existing folder reports EEXIST, and the loop then tries a fresh hash.
    auto made = platform::create_private_dir(bundle);
    if (made) return bundle;
    if (made.error().code == EEXIST) continue;
    return fail(made.error().to_error().with_context(
        strprintf("could not create the feedback folder %s. Fix: make %s writable, then send again.",
                  path_text(bundle).c_str(), path_text(feedback_dir).c_str())));
  }
  // Reached only when every attempt hit an existing name.
  return fail(
      strprintf("could not find an unused feedback folder name in %s after 1000 attempts. Fix: move old "
                "feedback folders "
                "elsewhere (or point TARVO_DATA_DIR at an empty folder), then send again.",
                path_text(feedback_dir).c_str()));
}

// The screenshot and log lines appear only for parts that were actually written, so the listing
// matches the folder.
std::string feedback_readme_text(uint64_t created_at, std::string_view kind, bool screenshot_written,
                                 bool log_written) {
  std::string t;
  t += "Tarvo feedback bundle\n";
  t += "=====================\n";
  t += "\n";
  t += strprintf("Created: %llu (Unix seconds, UTC)\n", static_cast<unsigned long long>(created_at));
  t += std::string("App:     Tarvo 0.1.0 on ") + platform::os_name() + "\n";
  t += "Kind:    " + std::string(kind) + "\n";
  t += "\n";
  t += "What is in this folder\n";
  t += "----------------------\n";
  t += "  report.json     the structured report: message, kind, environment, notes\n";
  if (screenshot_written) t += "  screenshot.png  the screenshot you consented to include\n";
  if (log_written) t += "  tarvo.log       the tail of the app log you consented to include\n";
  t += "\n";
  t += "What is NOT in this folder\n";
  t += "--------------------------\n";
  t += "Tarvo does not collect credentials, clipboard contents, file contents, or an\n";
  t += "environment dump. The report's \"state\" field is app state supplied by the UI and\n";
  t += "is capped at 32 KiB. The optional log and screenshot can show paths and file names,\n";
  t += "so review report.json, tarvo.log and screenshot.png before sharing this folder.\n";
  t += "\n";
  t += "What happens to this folder\n";
  t += "---------------------------\n";
  t += "This bundle was written locally and Tarvo did not upload it. If an operator inbox\n";
  t += "(TARVO_FEEDBACK_INBOX) was configured, a copy was placed there as well. Deleting\n";
  t += "this folder removes the local bundle.\n";
  return t;
}

// Adds the file's path and a suggested fix to any write error.
Status write_feedback_readme(const fs::path& bundle, uint64_t created_at, const FeedbackRequest& request,
                             bool screenshot_written, bool log_written) {
  const fs::path path = bundle / "README.txt";
  auto written =
      write_bytes(path, feedback_readme_text(created_at, request.kind, screenshot_written, log_written));
  if (!written) {
    return fail(written.error().to_error().with_context(
        strprintf("could not write %s. Fix: make the feedback folder writable, then send again.",
                  path_text(path).c_str())));
  }
  return {};
}

// Runs in order: checks that touch no disk, gathering optional parts in memory, checking the
// inbox, fitting the state, creating the folder, writing the parts, then the README and report,
// then the inbox copy. Notes are complete before the report is built.
Result<FeedbackOutcome> write_feedback_bundle(const fs::path& feedback_dir, FeedbackRequest request,
                                              std::optional<CapturedFrame> frame,
                                              const std::optional<fs::path>& inbox,
                                              const fs::path& log_path) {
  // Refusals first: nothing touches the disk before the request is known to be sendable.
  const std::string message(trim_unicode_space(request.message));
  if (message.empty()) {
    return fail(
        "a feedback message is required. Fix: type what happened in the Feedback dialog, then press Send "
        "feedback again.");
  }
  size_t chars = 0;
  // Counts code points by skipping UTF-8 continuation bytes: "héllo" is 6 bytes but 5 characters.
  for (unsigned char c : message) chars += (c & 0xC0) != 0x80;
  if (chars > FEEDBACK_MESSAGE_LIMIT_CHARS) {
    return fail(
        strprintf("the feedback message is %zu characters; the limit is %zu. Fix: shorten it and press Send "
                  "feedback again.",
                  chars, FEEDBACK_MESSAGE_LIMIT_CHARS));
  }
  // The kind is trimmed and ASCII-lowercased before matching, so " Bug " is accepted as "bug".
  const std::string kind = to_lower_ascii(trim_unicode_space(request.kind));
  bool known = false;
  for (std::string_view name : FEEDBACK_KIND_NAMES) known = known || kind == name;
  if (!known) {
    return fail(
        "the feedback kind is not one of bug, idea, praise, question. Fix: choose bug, idea, praise or "
        "question "
        "and press Send feedback again.");
  }
  // The normalized message and kind are what the README and report show.
  request.message = message;
  request.kind = kind;

  const uint64_t created_at = unix_now();
  std::vector<std::string> notes;
  std::optional<std::string> png;
  // Encoding happens before the folder exists, so a failed screenshot costs only a note.
  if (request.include_screenshot) png = encode_screenshot(frame, notes);
  std::optional<std::string> log;
  if (request.include_diagnostics) log = read_log_tail(log_path, notes);
  std::optional<fs::path> usable_inbox = inbox;
  std::optional<std::string> inbox_failure;
  // An inbox that is not an existing folder is dropped here; its note goes both into the report
  // and into outcome.inbox_failure.
  if (usable_inbox) {
    auto kind_of = platform::path_kind(*usable_inbox);
    if (!kind_of || *kind_of != platform::PathKind::Directory) {
      notes.push_back("TARVO_FEEDBACK_INBOX does not name an existing folder; the bundle stayed local");
      inbox_failure = notes.back();
      usable_inbox.reset();
    }
  }
  // Shrinks the state to its size limit; the note explains any change.
  FittedState fitted = fit_feedback_state(request.state);
  if (fitted.note) notes.push_back(*fitted.note);

  // The first disk write for this bundle; its failure aborts the save with nothing left behind.
  auto bundle = create_bundle_folder(feedback_dir);
  if (!bundle) return std::unexpected(bundle.error());

  FeedbackOutcome outcome;
  outcome.folder = *bundle;
  outcome.report_path = *bundle / "report.json";
  // screenshot_path is set only after a successful write, and the README listing is based on it.
  if (png) {
    const fs::path path = *bundle / "screenshot.png";
    if (auto w = write_bytes(path, *png); w) {
      outcome.screenshot_path = path;
    } else {
      notes.push_back("screenshot could not be written into the bundle (" + sys_text(w.error()) +
                      "); it was skipped");
    }
  }
  bool log_written = false;
  if (log) {
    if (auto w = write_bytes(*bundle / "tarvo.log", *log); w) {
      log_written = true;
    } else {
      notes.push_back("tarvo.log could not be copied into the bundle (" + sys_text(w.error()) +
                      "); diagnostics were skipped");
    }
  }
  // Built after the write attempts so that their failure notes are included.
  const json::Value report = build_feedback_report(request, fitted.state, created_at, notes);
  Status written =
      write_feedback_readme(*bundle, created_at, request, outcome.screenshot_path.has_value(), log_written);
  // The report is attempted only after the README succeeds. Either failure removes the whole
  // folder, and the removal result is ignored so the write error is what the caller sees.
  if (written) written = write_feedback_report(*bundle, report);
  if (!written) {
    (void)platform::remove_tree(*bundle);
    return std::unexpected(written.error());
  }
  outcome.inbox_failure = std::move(inbox_failure);
  // The copy runs only once the local bundle is complete. copy_bundle_to_inbox appends a note on
  // failure, so growth of the notes list means the last note holds the reason.
  if (usable_inbox) {
    const size_t before = notes.size();
    outcome.inbox_copy =
        copy_bundle_to_inbox(*bundle, *usable_inbox, request, fitted.state, created_at, notes);
    if (!outcome.inbox_copy && notes.size() > before) outcome.inbox_failure = notes.back();
  }
  return outcome;
}

// Uses the resolved folder if it can be created. Otherwise it uses "feedback" beside the
// executable if that can be created. Failing both, it keeps the resolved folder, or a relative
// "feedback" when none was named, and create_bundle_folder reports the error.
Result<FeedbackOutcome> save_feedback(FeedbackRequest request, std::optional<CapturedFrame> frame) {
  const std::optional<fs::path> chosen = resolve_feedback_dir();
  fs::path feedback_dir = chosen.value_or(fs::path("feedback"));
  if (!chosen || !platform::create_private_dirs(*chosen)) {
    if (auto exe = platform::executable_dir()) {
      const fs::path beside = *exe / "feedback";
      if (platform::create_private_dirs(beside)) feedback_dir = beside;
    }
  }
  const std::optional<fs::path> inbox = find_operator_inbox();
  const fs::path log_path = telemetry::resolve_log_path();
  return write_feedback_bundle(feedback_dir, std::move(request), std::move(frame), inbox, log_path);
}

}  // namespace tarvo
