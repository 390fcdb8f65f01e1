// The engine's shared vocabulary: status codes and their texts, test states, the
// one last error, identity texts and handle tags. The codes and states themselves
// live in error_codes.h, the common handle head and its rules in handle.h; both come
// with this header.
#pragma once

#include <cstdint>

#include "engine/runtime/clock.h"
#include "engine/runtime/error_codes.h"  // IWYU pragma: export
#include "engine/runtime/handle.h"       // IWYU pragma: export

// ---- Status codes ----------------------------------------------------------

// Fixed text of a code; "Unknown Error" for codes outside the table. Never null.
const char* GetErrorText(int32_t code);

// ---- Test states -----------------------------------------------------------

// "Unknown" outside 1 to 9.
const char* GetTestStateName(int32_t state);

// ---- The last error (process-wide, most recent failure of any test) --------

int32_t GetLastEngineError();
void SetLastEngineError(int32_t code);

// ---- Identity texts --------------------------------------------------------

constexpr uint32_t ENGINE_API_VERSION = 0x03000027;  // 3.0.0.39
constexpr const char* ENGINE_BUILD_DATE = "Nov 30 2023";

uint32_t GetEngineApiVersion();
// One-line notice text (build setting LPA_ENGINE_NOTICE).
const char* GetCopyrightText();
// Operating-system name of this build ("Linux").
const char* GetOsName();
// "%u days, %u hours, %u mins" of GetUptimeSeconds. The text lives in a
// per-thread buffer, overwritten by that thread's next call.
const char* GetUptimeText();

// ---- Handle tags -----------------------------------------------------------

constexpr uint32_t TAG_SPEED_TEST = 0x9FA36183;
constexpr uint32_t TAG_UDP_CAPACITY_TEST = 0x9FA36182;
constexpr uint32_t TAG_TCP_CAPACITY_TEST = 0xC710A529;
constexpr uint32_t TAG_VOIP_TEST = 0x9E5712BC;
constexpr uint32_t TAG_DHCP_TEST = 0x61924EE8;
constexpr uint32_t TAG_FIREWALL_TEST = 0x5AB038F7;
constexpr uint32_t TAG_ROUTE_TEST = 0x9361FA72;
constexpr uint32_t TAG_VIDEO_TEST = 0xAB66DAC4;
constexpr uint32_t TAG_FTP_TEST = 0x8EC70994;
constexpr uint32_t TAG_DNS_TEST = 0x49AF27E6;
constexpr uint32_t TAG_WEB_TEST = 0x7CB610A5;
constexpr uint32_t TAG_TCP_SPEED_SERVER = 0x95A0208B;
constexpr uint32_t TAG_UDP_CAPACITY_SERVER = 0x985170BA;
constexpr uint32_t TAG_VOIP_SERVER = 0x2BA83E0F;
constexpr uint32_t TAG_SIP_SERVER = 0x73E8A03B;
constexpr uint32_t TAG_VIDEO_SERVER = 0x1896EB7A;
constexpr uint32_t TAG_SPEED_REPORT = 0x8932A783;     // first word
constexpr uint32_t TAG_CAPACITY_REPORT = 0x16902543;  // first word
constexpr uint32_t TAG_TEST_SPEC = 0x3B8DC19F;        // first word
constexpr uint32_t TAG_STRING_MAP = 0x5204AF7E;       // third word
constexpr uint32_t TAG_SOCKET_RECORD = 0x50CC50CC;    // last word
