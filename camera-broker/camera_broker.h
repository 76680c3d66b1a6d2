/* The producer authorisation broker: the app registers each processor worker it starts and
   serves one name for it; the camera extension asks, for a process that wants to feed the
   camera, whether it is that worker. Shared C interface of both sides. */
#ifndef VELLUMO_CAMERA_BROKER_H
#define VELLUMO_CAMERA_BROKER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t CameraBrokerStatus;

#define CAMERA_BROKER_OK 0
#define CAMERA_BROKER_INVALID_PID 1
#define CAMERA_BROKER_UNAVAILABLE 2
#define CAMERA_BROKER_DENIED 3
#define CAMERA_BROKER_TIMED_OUT 4
#define CAMERA_BROKER_MALFORMED 5
#define CAMERA_BROKER_RESOURCE_FAILURE 6

/* One request or reply, 56 bytes, little-endian. */
typedef struct CameraBrokerMessage {
  uint32_t header_bits;
  uint32_t message_size;
  uint32_t remote_port;
  uint32_t local_port;
  uint32_t voucher_port;
  int32_t message_id;
  uint32_t magic;
  uint16_t version;
  union {
    uint16_t kind;   /* request */
    uint16_t status; /* reply */
  };
  int32_t pid;
  uint32_t reserved;
  uint8_t nonce[16];
} CameraBrokerMessage;

/* Host side (the app). */
CameraBrokerStatus vellumo_camera_broker_register_worker(int32_t pid, char* message, size_t capacity);
void vellumo_camera_broker_unregister_worker(int32_t pid);

/* Client side (the extension). */
CameraBrokerStatus vellumo_camera_broker_authorize_producer(int32_t pid, char* message, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
