#include "engine/runtime/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/runtime/clock.h"
#include "engine/runtime/http_client.h"
#include "engine/runtime/identity.h"
#include "engine/runtime/log.h"
#include "engine/runtime/text.h"

namespace {

constexpr int32_t kFillerSize = 65535;
constexpr int32_t kSendStepMs = 100;
constexpr int32_t kDefaultConnectMs = 10000;
constexpr uint32_t kDefaultSendSeconds = 10;

std::atomic<uint32_t> g_localEndpoint{0};       // host order
std::atomic<uint32_t> g_lastLocalAddress{0};    // network order, 0 before any connect
std::atomic<uint32_t> g_fillerOffset{0};
std::mutex g_resolverMutex;

// A (seconds, microseconds) pair as a poll() time-out in ms; partial ms round up so that a short
// wait never turns into a non-blocking check. Negative parts count as 0.
int PollTimeoutMs(int64_t seconds, int64_t microseconds) {
    if (seconds < 0) seconds = 0;
    if (microseconds < 0) microseconds = 0;
    int64_t ms = seconds * 1000 + (microseconds + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// One descriptor, one wait; EINTR resumes with the time left.
int32_t PollOne(int32_t descriptor, short events, int timeoutMs) {
    if (descriptor < 0) return -1;
    uint32_t start = GetMsClock();
    int left = timeoutMs;
    for (;;) {
        pollfd p{descriptor, events, 0};
        int r = poll(&p, 1, left);
        if (r > 0) return (p.revents & POLLNVAL) ? -1 : r;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
        int64_t spent = static_cast<uint32_t>(GetMsClock() - start);
        if (spent >= timeoutMs) return 0;
        left = static_cast<int>(timeoutMs - spent);
    }
}

void IgnoreSigPipe() {
    static std::once_flag once;
    std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

void DottedText(uint32_t hostOrder, char* out, size_t size) {
    snprintf(out, size, "%d.%d.%d.%d", static_cast<int>((hostOrder >> 24) & 0xFF),
             static_cast<int>((hostOrder >> 16) & 0xFF), static_cast<int>((hostOrder >> 8) & 0xFF),
             static_cast<int>(hostOrder & 0xFF));
}

bool IsDatagramSocket(int32_t descriptor) {
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
    return type == SOCK_DGRAM || type == SOCK_RAW;
}

// Strict dotted quad: four decimal octets 0..255, nothing else.
bool ParseDottedQuad(const char* text, uint32_t* hostOrder) {
    uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        if (*p < '0' || *p > '9') return false;
        uint32_t octet = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            octet = octet * 10 + static_cast<uint32_t>(*p - '0');
            if (++digits > 3 || octet > 255) return false;
            p++;
        }
        value = (value << 8) | octet;
        if (part < 3) {
            if (*p != '.') return false;
            p++;
        }
    }
    if (*p != '\0') return false;
    *hostOrder = value;
    return true;
}

}  // namespace

// ---- Local endpoint -------------------------------------------------------------------------

int32_t SetLocalEndpoint(const char* text) {
    if (text == nullptr || text[0] == '\0' || strncasecmp(text, "ALL", 3) == 0) {
        g_localEndpoint = 0;
        return 0;
    }
    uint32_t address = 0;
    if (!ParseDottedQuad(text, &address)) {
        g_localEndpoint = 0;
        return ERR_INVALID_PARAM;
    }
    g_localEndpoint = address;
    return 0;
}

uint32_t GetLocalEndpoint() { return g_localEndpoint.load(); }

const char* GetLocalEndpointText() {
    thread_local char text[30];
    DottedText(g_localEndpoint.load(), text, sizeof(text));
    return text;
}

int32_t BindToLocalEndpoint(int32_t descriptor) {
    uint32_t endpoint = g_localEndpoint.load();
    if (endpoint == 0) return 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(endpoint);
    local.sin_port = 0;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        LogPrintf("BindToLocalEndpoint: Failed to bind to local endpoint\n");
        return 0;
    }
    return 1;
}

// ---- Records --------------------------------------------------------------------------------

SocketRecord* SocketAlloc() {
    auto* record = new (std::nothrow) SocketRecord{};
    if (record == nullptr) return nullptr;
    record->descriptor = -1;
    record->marker = SOCKET_RECORD_MARKER;
    return record;
}

SocketRecord* SocketCreateBind(int32_t type, int32_t protocol, uint16_t localPort, uint8_t forceBind) {
    SocketRecord* record = SocketAlloc();
    if (record == nullptr) {
        LogErrno("no memory for socket");
        return nullptr;
    }
    record->descriptor = socket(AF_INET, type, protocol);
    if (record->descriptor < 0) {
        LogErrno("cannot create socket");
        delete record;
        return nullptr;
    }
    uint32_t endpoint = g_localEndpoint.load();
    if (forceBind || endpoint != 0 || localPort != 0) {
        // A listener must be able to come back on its port while old connections linger.
        if (type == SOCK_STREAM && localPort != 0) {
            int on = 1;
            setsockopt(record->descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(endpoint);  // 0 = INADDR_ANY
        local.sin_port = htons(localPort);
        if (bind(record->descriptor, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            LogErrno("\nFailed to bind to local port/interface");
            SocketCloseEx(record, 0);
            return nullptr;
        }
    }
    if (type == SOCK_STREAM) SetNoSigPipe(record->descriptor);
    return record;
}

SocketRecord* SocketCreate(int32_t type, int32_t protocol, uint16_t localPort) {
    return SocketCreateBind(type, protocol, localPort, 0);
}

void SocketCloseEx(SocketRecord* record, uint8_t shutdownFirst) {
    if (record == nullptr) return;
    record->marker = 0;
    if (record->descriptor >= 0) {
        if (shutdownFirst) shutdown(record->descriptor, SHUT_RDWR);
        close(record->descriptor);
        record->descriptor = -1;
    }
    delete record;
}

void SocketClose(SocketRecord* record) { SocketCloseEx(record, 1); }

uint8_t SocketIsClosed(const SocketRecord* record) { return record != nullptr ? record->closed.load() : 1; }

int32_t SetNoSigPipe(int32_t descriptor) {
    // Linux has no per-socket option: every send here passes MSG_NOSIGNAL, and the process
    // ignores SIGPIPE for writes made elsewhere (TLS, plain write()).
    IgnoreSigPipe();
    return descriptor >= 0 ? 1 : 0;
}

uint32_t GetPeerIp(const SocketRecord* record) {
    if (record == nullptr) return 0;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(record->descriptor, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return 0;
    if (peer.sin_family != AF_INET) return 0;
    return ntohl(peer.sin_addr.s_addr);
}

uint32_t GetLocalIpAddress() { return ntohl(g_lastLocalAddress.load()); }

uint32_t GetLocalIpAddress2() { return GetLocalIpAddress(); }

int32_t GetLocalIpAddressText(char* buffer, int32_t* size) {
    if (buffer == nullptr || size == nullptr) return ERR_INVALID_PARAM;
    uint32_t address = GetLocalIpAddress();
    if (address == 0) return 0;
    char text[32];
    DottedText(address, text, sizeof(text));
    int32_t len = static_cast<int32_t>(strlen(text));
    if (*size != 0 && *size <= len) return ERR_INVALID_PARAM;
    if (*size > len) memcpy(buffer, text, static_cast<size_t>(len) + 1);
    *size = len + 1;
    return 0;
}

// ---- Name resolution ------------------------------------------------------------------------

void LockResolver() { g_resolverMutex.lock(); }

void UnlockResolver() { g_resolverMutex.unlock(); }

int32_t ResolveHostAddr(const char* host, uint16_t port, sockaddr_in* out) {
    if (out == nullptr) return 0;
    memset(out, 0, sizeof(*out));
    if (host == nullptr) host = "";
    const char* colon = strchr(host, ':');
    std::string name = colon != nullptr ? std::string(host, static_cast<size_t>(colon - host)) : std::string(host);

    // getaddrinfo is thread-safe, so the resolver mutex is not held across a slow look-up.
    uint32_t address = 0;
    bool found = false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (!name.empty() && getaddrinfo(name.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
        for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addr != nullptr &&
                ai->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
                address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
                found = true;
                break;
            }
        }
    }
    if (result != nullptr) freeaddrinfo(result);
    if (!found) {
        in_addr parsed{};
        if (!name.empty() && inet_aton(name.c_str(), &parsed) != 0) {
            address = parsed.s_addr;
            found = true;
        }
    }
    if (!found) {
        LogErrno("Failed to resolve name (gethostbyname())");
        return 0;
    }
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = address;
    out->sin_port = htons(port);
    return 1;
}

// ---- Connecting -----------------------------------------------------------------------------

int32_t SetNonBlocking(int32_t descriptor, int32_t on) {
    int value = on ? 1 : 0;
    return ioctl(descriptor, FIONBIO, &value) == 0 ? 1 : 0;
}

int32_t SocketSetNonBlocking(SocketRecord* record, int32_t on) {
    return record != nullptr ? SetNonBlocking(record->descriptor, on) : 0;
}

int32_t ConnectTimed(SocketRecord* record, int32_t seconds, int32_t microseconds) {
    if (record == nullptr) return -1;
    int fd = record->descriptor;
    SetNonBlocking(fd, 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&record->address), sizeof(record->address)) != 0 &&
        errno != EAGAIN && errno != EINPROGRESS) {
        return -1;
    }
    int32_t result = -1;
    for (int check = 0; check < 2; check++) {
        result = SelectWritable(fd, seconds, microseconds);
        if (result <= 0) break;
        if (GetSocketError(record) != 0) {
            result = -1;
            break;
        }
    }
    SetNonBlocking(fd, 0);
    if (result > 0) {
        sockaddr_in local{};
        socklen_t len = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
            g_lastLocalAddress = local.sin_addr.s_addr;
    }
    return result;
}

SocketRecord* TcpConnect(const sockaddr_in* address, int32_t* connectTime, int32_t receiveBuffer,
                         int32_t sendBuffer, int32_t timeoutMs) {
    if (connectTime != nullptr) *connectTime = -1;
    if (address == nullptr) return nullptr;
    SocketRecord* record = SocketCreateBind(SOCK_STREAM, 0, 0, 0);
    if (record == nullptr) return nullptr;
    if (receiveBuffer > 0) SetSocketBufferSize(record->descriptor, SOCKET_BUFFER_RECEIVE, receiveBuffer);
    if (sendBuffer > 0) SetSocketBufferSize(record->descriptor, SOCKET_BUFFER_SEND, sendBuffer);
    record->address = *address;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &record->address.sin_addr, dotted, sizeof(dotted));
    int port = ntohs(record->address.sin_port);
    LogPrintf("TcpConnect: Connecting to %s port %d...\n", dotted, port);

    if (timeoutMs < 0) timeoutMs = 0;
    uint32_t start = GetMsClock();
    int32_t result = ConnectTimed(record, timeoutMs / 1000, (timeoutMs % 1000) * 1000);
    if (result < 1) {
        LogPrintf("Connect failed [%s:%d]\n", dotted, port);
        SocketCloseEx(record, 0);
        return nullptr;
    }
    uint32_t elapsed = GetMsClock() - start;
    int32_t ms = elapsed > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(elapsed);
    if (ms < 1) ms = 1;
    if (connectTime != nullptr) *connectTime = ms;
    LogPrintf("TcpConnect: Socket %d connected OK. Rtt=%d\n", record->descriptor, ms);
    return record;
}

SocketRecord* TcpConnectHostTimed(const char* host, uint16_t port, int32_t* connectTime,
                                  int32_t receiveBuffer, int32_t sendBuffer, int32_t timeoutMs) {
    if (host == nullptr || host[0] == '\0') return nullptr;
    if (port == 0) {
        LogPrintf("TcpConnect: Bad port (%d)\n", 0);
        if (connectTime != nullptr) *connectTime = -1;
        return nullptr;
    }
    sockaddr_in address{};
    if (!ResolveHostAddr(host, port, &address)) {
        if (connectTime != nullptr) *connectTime = -1;
        return nullptr;
    }
    return TcpConnect(&address, connectTime, receiveBuffer, sendBuffer, timeoutMs);
}

SocketRecord* TcpConnectHostBuffers(const char* host, uint16_t port, int32_t* connectTime,
                                    int32_t receiveBuffer, int32_t sendBuffer) {
    return TcpConnectHostTimed(host, port, connectTime, receiveBuffer, sendBuffer, kDefaultConnectMs);
}

SocketRecord* TcpConnectHostRtt(const char* host, uint16_t port, int32_t* connectTime) {
    return TcpConnectHostTimed(host, port, connectTime, 0, 0, kDefaultConnectMs);
}

SocketRecord* TcpConnectHost(const char* host, uint16_t port) {
    return TcpConnectHostTimed(host, port, nullptr, 0, 0, kDefaultConnectMs);
}

int32_t MeasureConnectRtt(const char* host, uint16_t port, uint8_t viaHttp) {
    int32_t rtt = -1;
    SocketRecord* record = viaHttp ? HttpConnect(nullptr, host, port, &rtt, 0, 0)
                                   : TcpConnectHostTimed(host, port, &rtt, 0, 0, kDefaultConnectMs);
    if (record == nullptr) return -1;
    SocketClose(record);
    return rtt;
}

int32_t StartConnect(const char* host, uint16_t port, SocketRecord* record) {
    if (record == nullptr) return -1;
    SetNonBlocking(record->descriptor, 1);
    if (!ResolveHostAddr(host, port, &record->address)) return -1;
    if (connect(record->descriptor, reinterpret_cast<const sockaddr*>(&record->address),
                sizeof(record->address)) == 0)
        return 0;
    return -1;
}

// ---- Buffer sizes ---------------------------------------------------------------------------

int32_t GetSocketBufferSize(int32_t descriptor, int32_t direction) {
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(descriptor, SOL_SOCKET, direction == SOCKET_BUFFER_SEND ? SO_SNDBUF : SO_RCVBUF, &value,
                   &len) != 0) {
        LogPrintf("Error %d getting socket buffer size\n", errno);
        return -1;
    }
    return value;
}

int32_t SetSocketBufferSize(int32_t descriptor, int32_t direction, int32_t size) {
    if (size < 1) return 1;
    int value = size;
    int rc = setsockopt(descriptor, SOL_SOCKET, direction == SOCKET_BUFFER_SEND ? SO_SNDBUF : SO_RCVBUF,
                        &value, sizeof(value));
    int savedErrno = errno;
    LogPrintf("Set %s buffer size to %d. (%d set)\n", direction == SOCKET_BUFFER_SEND ? "send" : "receive", size,
              GetSocketBufferSize(descriptor, direction));
    if (rc != 0) {
        LogPrintf("Error %d setting socket buffer size\n", savedErrno);
        errno = savedErrno;
        LogErrno("Failed to set socket buffer size");
        return 0;
    }
    return 1;
}

int32_t SocketSetBufferSize(SocketRecord* record, int32_t direction, int32_t size) {
    return record != nullptr ? SetSocketBufferSize(record->descriptor, direction, size) : 0;
}

int32_t SocketSetSendBufferSize(SocketRecord* record, int32_t size) {
    return SocketSetBufferSize(record, SOCKET_BUFFER_SEND, size);
}

int32_t SocketSetReceiveBufferSize(SocketRecord* record, int32_t size) {
    return SocketSetBufferSize(record, SOCKET_BUFFER_RECEIVE, size);
}

int32_t SocketGetSendBufferSize(SocketRecord* record) {
    return record != nullptr ? GetSocketBufferSize(record->descriptor, SOCKET_BUFFER_SEND) : -1;
}

int32_t SocketGetReceiveBufferSize(SocketRecord* record) {
    return record != nullptr ? GetSocketBufferSize(record->descriptor, SOCKET_BUFFER_RECEIVE) : -1;
}

int32_t GetSocketError(const SocketRecord* record) {
    if (record == nullptr) return -1;
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(record->descriptor, SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
        LogPrintf("Error %d getting socket error\n", errno);
        return -1;
    }
    return value;
}

// ---- Waiting, receiving, sending ------------------------------------------------------------

int32_t SelectReadable(int32_t descriptor, int32_t seconds, int32_t microseconds) {
    return PollOne(descriptor, POLLIN, PollTimeoutMs(seconds, microseconds));
}

int32_t SelectWritable(int32_t descriptor, int32_t seconds, int32_t microseconds) {
    return PollOne(descriptor, POLLOUT, PollTimeoutMs(seconds, microseconds));
}

int32_t RecvFromTimed(int32_t descriptor, int32_t seconds, int32_t microseconds, void* buffer,
                      int32_t length, sockaddr_in* from, socklen_t* fromLength) {
    if (length < 0 || (buffer == nullptr && length > 0)) return -1;
    int32_t ready = SelectReadable(descriptor, seconds, microseconds);
    if (ready <= 0) return ready;
    socklen_t dummyLength = sizeof(sockaddr_in);
    socklen_t* lengthPtr = from != nullptr ? (fromLength != nullptr ? fromLength : &dummyLength) : nullptr;
    // MSG_DONTWAIT: a readiness that vanished (a datagram dropped for its checksum) must not block.
    ssize_t n = recvfrom(descriptor, buffer, static_cast<size_t>(length), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(from), lengthPtr);
    if (n > 0) return static_cast<int32_t>(n);
    if (n == 0) {
        // An empty datagram is data, not a closed peer.
        return (length == 0 || IsDatagramSocket(descriptor)) ? 0 : -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

int32_t RecvTimed(int32_t descriptor, int32_t seconds, int32_t microseconds, void* buffer, int32_t length) {
    return RecvFromTimed(descriptor, seconds, microseconds, buffer, length, nullptr, nullptr);
}

int32_t SocketRecv(SocketRecord* record, int32_t seconds, int32_t microseconds, void* buffer, int32_t length) {
    if (record == nullptr) return -1;
    int32_t n = RecvFromTimed(record->descriptor, seconds, microseconds, buffer, length, nullptr, nullptr);
    if (n < 0) record->closed = 1;
    return n;
}

int32_t SocketRecvSome(SocketRecord* record, void* buffer, int32_t length, uint32_t waitMs) {
    if (record == nullptr) return -1;
    ssize_t n = recv(record->descriptor, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n > 0) return static_cast<int32_t>(n);
    if (n == 0) {
        record->closed.store(1);
        return -1;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        record->closed.store(1);
        return -1;
    }
    if (waitMs == 0) return 0;
    return SocketRecv(record, static_cast<int32_t>(waitMs / 1000), static_cast<int32_t>((waitMs % 1000) * 1000),
                      buffer, length);
}

int32_t SocketRecv2(SocketRecord* record, int32_t seconds, int32_t microseconds, void* buffer,
                    int32_t length) {
    return SocketRecv(record, seconds, microseconds, buffer, length);
}

int32_t SocketRecvAll(SocketRecord* record, int32_t seconds, int32_t microseconds, void* buffer,
                      int32_t length) {
    if (record == nullptr || buffer == nullptr || length < 1) return 0;
    int32_t total = 0;
    while (total < length) {
        int32_t n = SocketRecv(record, seconds, microseconds, static_cast<uint8_t*>(buffer) + total,
                               length - total);
        if (n <= 0) break;  // time-out, or error/peer close (SocketRecv set the flag)
        total += n;
    }
    return total;
}

int32_t SocketSendTimed(SocketRecord* record, uint32_t seconds, int32_t microseconds, const void* bytes,
                        int32_t length) {
    if (record == nullptr) return 0;
    if (length < 0 || bytes == nullptr) length = 0;
    int64_t deadline = static_cast<int64_t>(seconds) * 1000 + (microseconds > 0 ? microseconds / 1000 : 0);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    int32_t sent = 0;
    uint32_t start = GetMsClock();
    do {
        int32_t ready = SelectWritable(record->descriptor, 0, kSendStepMs * 1000);
        if (ready < 0) {
            record->closed = 1;
        } else if (ready > 0 && sent < length) {
            // MSG_DONTWAIT keeps a blocking socket from outliving the deadline inside send().
            ssize_t n = send(record->descriptor, p + sent, static_cast<size_t>(length - sent),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<int32_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR)) {
                if (!record->closed) SleepMs(0);
            } else if (n < 0) {
                record->closed = 1;
            }
        }
    } while (sent < length && static_cast<int64_t>(static_cast<uint32_t>(GetMsClock() - start)) < deadline &&
             !record->closed);
    return sent;
}

int32_t SocketSend(SocketRecord* record, const void* bytes, int32_t length) {
    return SocketSendTimed(record, kDefaultSendSeconds, 0, bytes, length);
}

void SigPipeNoOp(int) {}

int32_t SocketSendNoSigPipe(SocketRecord* record, const void* bytes, int32_t length) {
    signal(SIGPIPE, SigPipeNoOp);
    return SocketSendTimed(record, kDefaultSendSeconds, 0, bytes, length);
}

int32_t SocketSendTextBuffer(SocketRecord* record, TextBuffer* buffer) {
    if (buffer == nullptr) return 0;
    uint32_t length = buffer->length < buffer->capacity ? buffer->length : buffer->capacity;
    SocketSendNoSigPipe(record, buffer->data, static_cast<int32_t>(length > 0x7FFFFFFFu ? 0x7FFFFFFF : length));
    TextBufferFree(buffer);
    return 0;
}

int32_t SocketSendRandom(SocketRecord* record, int32_t n) {
    if (record == nullptr || n <= 0) return 0;
    int32_t count = n < kFillerSize ? n : kFillerSize;
    const uint8_t* filler = GetRandomBuffer(kFillerSize);
    if (filler == nullptr) return 0;
    // One reading of the shared offset, so that a concurrent sender cannot move the start past
    // the end of the filler between the check and the use.
    uint32_t offset = g_fillerOffset.load();
    if (offset >= static_cast<uint32_t>(kFillerSize) || offset + static_cast<uint32_t>(count) >= static_cast<uint32_t>(kFillerSize))
        offset = 0;
    g_fillerOffset.store(offset + static_cast<uint32_t>(count));
    return SocketSendTimed(record, 0, kSendStepMs * 1000, filler + offset, count);
}

void SendToAddressText(int32_t descriptor, const char* address, uint16_t port, const void* bytes, int32_t length) {
    if (address == nullptr || length < 0 || (bytes == nullptr && length > 0)) return;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_aton(address, &target.sin_addr) == 0) target.sin_addr.s_addr = INADDR_NONE;
    (void)sendto(descriptor, bytes, static_cast<size_t>(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&target),
                 sizeof(target));
}

void SocketSendToAddressText(SocketRecord* record, const char* address, uint16_t port, const void* bytes,
                             int32_t length) {
    if (record != nullptr) SendToAddressText(record->descriptor, address, port, bytes, length);
}

// ---- UDP ------------------------------------------------------------------------------------

SocketRecord* UdpSocketCreate(const char* host, uint16_t peerPort, uint16_t localPort) {
    SocketRecord* record = SocketCreateBind(SOCK_DGRAM, IPPROTO_UDP, localPort, 0);
    if (record == nullptr) return nullptr;
    if (host != nullptr && !ResolveHostAddr(host, peerPort, &record->address)) {
        SocketClose(record);
        return nullptr;
    }
    return record;
}

SocketRecord* UdpSocketCreateAddr(uint16_t localPort, const sockaddr_in* peer) {
    SocketRecord* record = SocketCreateBind(SOCK_DGRAM, IPPROTO_UDP, localPort, 0);
    if (record == nullptr) return nullptr;
    if (peer != nullptr) record->address = *peer;
    return record;
}
