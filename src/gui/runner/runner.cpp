// GLFW + OpenGL 3 + Dear ImGui window loop. The loop sleeps in glfwWaitEvents until something happens: input,
// a repaint request posted from a job thread (glfwPostEmptyEvent), or the time of a delayed repaint (see
// repaint.hpp). After an input event it draws a few frames so ImGui's hover and click state settles, then
// sleeps again.
#include "gui/runner/runner.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "gui/runner/repaint.hpp"
#include "gui/ui/internal.hpp"
#include "platform/end_request.hpp"
#include "platform/library.hpp"
#include "telemetry/telemetry.hpp"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>
#endif

namespace tarvo::runner {

namespace {

using Clock = std::chrono::steady_clock;

// The last GLFW error text; function-local so the runner works from code that runs before main.
std::string& glfw_error() {
  static std::string text;
  return text;
}

void on_glfw_error(int code, const char* description) {
  glfw_error() = strprintf("%s (GLFW error 0x%x)", description ? description : "unknown error", code);
}

// The frame host of the real window. Repaint requests go to the schedule, which wakes the loop only for
// requests from other threads; screenshots and the close request are taken by the loop.
class WindowHost : public ui::FrameHost {
 public:
  WindowHost() : schedule_(Clock::now, glfwPostEmptyEvent) {}

  void request_repaint() override { schedule_.request_after(std::chrono::milliseconds(0)); }
  void request_repaint_after(std::chrono::milliseconds delay) override { schedule_.request_after(delay); }
  void request_screenshot(std::any user_data) override {
    std::lock_guard lock(m_);
    if (!alive_) return;
    shots_.push_back(std::move(user_data));
  }
  void request_close() override {
    std::lock_guard lock(m_);
    close_ = true;
    if (alive_) glfwPostEmptyEvent();
  }

  // After this, requests from other threads are ignored (GLFW is about to be terminated). A screenshot
  // request still waiting is dropped: its user data may hold the context, and so this host.
  void shut_down() {
    schedule_.shut_down();
    std::vector<std::any> unanswered;
    std::lock_guard lock(m_);
    alive_ = false;
    unanswered.swap(shots_);
  }
  RepaintSchedule& schedule() { return schedule_; }
  std::vector<std::any> take_shots() {
    std::lock_guard lock(m_);
    return std::exchange(shots_, {});
  }
  bool close_requested() {
    std::lock_guard lock(m_);
    return close_;
  }

 private:
  RepaintSchedule schedule_;
  std::mutex m_;
  bool alive_ = true;
  bool close_ = false;
  std::vector<std::any> shots_;
};

// How long until a focused text field's cursor next appears or disappears. The toolkit shows the cursor
// while its blink clock is below zero (just after typing) or within the first 0.8 s of every 1.2 s.
std::chrono::milliseconds until_cursor_blink() {
  const float t = GImGui->InputTextState.CursorAnim;
  float wait;
  if (t < 0.0f) {
    wait = -t + 0.8f;
  } else {
    const float phase = std::fmod(t, 1.2f);
    wait = phase < 0.8f ? 0.8f - phase : 1.2f - phase;
  }
  // A little late rather than early, so the frame finds the cursor already switched.
  return std::chrono::milliseconds(static_cast<int>(wait * 1000.0f) + 10);
}

// Input gathered by the GLFW callbacks for the next frame.
struct Pending {
  ui::FrameInput input;
  bool activity = false;
};

ui::Key map_key(int key) {
  using ui::Key;
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z)
    return static_cast<Key>(static_cast<int>(Key::A) + (key - GLFW_KEY_A));
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F12)
    return static_cast<Key>(static_cast<int>(Key::F1) + (key - GLFW_KEY_F1));
  switch (key) {
    case GLFW_KEY_ESCAPE:
      return Key::Escape;
    case GLFW_KEY_ENTER:
      return Key::Enter;
    case GLFW_KEY_KP_ENTER:
      return Key::Enter;
    case GLFW_KEY_TAB:
      return Key::Tab;
    case GLFW_KEY_BACKSPACE:
      return Key::Backspace;
    case GLFW_KEY_DELETE:
      return Key::Delete;
    case GLFW_KEY_SPACE:
      return Key::Space;
    case GLFW_KEY_UP:
      return Key::Up;
    case GLFW_KEY_DOWN:
      return Key::Down;
    case GLFW_KEY_LEFT:
      return Key::Left;
    case GLFW_KEY_RIGHT:
      return Key::Right;
    case GLFW_KEY_PAGE_UP:
      return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN:
      return Key::PageDown;
    case GLFW_KEY_HOME:
      return Key::Home;
    case GLFW_KEY_END:
      return Key::End;
    default:
      return Key::Unknown;
  }
}

Pending& pending_of(GLFWwindow* w) {
  return *static_cast<Pending*>(glfwGetWindowUserPointer(w));
}

void on_key(GLFWwindow* w, int key, int, int action, int mods) {
  Pending& p = pending_of(w);
  p.activity = true;
  if (action == GLFW_REPEAT) return;  // a held key is one press, so toggles (F1) do not flicker
  const ui::Key k = map_key(key);
  if (k == ui::Key::Unknown) return;
  p.input.keys.push_back(
      ui::KeyEvent{k, action == GLFW_PRESS, (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0});
}

void on_drop(GLFWwindow* w, int count, const char** paths) {
  Pending& p = pending_of(w);
  p.activity = true;
  // GLFW hands dropped paths over as UTF-8 on every system.
  for (int i = 0; i < count; ++i) p.input.dropped.push_back(path_from_utf8(paths[i]));
}

void on_activity(GLFWwindow* w) {
  pending_of(w).activity = true;
}
void on_cursor(GLFWwindow* w, double, double) {
  on_activity(w);
}
void on_button(GLFWwindow* w, int, int, int) {
  on_activity(w);
}
void on_scroll(GLFWwindow* w, double, double) {
  on_activity(w);
}
void on_char(GLFWwindow* w, unsigned int) {
  on_activity(w);
}
void on_enter(GLFWwindow* w, int) {
  on_activity(w);
}
void on_focus(GLFWwindow* w, int) {
  on_activity(w);
}
void on_refresh(GLFWwindow* w) {
  on_activity(w);
}
void on_size(GLFWwindow* w, int, int) {
  on_activity(w);
}

// The back buffer as a top-row-first opaque RGBA image.
ui::Image read_back_buffer(int width, int height) {
  ui::Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
  // OpenGL gives the bottom row first: rows are swapped in place, pairwise from both ends.
  const size_t row = static_cast<size_t>(width) * 4;
  for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom)
    std::swap_ranges(image.rgba.begin() + static_cast<ptrdiff_t>(top * row),
                     image.rgba.begin() + static_cast<ptrdiff_t>((top + 1) * row),
                     image.rgba.begin() + static_cast<ptrdiff_t>(bottom * row));
  for (size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  return image;
}

// OpenGL 3.3 names; the system's gl.h may stop at 1.1 (Windows).
#ifndef GL_R8
#define GL_R8 0x8229
#endif
#ifndef GL_TEXTURE_SWIZZLE_RGBA
#define GL_TEXTURE_SWIZZLE_RGBA 0x8E46
#endif

// OpenGL 3.0 framebuffer names and calls, which the system's gl.h may lack and opengl32.dll does not export.
#ifndef GL_READ_FRAMEBUFFER
#define GL_READ_FRAMEBUFFER 0x8CA8
#endif
#ifndef GL_READ_FRAMEBUFFER_BINDING
#define GL_READ_FRAMEBUFFER_BINDING 0x8CAA
#endif
#ifndef GL_COLOR_ATTACHMENT0
#define GL_COLOR_ATTACHMENT0 0x8CE0
#endif
#ifndef GL_FRAMEBUFFER_COMPLETE
#define GL_FRAMEBUFFER_COMPLETE 0x8CD5
#endif

#if defined(_WIN32)
#define TARVO_GL_CALL __stdcall
#else
#define TARVO_GL_CALL
#endif

struct FramebufferCalls {
  void(TARVO_GL_CALL* gen)(GLsizei, GLuint*) = nullptr;
  void(TARVO_GL_CALL* del)(GLsizei, const GLuint*) = nullptr;
  void(TARVO_GL_CALL* bind)(GLenum, GLuint) = nullptr;
  void(TARVO_GL_CALL* attach)(GLenum, GLenum, GLenum, GLuint, GLint) = nullptr;
  GLenum(TARVO_GL_CALL* status)(GLenum) = nullptr;
  bool loaded = false;
};

// Looked up once, with the window's context current.
const FramebufferCalls& framebuffer_calls() {
  static const FramebufferCalls calls = [] {
    FramebufferCalls c;
    c.gen = reinterpret_cast<decltype(c.gen)>(glfwGetProcAddress("glGenFramebuffers"));
    c.del = reinterpret_cast<decltype(c.del)>(glfwGetProcAddress("glDeleteFramebuffers"));
    c.bind = reinterpret_cast<decltype(c.bind)>(glfwGetProcAddress("glBindFramebuffer"));
    c.attach = reinterpret_cast<decltype(c.attach)>(glfwGetProcAddress("glFramebufferTexture2D"));
    c.status = reinterpret_cast<decltype(c.status)>(glfwGetProcAddress("glCheckFramebufferStatus"));
    c.loaded = c.gen && c.del && c.bind && c.attach && c.status;
    return c;
  }();
  return calls;
}

// True when the context can sample a one-channel texture through a swizzle (OpenGL 3.3 and later).
bool has_texture_swizzle() {
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  int major = 0, minor = 0;
  if (version == nullptr || std::sscanf(version, "%d.%d", &major, &minor) != 2) return false;
  return major > 3 || (major == 3 && minor >= 3);
}

// The font atlas on the GPU. ImGui's OpenGL renderer uploads the atlas as RGBA, four bytes per texel of which
// three are always 255, after a conversion on the CPU; with a swizzle the texture keeps one byte per texel
// and still samples as (1, 1, 1, coverage), what the renderer's shader multiplies the vertex colour by. Only
// a context without swizzles gets the RGBA form.
class FontTexture {
 public:
  explicit FontTexture(bool swizzle) : swizzle_(swizzle) {}
  FontTexture(const FontTexture&) = delete;
  FontTexture& operator=(const FontTexture&) = delete;
  ~FontTexture() { release(); }

  // Builds the atlas if fonts were added, uploads it in place of the texture before and frees its pixels
  // in memory, which nothing reads again.
  void upload(ImFontAtlas& atlas) {
    const ui::AtlasPixels px = ui::build_atlas(atlas);
    GLint last_texture = 0, last_alignment = 4;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_texture);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &last_alignment);
    release();
    glGenTextures(1, &id_);
    glBindTexture(GL_TEXTURE_2D, id_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (swizzle_) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, px.width, px.height, 0, GL_RED, GL_UNSIGNED_BYTE, px.pixels);
      const GLint white_with_coverage[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
      glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_coverage);
    } else {
      unsigned char* rgba = nullptr;
      atlas.GetTexDataAsRGBA32(&rgba, nullptr, nullptr);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, px.width, px.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, last_alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_texture));
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id_)));
    atlas.ClearTexData();
    width_ = px.width;
    height_ = px.height;
  }

  // Places the rows a bake added: sent alone into the rows the texture already has, which a texture that must
  // grow first gets anew, taller, with the rows that hold glyphs copied over on the GPU. So a bake sends what
  // it baked, whatever the atlas's size; only a growth, once in many bakes, copies the texture.
  void add_rows(ImFontAtlas& atlas, const ui::AtlasRows& rows) {
    if (id_ == 0 || rows.width != width_ || rows.first_row > height_ || rows.height < height_) {
      // Not the texture the rows were baked against: the atlas is built and uploaded whole.
      upload(atlas);
      return;
    }
    GLint last_texture = 0, last_unpack = 4;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_texture);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &last_unpack);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (rows.height != height_) grow(rows.height, rows.first_row);
    glBindTexture(GL_TEXTURE_2D, id_);
    if (swizzle_) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, rows.first_row, width_, rows.rows, GL_RED, GL_UNSIGNED_BYTE,
                      rows.pixels.data());
    } else {
      std::vector<unsigned char> rgba(rows.pixels.size() * 4);
      for (size_t i = 0; i < rows.pixels.size(); ++i) {
        rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = 255;
        rgba[4 * i + 3] = rows.pixels[i];
      }
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, rows.first_row, width_, rows.rows, GL_RGBA, GL_UNSIGNED_BYTE,
                      rgba.data());
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, last_unpack);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_texture));
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id_)));
  }

  void release() {
    if (id_ != 0) glDeleteTextures(1, &id_);
    id_ = 0;
  }

 private:
  // A new texture of the same width, `height` rows tall, in place of this one, holding its first `keep`
  // rows. The rows below them are left as they come: nothing samples them before a bake fills them.
  void grow(int height, int keep) {
    GLuint next = 0;
    glGenTextures(1, &next);
    glBindTexture(GL_TEXTURE_2D, next);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    if (swizzle_) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width_, height, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
      const GLint white_with_coverage[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
      glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_coverage);
    } else {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width_, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    if (keep > 0 && !copy_rows(id_, next, keep)) {
      // A context that cannot read from the texture through a framebuffer: its rows come back through memory.
      const GLenum format = swizzle_ ? GL_RED : GL_RGBA;
      std::vector<unsigned char> pixels(static_cast<size_t>(width_) * (swizzle_ ? 1 : 4) *
                                        static_cast<size_t>(height_));
      GLint last_pack = 4;
      glGetIntegerv(GL_PACK_ALIGNMENT, &last_pack);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glBindTexture(GL_TEXTURE_2D, id_);
      glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, pixels.data());
      glPixelStorei(GL_PACK_ALIGNMENT, last_pack);
      glBindTexture(GL_TEXTURE_2D, next);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, keep, format, GL_UNSIGNED_BYTE, pixels.data());
    }
    release();
    id_ = next;
    height_ = height;
  }

  // Copies the first `rows` rows of texture `from` into texture `to` on the GPU, through a framebuffer that
  // reads `from`; false when the context offers no such framebuffer.
  bool copy_rows(GLuint from, GLuint to, int rows) {
    const FramebufferCalls& gl = framebuffer_calls();
    if (!gl.loaded) return false;
    GLint last_read = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &last_read);
    GLuint fb = 0;
    gl.gen(1, &fb);
    gl.bind(GL_READ_FRAMEBUFFER, fb);
    gl.attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, from, 0);
    const bool complete = gl.status(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) {
      glBindTexture(GL_TEXTURE_2D, to);
      glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, width_, rows);
    }
    gl.bind(GL_READ_FRAMEBUFFER, static_cast<GLuint>(last_read));
    gl.del(1, &fb);
    return complete;
  }

  bool swizzle_;
  GLuint id_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// Creates the renderer's shaders and buffers. The renderer also uploads a font texture from the current atlas
// as RGBA; it is handed a one-texel stand-in atlas instead, and the real one is uploaded by FontTexture.
void create_renderer_objects() {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas stand_in;
  stand_in.TexWidth = 1;
  stand_in.TexHeight = 1;
  stand_in.TexPixelsRGBA32 = static_cast<unsigned int*>(IM_ALLOC(4));
  *stand_in.TexPixelsRGBA32 = 0;
  ImFontAtlas* atlas = std::exchange(io.Fonts, &stand_in);
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  io.Fonts = atlas;
}

// The system's own handle of the window, where the platform layer needs one (the session's end on Windows).
void* native_window(GLFWwindow* w) {
#if defined(_WIN32)
  return glfwGetWin32Window(w);
#else
  (void)w;
  return nullptr;
#endif
}

// GLFW loads XInput for game controllers when it starts (the first of these names that loads) and frees it
// in glfwTerminate. Wine's XInput runs a thread of its own inside that library, which can still be there
// when the library is unmapped at the close, and then faults. The library stays to the process's end.
void keep_xinput_loaded() {
  for (const char* name :
       {"xinput1_4.dll", "xinput1_3.dll", "xinput9_1_0.dll", "xinput1_2.dll", "xinput1_1.dll"})
    if (platform::keep_library_loaded(name)) return;
}

GLFWwindow* open_window(const WindowOptions& o, const char** glsl_version) {
  // OpenGL 3.2 core first (what macOS and most drivers give); some drivers only offer a 3.0 context.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, o.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, o.app_name.c_str());
  *glsl_version = "#version 150";
  GLFWwindow* w = glfwCreateWindow(o.width, o.height, o.title.c_str(), nullptr, nullptr);
  if (w) return w;
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  *glsl_version = "#version 130";
  return glfwCreateWindow(o.width, o.height, o.title.c_str(), nullptr, nullptr);
}

}  // namespace

Status run_window(const WindowOptions& options, const ui::AppCreator& create) {
  // The fonts are baked on a helper thread while GLFW opens the window and its OpenGL context, which takes
  // about as long. The thread is joined before the ImGui context exists: ImGui's allocator counts into the
  // current context, so no ImGui call may run beside the bake.
  const auto atlas = std::make_unique<ImFontAtlas>();
  std::jthread baker([fonts = atlas.get()] {
    ui::add_fonts(*fonts);
    ui::build_atlas(*fonts);
  });
  glfw_error().clear();
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit())
    return fail(glfw_error().empty() ? std::string("the windowing system could not be started")
                                     : glfw_error());
  keep_xinput_loaded();
  const char* glsl_version = nullptr;
  GLFWwindow* window = open_window(options, &glsl_version);
  if (!window) {
    Error e(glfw_error().empty() ? std::string("no OpenGL 3 window could be created") : glfw_error());
    glfwTerminate();
    return std::unexpected(e);
  }
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  Pending pending;
  glfwSetWindowUserPointer(window, &pending);
  // Our callbacks go in before ImGui's backend, which chains to them.
  glfwSetKeyCallback(window, on_key);
  glfwSetDropCallback(window, on_drop);
  glfwSetCursorPosCallback(window, on_cursor);
  glfwSetMouseButtonCallback(window, on_button);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetCharCallback(window, on_char);
  glfwSetCursorEnterCallback(window, on_enter);
  glfwSetWindowFocusCallback(window, on_focus);
  glfwSetWindowRefreshCallback(window, on_refresh);
  glfwSetFramebufferSizeCallback(window, on_size);

  baker.join();
  IMGUI_CHECKVERSION();
  ImGuiContext* imgui = ImGui::CreateContext(atlas.get());
  ui::detail::forget_layout();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ui::install_theme();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init(glsl_version);
  create_renderer_objects();
  FontTexture font_texture(has_texture_swizzle());
  font_texture.upload(*io.Fonts);

  auto host = std::make_shared<WindowHost>();
  const ui::Context ctx(host);
  std::unique_ptr<ui::App> app = create(ctx);

  ui::FrameInput carried;  // screenshots taken after the last frame, delivered with the next one
  // The close: the app ends its work (waiting for running jobs to stop) while the window is already gone
  // from the screen. Run once, after the loop, or inside the event wait when the session ends.
  bool app_closed = false;
  auto close_app = [&] {
    if (app_closed) return;
    app_closed = true;
    host->shut_down();
    glfwHideWindow(window);
    app->closed(carried);
    app.reset();
  };
  // The system asking the program to end closes it as the window's close button does.
  platform::EndRequestWatch end_watch([host](const char* what) {
    telemetry::append_log_line(std::string("window: the system asked the program to end (") + what +
                               "); closing as at the window's close");
    host->request_close();
  });
  bool waiting_for_events = false;  // no frame is being drawn: the app may be closed from an event handler
  std::optional<platform::SessionEndHook> session_end;
  session_end.emplace(native_window(window), [&] {
    host->request_close();
    if (waiting_for_events) close_app();
  });

  int frames_left = 3;  // frames still to draw before the loop may sleep
  RepaintSchedule& schedule = host->schedule();
  while (!glfwWindowShouldClose(window) && !host->close_requested()) {
    waiting_for_events = true;
    if (frames_left <= 0) {
      if (const auto due = schedule.due()) {
        const auto now = Clock::now();
        if (*due > now)
          glfwWaitEventsTimeout(std::chrono::duration<double>(*due - now).count());
        else
          glfwPollEvents();
      } else {
        glfwWaitEvents();
      }
    } else {
      glfwPollEvents();
    }
    waiting_for_events = false;
    if (pending.activity) frames_left = std::max(frames_left, 3);
    pending.activity = false;
    if (schedule.take_due()) frames_left = std::max(frames_left, 1);
    if (glfwWindowShouldClose(window) || host->close_requested()) break;
    // Woken by an event that asks for nothing (a job's delayed request moved the wake-up time): sleep again.
    if (frames_left <= 0) continue;

    ui::FrameInput input = std::exchange(pending.input, {});
    for (ui::Screenshot& shot : carried.screenshots) input.screenshots.push_back(std::move(shot));
    carried.screenshots.clear();

    // Fonts first asked for in the last frame: baked, and the atlas uploaded again, before this one.
    if (ui::bake_requested_fonts(*io.Fonts)) {
      font_texture.upload(*io.Fonts);
      frames_left = std::max(frames_left, 2);
    }
    // Characters first drawn in the last frame (as the mark of a character without a glyph): their glyphs
    // are added below the last ones, and this frame draws them.
    if (const ui::AtlasRows rows = ui::bake_noted_characters(*io.Fonts, ui::AtlasGrowth::Reserve)) {
      font_texture.add_rows(*io.Fonts, rows);
      frames_left = std::max(frames_left, 2);
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ui::detail::begin_frame_state(&ctx);
    app->update(ctx, input);
    ui::detail::end_frame_state();
    ImGui::Render();

    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(clear.x, clear.y, clear.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());

    // A screenshot shows the frame in which it was asked for; it reaches the app with the next frame.
    std::vector<std::any> shots = host->take_shots();
    if (!shots.empty() && fb_w > 0 && fb_h > 0) {
      const ui::Image image = read_back_buffer(fb_w, fb_h);
      for (std::any& data : shots) carried.screenshots.push_back(ui::Screenshot{image, std::move(data)});
      frames_left = std::max(frames_left, 2);
    }
    glfwSwapBuffers(window);
    --frames_left;
    // A frame that asked for a font or a character not baked yet is followed by one that draws it.
    if (ui::bake_pending(*io.Fonts)) frames_left = std::max(frames_left, 1);
    // A focused text field blinks its cursor: one frame at each switch.
    if (io.WantTextInput && io.ConfigInputTextCursorBlink) schedule.request_after(until_cursor_blink());
  }

  close_app();
  session_end.reset();
  font_texture.release();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(imgui);
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace tarvo::runner
