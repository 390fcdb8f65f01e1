// Descriptor-based socket waits for the local servers, on top of the engine's socket layer,
// and the agent's own text-to-address conversion.
// Time-outs are (seconds, microseconds); negative parts count as 0.
#pragma once

#include <sys/socket.h>

#include <cstdint>

bool SetNonBlockingMode(int fd, int on);  // true on success

// > 0 ready, 0 time-out, < 0 error (poll-based, so any descriptor number works).
int WaitReadable(int fd, long s, int us);
int WaitWritable(int fd, long s, int us);

// One read after waiting for readability up to the time-out: the byte count, 0 on time-out,
// -1 on an error or when the peer has closed the connection. length < 1 gives 0.
int RecvTimeout(int fd, long s, int us, void* buffer, int length);

// Sends the whole buffer within s * 1000 + us / 1000 ms in 100 ms readiness steps, retrying
// sends that would block; returns the bytes sent (fewer at the deadline or on an error).
int SendTimeout(int fd, long s, int us, const void* bytes, int length);

// Kept with the library (no caller in the agent).
// As RecvTimeout, also giving the sender's address (from / fromLength may be null).
int RecvFromTimeout(int fd, long s, int us, void* buffer, int length, sockaddr* from,
                    socklen_t* fromLength);
// Reads until length bytes are in, each read waiting up to the time-out; stops at a
// time-out, an error or a close. Returns the bytes read.
int RecvAllTimeout(int fd, long s, int us, void* buffer, int length);

// AF_INET: InetPton4; AF_INET6: InetPton6; any other family: errno = EAFNOSUPPORT, -1.
int InetPton(int family, const char* text, void* out);
// Four decimal parts of at most 255 (leading zeros accepted): 1 and out written; else 0.
int InetPton4(const char* text, unsigned char out[4]);
// RFC 4291 text form (groups limited by value, not digit count; optional dotted IPv4 tail):
// 1 and out written; else 0.
int InetPton6(const char* text, unsigned char out[16]);
