// The yardstick for the window's start-up: the smallest GLFW + OpenGL 3 + Dear ImGui window, with ImGui's
// default font only. It draws three frames, reads the third back as the window's screenshot hook does, and
// exits. Time it and the real window (TARVO_SMOKE_SCREENSHOT=FILE tarvo-gui EMPTY_FOLDER) in turn under the
// same virtual display. Given a file name, it also writes the third frame there as PNG the way the window's
// hook does (RGBA, unfiltered rows, compression level 3), so that both do the same work after their
// first frames.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <png.h>

#include <cstdio>
#include <vector>

namespace {

bool write_png(const char* path, const std::vector<unsigned char>& rgba, int width, int height) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = info != nullptr && setjmp(png_jmpbuf(png)) == 0;
  if (ok) {
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int y = height - 1; y >= 0; --y)  // OpenGL's rows run bottom-up
      png_write_row(png, const_cast<unsigned char*>(rgba.data()) + static_cast<size_t>(y) * width * 4);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!glfwInit()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(1320, 860, "minimal", nullptr, nullptr);
  if (window == nullptr) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");
  std::vector<unsigned char> pixels(1320 * 860 * 4);
  for (int frame = 0; frame < 3 && !glfwWindowShouldClose(window); ++frame) {
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::Begin("Folders");
    ImGui::Text("Add a folder to scan");
    ImGui::Button("Scan");
    ImGui::End();
    ImGui::Render();
    int w, h;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.1f, 0.1f, 0.1f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (frame == 2) {
      glReadPixels(0, 0, 1320, 860, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      if (argc > 1 && !write_png(argv[1], pixels, 1320, 860))
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
    }
    glfwSwapBuffers(window);
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
