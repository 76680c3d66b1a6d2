/* A stand-in for the camera producer library in tests: the four vlcm_ functions answer as the
 * test scripts them and count their calls. The test reaches the script and the counts through
 * its own dlopen of the same file. Built twice: complete, and without vlcm_close. */
#ifndef VELLUMO_FIXTURE_PRODUCER_H
#define VELLUMO_FIXTURE_PRODUCER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t probe_status;
  char probe_message[256]; /* copied into the caller's buffer as raw bytes */
  int32_t open_fails;      /* non-zero: vlcm_open gives NULL */
  char open_message[256];
  int32_t send_status;
  char send_message[256];
} vlcm_fixture_script;

typedef struct {
  int probes, opens, sends, closes;
  uint32_t open_width, open_height;
  double open_fps;
  size_t send_length, send_stride;
  uint8_t send_first[3]; /* the first pixel of the last frame sent */
  uint64_t send_digests[64]; /* FNV-1a of the bytes of each of the first 64 frames sent */
} vlcm_fixture_calls;

/* Replaces the script (all zero: every call succeeds) and zeroes the counts. */
void vlcm_fixture_set(const vlcm_fixture_script* script);
void vlcm_fixture_get(vlcm_fixture_calls* calls);

typedef void (*vlcm_fixture_set_fn)(const vlcm_fixture_script*);
typedef void (*vlcm_fixture_get_fn)(vlcm_fixture_calls*);

#ifdef __cplusplus
}
#endif

#endif
