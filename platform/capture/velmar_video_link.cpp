// Compiled into every program that links velmar::video (the target lists it as an interface
// source). The program links none of the library's functions; this reference to the library's
// one exported symbol is what makes a linker under --as-needed keep libvelmar_video as needed.
// Loaded, the library adds the "video" kind to VELMAR_CAMERA's choices.
extern "C" const bool velmar_video_camera_kind;

namespace {
[[gnu::used]] const bool* const velmarVideoCameraKind = &velmar_video_camera_kind;
}  // namespace
