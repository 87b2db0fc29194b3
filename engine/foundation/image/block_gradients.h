#pragma once

#include "engine/foundation/image/base_layer.h"

namespace velmar {

// 16-bit Scharr gradients (weights 3 10 3) of the size x size block whose top-left pixel is
// (x0, y0), for the descriptor-based SLAM tracker's patches. The source bytes and both
// outputs share one geometry: source rows are gx.width bytes apart, gx and gy are written
// through their own strides. Values lie in [-4080, 4080]. Only the block is written, whatever
// its size. Returns false, writing nothing, when the block does not stay one pixel inside
// gx's width and height, when gy is smaller than gx, or when a layer is not one-channel.
bool computeScharrBlock(BaseLayer<short>& gx, BaseLayer<short>& gy, const unsigned char* source,
                        int x0, int y0, int size);

// SSE2 form of computeScharrBlock, eight or four columns at a time; identical results.
bool computeScharrBlockVector(BaseLayer<short>& gx, BaseLayer<short>& gy,
                              const unsigned char* source, int x0, int y0, int size);

}  // namespace velmar
