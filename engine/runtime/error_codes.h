// Status codes and test states: plain constants that every engine file may include, so that
// a file needing only these depends on nothing else.
#pragma once

#include <cstdint>

// ---- Status codes ----------------------------------------------------------

using EngineError = int32_t;

constexpr EngineError ERR_NONE = 0;
constexpr EngineError ERR_TEST_BUSY = -1;
constexpr EngineError ERR_INVALID_HANDLE = -3;
constexpr EngineError ERR_NO_RESOURCE = -4;
constexpr EngineError ERR_SERVER_UNREACHABLE = -5;
constexpr EngineError ERR_SOCKET_OPEN = -6;
constexpr EngineError ERR_NO_DATA = -7;
constexpr EngineError ERR_SERVER_BANDWIDTH = -8;
constexpr EngineError ERR_STREAM_LIMIT = -9;
constexpr EngineError ERR_TERMINATED = -10;
constexpr EngineError ERR_SERVER_BUSY = -11;
constexpr EngineError ERR_DNS_LOOKUP = -12;
constexpr EngineError ERR_INVALID_PARAM = -15;
constexpr EngineError ERR_FILE_ACCESS = -16;
constexpr EngineError ERR_OS_UNSUPPORTED = -17;
constexpr EngineError ERR_THREAD_START = -18;

// ---- Test states -----------------------------------------------------------

using TestState = uint32_t;

constexpr TestState TEST_STATE_INVALID = 0;
constexpr TestState TEST_STATE_INITIALISING = 1;
constexpr TestState TEST_STATE_CONNECTING = 2;
constexpr TestState TEST_STATE_WAITING = 3;
constexpr TestState TEST_STATE_TESTING = 4;
constexpr TestState TEST_STATE_PROCESSING = 5;
constexpr TestState TEST_STATE_REPORTING = 6;
constexpr TestState TEST_STATE_COMPLETE = 7;
constexpr TestState TEST_STATE_FAILED = 8;
constexpr TestState TEST_STATE_TERMINATED = 9;
