/*
 * The wire cases of tests/support/wire_cases.inc as data, for the tests in C and C++ alike.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum WireKind {
    kWireStatusForm,
    kWireValueForm,
    kWireCaptureForm,
    kWireStatusOperation,
    kWireValueOperation,
};

typedef int32_t (*WireCall)(uint8_t* status, int32_t* value, int32_t* error);

struct WireCase {
    const char* name;
    enum WireKind kind;
    WireCall call;        /* makes the row's call with these outputs */
    const char* request;  /* between STX and ETX: axis digit, command, checksum */
    const char* response; /* between STX and ETX: 'U', axis digit, data, checksum */
    int32_t result;       /* what the call returns */
    int32_t error;        /* the drive's error code in the answer */
    int has_value;        /* whether the call hands back a value, */
    int32_t value;        /* and which */
    int has_slot;         /* whether the slot keeps the answer's status bytes, */
    uint8_t slot[4];      /* and which */
};

extern const struct WireCase kWireCases[];
extern const size_t kWireCaseCount;

/* The axis the row's request goes to, from its axis digit. */
int wire_case_axis(const struct WireCase* c);
/* Whether the row's call is a raw form (which hands back the drive's code) or an operation. */
int wire_case_is_form(const struct WireCase* c);

#define WIRE_COMMAND_LENGTH 11
#define WIRE_DATA_LENGTH 10
/* Where the command characters start in `request`, the data characters in `response`. */
#define WIRE_COMMAND_AT 1
#define WIRE_DATA_AT 2

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <ostream>
#include <string>

// The row's frames as they go on the wire, STX and ETX included.
inline std::string wire_request_frame(const WireCase& c) {
    return "\x02" + std::string(c.request) + "\x03";
}
inline std::string wire_response_frame(const WireCase& c) {
    return "\x02" + std::string(c.response) + "\x03";
}
// The command characters of the request, the data characters of the answer.
inline std::string wire_command(const WireCase& c) {
    return std::string(c.request + WIRE_COMMAND_AT, WIRE_COMMAND_LENGTH);
}
inline std::string wire_answer_data(const WireCase& c) {
    return std::string(c.response + WIRE_DATA_AT, WIRE_DATA_LENGTH);
}

// GoogleTest names a row by its name, not by its address.
inline void PrintTo(const WireCase* c, std::ostream* os) {
    *os << c->name;
}
#endif
