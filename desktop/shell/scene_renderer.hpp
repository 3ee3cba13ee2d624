#pragma once
// Which renderer draws the windows' pages. Qt Quick's OpenGL renderer is the right one on a
// GPU; on an X server whose OpenGL is Mesa's software rasteriser (Xvfb, a virtual machine, a
// remote desktop without a GPU) it held the GUI thread 10-25 ms a frame while a page animated
// (bench/desktop), where Qt Quick's software renderer took under 5 ms.

#include <string>
#include <string_view>

namespace kestro::shell {

// Whether an OpenGL renderer string (GL_RENDERER) names a software rasteriser.
bool is_software_rasteriser(std::string_view gl_renderer);

// After the QApplication, before the first window: asks the display for an OpenGL context and
// chooses the software renderer where there is none or it is a software rasteriser, unless
// QT_QUICK_BACKEND already chooses. Returns a line for the log saying what was chosen and why.
std::string choose_scene_renderer();

}  // namespace kestro::shell
