/* The app's bridge to the camera extension's activation: one C entry that makes sure the
   extension is active, waiting at most `timeout_ms`, and returns the raw activation state
   (0 ready, 1 idle, 2 activating, 3 awaiting approval, 4 reboot required, 5 wrong location,
   -1 failed) with its message in `message`, cut to `capacity` - 1 bytes and NUL-terminated. */
#ifndef VELLUMO_CAMERA_EXTENSION_BRIDGE_H
#define VELLUMO_CAMERA_EXTENSION_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t vellumo_camera_extension_ensure_active(int32_t timeout_ms, char* message, int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif
