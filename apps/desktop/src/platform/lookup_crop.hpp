#pragma once

// The crop of one lookup: the captured monitor image with the rectangle round the pointer, its
// RGBA bytes and PNG made once on first use by whichever holder asks first. The record and its
// row copy live in the capture library; the lookup task, the snapshot, the AI request and the
// debug page share it through std::shared_ptr.

#include "gm-capture/lookup_crop.hpp"

namespace glimmary::platform::lookup_crop {

using gm_capture::LookupCrop;
using gm_capture::SharedBytes;
using gm_capture::image::RgbaImage;

}  // namespace glimmary::platform::lookup_crop
