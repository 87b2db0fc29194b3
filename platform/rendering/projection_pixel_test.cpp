// The camera model's projection matrix, drawn by OpenGL ES, puts a 3-D point on the pixel where
// the camera model projects it, also for principal points away from the image centre.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "platform/rendering/camera_frame_renderer.h"
#include "platform/rendering/rendering_test_support.h"

namespace zentavio::platform {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Draws each point (camera space) as a one-pixel point through the column-major matrix and
// returns the lit pixels, rows counted from the top.
std::vector<std::pair<int, int>> drawPoints(const std::array<float, 16>& projection,
                                            const std::vector<std::array<float, 3>>& points) {
  const GLuint vertex = compileShader(R"(#version 300 es
uniform mat4 projection;
layout(location = 0) in vec3 point;
void main() {
  gl_Position = projection * vec4(point, 1.0);
  gl_PointSize = 1.0;
}
)",
                                      "point_vs", GL_VERTEX_SHADER);
  const GLuint pixel = compileShader(R"(#version 300 es
precision mediump float;
out vec4 color;
void main() { color = vec4(1.0); }
)",
                                     "point_ps", GL_FRAGMENT_SHADER);
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, pixel);
  glLinkProgram(program);
  glUseProgram(program);
  glUniformMatrix4fv(glGetUniformLocation(program, "projection"), 1, GL_FALSE, projection.data());
  std::vector<std::pair<int, int>> lit;
  for (const std::array<float, 3>& point : points) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glVertexAttrib3f(0, point[0], point[1], point[2]);
    glDrawArrays(GL_POINTS, 0, 1);
    const std::vector<unsigned char> pixels = testing::readTopDown(kWidth, kHeight);
    std::pair<int, int> found{-1, -1};
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (pixels[(static_cast<size_t>(y) * kWidth + x) * 4] > 128) found = {x, y};
      }
    }
    lit.push_back(found);
  }
  glUseProgram(0);
  glDeleteProgram(program);
  glDeleteShader(vertex);
  glDeleteShader(pixel);
  return lit;
}

TEST(ProjectionPixelTest, APointDrawnThroughTheProjectionLandsWhereTheCameraProjectsIt) {
  auto context = testing::makeCurrentHeadlessContext(kWidth, kHeight);
  if (!context) GTEST_SKIP() << "no EGL display on this machine";
  glViewport(0, 0, kWidth, kHeight);
  const struct {
    const char* name;
    float cx;
    float cy;
  } cases[] = {
      {"centred", 32.0f, 24.0f},        {"left and up", 20.0f, 14.0f},
      {"right and down", 44.0f, 34.0f}, {"left and down", 25.0f, 31.0f},
      {"right and up", 39.0f, 17.0f},
  };
  // Pixel centres to aim at, corners to middle.
  const std::vector<std::pair<int, int>> targets = {{3, 4}, {60, 5}, {31, 23}, {8, 42}, {57, 40}};
  for (const auto& c : cases) {
    velmar::CameraModel_<float> camera;
    camera.setIntrinsics(kWidth, kHeight, {50.0f, 52.0f, c.cx, c.cy}, 0);
    std::vector<std::array<float, 3>> points;
    for (const auto& [x, y] : targets) {
      const float depth = 2.0f + 0.25f * x / kWidth;
      float nx = 0;
      float ny = 0;
      ASSERT_TRUE(camera.unproject(x + 0.5f, y + 0.5f, nx, ny));
      points.push_back({nx * depth, ny * depth, depth});
    }
    std::array<float, 16> projection{};
    for (size_t i = 0; i < 16; ++i) projection[i] = camera.oglProjectionMatrix[i];
    const std::vector<std::pair<int, int>> lit = drawPoints(projection, points);
    for (size_t i = 0; i < points.size(); ++i) {
      // The camera model's own projection of the point: the pixel centre aimed at.
      Eigen::Vector2f projected;
      ASSERT_TRUE(camera.projectPoint(Eigen::Vector3f(points[i][0], points[i][1], points[i][2]),
                                      projected));
      // A one-pixel point lights the pixel whose centre is within 0.5 px of where it falls.
      EXPECT_NEAR(lit[i].first + 0.5f, projected.x(), 0.5f) << c.name << ", point " << i;
      EXPECT_NEAR(lit[i].second + 0.5f, projected.y(), 0.5f) << c.name << ", point " << i;
    }
  }
  context->releaseCurrent();
}

}  // namespace
}  // namespace zentavio::platform
