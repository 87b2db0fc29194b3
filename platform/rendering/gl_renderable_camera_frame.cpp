/*
 * Turns camera frames into GL textures that can be bound and drawn. convert picks the frame class
 * from the colour space, and that object's update checks the plane sizes before uploadRows copies
 * pixels from them. Its bind then puts the textures on the units its pixel shader samples. The
 * work runs on the current GL context, and texture sizes stay as given at construction, so a frame
 * of another size needs a new object.
 */
#include "platform/rendering/gl_renderable_camera_frame.h"

#include <cstddef>

namespace zentavio::platform {
namespace {

// Uploads `rows` rows of `width` pixels of `format` (`pixelBytes` each) into `texture` from
// `data`, whose rows lie `rowStep` bytes apart (0: packed). A step that is not a whole number of
// pixels goes up row by row. The unpack state is put back as it was.
void uploadRows(GLuint texture, GLsizei width, GLsizei rows, GLenum format, int64_t pixelBytes,
                int64_t rowStep, const unsigned char* data) {
  GLint alignment = 4;
  GLint previousRowLength = 0;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glGetIntegerv(GL_UNPACK_ROW_LENGTH, &previousRowLength);
  // With alignment 4, a packed RGB row of 5 pixels (15 bytes) would be read as 16 bytes long and
  // shear the image; alignment 1 takes the step exactly.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, texture);
  // GL counts the row length in pixels: a step of 1920 bytes at 3 bytes a pixel becomes 640, while
  // 1928 is no whole number of pixels.
  if (rowStep % pixelBytes == 0) {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(rowStep / pixelBytes));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, rows, format, GL_UNSIGNED_BYTE, data);
  } else {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (GLsizei row = 0; row < rows; ++row) {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, row, width, 1, format, GL_UNSIGNED_BYTE,
                      data + rowStep * row);
    }
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, previousRowLength);
}

// The storage is immutable with a single level, so it is complete for sampling under the default
// mipmapping filter, and its size and format cannot change later. The new texture stays bound.
GLuint makeTexture(GLenum internalFormat, GLsizei width, GLsizei height) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexStorage2D(GL_TEXTURE_2D, 1, internalFormat, width, height);
  return texture;
}

// The row step of a plane in bytes: its stated row stride, or `packedRow` when it states none
// or one shorter than a row.
int64_t rowStepOf(const sdk::CameraFramePlane& plane, int64_t packedRow) {
  const int64_t stated = plane.getRowStride();
  return stated >= packedRow ? stated : packedRow;
}

}  // namespace

GlRGBARenderableCameraFrame::GlRGBARenderableCameraFrame(int32_t width, int32_t height,
                                                         bool hasAlpha)
    : width_(width), height_(height), hasAlpha_(hasAlpha) {}

GlRGBARenderableCameraFrame::~GlRGBARenderableCameraFrame() {
  if (texture_ != 0) glDeleteTextures(1, &texture_);
}

void GlRGBARenderableCameraFrame::update(const std::vector<sdk::CameraFramePlane>& planes) {
  if (planes.empty() || width_ <= 0 || height_ <= 0) return;
  const sdk::CameraFramePlane& plane = planes.front();
  const int64_t pixelBytes = hasAlpha_ ? 4 : 3;
  const int64_t packedRow = pixelBytes * width_;
  const int64_t rowStep = rowStepOf(plane, packedRow);
  // The last row needs no padding: 4 x 2 RGBA pixels with a stride of 20 need 20 + 16 = 36 bytes,
  // not 40. A shorter plane leaves the texture as it was.
  const int64_t needed = rowStep * (height_ - 1) + packedRow;
  if (plane.getData() == nullptr || plane.getDataSize() < needed) return;
  if (texture_ == 0) texture_ = makeTexture(hasAlpha_ ? GL_RGBA8 : GL_RGB8, width_, height_);
  // RGB rows go up as they are: the texture's alpha reads as 1.
  uploadRows(texture_, width_, height_, hasAlpha_ ? GL_RGBA : GL_RGB, pixelBytes, rowStep,
             plane.getData());
}

void GlRGBARenderableCameraFrame::bind() {
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture_);
}

GlYuvNv12RenderableCameraFrame::GlYuvNv12RenderableCameraFrame(int32_t width, int32_t height)
    : width_(width), height_(height) {
  if (width_ <= 0 || height_ <= 0) return;
  luma_ = makeTexture(GL_R8, width_, height_);
  // Halves round up so that odd sizes keep their last column and row: 5 x 3 luma has 3 x 2 chroma.
  chroma_ = makeTexture(GL_RG8, (width_ + 1) / 2, (height_ + 1) / 2);
}

GlYuvNv12RenderableCameraFrame::~GlYuvNv12RenderableCameraFrame() {
  const GLuint textures[2] = {luma_, chroma_};
  if (luma_ != 0) glDeleteTextures(2, textures);
}

void GlYuvNv12RenderableCameraFrame::update(const std::vector<sdk::CameraFramePlane>& planes) {
  if (luma_ == 0) return;
  const int64_t chromaWidth = (width_ + 1) / 2;
  const int64_t chromaHeight = (height_ + 1) / 2;
  const int64_t packedChromaRow = 2 * chromaWidth;
  if (!planes.empty() && planes.front().getData() != nullptr) {
    // The chroma rows follow the luma rows in the first plane, or come as a second plane.
    const sdk::CameraFramePlane& lumaPlane = planes.front();
    // Chroma rows in the same plane use the luma step, so it has to hold either row: at width 5 a
    // chroma row takes 6 bytes and the step is at least 6.
    const int64_t lumaStep =
        rowStepOf(lumaPlane, packedChromaRow > width_ ? packedChromaRow : width_);
    const int64_t lumaNeeded = lumaStep * (height_ - 1) + width_;
    const int64_t chromaStart = lumaStep * height_;
    // For 4 x 4 packed pixels, chroma starts at byte 16 and ends at 16 + 4 + 4 = 24.
    const int64_t bothNeeded = chromaStart + lumaStep * (chromaHeight - 1) + packedChromaRow;
    const unsigned char* chroma = nullptr;
    int64_t chromaStep = 0;
    // A first plane long enough for both parts wins, even when a second plane is present. Nothing
    // is uploaded until both parts are known to fit, so luma and chroma come from the same frame.
    if (lumaPlane.getDataSize() >= bothNeeded) {
      chroma = lumaPlane.getData() + chromaStart;
      chromaStep = lumaStep;
    } else if (planes.size() >= 2 && planes[1].getData() != nullptr &&
               lumaPlane.getDataSize() >= lumaNeeded) {
      chromaStep = rowStepOf(planes[1], packedChromaRow);
      if (planes[1].getDataSize() >= chromaStep * (chromaHeight - 1) + packedChromaRow) {
        chroma = planes[1].getData();
      }
    }
    if (chroma != nullptr) {
      uploadRows(luma_, width_, height_, GL_RED, 1, lumaStep, lumaPlane.getData());
      uploadRows(chroma_, static_cast<GLsizei>(chromaWidth), static_cast<GLsizei>(chromaHeight),
                 GL_RG, 2, chromaStep, chroma);
      return;
    }
  }
  // No usable pixels: a uniform red image in the same layout.
  std::vector<unsigned char> luma(static_cast<size_t>(width_) * height_, kPlaceholderLuma);
  std::vector<unsigned char> chroma(static_cast<size_t>(packedChromaRow * chromaHeight));
  // Through the NV12 shader, the bytes 82, 90 and 240 come out as about 1.0 red, 0.003 green and
  // 0.001 blue.
  for (size_t i = 0; i + 1 < chroma.size(); i += 2) {
    chroma[i] = kPlaceholderU;
    chroma[i + 1] = kPlaceholderV;
  }
  uploadRows(luma_, width_, height_, GL_RED, 1, width_, luma.data());
  uploadRows(chroma_, static_cast<GLsizei>(chromaWidth), static_cast<GLsizei>(chromaHeight), GL_RG,
             2, packedChromaRow, chroma.data());
}

void GlYuvNv12RenderableCameraFrame::bind() {
  // Binding unit 0 last leaves it active, as the RGB bind does.
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, chroma_);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, luma_);
}

std::shared_ptr<RenderableCameraFrame> GlManagedCameraFrameConverter::convert(
    sdk::ManagedCameraFrame& frame) {
  const sdk::Size<int> size = frame.getMetadata().getFrameSize();
  if (size.width <= 0 || size.height <= 0) return nullptr;
  std::shared_ptr<RenderableCameraFrame> renderable;
  switch (frame.getMetadata().getColorSpace()) {
    case kNv12:
      renderable = std::make_shared<GlYuvNv12RenderableCameraFrame>(size.width, size.height);
      break;
    case kRgb:
      renderable = std::make_shared<GlRGBARenderableCameraFrame>(size.width, size.height, false);
      break;
    case kRgba:
      renderable = std::make_shared<GlRGBARenderableCameraFrame>(size.width, size.height, true);
      break;
    default:
      return nullptr;
  }
  // The frame is returned even when update finds no usable pixels: NV12 then shows the
  // placeholder, and RGB or RGBA binds texture 0.
  renderable->update(frame.getPlanes());
  return renderable;
}

}  // namespace zentavio::platform
