/*
 * Probes the display's OpenGL with a throwaway context and moves Qt Quick to its software renderer
 * when no context can be made or its name is that of a software rasteriser. The choice holds for
 * the whole process and must precede the first QQuickWindow; the returned text only describes it.
 */
#include "shell/scene_renderer.hpp"

#include <fmt/format.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace kestro::shell {

bool is_software_rasteriser(std::string_view gl_renderer) {
  std::string lower(gl_renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Mesa's llvmpipe, softpipe and the classic swrast; Google's SwiftShader.
  constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                                         "swiftshader"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

std::string choose_scene_renderer() {
  // A variable that is set but empty counts as unset. Otherwise nothing is probed, as Qt reads the
  // variable itself.
  if (const char* chosen = std::getenv("QT_QUICK_BACKEND"); chosen && *chosen) {
    return fmt::format("pages drawn by the renderer QT_QUICK_BACKEND names ({})", chosen);
  }
  std::string renderer;
  {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (context.create() && context.makeCurrent(&surface)) {
      if (const auto* name = context.functions()->glGetString(GL_RENDERER)) {
        // Copied, because GL owns the text and the context is destroyed at the end of this scope,
        // before the surface it was current on.
        renderer = reinterpret_cast<const char*>(name);
      }
      context.doneCurrent();
    }
  }
  if (!renderer.empty() && !is_software_rasteriser(renderer)) {
    return fmt::format("pages drawn with OpenGL on {}", renderer);
  }
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return renderer.empty() ? std::string("pages drawn in software: the display offers no OpenGL context")
                          : fmt::format("pages drawn in software: the display's OpenGL is {}", renderer);
}

}  // namespace kestro::shell
