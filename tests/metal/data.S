// The files the harness carries, built by this build: the driver image, the
// built-in test application and its streams in both variants.  Their paths
// come from the build as METAL_*_FILE.
#define FILE_DATA(name, path) \
    .globl name, name##_end; .p2align 4; name: .incbin path; name##_end:

    .section .rodata
FILE_DATA(metal_driver, METAL_DRIVER_FILE)
FILE_DATA(metal_payload, METAL_PAYLOAD_FILE)
FILE_DATA(metal_stream4, METAL_STREAM4_FILE)
FILE_DATA(metal_stream5, METAL_STREAM5_FILE)

    .section .note.GNU-stack, "", @progbits
