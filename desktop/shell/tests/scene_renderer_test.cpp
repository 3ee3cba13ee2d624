/*
 * Checks that software rasterisers are recognised from the renderer's name and that hardware and
 * virtual GPU drivers are not mistaken for them.
 */
#include "shell/scene_renderer.hpp"

#include <gtest/gtest.h>

namespace kestro::shell {
namespace {

TEST(SceneRendererTest, SoftwareRasterisersAreToldFromDrivers) {
  struct Case {
    const char* renderer;
    bool software;
  };
  // The AMD driver names LLVM as llvmpipe does, so "LLVM" in the text cannot be the deciding sign.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"Google SwiftShader", true},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_software_rasteriser(c.renderer), c.software) << c.renderer;
}

}  // namespace
}  // namespace kestro::shell
